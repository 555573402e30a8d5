// The deep-scan cache at host scale: for each size (default 1 and 5 million entries, paths of 70 bytes on average)
//   resident bytes per entry of the cache in memory            (goal: at most 160)
//   the save: time and file size
//   the load of that file at a fresh start: time, resident bytes per entry, and its peak against the steady
//   figure                                                     (goal: peak at most 1.5x steady)
// and, at the first size, the same entries in a plain map of path to FileHashMeta (the cache's earlier form) as
// the baseline of the memory figure. Each figure is taken in a child process of its own, so one measurement's
// memory never shows in another's.
//
// Usage: bench_deep_cache [--dir DIR] [--entries N[,N...]]
//   The cache files are written under DIR (default: the build's bench/ directory) and removed at the end.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_timing.hpp"
#include "bench_work_dir.hpp"
#include "detection/scan/scan_state.hpp"
#include "support/memory.hpp"

namespace {

namespace fs = std::filesystem;

const std::string kHash = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

using qm::test::Memory;
using qm::test::memory;
using qm::test::reset_peak;

// The i-th of a host's paths: folders and names of mixed lengths, 70 bytes on average (40 to 100).
std::string path_of(std::size_t i, std::mt19937_64& rng) {
  std::string p =
      "/srv/data/p" + std::to_string(i % 1000) + "/m" + std::to_string(i / 1000 % 100) + "/f" + std::to_string(i) + "_";
  const std::size_t want = 40 + rng() % 61;
  while (p.size() + 4 < want) p += static_cast<char>('a' + rng() % 26);
  p += ".dat";
  return p;
}

// Runs `fn` in a child process and waits for it (its output goes to this one's standard output).
void in_child(const std::function<void()>& fn) {
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    fn();
    std::fflush(stdout);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
}

void measure(std::size_t entries, const fs::path& state, bool with_baseline) {
  std::printf("== %zu entries\n", entries);
  if (with_baseline) {
    in_child([&] {
      std::mt19937_64 rng(7);
      const Memory before = memory();
      qm::FileHashCache map;
      for (std::size_t i = 0; i < entries; ++i)
        map.emplace(path_of(i, rng), qm::FileHashMeta{i, 1700000000000 + i, kHash, 1760000000000});
      const Memory after = memory();
      std::printf("earlier form (map of path to FileHashMeta): %.0f bytes per entry resident\n",
                  static_cast<double>(after.rss - before.rss) / static_cast<double>(entries));
    });
  }
  in_child([&] {
    std::mt19937_64 rng(7);
    std::size_t text = 0;
    const Memory before = memory();
    qm::DeepScanCache cache;
    for (std::size_t i = 0; i < entries; ++i) {
      const std::string p = path_of(i, rng);
      text += p.size();
      (void)cache.insert_or_assign(p, qm::FileHashMeta{i, 1700000000000 + i, kHash, 1760000000000});
    }
    const Memory after = memory();
    std::printf("compact cache: %.0f bytes per entry resident (paths %.1f bytes on average; goal <= 160)\n",
                static_cast<double>(after.rss - before.rss) / static_cast<double>(entries),
                static_cast<double>(text) / static_cast<double>(entries));
    (void)reset_peak();
    const Memory base = memory();
    const double took = qm::bench::measure([&] { qm::save_deep_cache(cache, state); }).wall_s;
    const Memory saved = memory();
    std::printf("save: %.2f s, %.1f MB file, peak +%.1f MB over the cache during the save\n", took,
                static_cast<double>(fs::file_size(state / qm::kDeepScanCacheFileName)) / 1e6,
                static_cast<double>(saved.peak - base.rss) / 1e6);
  });
  in_child([&] {
    (void)reset_peak();
    const Memory before = memory();
    qm::DeepScanCache cache;
    const qm::bench::Times load = qm::bench::measure([&] { cache = qm::load_deep_cache(state); });
    const Memory after = memory();
    const double steady = static_cast<double>(after.rss - before.rss);
    const double peak = static_cast<double>(after.peak - before.rss);
    std::printf(
        "load: %.2f s (CPU %.2f s) for %zu entries, %.0f bytes per entry resident, peak %.1f MB against "
        "steady %.1f MB: %.2fx (goal <= 1.5)\n",
        load.wall_s, load.cpu_s, cache.size(), steady / static_cast<double>(entries), peak / 1e6, steady / 1e6,
        peak / steady);
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = QM_BENCH_DIR;
  std::vector<std::size_t> sizes = {1'000'000, 5'000'000};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--dir") {
      dir = argv[i + 1];
    } else if (opt == "--entries") {
      sizes.clear();
      for (const char* s = argv[i + 1]; *s != '\0';) {
        char* end = nullptr;
        sizes.push_back(std::strtoull(s, &end, 10));
        s = *end == ',' ? end + 1 : end;
      }
    } else {
      std::fprintf(stderr, "usage: %s [--dir DIR] [--entries N[,N...]]\n", argv[0]);
      return 2;
    }
  }
  const fs::path work = qm::bench::make_work_dir(dir, "deep-cache-bench-");
  if (work.empty()) return 1;
  for (std::size_t i = 0; i < sizes.size(); ++i) measure(sizes[i], work, i == 0);
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}

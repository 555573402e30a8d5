// The scans measured against tools doing the same reading in the same run, reported as ratios:
//   deep scan, empty cache      vs  find DIR -type f -print0 | xargs -0 sha256sum      (target: at least 0.95x)
//   deep scan, every file cached vs find DIR -type f -printf '%s %T@\n'              (goal: 0.6x or better)
//   peak RSS of a deep scan with N cached entries (memory per cached file)
//   quick scan of 400 target files, cold and warm cache, CPU time
//   deep scan, every file cached, against a backend that answers each check after a delay
//                                vs  (batches x delay), the time of one check at a time (goal: at most 0.4x)
// Except for the last, the backend is an address that refuses connections, so every batch takes the no-bloom
// fallback at once (one line per batch on standard error) and nothing is reported: the time is the walk, the
// hashing and the cache. The last one has a loopback server answer {"hits":[]} after the delay.
//
// Usage: bench_scans [--dir DIR] [--files N] [--mib M] [--cached C] [--delay-ms D]
//   N files (default 20000) of together about M MiB (default 2048) in a tree of 100 folders; C synthetic cache
//   entries for the memory figure (default 200000); D the backend's delay (default 20). Everything is created
//   under DIR and removed at the end.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_timing.hpp"
#include "bench_work_dir.hpp"
#include "detection/scan/deep_scan.hpp"
#include "detection/scan/quick_scan.hpp"
#include "detection/scan/walker.hpp"
#include "qm/base/time.hpp"
#include "qm/run/channel.hpp"
#include "support/memory.hpp"
#if defined(QM_BENCH_LOOPBACK)
#include "support/http_server.hpp"
#endif

namespace {

namespace fs = std::filesystem;
using qm::bench::cpu_seconds;

double seconds_of(const std::function<void()>& fn) { return qm::bench::measure(fn).wall_s; }

// The peak resident memory of this process so far, in KiB.
long peak_rss_kib() { return static_cast<long>(qm::test::memory().peak / 1024); }

// N files in 100 folders; sizes from 1 KiB up, mixed so that their sum is about total_bytes.
void make_tree(const fs::path& root, std::size_t files, std::uint64_t total_bytes, const std::string& ext = "") {
  std::mt19937_64 rng(7);
  const std::uint64_t mean = total_bytes / std::max<std::size_t>(files, 1);
  std::string block(1 << 20, '\0');
  for (auto& c : block) c = static_cast<char>(rng());
  for (std::size_t i = 0; i < files; ++i) {
    const fs::path dir = root / ("d" + std::to_string(i % 100));
    fs::create_directories(dir);
    // Mostly small files and a few large ones, with the same mean.
    const std::uint64_t size = (i % 10 == 0) ? mean * 6 : std::max<std::uint64_t>(mean * 4 / 9, 1024);
    std::ofstream out(dir / ("f" + std::to_string(i) + ext), std::ios::binary);
    out << i;  // no two files alike
    for (std::uint64_t left = size; left > 0;) {
      const std::uint64_t n = std::min<std::uint64_t>(left, block.size());
      out.write(block.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
  }
}

int shell(const std::string& cmd) { return std::system(cmd.c_str()); }

}  // namespace

int main(int argc, char** argv) {
  std::string dir = QM_BENCH_DIR;
  std::size_t files = 20000, cached = 200000;
  std::uint64_t mib = 2048;
  long delay_ms = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--dir")
      dir = argv[i + 1];
    else if (opt == "--files")
      files = std::strtoul(argv[i + 1], nullptr, 10);
    else if (opt == "--mib")
      mib = std::strtoull(argv[i + 1], nullptr, 10);
    else if (opt == "--cached")
      cached = std::strtoul(argv[i + 1], nullptr, 10);
    else if (opt == "--delay-ms")
      delay_ms = std::strtol(argv[i + 1], nullptr, 10);
    else {
      std::fprintf(stderr, "usage: %s [--dir DIR] [--files N] [--mib M] [--cached C] [--delay-ms D]\n", argv[0]);
      return 2;
    }
  }
  const fs::path work = qm::bench::make_work_dir(dir, "scans-bench-");
  if (work.empty()) return 1;
  const fs::path tree = work / "tree";
  make_tree(tree, files, mib << 20);

  qm::HttpClient client;
  qm::Config config;
  config.api_base_url = "http://127.0.0.1:1";
  auto [tx, rx] = qm::bounded_channel<qm::Cmd>(16);
  qm::OutboxHandle outbox(std::move(tx));
  qm::ScanServices services;
  services.client = &client;
  services.config = &config;
  services.outbox = &outbox;
  services.sig_cache = qm::make_shared_sig_cache();
  services.bloom = qm::make_bloom_holder();
  services.health = qm::make_shared_health();
  services.agent_state_dir = work / "state";
  auto state = qm::make_shared_deep_scan_state();
  auto cache = qm::make_shared_state<qm::DeepScanCache>();
  const std::vector<std::string> roots = {tree.string()};

  // Both sides read the same data from the page cache: one untimed pass first.
  shell("find '" + tree.string() + "' -type f -print0 | xargs -0 cat > /dev/null");
  const double baseline_hash =
      seconds_of([&] { shell("find '" + tree.string() + "' -type f -print0 | xargs -0 sha256sum > /dev/null"); });
  const double cold = seconds_of([&] { (void)qm::run_deep_scan(services, state, cache, roots); });
  // Warm rescan and its baseline: the best of five runs each, taken in turn, so that a busy moment of a shared
  // machine does not decide the ratio.
  const auto find_printf = [&] { shell("find '" + tree.string() + "' -type f -printf '%s %T@\\n' > /dev/null"); };
  const auto warm_scan = [&] { (void)qm::run_deep_scan(services, state, cache, roots); };
  // The walk alone: both passes, one stat per file in the second, as the rescan does them.
  const auto walk_alone = [&] {
    for (int pass = 0; pass < 2; ++pass) {
      qm::walk_tree(tree.string(), {}, [&](const qm::WalkEntry& e) {
        struct stat st {};
        if (pass == 1 && e.kind == qm::EntryKind::Regular) {
          (void)::fstatat(e.dir_fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
        }
        return qm::WalkControl::Continue;
      });
    }
  };
  const auto cache_save = [&] {
    cache->read([&](const qm::DeepScanCache& c) { qm::save_deep_cache(c, services.agent_state_dir); });
  };
  double baseline_meta = 1e9, warm = 1e9, walk_only = 1e9, save = 1e9;
  for (int round = 0; round < 5; ++round) {
    baseline_meta = std::min(baseline_meta, seconds_of(find_printf));
    warm = std::min(warm, seconds_of(warm_scan));
    walk_only = std::min(walk_only, seconds_of(walk_alone));
    save = std::min(save, seconds_of(cache_save));
  }
  std::printf("tree: %zu files, %llu MiB\n", files, static_cast<unsigned long long>(mib));
  std::printf("deep scan, empty cache: %.2f s; find|sha256sum: %.2f s; ratio %.2fx (target >= 0.95)\n", cold,
              baseline_hash, baseline_hash / cold);
  std::printf("deep scan, all cached:  %.3f s; find -printf:   %.3f s; ratio %.2fx (goal >= 0.6)\n", warm,
              baseline_meta, baseline_meta / warm);
  std::printf("  of which the walk (two passes, one stat per file) %.3f s, ratio %.2fx; the cache save %.3f s\n",
              walk_only, baseline_meta / walk_only, save);

  // Warm rescan against a backend with a round trip: each check answered after the delay, on connections kept
  // alive, answers sent without Nagle's delay (as production servers send them). One check at a time would take
  // (batches x delay) in waiting alone. The best of three runs.
#if defined(QM_BENCH_LOOPBACK)
  {
    auto server_impl = std::make_unique<httplib::Server>();
    server_impl->set_tcp_nodelay(true);
    qm::test::LoopbackServer backend(std::move(server_impl), 1000);
    std::atomic<long> checks{0};
    backend.post("/api/agent/intel/check-hashes", [&](const httplib::Request&, httplib::Response& res) {
      ++checks;
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      res.set_content(R"({"hits":[]})", "application/json");
    });
    qm::Config slow_config = config;
    slow_config.api_base_url = backend.url();
    qm::ScanServices slow = services;
    slow.config = &slow_config;
    double piped = 1e9;
    long batches = 0;
    for (int round = 0; round < 3; ++round) {
      checks = 0;
      piped = std::min(piped, seconds_of([&] { (void)qm::run_deep_scan(slow, state, cache, roots); }));
      batches = checks.load();
    }
    const double serial = static_cast<double>(batches) * static_cast<double>(delay_ms) / 1000.0;
    std::printf(
        "deep scan, all cached, backend answering after %ld ms: %.3f s for %ld batches; one at a time would "
        "wait %.3f s; ratio %.2fx (goal <= 0.4)\n",
        delay_ms, piped, batches, serial, serial > 0 ? piped / serial : 0.0);
  }
#else
  (void)delay_ms;
  std::printf("deep scan against a backend with a delay: needs the tests' loopback server (a build with tests)\n");
#endif

  // Memory per cached entry: synthetic entries of path-like keys added to the cache, then one more scan.
  const long rss_before = peak_rss_kib();
  cache->write([&](qm::DeepScanCache& c) {
    for (std::size_t i = 0; i < cached; ++i) {
      (void)c.insert_or_assign("/srv/data/some/folder/" + std::to_string(i) + "/file.bin",
                               qm::FileHashMeta{4096, 1700000000000, std::string(64, 'a'), qm::unix_millis_now()});
    }
  });
  (void)qm::run_deep_scan(services, state, cache, roots);
  const long rss_after = peak_rss_kib();
  std::printf("peak RSS: %ld KiB with %zu cached entries, %ld KiB with %zu more (%.0f bytes per entry)\n", rss_before,
              files, rss_after, cached,
              static_cast<double>(rss_after - rss_before) * 1024.0 / static_cast<double>(cached));

  // Quick scan: 400 target files in a home folder of their own, cold then warm.
  const fs::path downloads = work / "home" / "Downloads";
  make_tree(downloads, 400, 400ULL << 16, ".exe");
  qm::FileHashCache quick_cache;
  qm::RwLocked<qm::DeepScanState> idle;
  double t0 = cpu_seconds();
  (void)qm::run_quick_scan_cycle(services, quick_cache, idle, {downloads.string()});
  const double quick_cold = cpu_seconds() - t0;
  t0 = cpu_seconds();
  (void)qm::run_quick_scan_cycle(services, quick_cache, idle, {downloads.string()});
  const double quick_warm = cpu_seconds() - t0;
  std::printf("quick scan of 400 files: CPU %.3f s cold, %.3f s warm\n", quick_cold, quick_warm);

  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}

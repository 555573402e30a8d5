// bench_quarantine: the wall time of one quarantine (and of one restore) averaged over a run of them, with a list
// of `--large` entries (default 200,000) against the same with `--small` (default 1,000), in one run. The list is
// written first (as a service that has quarantined that much would hold it) and read once before the timed run,
// so the figures are the cost of a change, folds of the journal included. Goal: the large list costs at most 3x
// the small one.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench_timing.hpp"
#include "bench_work_dir.hpp"
#include "detection/quarantine/quarantine.hpp"

namespace fs = std::filesystem;

namespace {

struct Figures {
  double quarantine_ms = 0;
  double restore_ms = 0;
};

Figures run(const fs::path& work, std::size_t entries, int ops) {
  const fs::path root = work / fmt::format("list-{}", entries);
  qm::QuarantineHost host;
  host.dirs = qm::quillmarch_dirs_under(root);
  host.home = root / "home";
  host.proc_root = root / "proc";  // an empty process table: the kill step costs nothing
  host.kill_pause = std::chrono::milliseconds(0);
  fs::create_directories(*host.home);
  fs::create_directories(host.proc_root);
  const fs::path qdir = qm::get_quarantine_dir(host.dirs);
  std::vector<qm::QuarantineEntry> list;
  list.reserve(entries);
  for (std::size_t i = 0; i < entries; ++i)
    list.push_back({fmt::format("/home/someone/{:06}-{}", i, std::string(200, 'y')),
                    (qdir / fmt::format("{:06}.bin", i)).string(), std::string(64, 'a'), "2025-03-01T10:15:30+00:00"});
  if (!qm::save_manifest(qdir, list)) std::exit(1);
  list.clear();
  if (!qm::load_manifest(qdir)) std::exit(1);  // read once, as a running service holds it

  std::vector<fs::path> files;
  for (int i = 0; i < ops; ++i) {
    files.push_back(*host.home / fmt::format("f{}.exe", i));
    std::ofstream(files.back()) << i;
  }
  Figures out;
  // The lines each quarantine prints go nowhere while it is timed.
  std::fflush(stdout);
  const int saved = ::dup(1);
  const int null_fd = ::open("/dev/null", O_WRONLY);
  ::dup2(null_fd, 1);
  const auto q = qm::bench::measure([&] {
    for (const fs::path& f : files) {
      if (!qm::quarantine_file(host, f, std::nullopt, std::nullopt)) std::exit(1);
    }
  });
  const auto r = qm::bench::measure([&] {
    for (const fs::path& f : files) {
      if (!qm::restore_quarantined_file(qdir, f.string(), std::nullopt)) std::exit(1);
    }
  });
  ::dup2(saved, 1);
  ::close(saved);
  ::close(null_fd);
  out.quarantine_ms = q.wall_s * 1000 / ops;
  out.restore_ms = r.wall_s * 1000 / ops;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path parent = QM_BENCH_DIR;
  std::size_t small = 1000;
  std::size_t large = 200000;
  int ops = 300;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--dir") parent = argv[i + 1];
    if (flag == "--small") small = std::strtoull(argv[i + 1], nullptr, 10);
    if (flag == "--large") large = std::strtoull(argv[i + 1], nullptr, 10);
    if (flag == "--ops") ops = std::atoi(argv[i + 1]);
  }
  const fs::path work = qm::bench::make_work_dir(parent, "quarantine-bench-");
  if (work.empty()) return 1;
  const Figures a = run(work, small, ops);
  const Figures b = run(work, large, ops);
  std::error_code ec;
  fs::remove_all(work, ec);
  std::printf("entries %zu: quarantine %.3f ms, restore %.3f ms\n", small, a.quarantine_ms, a.restore_ms);
  std::printf("entries %zu: quarantine %.3f ms, restore %.3f ms\n", large, b.quarantine_ms, b.restore_ms);
  std::printf("ratio %zu/%zu: quarantine %.2fx, restore %.2fx (goal: at most 3x)\n", large, small,
              b.quarantine_ms / a.quarantine_ms, b.restore_ms / a.restore_ms);
  return 0;
}

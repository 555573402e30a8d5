// One telemetry report over a fake procfs tree of 500 processes, each with its own 256 KiB executable: CPU time
// and wall time of a pass with a cold hash cache and with a warm one, against `sha256sum` over the same 500 files.
// The 200 ms wait between the CPU readings is skipped. Firewall listing uses a fake runner unless
// QM_BENCH_REAL_FIREWALL=1 (then run it inside tests/sandbox/run).
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "agent/telemetry.hpp"
#include "bench_timing.hpp"
#include "bench_work_dir.hpp"
#include "qm/base/env.hpp"
#include "qm/json.hpp"
#include "qm/sys/process.hpp"

namespace fs = std::filesystem;
using namespace qm;

namespace {

// Each pid from 1 to this count gets a stat file and an exe link under the fake proc tree, so one
// report pass walks 500 processes.
constexpr int kProcesses = 500;
// At 256 KiB per executable, a cold pass hashes 500 × 256 KiB = 125 MiB, and sha256sum reads the
// same amount.
constexpr std::size_t kExeBytes = 256 * 1024;

using bench::measure;
using bench::Times;

// Creates the parent directories first, so callers can write nested paths such as proc/<pid>/stat
// directly; binary mode writes the random executable bytes, NUL included, unchanged.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

}  // namespace

int main() {
  // An empty path means the work directory could not be made, and the benchmark exits with status
  // 1.
  const fs::path dir = qm::bench::make_work_dir("/tmp", "qm_bench_telemetry_");
  if (dir.empty()) return 1;
  // This tree stands in for procfs: host.proc_root points the report at it below.
  const fs::path proc = dir / "proc";
  write(proc / "stat", "cpu  100 0 0 100 0 0 0 0\ncpu0 0 0 0 0\n");
  write(proc / "meminfo", "MemTotal: 1000000 kB\nMemAvailable: 500000 kB\n");
  write(proc / "cpuinfo", "processor\t: 0\ncore id\t: 0\n");
  write(proc / "net" / "dev", "h\nh\n eth0: 1000 0 0 0 0 0 0 0 2000 0 0 0 0 0 0 0\n");
  // A fixed seed writes the same executables on every run, so timings from different runs compare,
  // while the random bytes keep the 500 files distinct.
  std::mt19937_64 rng(42);
  std::vector<std::string> exes;
  for (int pid = 1; pid <= kProcesses; ++pid) {
    std::string bytes(kExeBytes, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng());
    const fs::path exe = dir / "bin" / fmt::format("prog{}", pid);
    write(exe, bytes);
    exes.push_back(exe.string());
    // Each stat line carries the pid and the name prog<pid> in parentheses, matching the
    // executable that the link below points to.
    write(proc / std::to_string(pid) / "stat",
          fmt::format("{} (prog{}) S 1 1 1 0 -1 0 0 0 0 0 10 5 0 0 20 0 1 0 100 1000 250 0 0 0\n", pid, pid));
    // The exe link points at the real file, so the hash cache opens and hashes that file through
    // the link.
    fs::create_symlink(exe, proc / std::to_string(pid) / "exe");
  }

  TelemetryHost host;
  host.proc_root = proc;
  // A no-op sleep drops the wait between the two CPU readings from every pass.
  host.sleep = [](std::chrono::milliseconds) {};
  // Only the exact value "1" picks the real command runner; unset or any other value gets a runner
  // that always fails.
  if (process_env("QM_BENCH_REAL_FIREWALL") == "1") {
    host.run_command = run_cmd;
  } else {
    host.run_command = [](const std::string&, const std::vector<std::string>&) -> Status { return fail("fake"); };
  }
  host.os_version = [] { return std::string("Bench OS 1"); };
  host.now = [] { return std::chrono::steady_clock::now(); };

  Config config;
  config.device_id = "bench";
  EffectivePolicy policy;
  ScanStats stats;
  // These objects outlive each pass and are captured by reference, so the hash cache filled by the
  // cold pass is what the warm passes reuse.
  auto sig_cache = make_shared_sig_cache();
  std::optional<NetState> net_state;
  ProcessHashCache cache;
  std::size_t body_bytes = 0;
  const auto pass = [&] {
    auto report = build_telemetry_report(config, policy, net_state, cache, *sig_cache, stats, host);
    body_bytes = report.body.size();
  };

  // The first pass runs with an empty cache, so every executable is hashed.
  const Times cold = measure(pass);
  // This snapshot lets the warm line report only the files hashed after the cold pass, as a
  // difference of the two counts.
  const auto hashed_cold = cache.files_hashed();
  constexpr int kWarmPasses = 20;
  // Twenty passes are timed together and then divided, so 40 ms of total CPU becomes 2.0 ms per
  // pass.
  Times warm = measure([&] {
    for (int i = 0; i < kWarmPasses; ++i) pass();
  });
  warm.cpu_s /= kWarmPasses;
  warm.wall_s /= kWarmPasses;

  // A single sha256sum run gets all 500 paths, for 501 argv entries.
  std::vector<std::string> argv{"sha256sum"};
  argv.insert(argv.end(), exes.begin(), exes.end());
  const Times baseline = measure([&] {
    auto out = run_process(argv);
    // A failed run is only reported; its time is still kept as the baseline.
    if (!out || !out->success()) std::fprintf(stderr, "sha256sum failed\n");
  });

  fmt::print("telemetry pass over {} processes ({} KiB executables), report {} bytes\n", kProcesses, kExeBytes / 1024,
             body_bytes);
  fmt::print("  cold cache: cpu {:.1f} ms, wall {:.1f} ms, {} files hashed\n", cold.cpu_s * 1e3, cold.wall_s * 1e3,
             hashed_cold);
  fmt::print("  warm cache: cpu {:.1f} ms, wall {:.1f} ms per pass (mean of {}), {} files hashed\n", warm.cpu_s * 1e3,
             warm.wall_s * 1e3, kWarmPasses, cache.files_hashed() - hashed_cold);
  fmt::print("  sha256sum over the same files: cpu {:.1f} ms, wall {:.1f} ms\n", baseline.cpu_s * 1e3,
             baseline.wall_s * 1e3);
  // A value above 1 means the cold pass took more wall time than sha256sum over the same bytes.
  fmt::print("  ratio cold pass / sha256sum (wall): {:.2f}\n", cold.wall_s / baseline.wall_s);
  // For example, 0.010 means that a warm pass uses 1% of the cold pass's CPU time.
  fmt::print("  ratio warm pass / cold pass (cpu): {:.3f}\n", warm.cpu_s / cold.cpu_s);
  fs::remove_all(dir);
  return 0;
}

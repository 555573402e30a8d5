// System information read straight from procfs: the process table (with CPU shares between two readings), global
// CPU use and counts, memory totals, per-interface network byte counters. Every reader takes the procfs root, so
// tests can point it at a fake tree.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/effective_policy.hpp"
#include "qm/sys/files.hpp"

namespace qm {

inline constexpr const char* kProcRoot = "/proc";

// One process of the table.
struct ProcessEntry {
  std::uint32_t pid = 0;
  std::optional<std::uint32_t> parent_pid;  // absent when the parent pid is 0 (no parent)
  std::string name;                         // the command name, raw bytes as the kernel keeps them
  std::optional<std::string> exe;           // executable path, raw bytes; absent when it cannot be read
  float cpu_percent = 0;                    // share of one CPU over the last refresh interval (may exceed 100)
  std::uint64_t memory_bytes = 0;           // resident memory

  bool operator==(const ProcessEntry&) const = default;
};

struct MemoryInfo {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;

  bool operator==(const MemoryInfo&) const = default;
};

// Sums over every network interface, each stopping at the largest 64-bit value.
struct NetCounters {
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;

  bool operator==(const NetCounters&) const = default;
};

// ---- single-file readers (pure, for tests) ------------------------------------------------------------------

// The fields of /proc/<pid>/stat that the table uses.
struct ProcStat {
  std::string comm;  // between the first '(' and the last ')'
  std::uint32_t ppid = 0;
  std::uint64_t utime = 0;  // clock ticks
  std::uint64_t stime = 0;
  std::uint64_t starttime = 0;  // ticks after boot; tells a reused pid apart
  std::uint64_t rss_pages = 0;

  bool operator==(const ProcStat&) const = default;
};
std::optional<ProcStat> parse_proc_pid_stat(std::string_view text);

// MemTotal and MemAvailable of /proc/meminfo in bytes (MemFree when MemAvailable is missing); none without
// MemTotal.
std::optional<MemoryInfo> parse_meminfo(std::string_view text);

// Saturating sums of the received and transmitted byte columns of /proc/net/dev.
NetCounters parse_net_dev(std::string_view text);

// Number of "cpuN" lines of /proc/stat.
std::uint32_t count_stat_cpus(std::string_view proc_stat_text);

// Distinct (physical id, core id) pairs of /proc/cpuinfo; none when it names no core id.
std::optional<std::uint32_t> count_physical_cores(std::string_view cpuinfo_text);

// ---- readings ---------------------------------------------------------------------------------------------

// The network counters now; zero sums when <proc_root>/net/dev cannot be read.
NetCounters read_net_counters(const std::filesystem::path& proc_root = kProcRoot);

// A reading of the machine kept between refreshes, so CPU shares cover the time between the last two. Every
// file is opened relative to one descriptor of the procfs root, opened at the first refresh.
class SystemInfo {
 public:
  // `page_size` 0 takes the system's.
  explicit SystemInfo(std::filesystem::path proc_root = kProcRoot, std::uint64_t page_size = 0);

  // Processes, CPUs and memory.
  void refresh_all();
  // Processes and CPUs only.
  void refresh_processes_and_cpu();
  // The start of a CPU window: CPUs, memory and each process's CPU ticks, from its stat file alone. The table
  // stays as the last refresh left it; a refresh_processes_and_cpu afterwards reads it with shares over the window.
  void refresh_cpu_ticks_and_memory();

  // The table of the last refresh, by ascending pid.
  const std::vector<ProcessEntry>& processes() const { return processes_; }
  // Busy share of all CPUs between the last two refreshes, 0..100; 0 before a second refresh.
  float cpu_total() const { return cpu_total_; }
  std::uint32_t logical_cpu_count() const { return logical_cpus_; }
  std::optional<std::uint32_t> physical_cpu_count() const { return physical_cpus_; }
  const MemoryInfo& memory() const { return memory_; }

 private:
  // A process's CPU ticks at the last refresh; the start time tells a reused pid apart.
  struct Seen {
    std::uint32_t pid = 0;
    std::uint64_t starttime = 0;
    std::uint64_t cpu_ticks = 0;
  };
  // Whether a refresh reads the table (names, parents, executables, memory) or only the ticks.
  enum class Table { Read, Kept };

  int root_fd();
  void refresh_cpu_and_processes(Table table);
  void read_memory();

  std::filesystem::path root_;
  std::uint64_t page_size_;
  UniqueFd root_fd_;
  std::string buf_;  // read buffer of every file of a refresh
  std::vector<ProcessEntry> processes_;
  std::vector<Seen> seen_;  // ascending pid, from the previous refresh
  std::optional<CpuTimes> last_cpu_;
  float cpu_total_ = 0;
  std::uint32_t logical_cpus_ = 0;
  std::optional<std::uint32_t> physical_cpus_;
  MemoryInfo memory_;
};

}  // namespace qm

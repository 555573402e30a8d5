/*
 * Tests the procfs readers in two layers: parsers for single /proc files (a pid's stat, meminfo,
 * net/dev, and the CPU counts from stat and cpuinfo) are checked on literal text, then SystemInfo
 * is run over a fake proc tree under a temporary folder. FakeProc writes meminfo, cpuinfo and stat
 * in SetUp and adds process folders, each holding a stat line and an optional exe symlink;
 * SystemInfo is built on that root with a page size of 4096. CpuWindow takes two readings with the
 * tree changed between them, to check the per-process and total CPU shares over that window. The
 * last test reads the real /proc and looks for the running test process.
 */
#include "agent/sysinfo.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "support/temp_dir.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

// ---- single-file readers -----------------------------------------------------------------------------------

// A /proc/<pid>/stat line: comm, ppid, utime, stime, starttime, rss as given, other fields filler.
std::string stat_line(const std::string& comm, const std::string& ppid, const std::string& utime,
                      const std::string& stime, const std::string& start, const std::string& rss) {
  // The fields land where a real stat line has them: ppid is field 4, utime 14, stime 15,
  // starttime 22, vsize 23 and rss 24.
  return "42 (" + comm + ") S " + ppid + " 42 42 0 -1 4194304 100 0 0 0 " + utime + " " + stime + " 0 0 20 0 1 0 " +
         start + " 1000000 " + rss + " 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0\n";
}

struct StatCase {
  std::string name;
  std::string text;
  // std::nullopt means the text must be rejected.
  std::optional<ProcStat> expected;
};

class ParseProcPidStat : public ::testing::TestWithParam<StatCase> {};

// ProcStat fields are in the order the table rows give them: name, ppid, utime, stime, start time,
// rss.
TEST_P(ParseProcPidStat, ReadsTheFieldsItUses) { EXPECT_EQ(parse_proc_pid_stat(GetParam().text), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Table, ParseProcPidStat,
    ::testing::Values(
        StatCase{"Plain", stat_line("bash", "1", "30", "12", "999", "250"), ProcStat{"bash", 1, 30, 12, 999, 250}},
        StatCase{"NameWithBlanksAndParens", stat_line("a) (b c", "7", "1", "2", "3", "4"),
                 ProcStat{"a) (b c", 7, 1, 2, 3, 4}},
        StatCase{"EmptyName", stat_line("", "0", "0", "0", "5", "0"), ProcStat{"", 0, 0, 0, 5, 0}},
        StatCase{"NegativeRssReadsAsZero", stat_line("x", "2", "1", "1", "1", "-3"), ProcStat{"x", 2, 1, 1, 1, 0}},
        StatCase{"NoParens", "42 bash S 1 2 3", std::nullopt},
        StatCase{"Truncated", "42 (bash) S 1 42 42 0 -1 4194304 100 0 0 0 30", std::nullopt},
        StatCase{"GarbageNumber", stat_line("x", "one", "1", "1", "1", "1"), std::nullopt},
        StatCase{"PpidBeyond32Bits", stat_line("x", "4294967296", "1", "1", "1", "1"), std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(ParseMeminfo, TakesTotalAndAvailableInBytes) {
  // Values in kB come back as bytes: 16000 kB gives 16000 * 1024.
  EXPECT_EQ(parse_meminfo("MemTotal:       16000 kB\nMemFree:         2000 kB\nMemAvailable:    8000 kB\n"),
            (MemoryInfo{16000 * 1024, 8000 * 1024}));
  // Old kernels without MemAvailable: the free memory.
  EXPECT_EQ(parse_meminfo("MemTotal: 100 kB\nMemFree: 40 kB\n"), (MemoryInfo{100 * 1024, 40 * 1024}));
  // Without MemTotal there is no result, whatever else is present.
  EXPECT_EQ(parse_meminfo("MemFree: 40 kB\n"), std::nullopt);
  EXPECT_EQ(parse_meminfo(""), std::nullopt);
}

TEST(ParseNetDev, SumsReceivedAndTransmittedBytesOfEveryInterface) {
  const std::string text =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
      "carrier compressed\n"
      "    lo:  1000      10    0    0    0     0          0         0     1000      10    0    0    0     0 0 0\n"
      "  eth0:  5000      20    0    0    0     0          0         0      700       5    0    0    0     0 0 0\n";
  // The two header lines add nothing: 1000 + 5000 = 6000 received, 1000 + 700 = 1700 transmitted.
  EXPECT_EQ(parse_net_dev(text), (NetCounters{6000, 1700}));
  EXPECT_EQ(parse_net_dev(""), (NetCounters{0, 0}));
  const std::string huge = std::to_string(std::numeric_limits<std::uint64_t>::max());
  const std::string line = "  a: " + huge + " 0 0 0 0 0 0 0 " + huge + " 0 0 0 0 0 0 0\n";
  // Two lines of the largest counter sum to the largest value instead of wrapping around.
  EXPECT_EQ(parse_net_dev(line + line),
            (NetCounters{std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()}));
}

TEST(CpuCounts, LogicalFromStatPhysicalFromCpuinfo) {
  // Only the numbered cpuN lines count, not the aggregate "cpu" line, so a text with that line
  // alone gives 0.
  EXPECT_EQ(count_stat_cpus("cpu  1 2 3 4\ncpu0 1 2 3 4\ncpu1 1 2 3 4\nintr 5\n"), 2U);
  EXPECT_EQ(count_stat_cpus("cpu  1 2 3 4\n"), 0U);
  // Two processors per core (hyper-threading) on one package, and a second package.
  const std::string smt =
      "processor\t: 0\nphysical id\t: 0\ncore id\t\t: 0\n\n"
      "processor\t: 1\nphysical id\t: 0\ncore id\t\t: 0\n\n"
      "processor\t: 2\nphysical id\t: 0\ncore id\t\t: 1\n\n"
      "processor\t: 3\nphysical id\t: 1\ncore id\t\t: 0\n";
  // Distinct (physical id, core id) pairs: (0,0), (0,1) and (1,0) give 3.
  EXPECT_EQ(count_physical_cores(smt), 3U);
  // Without core id lines the physical count is unknown.
  EXPECT_EQ(count_physical_cores("processor\t: 0\nmodel name\t: x\n\nprocessor\t: 1\n"), std::nullopt);
}

// ---- readings of a fake procfs tree ------------------------------------------------------------------------

class FakeProc : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "net");
    write("meminfo", "MemTotal: 1000 kB\nMemAvailable: 250 kB\n");
    // Two different core ids and no physical id: the physical count comes out as 2.
    write("cpuinfo", "processor\t: 0\ncore id\t: 0\n\nprocessor\t: 1\ncore id\t: 1\n");
    // Zero ticks as the first baseline.
    set_cpu(0);
  }

  void write(const fs::path& rel, const std::string& text) {
    fs::create_directories((root_ / rel).parent_path());
    // The temporary stream is flushed and closed at the end of this statement, before anything
    // reads the file.
    std::ofstream(root_ / rel, std::ios::binary) << text;
  }
  // Two CPUs whose busy and idle ticks grow together: `ticks` in total per CPU, half of them busy.
  void set_cpu(std::uint64_t ticks) {
    const auto half = std::to_string(ticks);  // summed over two CPUs: ticks busy + ticks idle
    // The aggregate line's first field (user) and fourth field (idle) both get `ticks`; the zeroed
    // cpu0 and cpu1 lines only give the logical count of 2.
    write("stat", "cpu  " + half + " 0 0 " + half + " 0 0 0 0 0 0\ncpu0 0 0 0 0\ncpu1 0 0 0 0\n");
  }
  void add_process(int pid, const std::string& comm, int ppid, std::uint64_t ticks, std::uint64_t start,
                   std::uint64_t rss_pages, const std::optional<fs::path>& exe) {
    // All of the process's ticks go to utime, with stime left at 0.
    write(std::to_string(pid) + "/stat", stat_line(comm, std::to_string(ppid), std::to_string(ticks), "0",
                                                   std::to_string(start), std::to_string(rss_pages)));
    const auto link = root_ / std::to_string(pid) / "exe";
    // create_symlink fails on an existing link, so the old one is removed first; re-adding a pid
    // can then change or drop its executable.
    fs::remove(link);
    if (exe) fs::create_symlink(*exe, link);
  }

  test::TempDir tmp_{"qm_sysinfo_"};
  // Declared after tmp_, so the folder exists when this is initialised.
  fs::path root_ = tmp_.path();
};

TEST_F(FakeProc, ProcessTableByPidWithParentsPathsAndMemory) {
  add_process(10, "worker", 1, 0, 100, 2560, fs::path("/usr/bin/worker"));
  add_process(1, "init", 0, 0, 1, 3, fs::path("/sbin/init"));
  add_process(2, "kthreadd", 0, 0, 1, 0, std::nullopt);
  // A folder whose name is not a number is not read as a process, so the table has three entries.
  fs::create_directories(root_ / "self");  // not a pid
  // Memory is rss pages times this page size: 3 * 4096 for init, 2560 * 4096 = 10,485,760 for
  // worker.
  SystemInfo sys(root_, 4096);
  sys.refresh_all();

  ASSERT_EQ(sys.processes().size(), 3U);
  // The table is ordered by pid, and a ppid of 0 reads as no parent.
  EXPECT_EQ(sys.processes()[0], (ProcessEntry{1, std::nullopt, "init", "/sbin/init", 0, 3 * 4096}));
  EXPECT_EQ(sys.processes()[1], (ProcessEntry{2, std::nullopt, "kthreadd", std::nullopt, 0, 0}));
  EXPECT_EQ(sys.processes()[2], (ProcessEntry{10, 1U, "worker", "/usr/bin/worker", 0, 10'485'760}));
  EXPECT_EQ(sys.memory(), (MemoryInfo{1000 * 1024, 250 * 1024}));
  EXPECT_EQ(sys.logical_cpu_count(), 2U);
  EXPECT_EQ(sys.physical_cpu_count(), 2U);
  // A single reading gives no window to measure over, so the total is 0.
  EXPECT_EQ(sys.cpu_total(), 0.0F);
}

// The window's first reading is a full one or the ticks alone (what a telemetry report takes): the shares are the
// same, a pid given to a new process meanwhile gets none, and a process that ended is gone.
class CpuWindow : public FakeProc, public ::testing::WithParamInterface<bool> {};

TEST_P(CpuWindow, CpuSharesCoverTheTimeBetweenTheLastTwoRefreshes) {
  add_process(5, "busy", 1, 1000, 50, 1, std::nullopt);
  add_process(6, "idle", 1, 1000, 60, 1, std::nullopt);
  add_process(7, "reused", 1, 1000, 70, 1, std::nullopt);
  add_process(9, "ends", 1, 1000, 90, 1, std::nullopt);
  SystemInfo sys(root_, 4096);
  const bool ticks_only = GetParam();
  if (ticks_only) {
    sys.refresh_cpu_ticks_and_memory();
    // A ticks-only reading still fills memory and the CPU counts.
    EXPECT_TRUE(sys.processes().empty()) << "the ticks alone build no table";
    EXPECT_EQ(sys.memory(), (MemoryInfo{1000 * 1024, 250 * 1024}));
    EXPECT_EQ(sys.physical_cpu_count(), 2U);
  } else {
    sys.refresh_all();
  }
  // Pid 9 is gone before the second reading.
  fs::remove_all(root_ / "9");  // ends between the two readings

  // 100 ticks pass on each of the two CPUs, half of them busy: 50 % overall.
  set_cpu(100);
  // 1150 - 1000 = 150 ticks of the process while 100 ticks passed per CPU: 150 %.
  add_process(5, "busy", 1, 1150, 50, 1, std::nullopt);  // 150 ticks: 1.5 CPUs
  // The start time changes from 70 to 71 under the same pid, so the process counts as new and gets
  // no share, although its ticks fell from 1000 to 5.
  add_process(7, "reused", 1, 5, 71, 1, std::nullopt);   // a new process under an old pid
  add_process(8, "new", 1, 40, 80, 1, std::nullopt);     // not seen before
  sys.refresh_processes_and_cpu();

  // Pids 5, 6, 7 and 8 in order; 9 is not there.
  ASSERT_EQ(sys.processes().size(), 4U);
  EXPECT_FLOAT_EQ(sys.processes()[0].cpu_percent, 150.0F);
  // Pid 6's ticks did not change, so it has 0.
  EXPECT_EQ(sys.processes()[1].cpu_percent, 0.0F);
  EXPECT_EQ(sys.processes()[2].cpu_percent, 0.0F);
  EXPECT_EQ(sys.processes()[3].cpu_percent, 0.0F);
  // The aggregate went from 0 busy and 0 idle to 100 and 100: 100 of 200 ticks busy.
  EXPECT_FLOAT_EQ(sys.cpu_total(), 50.0F);

  // A process that ended is gone from the table.
  fs::remove_all(root_ / "5");
  sys.refresh_processes_and_cpu();
  // With pid 5 gone, the lowest pid left is 6.
  EXPECT_EQ(sys.processes().front().pid, 6U);
}

INSTANTIATE_TEST_SUITE_P(FirstReading, CpuWindow, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "TicksOnly" : "Full"; });

TEST_F(FakeProc, NetworkCountersAndMissingFiles) {
  // The two header lines are skipped; lo received 10 and transmitted 20.
  write("net/dev", "h\nh\n lo: 10 0 0 0 0 0 0 0 20 0 0 0 0 0 0 0\n");
  EXPECT_EQ(read_net_counters(root_), (NetCounters{10, 20}));
  // A missing file reads as zero counters, not as an error.
  EXPECT_EQ(read_net_counters(root_ / "missing"), (NetCounters{0, 0}));

  // A root that does not exist gives an empty table, zero memory and no CPUs.
  SystemInfo empty(root_ / "missing", 4096);
  empty.refresh_all();
  EXPECT_TRUE(empty.processes().empty());
  EXPECT_EQ(empty.memory(), (MemoryInfo{0, 0}));
  EXPECT_EQ(empty.logical_cpu_count(), 0U);
}

TEST(RealProc, SeesThisProcess) {
  SystemInfo sys;
  sys.refresh_all();
  const auto self = static_cast<std::uint32_t>(::getpid());
  bool found = false;
  for (const auto& p : sys.processes()) {
    if (p.pid != self) continue;
    found = true;
    EXPECT_EQ(p.parent_pid, static_cast<std::uint32_t>(::getppid()));
    // The executable path is the target of /proc/self/exe.
    EXPECT_EQ(p.exe, fs::read_symlink("/proc/self/exe").string());
    EXPECT_GT(p.memory_bytes, 0U);
  }
  EXPECT_TRUE(found);
  EXPECT_GT(sys.logical_cpu_count(), 0U);
  EXPECT_GT(sys.memory().total_bytes, 0U);
}

}  // namespace
}  // namespace qm

/*
 * Tests telemetry: network rate sampling and thresholds, the JSON form of floats, the executable
 * hash cache, the report built over a fake machine, and delivery to a loopback backend with an
 * outbox as fallback. FakeMachine writes a proc tree and small binaries under a temporary folder
 * and fills TelemetryHost with fakes: a sleep hook that can change the tree between the report's
 * two readings, a command runner where only iptables succeeds, a fixed OS version and a settable
 * clock. Its net state, hash cache, signature cache and scan stats live in the fixture, so
 * successive build() calls act as successive cycles. Delivery adds an HTTP client and locked
 * shared state and runs send_telemetry_cycle with standard output and standard error captured.
 */
#include "agent/telemetry.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>
#include "core/support/fake_outbox.hpp"
#include "support/capture.hpp"
#include "support/http_server.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qm/json.hpp"
#include "qm/sys/sha256.hpp"
#include "support/version.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ordered_json = nlohmann::ordered_json;
using Instant = std::chrono::steady_clock::time_point;
using test::kVersion;

std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> keys;
  // ordered_json keeps insertion order, so the keys show the order in which the report wrote its
  // fields.
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // Truncating lets a rewrite replace a longer old content.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// ---- network throughput ------------------------------------------------------------------------------------

TEST(UpdateNetState, RatesInKilobytesPerSecondAgainstThePreviousSample) {
  const Instant t0{std::chrono::seconds(1000)};
  std::optional<NetState> state;

  // First sample: stored, no rates.
  EXPECT_EQ(update_net_state(state, {10'000, 20'000}, t0), std::nullopt);
  EXPECT_EQ(state, (NetState{10'000, 20'000, t0}));

  // 2 s later: 20 KiB more received, 3 KiB more sent.
  EXPECT_EQ(update_net_state(state, {10'000 + 20 * 1024, 20'000 + 3 * 1024}, t0 + 2s), (NetRates{10.0F, 1.5F}));
  EXPECT_EQ(state, (NetState{10'000 + 20 * 1024, 20'000 + 3 * 1024, t0 + 2s}));

  // No time passed: the sample is replaced, no rates.
  EXPECT_EQ(update_net_state(state, {1, 2}, t0 + 2s), std::nullopt);
  EXPECT_EQ(state, (NetState{1, 2, t0 + 2s}));

  // Counters that went down (an interface removed) count as no traffic.
  EXPECT_EQ(update_net_state(state, {0, 1026}, t0 + 3s), (NetRates{0.0F, 1.0F}));
}

TEST(ClassifyNetOut, ThresholdsAreInclusive) {
  EffectivePolicy policy;  // 1000 and 5000 KB/s
  struct Case {
    float rate;
    NetOutLevel level;
  };
  for (const Case c :
       {Case{0.0F, NetOutLevel::Low}, Case{std::nextafter(1000.0F, 0.0F), NetOutLevel::Low},
        Case{1000.0F, NetOutLevel::High}, Case{4999.9F, NetOutLevel::High}, Case{5000.0F, NetOutLevel::Extreme}}) {
    EXPECT_EQ(classify_net_out(c.rate, policy), c.level) << c.rate;
  }
  // The thresholds are not checked against each other.
  policy.high_kb_per_sec = 9000;
  // 6000 is below the raised High threshold of 9000 but at or above the Extreme one of 5000, and
  // comes out Extreme.
  EXPECT_EQ(classify_net_out(6000.0F, policy), NetOutLevel::Extreme);
  EXPECT_EQ(net_out_level_name(NetOutLevel::Medium), "Medium");
  EXPECT_EQ(net_out_level_name(NetOutLevel::Extreme), "Extreme");
}

TEST(F32Json, ShortestFormOfTheSinglePrecisionValue) {
  // The single-precision 0.1 is written as "0.1", not as its longer double widening; whole values
  // keep ".0", and NaN is written as 0.0.
  EXPECT_EQ(to_compact(f32_json(0.1F)), "0.1");
  EXPECT_EQ(to_compact(f32_json(1.5F)), "1.5");
  EXPECT_EQ(to_compact(f32_json(75.0F)), "75.0");
  EXPECT_EQ(to_compact(f32_json(std::nanf(""))), "0.0");
  EXPECT_TRUE(f32_json(2.0F).is_number_float());
}

// ---- executable hashes -------------------------------------------------------------------------------------

class HashCacheTest : public ::testing::Test {
 protected:
  test::TempDir tmp_{"qm_hashcache_"};
  fs::path dir_ = tmp_.path();
};

TEST_F(HashCacheTest, HashesOncePerUnchangedFileAndAgainWhenReplaced) {
  ProcessHashCache cache;
  const std::string exe = (dir_ / "tool").string();
  write_file(exe, "version one");
  EXPECT_EQ(cache.hash(exe), sha256_hex("version one"));
  EXPECT_EQ(cache.hash(exe), sha256_hex("version one"));
  // The second call is answered from the cache without reading the file again.
  EXPECT_EQ(cache.files_hashed(), 1U);

  // Replaced by a new file under the same name.
  const std::string replacement = (dir_ / "tool.new").string();
  write_file(replacement, "version two, longer");
  // The rename puts a different, longer file under the same name; it is hashed again and its entry
  // replaces the old one, so the cache still holds one entry.
  fs::rename(replacement, exe);
  EXPECT_EQ(cache.hash(exe), sha256_hex("version two, longer"));
  EXPECT_EQ(cache.files_hashed(), 2U);
  EXPECT_EQ(cache.size(), 1U);
}

TEST_F(HashCacheTest, FailuresAreRememberedWhileTheFileStaysTheSame) {
  ProcessHashCache cache;
  const std::string directory = dir_.string();
  // A folder cannot be hashed; the failure counts once as a hashing attempt and the second call is
  // answered from the cache.
  EXPECT_EQ(cache.hash(directory), std::nullopt);
  EXPECT_EQ(cache.hash(directory), std::nullopt);
  EXPECT_EQ(cache.files_hashed(), 1U);

  // A missing file is remembered as absent too, until one appears there.
  const std::string later = (dir_ / "later").string();
  EXPECT_EQ(cache.hash(later), std::nullopt);
  EXPECT_EQ(cache.hash(later), std::nullopt);
  EXPECT_EQ(cache.files_hashed(), 2U);
  write_file(later, "now here");
  // Once a file exists under the remembered name, it is hashed: the third attempt.
  EXPECT_EQ(cache.hash(later), sha256_hex("now here"));
  EXPECT_EQ(cache.files_hashed(), 3U);

  cache.clear();
  EXPECT_EQ(cache.size(), 0U);
  // clear() empties the entries but not the attempt counter, which goes on from 3 to 4.
  EXPECT_EQ(cache.hash(later), sha256_hex("now here"));
  EXPECT_EQ(cache.files_hashed(), 4U);
}

TEST_F(HashCacheTest, PathsThatAreNotUtf8AreCachedByTheirExactBytes) {
  ProcessHashCache cache;
  // The literal is split so that the "d" after \xFF is not taken into the hex escape.
  const std::string odd = (dir_ /
                           "b\xFF"
                           "d")
                              .string();
  // EF BF BD is the UTF-8 form of the replacement character, so this is the odd name's lossy text,
  // naming a different file.
  const std::string lossy = (dir_ /
                             "b\xEF\xBF\xBD"
                             "d")
                                .string();
  write_file(odd, "odd name");
  write_file(lossy, "the lossy name's file");
  EXPECT_EQ(cache.hash(odd), sha256_hex("odd name"));
  EXPECT_EQ(cache.hash(odd), sha256_hex("odd name"));
  EXPECT_EQ(cache.files_hashed(), 1U);
  // The file named by the odd name's lossy text has an entry of its own.
  EXPECT_EQ(cache.hash(lossy), sha256_hex("the lossy name's file"));
  // The odd name is still answered from its own entry: two files hashed, two entries.
  EXPECT_EQ(cache.hash(odd), sha256_hex("odd name"));
  EXPECT_EQ(cache.files_hashed(), 2U);
  EXPECT_EQ(cache.size(), 2U);
}

TEST_F(HashCacheTest, SizeLimitGivesNoHashAndIsRememberedLikeAFailure) {
  ProcessHashCache cache;
  const std::string exe = (dir_ / "tool").string();
  const Instant now{std::chrono::seconds(100)};
  struct Case {
    std::uint64_t max_file_bytes;
    std::optional<std::string> hash;
  } cases[] = {{11, sha256_hex("eleven byte")}, {10, std::nullopt}};
  for (const Case& c : cases) {
    write_file(exe, "eleven byte");
    cache.clear();
    // A clock fixed at `now` means the pass budget is never used up here.
    cache.begin_pass(ExeHashLimits{c.max_file_bytes, kExeHashPassBudget}, [now] { return now; });
    // The counter survives clear(), so each case counts its attempts from its own starting value.
    const std::uint64_t before = cache.files_hashed();
    EXPECT_EQ(cache.hash(exe), c.hash) << c.max_file_bytes;
    EXPECT_EQ(cache.hash(exe), c.hash) << c.max_file_bytes;
    // A file over the limit counts as one attempt and is remembered, so the second call reads
    // nothing.
    EXPECT_EQ(cache.files_hashed(), before + 1) << c.max_file_bytes;
  }
}

TEST_F(HashCacheTest, SpentPassBudgetLeavesNewExecutablesForALaterPass) {
  Instant now{std::chrono::seconds(100)};
  // The clock reads `now` by reference, so the test moves time forward by changing it.
  const ProcessHashCache::Clock clock = [&now] { return now; };
  const ExeHashLimits limits{kExeHashMaxFileBytes, 5s};
  const std::string first = (dir_ / "first").string();
  const std::string second = (dir_ / "second").string();
  const std::string odd = (dir_ /
                           "o\xFF"
                           "d")
                              .string();
  write_file(first, "first");
  write_file(second, "second");
  write_file(odd, "odd");

  ProcessHashCache cache;
  cache.begin_pass(limits, clock);
  EXPECT_EQ(cache.hash(first), sha256_hex("first"));
  // Exactly the 5 s budget has gone by, and no new file is read after this point.
  now += 5s;  // the budget is spent
  EXPECT_EQ(cache.hash(second), std::nullopt);
  EXPECT_EQ(cache.hash(odd), std::nullopt);
  EXPECT_EQ(cache.hash(first), sha256_hex("first"));  // known hashes still come, at no cost
  EXPECT_EQ(cache.files_hashed(), 1U);
  // Neither deferred file got an entry, so the next pass tries them again.
  EXPECT_EQ(cache.size(), 1U);  // the deferred file is not remembered as failed

  // The new pass starts its budget from the clock's current time.
  cache.begin_pass(limits, clock);
  EXPECT_EQ(cache.hash(second), sha256_hex("second"));
  EXPECT_EQ(cache.hash(odd), sha256_hex("odd"));
  // 1 from the first pass plus the 2 deferred files.
  EXPECT_EQ(cache.files_hashed(), 3U);
}

TEST_F(HashCacheTest, RetainOnlyForgetsExecutablesThatNoLongerRun) {
  ProcessHashCache cache;
  for (const char* name : {"a", "b", "c"}) {
    write_file(dir_ / name, name);
    cache.hash((dir_ / name).string());
  }
  std::vector<ProcessEntry> running(2);
  running[0].exe = (dir_ / "b").string();
  running[1].exe = (dir_ / "never-hashed").string();
  // Only entries whose path some running process has are kept; a path that was never hashed adds
  // no entry.
  cache.retain_only(running);
  EXPECT_EQ(cache.size(), 1U);
  EXPECT_EQ(cache.hash((dir_ / "b").string()), sha256_hex("b"));
  // b is answered from the kept entry without being read again.
  EXPECT_EQ(cache.files_hashed(), 3U);
}

// ---- the report on a fake machine --------------------------------------------------------------------------

std::string stat_line(int pid, const std::string& comm, int ppid, std::uint64_t ticks, std::uint64_t rss_pages) {
  // Fewer trailing fields than a real stat line, but ticks still land in utime (field 14), start
  // time 100 in field 22 and rss in field 24.
  return std::to_string(pid) + " (" + comm + ") S " + std::to_string(ppid) + " 1 1 0 -1 0 0 0 0 0 " +
         std::to_string(ticks) + " 0 0 0 20 0 1 0 100 1000 " + std::to_string(rss_pages) + " 0 0 0 0 0\n";
}

// A signature cache whose signing lookup calls the worker's executable valid, signed by "Acme".
SharedSigCache fake_sig_cache(std::vector<std::string>& examined) {
  return std::make_shared<GuardedSigCache>(
      SigCache(100, std::chrono::seconds(1800), {}, [&examined](const fs::path& path) {
        examined.push_back(path.string());
        // Decided by the file name alone.
        if (path.filename() == "worker") return SignatureInfo{"Acme", SigStatus::Valid};
        return SignatureInfo{std::nullopt, SigStatus::Unsigned};
      }));
}

class FakeMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    proc_ = dir_ / "proc";
    bin_ = dir_ / "bin";
    // MemAvailable is given beside MemFree, and the report takes the available figure.
    write_file(proc_ / "meminfo", "MemTotal: 1000 kB\nMemFree: 100 kB\nMemAvailable: 250 kB\n");
    // Both processors share core id 0, so the physical count comes out as 1.
    write_file(proc_ / "cpuinfo", "processor\t: 0\ncore id\t: 0\n\nprocessor\t: 1\ncore id\t: 0\n");
    set_cpu(0);
    set_net(0, 0);
    write_file(bin_ / "init", "init program");
    write_file(bin_ / "worker", "worker program");
    // A folder stands for an executable that cannot be hashed.
    fs::create_directories(bin_ / "dir-exe");
    add_process(1, "init", 0, 0, 3, bin_ / "init");
    add_process(2, "kthreadd", 0, 0, 0, std::nullopt);
    add_process(20, "worker", 1, 0, 2560, bin_ / "worker");
    add_process(30, "odd", 1, 0, 1, bin_ / "dir-exe");

    host_.proc_root = proc_;
    host_.page_size = 4096;
    // The report takes two readings around this sleep, so between_readings_ changes what the
    // second one sees.
    host_.sleep = [this](std::chrono::milliseconds d) {
      slept_ = d;
      if (between_readings_) between_readings_();
    };
    // Only iptables answers, which gives the isolation mode in the report.
    host_.run_command = [](const std::string& program, const std::vector<std::string>&) -> Status {
      if (program == "iptables") return {};
      return fail("not here");
    };
    host_.os_version = [] { return std::string("TestOS 1"); };
    // The report's clock is now_, which tests move forward to make time pass between cycles.
    host_.now = [this] { return now_; };
    config_.device_id = "dev-1";
    config_.agent_key = "key-123";
  }
  void set_cpu(std::uint64_t ticks) {
    const auto t = std::to_string(ticks);
    write_file(proc_ / "stat", "cpu  " + t + " 0 0 " + t + " 0 0 0 0\ncpu0 0 0 0 0\ncpu1 0 0 0 0\n");
  }
  void set_net(std::uint64_t rx, std::uint64_t tx) {
    // Two header lines and one eth0 line, received first and transmitted second.
    write_file(proc_ / "net" / "dev",
               "h\nh\n  eth0: " + std::to_string(rx) + " 0 0 0 0 0 0 0 " + std::to_string(tx) + " 0 0 0 0 0 0 0\n");
  }
  void add_process(int pid, const std::string& comm, int ppid, std::uint64_t ticks, std::uint64_t rss_pages,
                   const std::optional<fs::path>& exe) {
    write_file(proc_ / std::to_string(pid) / "stat", stat_line(pid, comm, ppid, ticks, rss_pages));
    const auto link = proc_ / std::to_string(pid) / "exe";
    fs::remove(link);
    if (exe) fs::create_symlink(*exe, link);
  }

  // The report, read back from its text.
  struct Built {
    ordered_json request;
    std::optional<NetRates> rates;
  };
  Built build(const EffectivePolicy& policy = {}) {
    // The fixture's state is passed in and carried over, so each call is one more cycle.
    TelemetryReport report = build_telemetry_report(config_, policy, net_state_, cache_, *sig_cache_, stats_, host_);
    ordered_json request = ordered_json::parse(report.body);
    // Written straight, the text is still exactly what the JSON writer makes of the same record.
    EXPECT_EQ(to_compact(request), report.body);
    return {std::move(request), report.rates};
  }

  test::TempDir tmp_{"qm_telemetry_"};
  // proc_ and bin_ are set in SetUp.
  fs::path dir_ = tmp_.path(), proc_, bin_;
  TelemetryHost host_;
  Config config_;
  Instant now_{std::chrono::seconds(5000)};
  std::optional<std::chrono::milliseconds> slept_;
  std::function<void()> between_readings_;
  std::optional<NetState> net_state_;
  ProcessHashCache cache_;
  std::vector<std::string> examined_;
  // Declared after examined_, so the lookup's reference points at a vector that already exists.
  SharedSigCache sig_cache_ = fake_sig_cache(examined_);
  // Three quick scans started and two completed, one deep scan started and none completed, a last
  // quick scan time and no deep one.
  ScanStats stats_{3, 2, 1, 0, "2025-03-01T10:15:30+00:00", std::nullopt};
};

TEST_F(FakeMachine, RecordKeysTypesAndOrder) {
  between_readings_ = [this] {
    // The worker's ticks rise from 0 to 25 while 100 pass per CPU: 25 %.
    set_cpu(100);  // 100 ticks per CPU pass, half busy
    add_process(20, "worker", 1, 25, 2560, bin_ / "worker");
  };
  const ordered_json r = build().request;
  // The report slept 200 ms between its two readings.
  EXPECT_EQ(slept_, 200ms);

  EXPECT_EQ(keys_of(r), (std::vector<std::string>{"deviceId", "agentVersion", "os", "osVersion", "timestamp",
                                                  "processes", "resources", "scanStats", "networkIsolation"}));
  EXPECT_EQ(r["deviceId"], "dev-1");
  EXPECT_EQ(r["agentVersion"], kVersion);
  EXPECT_EQ(r["os"], "linux");
  EXPECT_EQ(r["osVersion"], "TestOS 1");
  ASSERT_TRUE(r["timestamp"].is_string());
  // The timestamp carries a UTC offset of +00:00.
  EXPECT_TRUE(r["timestamp"].get<std::string>().ends_with("+00:00"));

  const ordered_json& procs = r["processes"];
  ASSERT_EQ(procs.size(), 4U);
  // init: no parent, unsigned without publisher.
  EXPECT_EQ(keys_of(procs[0]),
            (std::vector<std::string>{"pid", "name", "path", "hash", "sigStatus", "cpuPercent", "memoryRssMb"}));
  // Pids are written as strings.
  EXPECT_EQ(procs[0]["pid"], "1");
  EXPECT_EQ(procs[0]["path"], (bin_ / "init").string());
  EXPECT_EQ(procs[0]["hash"], sha256_hex("init program"));
  // Without a publisher, init has no publisher key at all.
  EXPECT_EQ(procs[0]["sigStatus"], "unsigned");
  // A kernel thread has no executable: no path, hash or signature fields.
  EXPECT_EQ(keys_of(procs[1]), (std::vector<std::string>{"pid", "name", "cpuPercent", "memoryRssMb"}));
  EXPECT_EQ(procs[1]["name"], "kthreadd");
  // Every field.
  EXPECT_EQ(keys_of(procs[2]), (std::vector<std::string>{"pid", "name", "parentPid", "path", "hash", "sigStatus",
                                                         "publisher", "cpuPercent", "memoryRssMb"}));
  EXPECT_EQ(procs[2]["parentPid"], "1");
  EXPECT_EQ(procs[2]["publisher"], "Acme");
  // 2560 pages of 4096 bytes are 10,485,760 bytes, and the field holds that divided by 1024.
  EXPECT_EQ(procs[2]["memoryRssMb"], 10240U);  // 10,485,760 bytes / 1,024
  EXPECT_TRUE(procs[2]["memoryRssMb"].is_number_unsigned());
  EXPECT_TRUE(procs[2]["cpuPercent"].is_number_float());
  EXPECT_EQ(to_compact(procs[2]["cpuPercent"]), "25.0");
  // An executable that cannot be hashed has no hash.
  EXPECT_EQ(keys_of(procs[3]),
            (std::vector<std::string>{"pid", "name", "parentPid", "path", "sigStatus", "cpuPercent", "memoryRssMb"}));

  const ordered_json& res = r["resources"];
  EXPECT_EQ(keys_of(res), (std::vector<std::string>{"cpuTotal", "logicalCpuCount", "physicalCpuCount", "memoryUsedMb",
                                                    "memoryTotalMb", "memoryUsedPercent"}));
  // 100 busy ticks out of 200 in total.
  EXPECT_EQ(to_compact(res["cpuTotal"]), "50.0");
  EXPECT_EQ(res["logicalCpuCount"], 2U);
  EXPECT_EQ(res["physicalCpuCount"], 1U);
  // 1000 kB total less 250 kB available; these fields hold kB values, so 750 and 1000.
  EXPECT_EQ(res["memoryUsedMb"], 750U);
  EXPECT_EQ(res["memoryTotalMb"], 1000U);
  // 750 of 1000.
  EXPECT_EQ(to_compact(res["memoryUsedPercent"]), "75.0");

  EXPECT_EQ(to_compact(r["scanStats"]),
            R"({"quickScansStarted":3,"quickScansCompleted":2,"deepScansStarted":1,"deepScansCompleted":0,)"
            R"("lastQuickScanAt":"2025-03-01T10:15:30+00:00","lastDeepScanAt":null})");
  // The isolation mode is the one whose command succeeded.
  EXPECT_EQ(to_compact(r["networkIsolation"]), R"({"enabled":true,"mode":"iptables"})");
}

TEST_F(FakeMachine, SecondCycleCarriesNetworkRates) {
  // The first cycle has no earlier sample, so the rate keys are left out.
  EXPECT_EQ(build().request["resources"].count("networkOutKbPerSec"), 0U);
  now_ += 4s;
  // Over 4 s: 40 KiB received is 10 KiB/s in, 2 KiB sent is 0.5 out; the rate keys come after
  // memoryUsedPercent, outgoing first.
  set_net(40 * 1024, 2 * 1024);
  const ordered_json res = build().request["resources"];
  EXPECT_EQ(keys_of(res), (std::vector<std::string>{"cpuTotal", "logicalCpuCount", "physicalCpuCount", "memoryUsedMb",
                                                    "memoryTotalMb", "memoryUsedPercent", "networkOutKbPerSec",
                                                    "networkInKbPerSec"}));
  EXPECT_EQ(to_compact(res["networkOutKbPerSec"]), "0.5");
  EXPECT_EQ(to_compact(res["networkInKbPerSec"]), "10.0");
}

TEST_F(FakeMachine, NetworkOutLevelLine) {
  struct Case {
    std::uint64_t tx_kib_in_one_second;
    bool enabled;
    std::string line;
  };
  // Sending N KiB in one second is a rate of N KB/s; a line is printed only for High and Extreme
  // and only when the check is on.
  const std::vector<Case> cases = {
      {1000, true, "Network out level High: 1000.0 KB/s\n"},
      {999, true, ""},
      {5000, true, "Network out level Extreme: 5000.0 KB/s\n"},
      {5000, false, ""},
  };
  for (const auto& c : cases) {
    EffectivePolicy policy;
    policy.net_out_enabled = c.enabled;
    set_net(0, 0);
    // Each case starts from a first sample, so only its second build has a rate.
    net_state_.reset();
    build(policy);
    now_ += 1s;
    set_net(0, c.tx_kib_in_one_second * 1024);
    EXPECT_EQ(test::capture_stdout([&] { build(policy); }), c.line) << c.tx_kib_in_one_second;
  }
  // The first cycle prints nothing, however high the counters are.
  net_state_.reset();
  // A first cycle has no rate and prints nothing.
  EXPECT_EQ(test::capture_stdout([&] { build(); }), "");
}

TEST_F(FakeMachine, HashCacheAcrossCycles) {
  build();
  // kthreadd has no executable, so nothing of its own is hashed.
  EXPECT_EQ(cache_.files_hashed(), 3U);  // init, worker, dir-exe

  // Unchanged processes: nothing hashed again, also not the failed one.
  build();
  EXPECT_EQ(cache_.files_hashed(), 3U);

  // A replaced executable is hashed again.
  write_file(bin_ / "worker.new", "worker program, version 2");
  fs::rename(bin_ / "worker.new", bin_ / "worker");
  const ordered_json r = build().request;
  // Only the replaced worker is read again.
  EXPECT_EQ(cache_.files_hashed(), 4U);
  EXPECT_EQ(r["processes"][2]["hash"], sha256_hex("worker program, version 2"));

  // Hashes off: no hash keys, the cache is kept.
  EffectivePolicy no_hashes;
  no_hashes.include_process_hashes = false;
  const ordered_json plain = build(no_hashes).request;
  for (const auto& p : plain["processes"]) EXPECT_EQ(p.count("hash"), 0U);
  // The three entries stay while hashes are left out of the report.
  EXPECT_EQ(cache_.size(), 3U);

  // The process list off: an empty list and an empty cache; the next cycle hashes every executable again.
  EffectivePolicy no_list;
  no_list.include_process_list = false;
  // With the list off, the processes array is empty and the hash cache is cleared.
  EXPECT_EQ(build(no_list).request["processes"], ordered_json::array());
  EXPECT_EQ(cache_.size(), 0U);
  build();
  // The cleared cache makes init, worker and dir-exe count again: 4 + 3 = 7.
  EXPECT_EQ(cache_.files_hashed(), 7U);
}

TEST_F(FakeMachine, HashingStaysWithinItsBoundsAndTheCacheFollowsTheProcessTable) {
  // A sparse executable far over the size limit is not read: no hash, at no cost.
  const fs::path huge = bin_ / "huge";
  write_file(huge, "");
  // resize_file extends the file without writing data, so the folder uses little disk space for an
  // 8 GiB file.
  fs::resize_file(huge, std::uint64_t{8} * 1024 * 1024 * 1024);
  add_process(50, "huge", 1, 0, 1, huge);
  const auto hash_of = [](const ordered_json& report, std::size_t index) {
    const ordered_json& p = report["processes"][index];
    return p.contains("hash") ? std::optional<std::string>(p["hash"]) : std::nullopt;
  };

  // No budget at all: nothing is hashed or remembered, the report goes out without hashes.
  host_.exe_hash_limits.pass_budget = 0s;
  ordered_json r = build().request;
  for (const auto& p : r["processes"]) EXPECT_EQ(p.count("hash"), 0U);
  // A zero budget reads no file and stores no entry, not even a failure.
  EXPECT_EQ(cache_.files_hashed(), 0U);
  EXPECT_EQ(cache_.size(), 0U);

  // A later pass with its budget hashes them (the fake clock never runs out).
  host_.exe_hash_limits = ExeHashLimits{};
  r = build().request;
  EXPECT_EQ(hash_of(r, 0), sha256_hex("init program"));
  EXPECT_EQ(hash_of(r, 2), sha256_hex("worker program"));
  // The table is ordered by pid (1, 2, 20, 30, 50), so index 4 is the huge file.
  EXPECT_EQ(hash_of(r, 4), std::nullopt);  // huge
  // kthreadd adds nothing; dir-exe and huge are remembered as having no hash.
  EXPECT_EQ(cache_.size(), 4U);            // init, worker, dir-exe, huge

  // Executables that stopped running leave the cache; the remaining ones are not hashed again.
  fs::remove_all(proc_ / "20");
  fs::remove_all(proc_ / "50");
  const std::uint64_t hashed = cache_.files_hashed();
  build();
  // Pids 20 and 50 are gone, so the worker and huge entries are dropped and init and dir-exe
  // remain.
  EXPECT_EQ(cache_.size(), 2U);
  EXPECT_EQ(cache_.files_hashed(), hashed);
}

TEST_F(FakeMachine, SignaturesOnlyWhenAsked) {
  EffectivePolicy policy;
  policy.include_signatures = false;
  const ordered_json r = build(policy).request;
  for (const auto& p : r["processes"]) {
    EXPECT_EQ(p.count("sigStatus"), 0U);
    EXPECT_EQ(p.count("publisher"), 0U);
  }
  // With signatures off, the lookup is never called and the signature cache stays empty.
  EXPECT_TRUE(examined_.empty());
  EXPECT_EQ(sig_cache_->cache.size(), 0U);

  // With signatures: each executable examined once, later cycles answered by the cache.
  build();
  build();
  // init, worker and dir-exe are looked up once; the second build is served by the signature
  // cache.
  EXPECT_EQ(examined_.size(), 3U);
}

TEST_F(FakeMachine, NamesAndPathsThatAreNotUtf8AreReplaced) {
  write_file(bin_ / "b\xFFn", "odd");
  add_process(40, "n\xFEm", 1, 0, 1, bin_ / "b\xFFn");
  const ordered_json r = build().request;
  // Pid 40 comes after 30 in pid order, at index 4.
  const ordered_json& p = r["processes"][4];
  // The byte FE is replaced by EF BF BD, the UTF-8 replacement character.
  EXPECT_EQ(p["name"], "n\xEF\xBF\xBDm");
  EXPECT_EQ(p["path"], (bin_ / "b\xEF\xBF\xBDn").string());
  // The hash is still taken from the file under its exact bytes.
  EXPECT_EQ(p["hash"], sha256_hex("odd"));
  // The signature cache is asked with the path text, which names no file here.
  EXPECT_EQ(p["sigStatus"], "unsigned");
}

// ---- delivery --------------------------------------------------------------------------------------------

using test::FakeOutbox;

// A backend on 127.0.0.1 whose ingest endpoint answers with a fixed status and body.
struct IngestBackend {
  // The ingest endpoint is scripted with one response of the given status and body.
  IngestBackend(int status, std::string body) { server.script("POST", "/api/ingest", {{status, std::move(body)}}); }
  // With trailing slashes, which the address of the report must not double.
  std::string base_url() const { return server.url("//"); }
  std::vector<test::SeenRequest> received() const { return server.seen(); }
  test::LoopbackServer server;
};

class Delivery : public FakeMachine {
 protected:
  void SetUp() override {
    FakeMachine::SetUp();
    // Proxy variables are removed so the client goes straight to the loopback server.
    test::unset_proxy_variables();
  }
  // Runs one cycle; returns what it printed on standard output and standard error.
  std::pair<std::string, std::string> cycle(const OutboxHandle& outbox) {
    test::Printed printed = test::capture([&] {
      send_telemetry_cycle(client_, config_, outbox, net_state_, cache_, *sig_cache_, scan_stats_, policy_state_,
                           health_, host_);
    });
    return {std::move(printed.out), std::move(printed.err)};
  }

  HttpClient client_;  // 10 s whole-request time-out
  // One quick scan started and completed, no deep scans, no times.
  RwLocked<ScanStats> scan_stats_{ScanStats{1, 1, 0, 0, std::nullopt, std::nullopt}};
  RwLocked<AgentPolicyState> policy_state_;
  RwLocked<ConnectivityHealth> health_;
};

TEST_F(Delivery, SuccessRecordsBackendContact) {
  IngestBackend backend(200, "ignored");
  config_.api_base_url = backend.base_url();
  FakeOutbox outbox;
  const auto [out, err] = cycle(outbox.handle());
  EXPECT_EQ(out, "Sent telemetry successfully\n");
  EXPECT_EQ(err, "");
  // last_ok is set only when the send succeeds.
  EXPECT_TRUE(health_.get().last_ok.has_value());
  // A delivered report is not queued.
  EXPECT_TRUE(outbox.queued().empty());

  const auto received = backend.received();
  ASSERT_EQ(received.size(), 1U);
  EXPECT_EQ(received[0].path, "/api/ingest");
  EXPECT_EQ(received[0].get("X-Agent-Key"), "key-123");
  EXPECT_EQ(received[0].get("Content-Type"), "application/json");
  auto body = ordered_json::parse(received[0].body);
  EXPECT_EQ(body["deviceId"], "dev-1");
  EXPECT_EQ(to_compact(body["scanStats"]),
            R"({"quickScansStarted":1,"quickScansCompleted":1,"deepScansStarted":0,"deepScansCompleted":0,)"
            R"("lastQuickScanAt":null,"lastDeepScanAt":null})");
}

TEST_F(Delivery, ErrorStatusQueuesTheReport) {
  IngestBackend backend(500, "boom\nline");
  config_.api_base_url = backend.base_url();
  FakeOutbox outbox;
  const auto [out, err] = cycle(outbox.handle());
  EXPECT_EQ(out, "");
  // A newline in the body is shown as the two characters \n, keeping the message on one line.
  EXPECT_EQ(err, "Telemetry failed HTTP 500 Internal Server Error (queued). Body: boom\\nline\n");
  EXPECT_FALSE(health_.get().last_ok.has_value());

  const auto queued = outbox.queued();
  ASSERT_EQ(queued.size(), 1U);
  // A queued row holds the kind, the endpoint, the payload and the headers as JSON.
  EXPECT_EQ(queued[0][0], "telemetry");
  EXPECT_EQ(queued[0][1], "/api/ingest");
  EXPECT_EQ(queued[0][2], backend.received().at(0).body);  // the same report, byte for byte
  // Only the agent key is stored as a header, not the content type.
  EXPECT_EQ(queued[0][3], R"({"X-Agent-Key":"key-123"})");
}

TEST_F(Delivery, FailureLineShowsTheBodyAsEveryBackendTextIsShown) {
  // The agent key echoed back is masked, a long body cut, as in the registration error.
  struct Case {
    std::string body;
    std::string shown;
  };
  const Case cases[] = {
      {"bad key key-123 for dev-1", "bad key *** for dev-1"},
      {std::string(5000, 'x'), std::string(4096, 'x') + "... [truncated]"},
  };
  for (const auto& c : cases) {
    IngestBackend backend(401, c.body);
    config_.api_base_url = backend.base_url();
    FakeOutbox outbox;
    const auto [out, err] = cycle(outbox.handle());
    EXPECT_EQ(err, "Telemetry failed HTTP 401 Unauthorized (queued). Body: " + c.shown + "\n");
    EXPECT_EQ(outbox.queued().size(), 1U);
  }
}

TEST_F(Delivery, TransportFailureQueuesTheReport) {
  // Nothing listens on this port, so the request fails before any HTTP status.
  config_.api_base_url = "http://127.0.0.1:" + std::to_string(test::closed_port());
  FakeOutbox outbox;
  const auto [out, err] = cycle(outbox.handle());
  EXPECT_EQ(out, "");
  EXPECT_TRUE(err.starts_with("Telemetry send error (queued): error sending request for url (http://127.0.0.1:"))
      << err;
  ASSERT_EQ(outbox.queued().size(), 1U);
  EXPECT_EQ(outbox.queued()[0][0], "telemetry");
}

TEST_F(Delivery, FailedQueueingIsPrintedBeforeTheOutcome) {
  IngestBackend backend(503, "");
  config_.api_base_url = backend.base_url();
  // Every enqueue fails with an error carrying the "insert outbox row" context.
  FakeOutbox outbox({.enqueues = fail(Error("disk full").context("insert outbox row"))});
  const auto [out, err] = cycle(outbox.handle());
  // The enqueue failure comes first and shows only the context text, not "disk full"; the HTTP
  // line follows.
  EXPECT_EQ(err,
            "Outbox enqueue failed (dropping telemetry): insert outbox row\n"
            "Telemetry failed HTTP 503 Service Unavailable (queued). Body: \n");
}

TEST_F(Delivery, QueuedReportLandsInTheRealOutbox) {
  IngestBackend backend(500, "boom");
  config_.api_base_url = backend.base_url();
  // A real SQLite outbox in a file under the temporary folder.
  auto outbox = OutboxHandle::start(dir_ / "state" / "outbox.sqlite");
  ASSERT_TRUE(outbox);
  cycle(*outbox);
  auto rows = outbox->fetch_batch(10);
  ASSERT_TRUE(rows) << rows.error().display();
  ASSERT_EQ(rows->size(), 1U);
  EXPECT_EQ((*rows)[0].endpoint, "/api/ingest");
  EXPECT_EQ((*rows)[0].headers, R"({"X-Agent-Key":"key-123"})");
  // The stored payload is the report itself.
  EXPECT_EQ(ordered_json::parse((*rows)[0].payload)["deviceId"], "dev-1");
}

}  // namespace
}  // namespace qm

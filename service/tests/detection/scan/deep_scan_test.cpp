#include "detection/scan/deep_scan.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "detection/scan/deep_tree.hpp"
#include "detection/scan/scan_fixture.hpp"
#include "qm/base/time.hpp"
#include "support/capture.hpp"
#include "support/temp_dir.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::capture;
using test::put_file;
using test::ScanFixture;
using test::TempDir;

TEST(DeepScanPaths, PruneAndSkipRules) {
  const std::pair<const char*, bool> prune[] = {
      {"/proc", true},
      {"/proc/1", true},
      {"/sys", true},
      {"/dev/sda", true},
      {"/run", true},
      {"/var/run/x", true},
      {"/snap", true},
      {"/snap/core", true},
      {"/var/lib/docker", false},
      {"/var/lib/docker/overlay2", true},
      {"/var/lib/containerd/x", true},
      {"/processes", false},
      {"/home/proc", false},
      {"/", false},
      {"/runner", false},
      {"/dev", true},
      {"/va", false},
      {"", false},
      {"proc/1", false},
  };
  for (const auto& [path, want] : prune) EXPECT_EQ(should_prune_dir(path), want) << path;
  const std::pair<const char*, bool> skip[] = {
      {"/sys", true},  {"/dev", true},   {"/run", true}, {"/var/run", true},
      {"/proc", true}, {"/snap", false}, {"/", false},   {"/proc/1", false},
  };
  for (const auto& [path, want] : skip) EXPECT_EQ(should_skip_root(path), want) << path;
}

TEST(BuildDeepScanRoots, MountPointsSortedWithoutPseudoFileSystems) {
  TempDir tmp;
  const std::string a = (tmp / "a").string(), b = (tmp / "b").string();
  fs::create_directories(a);
  fs::create_directories(b);
  put_file(tmp / "file", "x");
  const std::vector<MountPoint> mounts = {
      {b, "ext4"},
      {"/proc", "proc"},
      {a, "tmpfs"},
      {a, "ext4"},
      {"", "ext4"},
      {"/dev", "devtmpfs"},
      {(tmp / "file").string(), "ext4"},
      {(tmp / "gone").string(), "ext4"},
      {"/run/user/0", "tmpfs"},
      {(tmp / "b").string() + "/", "ext4"},
      {(tmp / "cg").string(), "cgroup2"},
  };
  EXPECT_EQ(build_deep_scan_roots(mounts), (std::vector<std::string>{"/", a, b}));
  EXPECT_EQ(build_deep_scan_roots({}), std::vector<std::string>{"/"});
}

TEST(DeepScanRootsSetting, SplitsOnColonsAndSkipsEmptyParts) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::vector<std::string>> roots;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},           {"", std::nullopt},
      {"/a", std::vector<std::string>{"/a"}}, {"/a::/b:", std::vector<std::string>{"/a", "/b"}},
      {":", std::vector<std::string>{}},
  };
  for (const Case& c : cases) {
    const EnvLookup env = [&c](const char* name) -> std::optional<std::string> {
      return std::string_view(name) == kDeepScanRootsVar ? c.value : std::nullopt;
    };
    EXPECT_EQ(deep_scan_roots_setting(env), c.roots) << c.value.value_or("(unset)");
  }
  EXPECT_EQ(deep_scan_roots(std::vector<std::string>{"/given"}), std::vector<std::string>{"/given"});
}

TEST(ReadMounts, TheMachineTableHasItsRootAndTypes) {
  const std::vector<MountPoint> mounts = read_mounts();
  ASSERT_FALSE(mounts.empty());
  bool proc = false;
  for (const MountPoint& m : mounts) proc = proc || (m.path == "/proc" && m.fs_type == "proc");
  EXPECT_TRUE(proc);
  EXPECT_TRUE(is_pseudo_fs_type("sysfs"));
  EXPECT_FALSE(is_pseudo_fs_type("ext4"));
}

struct DeepScan : ::testing::Test {
  TempDir tmp;
  ScanFixture f;
  SharedDeepScanState state = make_shared_deep_scan_state();
  SharedDeepScanCache cache = make_shared_state<DeepScanCache>();
  std::string root = (tmp / "root").string();
  std::string state_dir = (tmp / "state").string();

  DeepScan() { fs::create_directories(root); }

  ScanServices services() {
    ScanServices s = f.services();
    s.agent_state_dir = state_dir;
    return s;
  }

  test::Printed scan(std::unordered_set<std::string> pruned = {}) {
    return capture([&] { ASSERT_TRUE(run_deep_scan(services(), state, cache, {root}, pruned).has_value()); });
  }
};

TEST_F(DeepScan, HashesEveryRegularFileReportsHitsAndSavesItsCache) {
  put_file(root + "/bad.bin", "evil");
  fs::create_directories(root + "/sub/deeper");
  put_file(root + "/sub/deeper/good", "fine");
  put_file(root + "/sub/line\nfeed", "evil");
  ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0600), 0);
  fs::create_symlink(root + "/bad.bin", root + "/link");
  fs::create_directories(root + "/mnt");
  put_file(root + "/mnt/pruned", "evil");
  f.bad = {sha256_hex("evil")};

  state->write([](DeepScanState& s) { s.cancel_requested = true; });  // an old cancel request does not stop it
  const test::Printed io = scan({root + "/mnt"});
  const DeepScanState done = state->get();
  EXPECT_FALSE(done.running);
  EXPECT_FALSE(done.cancel_requested);
  EXPECT_EQ(done.percent, 100);
  EXPECT_EQ(done.total, 3U);
  EXPECT_EQ(done.scanned, 3U);
  ASSERT_TRUE(done.last_path.has_value());
  EXPECT_EQ(f.counts, (std::vector<ScanCount>{ScanCount::DeepStarted, ScanCount::DeepCompleted}));
  EXPECT_NE(io.out.find("DEEP SCAN HIT: " + sha256_hex("evil") +
                        " label=Some(\"known_bad\") confidence=Some(100) path=" + root + "/bad.bin\n"),
            std::string::npos);
  EXPECT_NE(io.out.find("path=" + root + "/sub/line\\nfeed\n"), std::string::npos);
  ASSERT_EQ(f.findings.size(), 1U);
  EXPECT_EQ(f.findings[0]["kind"], "deep_scan");
  EXPECT_EQ(f.findings[0]["findings"].size(), 2U);

  const fs::path file = fs::path(state_dir) / "deep_scan_cache.json";
  EXPECT_EQ(test::mode_of(file), 0600);
  EXPECT_EQ(load_deep_cache(state_dir), cache->get());
  EXPECT_EQ(cache->get().size(), 3U);

  // Second scan: a file whose size and time are unchanged is not read (new content, old hash sent again).
  const std::string good = root + "/sub/deeper/good";
  struct stat st {};
  ASSERT_EQ(::stat(good.c_str(), &st), 0);
  put_file(good, "fin3");
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, good.c_str(), times, 0), 0);
  scan();
  const std::vector<std::string> asked = f.all_asked();
  EXPECT_NE(std::find(asked.begin(), asked.end(), sha256_hex("fine")), asked.end());
  EXPECT_EQ(std::find(asked.begin(), asked.end(), sha256_hex("fin3")), asked.end());
  EXPECT_EQ(f.checks(), 2U);  // every deep scan checks every known hash again
}

TEST_F(DeepScan, NothingToScanFinishesAtOneHundredPercent) {
  scan();
  const DeepScanState done = state->get();
  EXPECT_EQ(done.total, 0U);
  EXPECT_EQ(done.percent, 100);
  EXPECT_EQ(f.checks(), 0U);
  EXPECT_EQ(f.counts.size(), 2U);
}

TEST_F(DeepScan, FourHundredItemsMakeABatch) {
  std::set<std::string> hashes;
  for (int i = 0; i < 401; ++i) {
    put_file(root + "/f" + std::to_string(i), "c" + std::to_string(i));
    hashes.insert(sha256_hex("c" + std::to_string(i)));
  }
  // The first scan hashes every file, the second takes every hash from the cache: both send the same texts.
  scan();
  scan();
  ASSERT_EQ(f.checks(), 4U);
  // The two checks of a scan are in flight together and may arrive in either order.
  for (std::size_t first : {0, 2}) {
    EXPECT_EQ(std::multiset<std::size_t>({f.asked[first].size(), f.asked[first + 1].size()}),
              std::multiset<std::size_t>({1, 400}));
    std::set<std::string> sent(f.asked[first].begin(), f.asked[first].end());
    sent.insert(f.asked[first + 1].begin(), f.asked[first + 1].end());
    EXPECT_EQ(sent, hashes) << first;
  }
}

TEST_F(DeepScan, ACancelRequestStopsTheWalkAndTheScanFinishes) {
  // More files than the first batch and the channel hold, so the walker still has files left when the first
  // check (which asks for the cancel) answers.
  constexpr int kFiles = 3000;
  for (int i = 0; i < kFiles; ++i) put_file(root + "/f" + std::to_string(i), std::to_string(i));
  f.on_check = [this](std::size_t) {
    state->write([](DeepScanState& s) { s.cancel_requested = true; });
    return 200;
  };
  scan();
  const DeepScanState done = state->get();
  EXPECT_EQ(done.total, static_cast<std::uint64_t>(kFiles));
  EXPECT_LT(done.scanned, static_cast<std::uint64_t>(kFiles));
  EXPECT_EQ(done.percent, 100);
  EXPECT_FALSE(done.running);
  EXPECT_FALSE(done.cancel_requested);
  EXPECT_EQ(f.counts, (std::vector<ScanCount>{ScanCount::DeepStarted, ScanCount::DeepCompleted}));
  EXPECT_TRUE(fs::exists(fs::path(state_dir) / "deep_scan_cache.json"));
}

// Checks in flight together, answered in any order, slowly or not at all: what the scan prints and reports is what
// answers in batch order give (the first scan, answered one by one as they come, is the reference).
TEST_F(DeepScan, ChecksInFlightAreHandledInBatchOrderWhateverOrderTheyAnswerIn) {
  constexpr int kFiles = 2000;  // five batches
  for (int i = 0; i < kFiles; ++i) {
    const std::string content = (i % 97 == 0 ? "evil" : "fine") + std::to_string(i);
    put_file(root + "/f" + std::to_string(i), content);
    if (i % 97 == 0) f.bad.insert(sha256_hex(content));
  }
  auto reports = [&] {
    std::lock_guard lock(f.mutex);
    std::vector<std::string> paths;
    for (const auto& report : f.findings) {
      for (const auto& finding : report["findings"]) paths.push_back(finding["path"].get<std::string>());
    }
    return paths;
  };
  auto forget = [&] {
    std::lock_guard lock(f.mutex);
    f.findings.clear();
    f.quarantined.clear();
    f.asked.clear();
  };
  const test::Printed reference = scan();
  const std::vector<std::string> reported = reports();
  ASSERT_EQ(reported.size(), 21U);
  ASSERT_EQ(std::count(reference.out.begin(), reference.out.end(), '\n'), 21);
  EXPECT_EQ(reference.err, "");

  // Each of the first four checks waits until all four are in, and the first waits until the other three have
  // answered: the oldest batch's answer comes last.
  std::atomic<int> together{0};
  std::atomic<int> answered{0};
  auto poll_until = [](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };
  auto wait_for_four = [&](std::size_t arrival) {
    if (arrival >= 4) return;
    poll_until([&] { return f.checks() >= 4; });
    if (f.checks() >= 4) ++together;
    if (arrival == 0) {
      poll_until([&] { return answered.load() >= 3; });
    } else {
      ++answered;
    }
  };
  struct Case {
    const char* name;
    std::size_t failing;  // the check answered 503 (none: past the last)
  };
  for (const Case& c : {Case{"out of order", 99}, Case{"the third of four fails", 2}}) {
    forget();
    together = 0;
    answered = 0;
    f.on_check = [&](std::size_t arrival) {
      wait_for_four(arrival);
      return arrival == c.failing ? 503 : 200;
    };
    const test::Printed io = scan();
    EXPECT_EQ(together.load(), 4) << c.name << ": four checks in flight at once";
    EXPECT_EQ(f.checks(), 5U) << c.name;
    if (c.failing > 4) {
      EXPECT_EQ(io.out, reference.out) << c.name;
      EXPECT_EQ(io.err, "") << c.name;
      EXPECT_EQ(reports(), reported) << c.name;
      continue;
    }
    // The failed batch falls back (no filter: no hits) with its one line; every other batch's lines and findings
    // stay where they were.
    EXPECT_EQ(io.err,
              "check-hashes failed (check-hashes: HTTP 503 Service Unavailable - backend down); no bloom loaded\n")
        << c.name;
    std::set<std::string> failed_batch;
    {
      std::lock_guard lock(f.mutex);
      failed_batch.insert(f.asked[c.failing].begin(), f.asked[c.failing].end());
    }
    std::string want_out;
    std::vector<std::string> want_reported;
    std::size_t line_start = 0;
    for (const std::string& path : reported) {
      const std::size_t line_end = reference.out.find('\n', line_start) + 1;
      const std::string line = reference.out.substr(line_start, line_end - line_start);
      line_start = line_end;
      const std::string hash = line.substr(std::string("DEEP SCAN HIT: ").size(), 64);
      if (failed_batch.contains(hash)) continue;
      want_out += line;
      want_reported.push_back(path);
    }
    EXPECT_LT(want_reported.size(), reported.size()) << c.name << ": the failed batch held hits";
    EXPECT_EQ(io.out, want_out) << c.name;
    EXPECT_EQ(reports(), want_reported) << c.name;
  }
}

TEST_F(DeepScan, ACancelWhileChecksAreInFlightHandlesThemAllAndFinishes) {
  constexpr int kFiles = 6000;
  for (int i = 0; i < kFiles; ++i) put_file(root + "/f" + std::to_string(i), std::to_string(i));
  f.bad.insert(sha256_hex("0"));
  // The cancel comes while the first checks are still out; each of them is still answered and handled.
  f.on_check = [this](std::size_t arrival) {
    if (arrival == 1) state->write([](DeepScanState& s) { s.cancel_requested = true; });
    return 200;
  };
  const test::Printed io = scan();
  const DeepScanState done = state->get();
  EXPECT_LT(done.scanned, static_cast<std::uint64_t>(kFiles));
  EXPECT_EQ(done.percent, 100);
  EXPECT_FALSE(done.running);
  EXPECT_EQ(f.counts, (std::vector<ScanCount>{ScanCount::DeepStarted, ScanCount::DeepCompleted}));
  // Every item sent was checked once, whatever was in flight when the walk stopped.
  std::multiset<std::string> sent;
  for (const std::string& h : f.all_asked()) sent.insert(h);
  EXPECT_LE(sent.size(), static_cast<std::size_t>(done.scanned));
  EXPECT_EQ(std::count(io.out.begin(), io.out.end(), '\n'), sent.count(sha256_hex("0")) > 0 ? 1 : 0);
}

TEST_F(DeepScan, RunningIsClearedWhenTheScanEndsAbnormally) {
  put_file(root + "/a", "x");
  ScanServices s = services();
  s.count = [](ScanCount c) {
    if (c == ScanCount::DeepCompleted) throw std::runtime_error("counter store broke");
  };
  state->write([](DeepScanState& st) { st.reset_for_start(); });
  EXPECT_THROW(capture([&] { (void)run_deep_scan(s, state, cache, {root}); }), std::runtime_error);
  EXPECT_FALSE(state->get().running);
  EXPECT_FALSE(state->get().cancel_requested);
}

TEST_F(DeepScan, AScanStartedWhileTheLastOneFinishesKeepsRunningAndItsCancel) {
  // The next scan is marked running (with a cancel asked for it) in the moments between this scan's progress end
  // and its return: after the cache save, where the completion is counted.
  put_file(root + "/a", "x");
  ScanServices s = services();
  std::uint64_t next_scan = 0;
  s.count = [&](ScanCount c) {
    if (c != ScanCount::DeepCompleted) return;
    state->write([&](DeepScanState& st) {
      EXPECT_FALSE(st.running);
      st.reset_for_start();
      st.cancel_requested = true;
      next_scan = st.scan_id;
    });
  };
  capture([&] { ASSERT_TRUE(run_deep_scan(s, state, cache, {root}).has_value()); });
  const DeepScanState after = state->get();
  EXPECT_EQ(after.scan_id, next_scan);
  EXPECT_TRUE(after.running);
  EXPECT_TRUE(after.cancel_requested);
}

TEST_F(DeepScan, FilesBelowPathsLongerThanPathMaxAreHashedAndSent) {
  const std::string deep = test::make_dir_chain(root, 30, std::string(200, 'n'), "deep.bin", "evil");
  ASSERT_GT(deep.size(), 4096U);
  f.bad = {sha256_hex("evil")};
  scan();
  EXPECT_EQ(state->get().scanned, 1U);
  const std::vector<std::string> asked = f.all_asked();
  EXPECT_NE(std::find(asked.begin(), asked.end(), sha256_hex("evil")), asked.end());
  ASSERT_EQ(f.findings.size(), 1U);
  EXPECT_EQ(f.findings[0]["findings"][0]["path"], deep);
}

TEST_F(DeepScan, ADeepChainOfLongNamesCostsMemoryInProportionToItsDepth) {
  test::make_dir_chain(root, 4000, std::string(255, 'n'), "bottom.bin", "x");
  fs::create_directories(tmp / "warm");
  put_file(tmp / "warm" / "warm.bin", "y");
  // One scan of a small tree first, so that what a first scan sets up (the HTTP client, threads) is not counted.
  capture([&] { ASSERT_TRUE(run_deep_scan(services(), state, cache, {(tmp / "warm").string()}).has_value()); });
  cache->write([](DeepScanCache& c) { c = DeepScanCache{}; });
  if (!test::reset_peak_rss()) GTEST_SKIP() << "the peak memory cannot be reset or read as the code's own here";
  const std::optional<long> before = test::peak_rss_kib();
  scan();
  const std::optional<long> after = test::peak_rss_kib();
  EXPECT_EQ(state->get().scanned, 1U);
  ASSERT_TRUE(before && after);
  // The path of the deepest file alone is about 1 MB, and the scan keeps a few copies of it (cache key, last path,
  // the batch).
  EXPECT_LT(*after - *before, 32 * 1024) << "KiB over the peak before the scan";
}

TEST_F(DeepScan, CacheEntriesOlderThanThirtyDaysAreDropped) {
  cache->write([](DeepScanCache& c) {
    c.insert_or_assign("/gone/recent", FileHashMeta{1, 1, std::nullopt, unix_millis_now() - 1000});
    c.insert_or_assign("/gone/old",
                       FileHashMeta{1, 1, std::nullopt, unix_millis_now() - kDeepScanCacheMaxAgeMs - 60'000});
  });
  scan();
  EXPECT_TRUE(cache->get().contains("/gone/recent"));
  EXPECT_FALSE(cache->get().contains("/gone/old"));
}

TEST_F(DeepScan, SkippedRootsAndPseudoFileSystemsAreNotEntered) {
  capture([&] { ASSERT_TRUE(run_deep_scan(services(), state, cache, {"/proc", "/sys", "/dev"}).has_value()); });
  EXPECT_EQ(state->get().total, 0U);
  EXPECT_EQ(f.checks(), 0U);
}

}  // namespace
}  // namespace qm

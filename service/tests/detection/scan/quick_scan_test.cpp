/*
 * Exercises the quick scan against the loopback ScanFixture: the target-extension filter, how scan
 * roots are chosen, how hit lines are rendered, and run_quick_scan_cycle over real files in a
 * temporary Downloads folder. The QuickScan tests create their files, set the fixture's known-bad
 * hashes and policy, and then run one or more cycles. Those cycles share one FileHashCache and one
 * deep-scan state, so a later cycle sees what an earlier one cached. Results are read from the
 * fixture's recorded checks, findings reports and counts, and from the captured stdout and stderr.
 */
#include "detection/scan/quick_scan.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "detection/intel/hashing.hpp"
#include "detection/scan/scan_batch.hpp"
#include "detection/scan/scan_fixture.hpp"
#include "support/capture.hpp"
#include "support/temp_dir.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::capture;
using test::put_file;
using test::ScanFixture;
using test::TempDir;

// Matching ignores case and looks only at the final path component. A name that is nothing but an
// extension fails, as do a bare trailing dot, a folder named like a target, an extension that only
// starts like a target one, and a non-UTF-8 byte.
TEST(IsTargetExt, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"Setup.EXE", true},       {"/x/run.Ps1", true}, {"tool.js", true}, {"a.tar.exe", true}, {"a.dll", true},
      {"b.sys", true},           {"c.scr", true},      {"d.bat", true},   {"e.cmd", true},     {"f.vbs", true},
      {"readme.exe.txt", false}, {".exe", false},      {"a.", false},     {"page.jse", false}, {"noext", false},
      {"/dir.exe/file", false},  {"x.\xff", false},    {"..", false},
  };
  // Each row streams its own path, so a failure shows which row broke.
  for (const auto& [path, want] : cases) EXPECT_EQ(is_target_ext(path), want) << path;
}

// With a home given, only its named folders that exist become roots. The homes directory and the
// temporary list are not consulted, so /tmp here adds nothing.
TEST(BuildQuickScanRoots, HomeSetTakesItsFourFoldersOnly) {
  TempDir tmp;
  const std::string home = (tmp / "home").string();
  fs::create_directories(home + "/Downloads");
  fs::create_directories(home + "/.cache");
  EXPECT_EQ(build_quick_scan_roots(home, "/nonexistent", {"/tmp"}),
            (std::vector<std::string>{home + "/.cache", home + "/Downloads"}));
}

// Without a home, each user under the homes directory adds its existing named folders, users in
// name order, and the temporary folders follow. The .snapshots entry and the plain file notadir
// add nothing. The repeated temporary entry appears once and the missing one not at all.
TEST(BuildQuickScanRoots, WithoutHomeEveryUserThenTheTemporaryFolders) {
  TempDir tmp;
  const std::string homes = (tmp / "home").string();
  for (const char* d : {"bob/Desktop", "alice/Documents", "alice/Downloads", ".snapshots/Downloads"})
    fs::create_directories(homes + "/" + d);
  put_file(homes + "/notadir", "x");
  const std::string extra = (tmp / "tmpdir").string();
  fs::create_directories(extra);
  EXPECT_EQ(build_quick_scan_roots(std::nullopt, homes, {extra, extra, (tmp / "missing").string()}),
            (std::vector<std::string>{homes + "/alice/Documents", homes + "/alice/Downloads", homes + "/bob/Desktop",
                                      extra}));
}

// The rendered hit must stay on one line. The newlines in the label and in the path are printed as
// backslash-n, so a path that holds a newline and HIT text stays inside the same line. The key
// inside the label is printed as ***.
TEST(ScanHitLine, EscapesControlCharactersAndMasksTheKey) {
  IntelHit hit;
  hit.sha256 = "AB";
  hit.label = "bad\nkey-1";
  hit.confidence = 90;
  EXPECT_EQ(scan_hit_line("QUICK SCAN HIT: ", hit, "/tmp/x\nQUICK SCAN HIT: y.exe", "key-1"),
            "QUICK SCAN HIT: AB label=Some(\"bad\\n***\") confidence=Some(90) path=/tmp/x\\nQUICK SCAN HIT: y.exe");
  // With the label and confidence reset, both print as None. An empty key masks nothing, and the
  // invalid byte in the path comes out as the three bytes shown.
  hit.label.reset();
  hit.confidence.reset();
  EXPECT_EQ(scan_hit_line("DEEP SCAN HIT: ", hit, "/a\xff", ""),
            "DEEP SCAN HIT: AB label=None confidence=None path=/a\xef\xbf\xbd");
}

// The cache and the deep-scan state live for the whole test, so a test can run several cycles and
// watch what carries over from one to the next. root is the only scan root unless a test passes
// its own list.
struct QuickScan : ::testing::Test {
  TempDir tmp;
  ScanFixture f;
  FileHashCache cache;
  RwLocked<DeepScanState> deep;
  std::string root = (tmp / "Downloads").string();

  QuickScan() { fs::create_directories(root); }

  // Runs one cycle over root and returns what it printed. The cycle must return a value, not an
  // error.
  test::Printed cycle() {
    return capture([&] { ASSERT_TRUE(run_quick_scan_cycle(f.services(), cache, deep, {root}).has_value()); });
  }
};

TEST_F(QuickScan, HashesTargetsReportsHitsAndTakesUnchangedFilesFromTheCache) {
  put_file(root + "/bad.exe", "evil");
  put_file(root + "/twin.EXE", "evil");
  put_file(root + "/good.js", "fine");
  put_file(root + "/notes.txt", "evil");
  fs::create_directories(root + "/sub");
  put_file(root + "/sub/inner.bat", "inner");
  // A symlink, a FIFO and a character device all carry target names, so the test checks that only
  // regular files are hashed.
  fs::create_symlink(root + "/bad.exe", root + "/link.exe");
  ASSERT_EQ(::mkfifo((root + "/pipe.exe").c_str(), 0600), 0);
  // mknod may be refused without privilege; the test then only logs this and carries on without
  // the device.
  if (::mknod((root + "/null.exe").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) != 0) GTEST_LOG_(INFO) << "no mknod";
  // A newline in a file name is the case the hit line has to escape.
  put_file(root + "/line\nfeed.exe", "evil");
  const std::string bad = sha256_hex("evil");
  // Only the content "evil" is known bad. bad.exe, twin.EXE and the newline file hit; notes.txt
  // has the same content but no target extension.
  f.bad = {bad};

  const test::Printed first = cycle();
  // One sorted, duplicate-free request for the three distinct contents.
  ASSERT_EQ(f.checks(), 1U);
  std::vector<std::string> want = {bad, sha256_hex("fine"), sha256_hex("inner")};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(f.all_asked(), want);
  // Three files share the bad hash: three lines (the line feed escaped), one report with three findings.
  EXPECT_NE(first.out.find("QUICK SCAN HIT: " + bad + " label=Some(\"known_bad\") confidence=Some(100) path=" + root +
                           "/bad.exe\n"),
            std::string::npos);
  EXPECT_NE(first.out.find("path=" + root + "/line\\nfeed.exe\n"), std::string::npos);
  // Exactly three newlines means nothing else was printed; the escaped file name adds none of its
  // own.
  EXPECT_EQ(std::count(first.out.begin(), first.out.end(), '\n'), 3);
  ASSERT_EQ(f.findings.size(), 1U);
  EXPECT_EQ(f.findings[0]["kind"], "quick_scan");
  EXPECT_EQ(f.findings[0]["findings"].size(), 3U);
  EXPECT_TRUE(f.quarantined.empty());  // unsigned files stay where they are under the default policy
  EXPECT_EQ(f.counts, (std::vector<ScanCount>{ScanCount::QuickStarted, ScanCount::QuickCompleted}));
  // The five entries are bad.exe, twin.EXE, good.js, sub/inner.bat and the newline file.
  EXPECT_EQ(cache.size(), 5U);  // the FIFO, the device and the link are not files to hash

  // Unchanged: nothing read, nothing asked, nothing printed, both counts again, last_seen refreshed.
  for (auto& [path, meta] : cache) meta.last_seen_ms = 1;
  // Every entry was set to last_seen_ms 1 just before this cycle, so the check below can see that
  // each one was refreshed.
  const test::Printed second = cycle();
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(f.checks(), 1U);
  EXPECT_EQ(f.counts.size(), 4U);
  for (const auto& [path, meta] : cache) EXPECT_GT(meta.last_seen_ms, 1) << path;

  // A file whose size and time stay the same is not read again, even with new content; a touched one is.
  const std::string good = root + "/good.js";
  // The old times are kept so they can be put back after the rewrite.
  struct stat st {};
  ASSERT_EQ(::stat(good.c_str(), &st), 0);
  // "evi1" is four bytes, like "fine", so the size stays 4. With the old times restored, the file
  // looks unchanged.
  put_file(good, "evi1");
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, good.c_str(), times, 0), 0);
  cycle();
  EXPECT_EQ(f.checks(), 1U);
  // Moving both times five seconds later marks the file as changed, so its new content is read and
  // asked about.
  const struct timespec later[2] = {{st.st_mtim.tv_sec + 5, 0}, {st.st_mtim.tv_sec + 5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, good.c_str(), later, 0), 0);
  cycle();
  ASSERT_EQ(f.checks(), 2U);
  EXPECT_EQ(f.asked[1], std::vector<std::string>{sha256_hex("evi1")});
}

TEST_F(QuickScan, NamesThatAreNotUtf8AreCachedByTheirExactBytes) {
  // Two names with the same lossy text, and the file named by that text: three entries of their own.
  put_file(root + "/a\xff.exe", "x");
  put_file(root + "/a\xfe.exe", "y");
  put_file(root + "/a\xef\xbf\xbd.exe", "z");
  cycle();
  EXPECT_EQ(f.checks(), 1U);
  EXPECT_EQ(cache.size(), 3U);
  // A lookup by the exact bytes finds this file's own hash, not the hash of a name with the same
  // lossy text.
  EXPECT_EQ(cache.at(root + "/a\xfe.exe").hash, sha256_hex("y"));
  // Unchanged, they are neither read nor sent again; a changed one is.
  cycle();
  EXPECT_EQ(f.checks(), 1U);
  // "yy" changes the size from 1 to 2, so the size alone marks the file as changed.
  put_file(root + "/a\xfe.exe", "yy");
  cycle();
  ASSERT_EQ(f.checks(), 2U);
  EXPECT_EQ(f.asked[1], std::vector<std::string>{sha256_hex("yy")});
}

TEST_F(QuickScan, JunkNamesCannotHideAKnownBadFile) {
  // Names any user can make in /tmp fill the first root; the known-bad file lies in a root walked after them.
  const std::string junk = (tmp / "junk").string();
  fs::create_directories(junk);
  for (const char* name : {"\x80.exe", "\xff\xfe.exe", "\xc3.exe"}) put_file(junk + "/" + name, name);
  put_file(root + "/bad.exe", "evil");
  f.bad = {sha256_hex("evil")};
  // With three files per cycle, the junk fills the first cycle. The loop below allows up to three
  // cycles for the bad file to be reached.
  f.policy.max_files_per_quick_scan = 3;
  for (int i = 0; i < 3 && f.findings.empty(); ++i) {
    capture([&] { ASSERT_TRUE(run_quick_scan_cycle(f.services(), cache, deep, {junk, root}).has_value()); });
  }
  ASSERT_EQ(f.findings.size(), 1U);
  EXPECT_EQ(f.findings[0]["findings"][0]["path"], root + "/bad.exe");
  // The junk was hashed and sent once.
  const std::vector<std::string> asked = f.all_asked();
  // Each junk hash appears exactly once over all checks, so the later cycles did not send the
  // cached junk again.
  for (const char* name : {"\x80.exe", "\xff\xfe.exe", "\xc3.exe"})
    EXPECT_EQ(std::count(asked.begin(), asked.end(), sha256_hex(name)), 1) << name;
}

TEST_F(QuickScan, AFileOverTheSizeBoundIsNotRead) {
  // Sparse: no disk space taken.
  const std::string big = root + "/big.exe";
  put_file(big, "");
  // One byte past kPassHashMaxFileBytes, this file is cached with its size but without a hash, and
  // it is never sent.
  fs::resize_file(big, kPassHashMaxFileBytes + 1);
  const std::string edge = root + "/edge.exe";
  put_file(edge, "");
  // A file of exactly the bound is still hashed, so the limit is inclusive.
  fs::resize_file(edge, kPassHashMaxFileBytes);
  f.policy.max_files_per_quick_scan = 400;
  cycle();
  ASSERT_EQ(cache.count(big), 1U);
  EXPECT_EQ(cache.at(big).hash, std::nullopt);
  EXPECT_EQ(cache.at(big).size, kPassHashMaxFileBytes + 1);
  EXPECT_TRUE(cache.at(edge).hash.has_value());
  EXPECT_EQ(f.all_asked(), std::vector<std::string>{*cache.at(edge).hash});
}

TEST_F(QuickScan, SpentHashingTimeLeavesTheRestForTheNextCycle) {
  for (int i = 0; i < 10; ++i) put_file(root + "/f" + std::to_string(i) + ".exe", "c" + std::to_string(i));
  // Every look at the clock finds one second more: each hash takes a second.
  auto now = std::chrono::steady_clock::time_point{};
  ScanServices s = f.services();
  // Each clock read moves one second on, so a cycle fits as many hashes as kPassHashBudget has
  // whole seconds.
  s.clock = [&now] { return now += std::chrono::seconds(1); };
  // If the budget were 4 s, the cache would hold 4, then 8, then all 10 entries over the cycles.
  const std::size_t per_cycle =
      static_cast<std::size_t>(std::chrono::duration_cast<std::chrono::seconds>(kPassHashBudget).count());
  for (std::size_t cycles = 1; cycles <= 4; ++cycles) {
    capture([&] { ASSERT_TRUE(run_quick_scan_cycle(s, cache, deep, {root}).has_value()); });
    EXPECT_EQ(cache.size(), std::min<std::size_t>(10, cycles * per_cycle)) << cycles;
    // Both counts are recorded in every cycle, even one that the budget cut short.
    EXPECT_EQ(f.counts.size(), 2 * cycles);
  }
  EXPECT_EQ(f.all_asked().size(), 10U);
}

TEST_F(QuickScan, TheFileLimitSplitsBatchesAndTheDepthLimitHolds) {
  for (int i = 0; i < 20; ++i) put_file(root + "/f" + std::to_string(i) + ".exe", "c" + std::to_string(i));
  fs::create_directories(root + "/d");
  put_file(root + "/d/deeper.exe", "deeper");
  f.policy.max_files_per_quick_scan = 8;
  // Depth 1 keeps the walk to root's own entries, so d/deeper.exe is never reached.
  f.policy.max_depth_quick_scan = 1;
  cycle();
  // Only eight of the twenty files are hashed and asked about.
  EXPECT_EQ(f.all_asked().size(), 8U);
  EXPECT_EQ(cache.size(), 8U);
  // The next cycle takes the next eight; the file below the depth limit is never met.
  cycle();
  // Sixteen after two cycles: the second cycle passes over the eight cached files and takes eight
  // new ones.
  EXPECT_EQ(cache.size(), 16U);
  for (const auto& [path, meta] : cache) EXPECT_EQ(path.find("deeper"), std::string::npos);
}

TEST_F(QuickScan, ThreeHundredPendingHashesMakeABatch) {
  // 301 files give 301 distinct hashes: a full batch of 300 and a batch of 1.
  for (int i = 0; i < 301; ++i) put_file(root + "/f" + std::to_string(i) + ".exe", "c" + std::to_string(i));
  cycle();
  ASSERT_EQ(f.checks(), 2U);
  EXPECT_EQ(f.asked[0].size(), 300U);
  EXPECT_EQ(f.asked[1].size(), 1U);
}

TEST_F(QuickScan, GatesEndTheCycleWithNothingCounted) {
  put_file(root + "/a.exe", "x");
  struct Case {
    const char* name;
    bool enabled, cpu, battery_gate, on_battery, deep_running;
  };
  const Case cases[] = {
      {"disabled", false, false, false, false, false},
      {"cpu", true, true, false, false, false},
      {"battery", true, false, true, true, false},
      {"deep scan running", true, false, false, false, true},
  };
  // Each case closes one gate. The cycle must still succeed while printing, counting and hashing
  // nothing, and the cache stays empty for the next case.
  for (const Case& c : cases) {
    f.policy.quick_scan_enabled = c.enabled;
    f.policy.skip_if_on_battery = c.battery_gate;
    // deep is the same state object the cycle receives, so a running deep scan is visible to it.
    deep.write([&](DeepScanState& s) { s.running = c.deep_running; });
    ScanServices s = f.services();
    s.gates.cpu_busy = [&](const ScanPolicy&) { return c.cpu; };
    s.gates.on_battery = [&] { return c.on_battery; };
    const test::Printed io = capture([&] { EXPECT_TRUE(run_quick_scan_cycle(s, cache, deep, {root}).has_value()); });
    EXPECT_EQ(io.all(), "") << c.name;
    EXPECT_TRUE(f.counts.empty()) << c.name;
    EXPECT_TRUE(cache.empty()) << c.name;
  }
  // On battery without the battery gate the cycle runs.
  f.policy = ScanPolicy{};
  deep.write([](DeepScanState& s) { s.running = false; });
  ScanServices s = f.services();
  s.gates.on_battery = [] { return true; };
  capture([&] { EXPECT_TRUE(run_quick_scan_cycle(s, cache, deep, {root}).has_value()); });
  EXPECT_EQ(f.counts.size(), 2U);
}

TEST_F(QuickScan, FailedCheckWithoutBloomPrintsOneLineAndReportsNothing) {
  put_file(root + "/a.exe", "x");
  // A connection to port 1 on loopback is expected to fail, so the hash check fails.
  f.config.api_base_url = "http://127.0.0.1:1";
  const test::Printed io = cycle();
  EXPECT_TRUE(io.err.starts_with("check-hashes failed (")) << io.err;
  EXPECT_TRUE(io.err.ends_with("); no bloom loaded\n")) << io.err;
  EXPECT_TRUE(f.findings.empty());
  // Both counts are still recorded after the failed check.
  EXPECT_EQ(f.counts.size(), 2U);
}

TEST_F(QuickScan, AGrowingFileDoesNotHoldTheCycle) {
  const std::string growing = root + "/grow.exe";
  put_file(growing, std::string(1 << 20, 'a'));
  std::atomic<bool> stop{false};
  // Appends until told to stop, so the file's size keeps changing while the cycle reads it.
  std::thread writer([&] {
    std::ofstream out(growing, std::ios::app | std::ios::binary);
    while (!stop) {
      out << std::string(4096, 'b');
      out.flush();
    }
  });
  cycle();
  stop = true;
  writer.join();
  EXPECT_EQ(f.counts.size(), 2U);
  // The growing file is still cached after the cycle.
  EXPECT_EQ(cache.count(growing), 1U);
}

TEST(PruneHashCache, KeepsEntriesUpToTheCutOff) {
  const U128 now = 10'000'000'000;
  for (U128 max_age : {kQuickScanCacheMaxAgeMs, kDeepScanCacheMaxAgeMs}) {
    // "exact" sits on the cut-off and is kept, "older" is one ms past it and is dropped, and a
    // future last_seen is kept.
    FileHashCache cache = {{"exact", {0, 0, std::nullopt, now - max_age}},
                           {"older", {0, 0, std::nullopt, now - max_age - 1}},
                           {"future", {0, 0, std::nullopt, now + 5}},
                           {"fresh", {0, 0, std::nullopt, now}}};
    prune_hash_cache(cache, now, max_age);
    EXPECT_EQ(cache.size(), 3U);
    EXPECT_EQ(cache.count("older"), 0U);
  }
}

}  // namespace
}  // namespace qm

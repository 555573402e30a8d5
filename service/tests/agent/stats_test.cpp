/*
 * Tests the scan statistics kept in stats.json in a given folder. load_stats returns the parsed
 * record, or the default ScanStats for anything missing, unreadable or malformed, never a partial
 * one. render_stats_json gives one compact line with the keys in a fixed order. save_stats writes
 * exactly that text through a rename, creates missing folders and reports nothing on failure. The
 * last test checks that count_scan updates the shared counters and hands a copy to the save
 * callback only after releasing the write lock.
 */
#include "agent/stats.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

using test::file_text;
using test::put_file;
using test::TempDir;

// The arguments follow the field order: quick started, quick completed, deep started, deep
// completed, then the two optional timestamps, which default to absent.
ScanStats stats(std::uint64_t qs, std::uint64_t qc, std::uint64_t ds, std::uint64_t dc,
                std::optional<std::string> lq = std::nullopt, std::optional<std::string> ld = std::nullopt) {
  return ScanStats{qs, qc, ds, dc, std::move(lq), std::move(ld)};
}

// The exact text of a default record, used both as input to load and as the expected rendering;
// the Truncated case cuts it at 40 characters.
const std::string kFresh =
    R"({"quick_scans_started":0,"quick_scans_completed":0,"deep_scans_started":0,"deep_scans_completed":0,)"
    R"("last_quick_scan_at":null,"last_deep_scan_at":null})";

struct LoadCase {
  std::string name;
  std::string content;
  ScanStats expected;
};

// Each instantiation takes its test name from LoadCase::name, so the names must be valid test
// identifiers.
class LoadStats : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadStats, Reads) {
  TempDir tmp;
  // load_stats is given the folder, not the file, and reads stats.json inside it.
  put_file(tmp.path() / "stats.json", GetParam().content);
  EXPECT_EQ(load_stats(tmp.path()), GetParam().expected);
}

// Only the four counters, with both timestamps left out, which loads like null; TrailingText
// appends an x to it.
const std::string kFour =
    R"({"quick_scans_started":3,"quick_scans_completed":2,"deep_scans_started":1,"deep_scans_completed":1})";

// An object may hold its keys in any order, with extra keys and null timestamps. The array form is
// positional, and four elements are too few. Counters must be non-negative integers that fit 64
// bits (18446744073709551615 passes, one more fails), and timestamps must be strings, kept as
// written. Any violation gives the default.
INSTANTIATE_TEST_SUITE_P(
    Table, LoadStats,
    ::testing::Values(
        LoadCase{
            "FullRecord",
            R"({"quick_scans_started":5,"quick_scans_completed":4,"deep_scans_started":2,"deep_scans_completed":1,)"
            R"("last_quick_scan_at":"2025-03-01T10:15:30+00:00","last_deep_scan_at":"2025-02-01T00:00:00.5+00:00"})",
            stats(5, 4, 2, 1, "2025-03-01T10:15:30+00:00", "2025-02-01T00:00:00.5+00:00")},
        LoadCase{"OnlyTheFourCounters", kFour, stats(3, 2, 1, 1)},
        LoadCase{"KeysInAnyOrderWithNullsAndExtras",
                 R"( {"last_deep_scan_at":null,"extra":[1,{"a":2}],"deep_scans_completed":9,)"
                 R"("deep_scans_started":8,"quick_scans_completed":7,"quick_scans_started":6} )"
                 "\n",
                 stats(6, 7, 8, 9)},
        LoadCase{"ArrayForm", R"([1,2,3,4,"a",null])", stats(1, 2, 3, 4, "a")},
        LoadCase{"LargestCounter",
                 R"({"quick_scans_started":18446744073709551615,"quick_scans_completed":0,"deep_scans_started":0,)"
                 R"("deep_scans_completed":0})",
                 stats(18446744073709551615u, 0, 0, 0)},
        LoadCase{"FreshFileAsWritten", kFresh, stats(0, 0, 0, 0)},
        // Everything below is unreadable and gives the default value.
        LoadCase{"MissingCounter", R"({"quick_scans_started":3,"quick_scans_completed":2,"deep_scans_started":1})", {}},
        LoadCase{
            "NegativeCounter",
            R"({"quick_scans_started":-1,"quick_scans_completed":2,"deep_scans_started":1,"deep_scans_completed":1})",
            {}},
        LoadCase{
            "FractionalCounter",
            R"({"quick_scans_started":1.5,"quick_scans_completed":2,"deep_scans_started":1,"deep_scans_completed":1})",
            {}},
        LoadCase{"CounterBeyond64Bits",
                 R"({"quick_scans_started":18446744073709551616,"quick_scans_completed":0,"deep_scans_started":0,)"
                 R"("deep_scans_completed":0})",
                 {}},
        LoadCase{
            "CounterAsText",
            R"({"quick_scans_started":"3","quick_scans_completed":2,"deep_scans_started":1,"deep_scans_completed":1})",
            {}},
        LoadCase{
            "TimeAsNumber",
            R"({"quick_scans_started":3,"quick_scans_completed":2,"deep_scans_started":1,"deep_scans_completed":1,)"
            R"("last_quick_scan_at":5})",
            {}},
        LoadCase{"RepeatedKey",
                 R"({"quick_scans_started":3,"quick_scans_started":3,"quick_scans_completed":2,"deep_scans_started":1,)"
                 R"("deep_scans_completed":1})",
                 {}},
        LoadCase{"ShortArray", "[1,2,3,4]", {}}, LoadCase{"TrailingText", kFour + "x", {}},
        LoadCase{"Truncated", kFresh.substr(0, 40), {}}, LoadCase{"Empty", "", {}},
        LoadCase{"NotJson", "<html></html>", {}}, LoadCase{"NotUtf8", "{\"last_quick_scan_at\":\"\xff\"}", {}},
        LoadCase{"NotAnObject", "42", {}}),
    [](const auto& info) { return info.param.name; });

// Both a folder without the file and a folder that does not exist give the default.
TEST(Stats, MissingFileGivesTheDefault) {
  TempDir tmp;
  EXPECT_EQ(load_stats(tmp.path()), ScanStats{});
  EXPECT_EQ(load_stats(tmp.path() / "absent" / "dir"), ScanStats{});
}

TEST(Stats, UnreadablePathGivesTheDefault) {
  TempDir tmp;
  fs::create_directory(tmp.path() / "stats.json");  // a directory where the file should be
  EXPECT_EQ(load_stats(tmp.path()), ScanStats{});
  // Neither a FIFO nor a device is waited on or read.
  fs::remove(tmp.path() / "stats.json");
  ASSERT_EQ(::mkfifo((tmp.path() / "stats.json").c_str(), 0600), 0);
  EXPECT_EQ(load_stats(tmp.path()), ScanStats{});
  fs::remove(tmp.path() / "stats.json");
  fs::create_symlink("/dev/zero", tmp.path() / "stats.json");
  EXPECT_EQ(load_stats(tmp.path()), ScanStats{});
}

TEST(Stats, RendersOneCompactLineInKeyOrder) {
  // A default record renders exactly as kFresh.
  EXPECT_EQ(render_stats_json(ScanStats{}), kFresh);
  // A quote inside a timestamp is escaped, and an absent timestamp is written as null.
  EXPECT_EQ(render_stats_json(stats(1, 2, 3, 4, "q\"t", std::nullopt)),
            R"({"quick_scans_started":1,"quick_scans_completed":2,"deep_scans_started":3,"deep_scans_completed":4,)"
            R"("last_quick_scan_at":"q\"t","last_deep_scan_at":null})");
}

TEST(Stats, SaveThenLoadRoundTrips) {
  TempDir tmp;
  const ScanStats s = stats(10, 9, 8, 7, "2025-03-01T10:15:30.250+00:00", "2025-03-02T00:00:00+00:00");
  save_stats(s, tmp.path());
  EXPECT_EQ(load_stats(tmp.path()), s);
  // The file holds exactly the rendered text, with no trailing newline or padding.
  EXPECT_EQ(file_text(tmp.path() / "stats.json"), render_stats_json(s));
}

TEST(Stats, SaveCreatesTheFolder) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "state" / "QuillMarch";
  // Two missing folder levels are created before the write.
  save_stats(stats(1, 0, 0, 0), dir);
  EXPECT_EQ(load_stats(dir), stats(1, 0, 0, 0));
}

TEST(Stats, SaveReplacesADamagedFile) {
  TempDir tmp;
  // A truncated file loads as the default, and the next save replaces it instead of failing on it.
  put_file(tmp.path() / "stats.json", "{\"quick_scans_sta");
  EXPECT_EQ(load_stats(tmp.path()), ScanStats{});
  save_stats(stats(1, 1, 0, 0), tmp.path());
  EXPECT_EQ(load_stats(tmp.path()), stats(1, 1, 0, 0));
}

// The file is replaced by a rename, never rewritten in place: a second name of the old file keeps the old content
// whole, and no temporary file is left behind.
TEST(Stats, SaveReplacesTheFileAtomically) {
  TempDir tmp;
  save_stats(stats(1, 0, 0, 0), tmp.path());
  const std::string old_text = file_text(tmp.path() / "stats.json");
  // The hard link shares the old file's data, so a rewrite in place would change old.json too; a
  // rename leaves it whole.
  fs::create_hard_link(tmp.path() / "stats.json", tmp.path() / "old.json");
  save_stats(stats(2, 0, 0, 0), tmp.path());
  EXPECT_EQ(file_text(tmp.path() / "old.json"), old_text);
  EXPECT_EQ(load_stats(tmp.path()), stats(2, 0, 0, 0));
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(tmp.path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 2u);
}

TEST(Stats, SaveFailureIsSilent) {
  TempDir tmp;
  put_file(tmp.path() / "plain", "x");
  // plain is a regular file, so the folder cannot be made. save_stats returns normally, and the
  // file in the way keeps its content.
  save_stats(stats(1, 0, 0, 0), tmp.path() / "plain" / "sub");  // the folder cannot exist
  EXPECT_EQ(file_text(tmp.path() / "plain"), "x");
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

// The counters are saved from a copy after the write lock is released: a reader gets through while the file is
// being written, and the saved copy holds the count.
TEST(Stats, CountsAreSavedOutsideTheLock) {
  SharedScanStats stats = make_shared_state<ScanStats>();
  ScanStatsSaveOrder order;
  std::vector<ScanStats> saved;
  bool reader_got_through = false;
  // The callback runs while the reader thread reads through stats->get(). If count_scan still held
  // the write lock here, that read would not finish within the 30-second wait, and
  // reader_got_through would stay false.
  count_scan(*stats, order, ScanCount::QuickStarted, [&](const ScanStats& copy) {
    std::packaged_task<std::uint64_t()> read([&] { return stats->get().quick_scans_started; });
    std::future<std::uint64_t> done = read.get_future();
    std::thread reader(std::move(read));
    // The reader must see 1, so the increment is visible before the save callback is called.
    reader_got_through = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready && done.get() == 1;
    reader.join();
    saved.push_back(copy);
  });
  EXPECT_TRUE(reader_got_through);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].quick_scans_started, 1u);
  // Counting a started quick scan also stamps last_quick_scan_at.
  EXPECT_TRUE(saved[0].last_quick_scan_at.has_value());
  // The shared record still equals the saved copy, so nothing changed between taking the copy and
  // saving it.
  EXPECT_EQ(stats->get(), saved[0]);
}

}  // namespace
}  // namespace qm

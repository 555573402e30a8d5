/*
 * Tests the deep-scan cache on disk and its compact in-memory form. load_deep_cache reads
 * deep_scan_cache.json from a state folder, and parse_deep_cache_json reads the same text from a
 * string. A malformed entry empties the whole cache, while a hash that is no SHA-256 drops only
 * its own path; files that are not regular or are over the size limit also load as empty. Saving
 * goes through render_deep_cache_json, and the tests check that a kill partway through, a FIFO or
 * link in the way, or a size limit still leaves a file that loads. The model tests compare
 * DeepScanCache with a plain FileHashCache through inserts, touches, erases and prunes.
 */
#include "detection/scan/scan_state.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "support/temp_dir.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

using test::file_text;
using test::put_file;
using test::TempDir;

// Two to the 64th, the first value past 64 bits. It is used to show that times wider than uint64
// survive.
constexpr U128 k2to64 = static_cast<U128>(1) << 64;
const std::string kHash = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// One table row: the file text, and the cache it must load as.
struct LoadCase {
  std::string name;
  std::string content;
  FileHashCache expected;
};

class LoadDeepCache : public ::testing::TestWithParam<LoadCase> {};

// Builds the expected cache by inserting each entry, and each insert must be stored. A test hash
// that is no SHA-256 therefore fails here instead of quietly shrinking the expectation.
DeepScanCache cache_of(const FileHashCache& entries) {
  DeepScanCache cache;
  for (const auto& [path, meta] : entries) EXPECT_TRUE(cache.insert_or_assign(path, meta)) << path;
  return cache;
}

// Each row is read twice: from a file by load_deep_cache, and from a string by
// parse_deep_cache_json. A parse error counts as an empty cache, so both reads must agree.
TEST_P(LoadDeepCache, Reads) {
  TempDir tmp;
  put_file(tmp.path() / "deep_scan_cache.json", GetParam().content);
  EXPECT_EQ(load_deep_cache(tmp.path()), cache_of(GetParam().expected));
  // The same document read whole gives the same cache.
  auto parsed = parse_deep_cache_json(GetParam().content);
  EXPECT_EQ(parsed ? *parsed : DeepScanCache{}, cache_of(GetParam().expected));
}

// The array form holds size, mtime_ms, hash and last_seen_ms in that order. In the object form
// members may come in any order, and unknown members of any shape are skipped.
INSTANTIATE_TEST_SUITE_P(
    Table, LoadDeepCache,
    ::testing::Values(
        LoadCase{"EmptyObject", "{}", {}},
        LoadCase{"OneEntry",
                 R"({"/a":{"size":1,"mtime_ms":2,"hash":")" + kHash + R"(","last_seen_ms":3}})",
                 {{"/a", {1, 2, kHash, 3}}}},
        LoadCase{"NullHashIsAbsent",
                 R"({"/a":{"size":1,"mtime_ms":2,"hash":null,"last_seen_ms":3}})",
                 {{"/a", {1, 2, std::nullopt, 3}}}},
        LoadCase{"MissingHashIsAbsent",
                 R"({"/a":{"last_seen_ms":3,"mtime_ms":2,"size":1}})",
                 {{"/a", {1, 2, std::nullopt, 3}}}},
        LoadCase{"ExtraKeySkipped",
                 R"({"/a":{"size":1,"mtime_ms":2,"hash":null,"last_seen_ms":3,"x":{"y":[]}}})",
                 {{"/a", {1, 2, std::nullopt, 3}}}},
        LoadCase{"ArrayFormEntry", R"({"/a":[1,2,")" + kHash + R"(",3]})", {{"/a", {1, 2, kHash, 3}}}},
        LoadCase{
            "UpperCaseHashIsKeptInLowerCase",
            R"({"/a":{"size":1,"mtime_ms":2,"hash":"9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08",)"
            R"("last_seen_ms":3}})",
            {{"/a", {1, 2, kHash, 3}}}},
        // A hash that is no SHA-256 has no compact form: only that path is left out, so its file is hashed again.
        LoadCase{"EntryWithAHashThatIsNoSha256IsLeftOut",
                 R"({"/a":[1,2,"h",3],"/b":[1,2,null,3]})",
                 {{"/b", {1, 2, std::nullopt, 3}}}},
        LoadCase{"WhiteSpaceBetweenTheParts",
                 " {\n \"/a\" : { \"size\" : 1 , \"mtime_ms\" : 2 , \"last_seen_ms\" : 3 } ,\n\t\"/b,}{\" : [ 4 , 5 "
                 ", null , 6 ] \n} ",
                 {{"/a", {1, 2, std::nullopt, 3}}, {"/b,}{", {4, 5, std::nullopt, 6}}}},
        LoadCase{"BracketsAndEscapesInsideStrings",
                 R"({"/a\"]}":{"size":1,"mtime_ms":2,"last_seen_ms":3,"x":["]}\\",{"y":"{["}]}})",
                 {{"/a\"]}", {1, 2, std::nullopt, 3}}}},
        LoadCase{"TimesBeyond64Bits",
                 R"({"/a":{"size":18446744073709551615,"mtime_ms":18446744073709551616,"last_seen_ms":)"
                 R"(340282366920938463463374607431768211455}})",
                 {{"/a", {18446744073709551615u, k2to64, std::nullopt, ~static_cast<U128>(0)}}}},
        LoadCase{"LaterRepeatOfAPathWins",
                 R"({"/a":{"size":1,"mtime_ms":2,"last_seen_ms":3},"/a":{"size":4,"mtime_ms":5,"last_seen_ms":6}})",
                 {{"/a", {4, 5, std::nullopt, 6}}}},
        LoadCase{"EscapedAndUnicodePaths",
                 R"({"/q\"\n\u00e9":{"size":1,"mtime_ms":2,"last_seen_ms":3}})",
                 {{"/q\"\n\u00e9", {1, 2, std::nullopt, 3}}}},
        LoadCase{"TrailingWhiteSpace", "{}\n \t\r\n", {}},
        // Everything below makes the whole cache start empty.
        LoadCase{"EntryWithoutSize",
                 R"({"/ok":{"size":1,"mtime_ms":2,"last_seen_ms":3},"/a":{"mtime_ms":2,"last_seen_ms":3}})",
                 {}},
        LoadCase{"NegativeSize", R"({"/a":{"size":-1,"mtime_ms":2,"last_seen_ms":3}})", {}},
        LoadCase{"FractionalTime", R"({"/a":{"size":1,"mtime_ms":2.5,"last_seen_ms":3}})", {}},
        LoadCase{"TimeBeyond128Bits",
                 R"({"/a":{"size":1,"mtime_ms":340282366920938463463374607431768211456,"last_seen_ms":3}})",
                 {}},
        LoadCase{"HashAsNumber", R"({"/a":{"size":1,"mtime_ms":2,"hash":7,"last_seen_ms":3}})", {}},
        LoadCase{"RepeatedKeyInEntry", R"({"/a":{"size":1,"size":1,"mtime_ms":2,"last_seen_ms":3}})", {}},
        LoadCase{"ShortArrayEntry", R"({"/a":[1,2,null]})", {}}, LoadCase{"TrailingText", "{}x", {}},
        LoadCase{"Truncated", R"({"/a":{"size":1,"mtime)", {}}, LoadCase{"TopLevelArray", "[]", {}},
        LoadCase{"TruncatedAfterAMember", R"({"/a":{"size":1,"mtime_ms":2,"last_seen_ms":3},)", {}},
        LoadCase{"TrailingComma", R"({"/a":{"size":1,"mtime_ms":2,"last_seen_ms":3},})", {}},
        LoadCase{"LoneComma", "{,}", {}}, LoadCase{"KeyThatIsNoString", R"({1:[1,2,null,3]})", {}},
        LoadCase{"MemberWithoutValue", R"({"/a"})", {}},
        LoadCase{"ClosingBracketMismatch", R"({"/a":[1,2,null,3}})", {}},
        LoadCase{"StrayClosingBracket", R"({"/a":[1,2,null,3]]})", {}}, LoadCase{"SecondDocument", R"({}{})", {}},
        LoadCase{"NotUtf8", "{\"/\xff\":{\"size\":1,\"mtime_ms\":2,\"last_seen_ms\":3}}", {}},
        LoadCase{"Empty", "", {}}),
    [](const auto& info) { return info.param.name; });

TEST(DeepCache, MissingFileIsAnEmptyCache) {
  TempDir tmp;
  EXPECT_TRUE(load_deep_cache(tmp.path()).empty());
}

// A FIFO is refused without waiting for a writer. A link to /dev/zero is not read as a cache. A
// file one byte past kMaxDeepScanCacheBytes is refused even though it starts with a valid
// document.
TEST(DeepCache, FilesThatAreNotRegularOrTooLargeAreAnEmptyCache) {
  TempDir tmp;
  const fs::path file = tmp.path() / kDeepScanCacheFileName;
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_TRUE(load_deep_cache(tmp.path()).empty());  // not waited on
  fs::remove(file);
  fs::create_symlink("/dev/zero", file);
  EXPECT_TRUE(load_deep_cache(tmp.path()).empty());
  fs::remove(file);
  // A valid document, then the same made larger than the limit by a sparse tail.
  std::ofstream(file) << R"({"/a":{"size":1,"mtime_ms":2,"last_seen_ms":3}})";
  EXPECT_EQ(load_deep_cache(tmp.path()).size(), 1u);
  // The sparse tail makes the file too long without writing any data.
  fs::resize_file(file, kMaxDeepScanCacheBytes + 1);
  EXPECT_TRUE(load_deep_cache(tmp.path()).empty());
}

TEST(DeepCache, RendersCompactEntriesInKeyOrder) {
  EXPECT_EQ(render_deep_cache_json({}), "{}");
  EXPECT_EQ(render_deep_cache_json(cache_of({{"/a", {1, 2, std::nullopt, 3}}})),
            R"({"/a":{"size":1,"mtime_ms":2,"hash":null,"last_seen_ms":3}})");
  // The quote, backslash and newline in the path are escaped, and times past 64 bits print as full
  // decimals.
  EXPECT_EQ(render_deep_cache_json(cache_of({{"/t\"b\\\n", {0, k2to64, kHash, k2to64 + 1}}})),
            R"({"/t\"b\\\n":{"size":0,"mtime_ms":18446744073709551616,"hash":")" + kHash +
                R"(","last_seen_ms":18446744073709551617}})");
  // Entries in the order their paths were first stored.
  DeepScanCache two = cache_of({{"/z", {1, 2, std::nullopt, 3}}});
  // Replacing the value of /z keeps it in first place, ahead of /a.
  two.insert_or_assign("/a", {4, 5, std::nullopt, 6});
  two.insert_or_assign("/z", {7, 8, std::nullopt, 9});
  EXPECT_EQ(render_deep_cache_json(two), R"({"/z":{"size":7,"mtime_ms":8,"hash":null,"last_seen_ms":9},)"
                                         R"("/a":{"size":4,"mtime_ms":5,"hash":null,"last_seen_ms":6}})");
}

// The save's output is read back by the fast reader, member for member; only a path the save has to escape goes
// to the general reader. A change to the save that the fast reader does not follow fails here (loading would
// still work, only much slower).
TEST(DeepCache, TheSavesOutputTakesTheFastReadingPath) {
  struct Case {
    const char* name;
    FileHashCache entries;
    std::size_t escaped;  // entries whose path the save escapes
  };
  // Non-ASCII text in the plain paths is not escaped, so those entries stay on the fast path. A
  // quote or a tab is escaped, which sends that entry to the general reader.
  for (const Case& c : {
           Case{"empty", {}, 0},
           Case{"plain entries",
                {{"/home/u/a.bin", {12345, 1700000000123, kHash, 1700000000999}},
                 {"/tmp/no hash", {0, 0, std::nullopt, 0}},
                 {"/big", {18446744073709551615u, ~static_cast<U128>(0), kHash, k2to64}},
                 {"/wide times", {1, k2to64, std::nullopt, k2to64 + 1}},
                 {"/\u00e9t\u00e9 \u2028 \u202e", {1, 2, kHash, 3}}},
                0},
           Case{"escaped paths",
                {{"/plain", {1, 2, kHash, 3}}, {"/quote\"", {1, 2, std::nullopt, 3}}, {"/tab\there", {1, 2, kHash, 3}}},
                2},
       }) {
    const DeepScanCache cache = cache_of(c.entries);
    DeepCacheReadCounts counts;
    auto read = parse_deep_cache_json(render_deep_cache_json(cache), &counts);
    // error().debug() puts the parse failure into the failure message.
    ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error().debug();
    EXPECT_EQ(*read, cache) << c.name;
    EXPECT_EQ(counts.fast, c.entries.size() - c.escaped) << c.name;
    EXPECT_EQ(counts.general, c.escaped) << c.name;
  }
  // The general reader still takes what the fast one refuses: white space, another key order.
  DeepCacheReadCounts counts;
  auto read = parse_deep_cache_json(R"({ "/a": {"mtime_ms":2,"size":1,"hash":null,"last_seen_ms":3} })", &counts);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->size(), 1u);
  EXPECT_EQ(counts.fast, 0u);
  EXPECT_EQ(counts.general, 1u);
}

TEST(DeepCache, SaveThenLoadRoundTrips) {
  TempDir tmp;
  const DeepScanCache cache = cache_of({{"/home/u/a.bin", {12345, 1700000000123, kHash, 1700000000999}},
                                        {"/tmp/no hash", {0, 0, std::nullopt, 0}},
                                        {"/big", {18446744073709551615u, ~static_cast<U128>(0), kHash, k2to64}},
                                        {"/odd \"name\"\n\u00e9\u2028", {1, 2, std::nullopt, 3}}});
  // The odd name holds a quote, a newline and non-ASCII text, so the round trip also covers
  // escaped paths.
  save_deep_cache(cache, tmp.path());
  EXPECT_EQ(load_deep_cache(tmp.path()), cache);
}

TEST(DeepCache, ExtraKeysAreDroppedAtTheNextSave) {
  TempDir tmp;
  put_file(tmp.path() / "deep_scan_cache.json", R"({"/a":{"size":1,"extra":true,"mtime_ms":2,"last_seen_ms":3}})");
  // A load followed by a save writes only size, mtime_ms, hash and last_seen_ms, in that order,
  // with hash null when it is absent.
  save_deep_cache(load_deep_cache(tmp.path()), tmp.path());
  EXPECT_EQ(file_text(tmp.path() / "deep_scan_cache.json"),
            R"({"/a":{"size":1,"mtime_ms":2,"hash":null,"last_seen_ms":3}})");
}

TEST(DeepCache, SavedFileIsPrivateToItsOwner) {
  TempDir tmp;
  put_file(tmp.path() / "deep_scan_cache.json", "{}");
  // The old file is made world-readable first, so the check shows that the save sets 0600 instead
  // of keeping the old mode.
  fs::permissions(tmp.path() / "deep_scan_cache.json", fs::perms(0644));
  save_deep_cache(cache_of({{"/a", {1, 2, std::nullopt, 3}}}), tmp.path());
  struct stat st {};
  ASSERT_EQ(::stat((tmp.path() / "deep_scan_cache.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(load_deep_cache(tmp.path()).size(), 1u);
}

TEST(DeepCache, SaveCreatesTheFolderAndReplacesADamagedFile) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "state" / "QuillMarch";
  fs::create_directories(dir);
  // 200 x bytes are not JSON. The load finds one entry afterwards, so the save replaced them.
  put_file(dir / "deep_scan_cache.json", std::string(200, 'x'));
  save_deep_cache(cache_of({{"/a", {1, 2, std::nullopt, 3}}}), dir);
  EXPECT_EQ(load_deep_cache(dir).size(), 1u);

  // Neither fresh nor its parent exists yet; the save has to create both.
  const fs::path fresh = tmp.path() / "new" / "state";
  save_deep_cache(cache_of({{"/b", {1, 2, std::nullopt, 3}}}), fresh);
  EXPECT_TRUE(load_deep_cache(fresh).contains("/b"));
}

TEST(DeepCache, SaveFailureIsSilent) {
  TempDir tmp;
  put_file(tmp.path() / "plain", "x");
  // The target folder would lie below a regular file, so it cannot be created. The save returns
  // without throwing and leaves that file as it was.
  save_deep_cache(cache_of({{"/a", {1, 2, std::nullopt, 3}}}), tmp.path() / "plain" / "sub");
  EXPECT_EQ(file_text(tmp.path() / "plain"), "x");
}

TEST(DeepCache, SaveNeverOpensWhatLiesAtThePath) {
  TempDir tmp;
  const fs::path file = tmp.path() / kDeepScanCacheFileName;
  const fs::path temp = tmp.path() / "deep_scan_cache.json.tmp";
  const fs::path outside = tmp.path() / "outside";
  const DeepScanCache one = cache_of({{"/a", {1, 2, kHash, 3}}});
  struct Case {
    const char* name;
    fs::path at;
    bool fifo;  // else a link to `outside`
  };
  // Each case puts a FIFO or a link to outside at the cache file or at its .tmp sibling. Each case
  // must end with a regular 0600 file at the cache path that loads the saved cache, and with
  // outside unchanged.
  for (const Case& c : {Case{"fifo at the file", file, true}, Case{"fifo at the temporary sibling", temp, true},
                        Case{"link at the file", file, false}, Case{"link at the temporary sibling", temp, false}}) {
    put_file(outside, "untouched");
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(c.at.c_str(), 0600), 0) << c.name;
    } else {
      fs::create_symlink(outside, c.at);
    }
    // The save runs on another thread, so a save blocked opening a FIFO shows up as a timeout
    // instead of a hung test.
    auto saved = std::async(std::launch::async, [&] { save_deep_cache(one, tmp.path()); });
    if (saved.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      // A save stuck on the FIFO: give it a reader so the test can end, then fail.
      const int reader = ::open(c.at.c_str(), O_RDONLY | O_NONBLOCK);
      saved.wait();
      if (reader >= 0) ::close(reader);
      ADD_FAILURE() << c.name << ": the save waited on the FIFO";
    }
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << c.name;
    EXPECT_EQ(test::mode_of(file), 0600) << c.name;
    EXPECT_EQ(load_deep_cache(tmp.path()), one) << c.name;
    EXPECT_EQ(file_text(outside), "untouched") << c.name;
    // Both paths are cleared before the next case; the error code absorbs whichever one is absent.
    std::error_code ec;
    fs::remove(file, ec);
    fs::remove(temp, ec);
  }
}

// Uses lstat, so this is the size of the entry itself and a link is not followed. A missing path
// gives 0, which the polling loop can still compare.
std::uint64_t size_or_zero(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// The size of the largest file in `dir` that process `pid` holds open: the file a save writes aside, with a name
// or without one.
std::optional<std::uint64_t> size_written_by(pid_t pid, const fs::path& dir) {
  std::optional<std::uint64_t> largest;
  std::error_code ec;
  const fs::path fds = fs::path("/proc") / std::to_string(pid) / "fd";
  // Each entry of /proc/<pid>/fd is a link to an open file. Only targets under dir count, and stat
  // on the fd link sizes the open file even after its name has been removed.
  for (fs::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string target = fs::read_symlink(it->path(), ec).string();
    if (ec || !target.starts_with(dir.string() + "/")) continue;
    struct stat st {};
    if (::stat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
      largest = std::max(largest.value_or(0), static_cast<std::uint64_t>(st.st_size));
  }
  return largest;
}

TEST(DeepCache, AKillDuringTheSaveLeavesTheLastCompleteCache) {
  TempDir tmp;
  const fs::path file = tmp.path() / kDeepScanCacheFileName;
  const DeepScanCache before = cache_of({{"/before", {1, 2, kHash, 3}}});
  DeepScanCache after;
  // 100,000 entries make the new cache large, so its save takes time to write and can be stopped
  // partway.
  for (int i = 0; i < 100'000; ++i) {
    after.insert_or_assign("/srv/data/folder-" + std::to_string(i % 100) + "/file-" + std::to_string(i) + ".bin",
                           {static_cast<std::uint64_t>(i), 1700000000000, kHash, 1700000000000});
  }
  // Killed when the file being written (in place or aside) has reached so many bytes, or not at all.
  for (const std::uint64_t at : {std::uint64_t{0}, std::uint64_t{1} << 20, std::uint64_t{8} << 20, ~std::uint64_t{0}}) {
    // Each round starts from the small cache saved whole.
    save_deep_cache(before, tmp.path());
    const std::uint64_t old_size = size_or_zero(file);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child saves the large cache and leaves through _exit, so none of the test's teardown
    // runs in the fork.
    if (child == 0) {
      save_deep_cache(after, tmp.path());
      ::_exit(0);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool exited = false;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(child, &status, WNOHANG) == child) {
        exited = true;
        break;
      }
      const std::optional<std::uint64_t> written = size_written_by(child, tmp.path());
      // Stop polling when a file the child holds open under the folder has reached the point, or
      // when the cache file itself has changed size and reached it.
      const bool aside = written && *written >= at;
      const std::uint64_t in_place = size_or_zero(file);
      if (aside || (in_place != old_size && in_place >= at)) break;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    // A child still running when the point is reached or the deadline passes is killed outright,
    // in the middle of its write.
    if (!exited) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
    const DeepScanCache loaded = load_deep_cache(tmp.path());
    // Wherever the kill landed, the load must see one of the two complete caches.
    EXPECT_TRUE(loaded == before || loaded == after) << "killed at " << at << ": " << loaded.size() << " entries";
    // With no kill the child finished, so only the new cache is acceptable.
    if (at == ~std::uint64_t{0}) {
      EXPECT_EQ(loaded, after);
    }
  }
}

TEST(DeepCache, TheSaveLeavesOutWhatWouldPassTheReadLimit) {
  TempDir tmp;
  const DeepScanCache three =
      cache_of({{"/a", {1, 2, kHash, 3}}, {"/b", {1, 2, std::nullopt, 3}}, {"/c", {1, 2, kHash, 3}}});
  // whole is the exact rendered size of all three entries. At one byte less, the save leaves out
  // one entry, and a load with that limit finds two.
  const std::uint64_t whole = render_deep_cache_json(three).size();
  for (const std::uint64_t limit : {whole, whole - 1}) {
    save_deep_cache(three, tmp.path(), limit);
    EXPECT_LE(file_text(tmp.path() / kDeepScanCacheFileName).size(), limit);
    const DeepScanCache loaded = load_deep_cache(tmp.path(), limit);
    EXPECT_EQ(loaded.size(), limit == whole ? 3U : 2U) << limit;
  }
}

TEST(DeepCache, MoreThanAMillionEntriesWrittenByTheSaveAreReadBack) {
  // 1.1 million entries with paths of about 70 bytes: a file of about 250 MB, well past the 128 MiB that a load
  // once read at most. Each entry is found again after the load.
  TempDir tmp;
  constexpr std::size_t kEntries = 1'100'000;
  DeepScanCache cache;
  cache.reserve(kEntries);
  for (std::size_t i = 0; i < kEntries; ++i) {
    std::string path =
        "/srv/projects/customer-" + std::to_string(i % 977) + "/build/output/artifact-" + std::to_string(i) + ".obj";
    // Every entry carries the valid kHash, so each insert must be stored.
    ASSERT_TRUE(cache.insert_or_assign(path, {i, 1700000000000 + i, kHash, 1760000000000}));
  }
  save_deep_cache(cache, tmp.path());
  EXPECT_GT(fs::file_size(tmp.path() / kDeepScanCacheFileName), std::uint64_t{128} << 20);
  const DeepScanCache loaded = load_deep_cache(tmp.path());
  EXPECT_EQ(loaded.size(), kEntries);
  EXPECT_TRUE(loaded == cache);
}

// A touch first tries the entry stored after the last one touched: right in storing order, and never wrong out of
// it (an erased entry next in line, a path that is not next, one that is not stored, entries moved by a prune).
TEST(DeepScanCacheModel, TouchesInStoringOrderAndOutOfItFindTheirOwnEntries) {
  DeepScanCache cache;
  const auto path = [](int i) { return "/t/" + std::to_string(i); };
  for (int i = 0; i < 10; ++i) {
    const std::optional<std::string> hash = i % 2 == 0 ? std::optional<std::string>(kHash) : std::nullopt;
    ASSERT_TRUE(cache.insert_or_assign(path(i), FileHashMeta{std::uint64_t(i), 7, hash, 1}));
  }
  const auto size_touched = [&](const std::string& p, U128 now) -> std::optional<std::uint64_t> {
    const auto touched = cache.touch(p, now);
    if (!touched) return std::nullopt;
    EXPECT_EQ(touched->last_seen_ms, now) << p;
    EXPECT_EQ(cache.get(p), touched->meta()) << p;
    return touched->size;
  };
  // Touching 0 to 9 in order follows the next-entry path. Entries 5 and 6 get last_seen 1, so the
  // prune below, with cut-off 1000 - 500, drops them.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(size_touched(path(i), i == 5 || i == 6 ? 1 : 1000), std::uint64_t(i));
  // Going back to 2 breaks the order, and the touch must still find its own entry.
  EXPECT_EQ(size_touched(path(2), 1000), 2U);
  ASSERT_TRUE(cache.erase(path(3)));
  // 3 was next in line after 2, the last entry touched, and it has just been erased.
  EXPECT_EQ(size_touched(path(3), 1000), std::nullopt);
  EXPECT_EQ(size_touched(path(4), 1000), 4U);
  EXPECT_EQ(size_touched("/t/none", 1000), std::nullopt);
  // 0 must still be found right after a miss on a path that is not stored.
  EXPECT_EQ(size_touched(path(0), 1000), 0U);
  // Size 33 tells the reinserted entry apart from the erased one.
  ASSERT_TRUE(cache.insert_or_assign(path(3), FileHashMeta{33, 7, std::nullopt, 1000}));
  EXPECT_EQ(size_touched(path(3), 1000), 33U);
  // Entries 5 and 6 were last met at 1: a prune drops them and moves the later ones down.
  cache.prune(1000, 500);
  for (int i : {0, 1, 2, 4, 7, 8, 9}) EXPECT_EQ(size_touched(path(i), 2000), std::uint64_t(i));
  for (int i : {5, 6}) EXPECT_EQ(size_touched(path(i), 2000), std::nullopt);
  EXPECT_EQ(size_touched(path(3), 2000), 33U);
}

// The compact cache against a plain map under a long run of random changes.
TEST(DeepScanCacheModel, AgreesWithAMapThroughChangesErasesAndPrunes) {
  // A fixed seed keeps the run repeatable.
  std::mt19937 rng(1234);
  DeepScanCache cache;
  FileHashCache model;
  // Compares the sizes, then fetches every model entry with get, then checks that for_each visits
  // exactly as many paths, each of them in the model.
  auto check = [&] {
    ASSERT_EQ(cache.size(), model.size());
    for (const auto& [path, meta] : model) ASSERT_EQ(cache.get(path), meta) << path;
    std::size_t seen = 0;
    cache.for_each([&](std::string_view path, std::uint64_t, U128, const DeepScanCache::Digest*, U128) {
      ++seen;
      EXPECT_TRUE(model.contains(std::string(path))) << path;
    });
    EXPECT_EQ(seen, model.size());
  };
  // "not a hash" is no SHA-256. Inserting it returns false and, as the model mirrors, leaves no
  // entry for that path.
  const std::string hashes[] = {kHash, std::string(64, 'a'), "not a hash"};
  for (int step = 0; step < 60'000; ++step) {
    // Paths of all lengths, a few longer than a text block.
    const unsigned k = rng() % 3000;
    std::string path = "/p/" + std::to_string(k);
    // k runs from 0 to 2999, so six keys (7, 507, ..., 2507) get paths past 300,000 bytes.
    if (k % 500 == 7) path += std::string(300'000, 'x');
    const unsigned op = rng() % 100;
    // The mix of operations: 55% insert or assign, 20% touch, 24% erase, 1% prune followed by a
    // full check.
    if (op < 55) {
      FileHashMeta meta{rng(), rng() % 1000, std::nullopt, rng() % 1000};
      // About one insert in fifty gets an mtime past 64 bits.
      if (rng() % 50 == 0) meta.mtime_ms = k2to64 + rng();  // beyond 64 bits
      // h of 3 leaves the hash absent.
      const unsigned h = rng() % 4;
      if (h < 3) meta.hash = hashes[h];
      const bool stored = cache.insert_or_assign(path, meta);
      EXPECT_EQ(stored, h != 2);
      if (stored) {
        model[path] = meta;
      } else {
        model.erase(path);
      }
    } else if (op < 75) {
      const U128 now = rng() % 1000;
      const auto touched = cache.touch(path, now);
      auto it = model.find(path);
      ASSERT_EQ(touched.has_value(), it != model.end());
      if (touched) {
        it->second.last_seen_ms = now;
        ASSERT_EQ(touched->meta(), it->second);
      }
    } else if (op < 99) {
      ASSERT_EQ(cache.erase(path), model.erase(path) == 1);
    } else {
      // now lies between 600 and 999 and the age is 500, so the cut-off falls between 100 and 499;
      // last_seen values are drawn below 1000.
      const U128 now = 600 + rng() % 400;
      cache.prune(now, 500);
      prune_hash_cache(model, now, 500);
      check();
    }
  }
  check();
  // A copy is equal; a change makes it differ.
  DeepScanCache copy = cache;
  EXPECT_TRUE(copy == cache);
  ASSERT_FALSE(model.empty());
  const std::string some = model.begin()->first;
  copy.insert_or_assign(some, {1, 1, std::nullopt, 1});
  // The copy differs from the cache unless the replaced entry already held exactly the new meta.
  EXPECT_EQ(copy == cache, (model.begin()->second == FileHashMeta{1, 1, std::nullopt, 1}));
}

}  // namespace
}  // namespace qm

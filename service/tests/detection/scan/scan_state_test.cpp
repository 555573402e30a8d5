#include "detection/scan/scan_state.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "support/temp_dir.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

using test::file_text;
using test::put_file;
using test::TempDir;

constexpr U128 k2to64 = static_cast<U128>(1) << 64;
const std::string kHash = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

struct LoadCase {
  std::string name;
  std::string content;
  FileHashCache expected;
};

class LoadDeepCache : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadDeepCache, Reads) {
  TempDir tmp;
  put_file(tmp.path() / "deep_scan_cache.json", GetParam().content);
  EXPECT_EQ(load_deep_cache(tmp.path()), GetParam().expected);
}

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
        LoadCase{"ArrayFormEntry", R"({"/a":[1,2,"h",3]})", {{"/a", {1, 2, "h", 3}}}},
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
        LoadCase{"NotUtf8", "{\"/\xff\":{\"size\":1,\"mtime_ms\":2,\"last_seen_ms\":3}}", {}},
        LoadCase{"Empty", "", {}}),
    [](const auto& info) { return info.param.name; });

TEST(DeepCache, MissingFileIsAnEmptyCache) {
  TempDir tmp;
  EXPECT_TRUE(load_deep_cache(tmp.path()).empty());
}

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
  fs::resize_file(file, kMaxDeepScanCacheBytes + 1);
  EXPECT_TRUE(load_deep_cache(tmp.path()).empty());
}

TEST(DeepCache, RendersCompactEntriesInKeyOrder) {
  EXPECT_EQ(render_deep_cache_json({}), "{}");
  EXPECT_EQ(render_deep_cache_json({{"/a", {1, 2, std::nullopt, 3}}}),
            R"({"/a":{"size":1,"mtime_ms":2,"hash":null,"last_seen_ms":3}})");
  EXPECT_EQ(
      render_deep_cache_json({{"/t\"b\\\n", {0, k2to64, "h", k2to64 + 1}}}),
      R"({"/t\"b\\\n":{"size":0,"mtime_ms":18446744073709551616,"hash":"h","last_seen_ms":18446744073709551617}})");
}

TEST(DeepCache, SaveThenLoadRoundTrips) {
  TempDir tmp;
  FileHashCache cache;
  cache["/home/u/a.bin"] = {12345, 1700000000123, kHash, 1700000000999};
  cache["/tmp/no hash"] = {0, 0, std::nullopt, 0};
  cache["/big"] = {18446744073709551615u, ~static_cast<U128>(0), "x", k2to64};
  cache["/odd \"name\"\n\u00e9\u2028"] = {1, 2, std::nullopt, 3};
  save_deep_cache(cache, tmp.path());
  EXPECT_EQ(load_deep_cache(tmp.path()), cache);
}

TEST(DeepCache, ExtraKeysAreDroppedAtTheNextSave) {
  TempDir tmp;
  put_file(tmp.path() / "deep_scan_cache.json", R"({"/a":{"size":1,"extra":true,"mtime_ms":2,"last_seen_ms":3}})");
  save_deep_cache(load_deep_cache(tmp.path()), tmp.path());
  EXPECT_EQ(file_text(tmp.path() / "deep_scan_cache.json"),
            R"({"/a":{"size":1,"mtime_ms":2,"hash":null,"last_seen_ms":3}})");
}

TEST(DeepCache, SavedFileIsPrivateToItsOwner) {
  TempDir tmp;
  put_file(tmp.path() / "deep_scan_cache.json", "{}");
  fs::permissions(tmp.path() / "deep_scan_cache.json", fs::perms(0644));
  save_deep_cache({{"/a", {1, 2, std::nullopt, 3}}}, tmp.path());
  struct stat st {};
  ASSERT_EQ(::stat((tmp.path() / "deep_scan_cache.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(load_deep_cache(tmp.path()).size(), 1u);
}

TEST(DeepCache, SaveCreatesTheFolderAndReplacesADamagedFile) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "state" / "QuillMarch";
  fs::create_directories(dir);
  put_file(dir / "deep_scan_cache.json", std::string(200, 'x'));
  save_deep_cache({{"/a", {1, 2, std::nullopt, 3}}}, dir);
  EXPECT_EQ(load_deep_cache(dir).size(), 1u);

  const fs::path fresh = tmp.path() / "new" / "state";
  save_deep_cache({{"/b", {1, 2, std::nullopt, 3}}}, fresh);
  EXPECT_EQ(load_deep_cache(fresh).count("/b"), 1u);
}

TEST(DeepCache, SaveFailureIsSilent) {
  TempDir tmp;
  put_file(tmp.path() / "plain", "x");
  save_deep_cache({{"/a", {1, 2, std::nullopt, 3}}}, tmp.path() / "plain" / "sub");
  EXPECT_EQ(file_text(tmp.path() / "plain"), "x");
}

}  // namespace
}  // namespace qm

/*
 * Tests `file_mtime_ms`, which turns a stat record's modification time into whole milliseconds as
 * a `U128`, on built records and on real files. Also tests the JSON reader for `IntelHit` in
 * object and six-element array form: which texts it accepts, and the exact message, with line and
 * column, for each one it refuses.
 */
#include "detection/intel/hashing.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace qm;

namespace {

// A stat record with only the modification time set.
struct stat with_mtime(long sec, long nsec) {
  struct stat st {};
  st.st_mtim.tv_sec = sec;
  st.st_mtim.tv_nsec = nsec;
  return st;
}

TEST(FileMtimeMs, FromMetadata) {
  struct Case {
    long sec;
    long nsec;
    U128 want;
  };
  // The fraction below a millisecond is truncated, not rounded: 1.999999 ms gives 1. Times before
  // the epoch give 0.
  const std::vector<Case> cases = {
      {0, 0, 0},
      {1, 500'000'000, 1500},
      {0, 999'999, 0},  // below one millisecond is dropped
      {0, 1'999'999, 1},
      {1'700'000'000, 123'456'789, U128{1'700'000'000'123}},
      {-1, 500'000'000, 0},  // half a second before the epoch
      {-86'400, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(file_mtime_ms(with_mtime(c.sec, c.nsec)) == c.want) << c.sec << "." << c.nsec;
  }
}

TEST(FileMtimeMs, RealFiles) {
  const test::TempDir tmp("qm-hashing-");
  const fs::path& dir = tmp.path();
  const fs::path file = dir / "f";
  std::ofstream(file) << "x";
  struct Case {
    long sec;
    long nsec;
    U128 want;
  };
  // Both access and modification time are set. A time 10 s before the epoch reads back as 0.
  for (const Case& c : std::vector<Case>{{1, 500'000'000, 1500}, {-10, 0, 0}}) {
    const struct timespec times[2] = {{c.sec, c.nsec}, {c.sec, c.nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_TRUE(file_mtime_ms(st) == c.want) << c.sec;
  }
}

TEST(IntelHitReader, Accepts) {
  struct Case {
    std::string text;
    IntelHit want;
  };
  const std::string upper(64, 'A');
  // The array form is positional: sha256, label, description, confidence, source, signature. Both
  // i32 bounds are accepted for confidence.
  const std::vector<Case> cases = {
      // Upper case kept, null and missing optionals absent, unknown key skipped.
      {R"({"sha256":")" + upper + R"(","label":null,"extra":{"a":[1,2]}})", IntelHit{upper, {}, {}, {}, {}, {}}},
      {R"({"sha256":"ab","label":"trojan","description":"d","confidence":-5,"source":"s","signature":"g"})",
       IntelHit{"ab", "trojan", "d", -5, "s", "g"}},
      {R"({"confidence":2147483647,"sha256":"ab"})", IntelHit{"ab", {}, {}, 2147483647, {}, {}}},
      {R"({"sha256":"ab","confidence":-2147483648})", IntelHit{"ab", {}, {}, -2147483648, {}, {}}},
      {R"(["ab","l",null,90,null,"sig"])", IntelHit{"ab", "l", {}, 90, {}, "sig"}},
      {" {\"sha256\":\"ab\"} \n", IntelHit{"ab", {}, {}, {}, {}, {}}},
  };
  for (const auto& c : cases) {
    auto r = read_json<IntelHit>(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().display();
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

TEST(IntelHitReader, Refuses) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The column points just past the offending token. For example, `{"label":"x"}` is 13 characters
  // long, so the missing field is reported at column 13.
  const std::vector<Case> cases = {
      {R"({"label":"x"})", "missing field `sha256` at line 1 column 13"},
      {R"({"sha256":"a","sha256":"b"})", "duplicate field `sha256` at line 1 column 22"},
      {R"({"sha256":"a","confidence":87.5})", "invalid type: floating point `87.5`, expected i32 at line 1 column 31"},
      {R"({"sha256":"a","confidence":"90"})", "invalid type: string \"90\", expected i32 at line 1 column 31"},
      {R"({"sha256":"a","confidence":2147483648})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 37"},
      {R"({"sha256":"a","confidence":-2147483649})",
       "invalid value: integer `-2147483649`, expected i32 at line 1 column 38"},
      {R"({"sha256":5})", "invalid type: integer `5`, expected a string at line 1 column 11"},
      {R"("ab")", "invalid type: string \"ab\", expected struct IntelHit at line 1 column 4"},
      {R"(["ab","l",null,90,null])", "invalid length 5, expected struct IntelHit with 6 elements at line 1 column 23"},
      {R"({"sha256":"a"} x)", "trailing characters at line 1 column 16"},
  };
  for (const auto& c : cases) {
    auto r = read_json<IntelHit>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().display(), c.error) << c.text;
  }
}

// One bad element fails the whole list that holds it.
TEST(IntelHitReader, BadElementFailsTheList) {
  auto r = read_json<std::vector<IntelHit>>(R"([{"sha256":"a"},"b"])");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "invalid type: string \"b\", expected struct IntelHit at line 1 column 19");
}

}  // namespace

#include "detection/quarantine/manifest.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

TEST(QuarantineManifest, PrettyFormKeysInOrderHashNullNoFinalLineFeed) {
  EXPECT_EQ(manifest_text({}), "[]");
  const std::vector<QuarantineEntry> entries = {
      {"/home/u/a \"x\"", "/q/1.bin", "ABC", "2025-03-01T10:15:30.250+00:00"},
      {"/tmp/b", "/q/2.bin", std::nullopt, "2025-03-01T10:15:31+00:00"},
  };
  EXPECT_EQ(manifest_text(entries),
            "[\n"
            "  {\n"
            "    \"original_path\": \"/home/u/a \\\"x\\\"\",\n"
            "    \"quarantine_path\": \"/q/1.bin\",\n"
            "    \"hash\": \"ABC\",\n"
            "    \"quarantined_at\": \"2025-03-01T10:15:30.250+00:00\"\n"
            "  },\n"
            "  {\n"
            "    \"original_path\": \"/tmp/b\",\n"
            "    \"quarantine_path\": \"/q/2.bin\",\n"
            "    \"hash\": null,\n"
            "    \"quarantined_at\": \"2025-03-01T10:15:31+00:00\"\n"
            "  }\n"
            "]");
}

TEST(QuarantineManifest, SavesThroughATemporaryFileWithMode0600AndReadsBack) {
  test::TempDir dir("qm_manifest_");
  const std::vector<QuarantineEntry> entries = {{"/tmp/b", dir.path() / "2.bin", std::nullopt, "t"}};
  EXPECT_EQ(load_manifest(dir.path()).value(), std::vector<QuarantineEntry>{});  // missing: empty
  {
    std::ofstream(dir / "manifest.json") << "[]";
    ::chmod((dir / "manifest.json").c_str(), 0644);
  }
  ASSERT_TRUE(save_manifest(dir.path(), entries));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "manifest.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir / "manifest.json.tmp"));
  EXPECT_EQ(load_manifest(dir.path()).value(), entries);

  // A folder that is gone: the operating system's error, unchanged.
  auto gone = save_manifest(dir / "gone", entries);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().display(), "No such file or directory (os error 2)");
}

TEST(QuarantineManifest, ReaderRules) {
  test::TempDir dir("qm_manifest_");
  struct Case {
    std::string text;
    std::string error;  // empty: reads
    std::size_t count = 0;
  };
  const std::string ok = R"({"original_path": "/a", "quarantine_path": "/q/1.bin", "quarantined_at": "t")";
  const std::vector<Case> cases = {
      {"[" + ok + "}]", "", 1},                                  // hash missing
      {"[" + ok + ", \"hash\": null, \"extra\": [1]}]", "", 1},  // null hash, unknown key
      {"[[\"/a\", \"/q\", \"H\", \"t\"]] \n", "", 1},            // the array form
      {"[{\"quarantine_path\": \"/q\", \"quarantined_at\": \"t\"}]",
       "missing field `original_path` at line 1 column 49"},
      {"[" + ok + ", \"hash\": \"a\", \"hash\": \"b\"}]", "duplicate field `hash` at line 1 column 98"},
      {"[1]", "invalid type: integer `1`, expected struct QuarantineEntry at line 1 column 2"},
      {"[null]", "invalid type: null, expected struct QuarantineEntry at line 1 column 5"},
      {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
      {"[] x", "trailing characters at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[\"\xff\"]", "stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    std::ofstream(dir / "manifest.json", std::ios::binary | std::ios::trunc) << c.text;
    auto read = load_manifest(dir.path());
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.text << ": " << read.error().display();
      EXPECT_EQ(read->size(), c.count) << c.text;
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error().display(), c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace qm

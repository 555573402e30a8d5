/*
 * Pins the quarantine manifest's formats and file handling. It covers manifest_text's pretty JSON,
 * save_manifest writing through a temporary file with mode 0600, and load_manifest's reader rules
 * and exact error texts. It also covers the optional mode, original_path_bytes and action_id keys,
 * journal_line records and their replay by read_manifest_state, and a list larger than 16 MiB.
 * read_manifest_text parses text alone, while load_manifest reads the folder and drops the entries
 * that settling removes.
 */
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
  // An empty list is the bare text "[]", with no line feed.
  EXPECT_EQ(manifest_text({}), "[]");
  const std::vector<QuarantineEntry> entries = {
      {"/home/u/a \"x\"", "/q/1.bin", "ABC", "2025-03-01T10:15:30.250+00:00"},
      {"/tmp/b", "/q/2.bin", std::nullopt, "2025-03-01T10:15:31+00:00"},
  };
  // The layout uses two-space indents and fixed key order, writes a missing hash as null, and has
  // no final line feed.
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
  // A missing manifest reads as an empty list, not an error.
  EXPECT_EQ(load_manifest(dir.path()).value(), std::vector<QuarantineEntry>{});  // missing: empty
  {
    std::ofstream(dir / "manifest.json") << "[]";
    ::chmod((dir / "manifest.json").c_str(), 0644);
  }
  ASSERT_TRUE(save_manifest(dir.path(), entries));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "manifest.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The temporary file is gone after the save.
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
    // An empty error text means the case must read, giving count entries.
    std::string error;  // empty: reads
    std::size_t count = 0;
  };
  const std::string ok = R"({"original_path": "/a", "quarantine_path": "/q/1.bin", "quarantined_at": "t")";
  // Accepted: a missing hash, unknown keys, and the array form with trailing whitespace. Each
  // refused text gives its exact message and position; for example, the missing original_path is
  // reported at column 49, the object's closing brace.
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
    // Binary and truncating, so each case fully replaces the previous file's bytes.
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

// The mode key is written after the others only when known, and read back; records without it read as before.
TEST(QuarantineManifest, ModeIsAnAddedKeyWrittenOnlyWhenKnown) {
  const std::vector<QuarantineEntry> entries = {
      {"/tmp/a", "/q/1.bin", std::nullopt, "t", 0755},
      {"/tmp/b", "/q/2.bin", "H", "t"},
  };
  const std::string text = manifest_text(entries);
  // 0755 is written as decimal 493, after quarantined_at. An entry with no mode has no mode key at
  // all.
  EXPECT_EQ(text,
            "[\n"
            "  {\n"
            "    \"original_path\": \"/tmp/a\",\n"
            "    \"quarantine_path\": \"/q/1.bin\",\n"
            "    \"hash\": null,\n"
            "    \"quarantined_at\": \"t\",\n"
            "    \"mode\": 493\n"
            "  },\n"
            "  {\n"
            "    \"original_path\": \"/tmp/b\",\n"
            "    \"quarantine_path\": \"/q/2.bin\",\n"
            "    \"hash\": \"H\",\n"
            "    \"quarantined_at\": \"t\"\n"
            "  }\n"
            "]");
  EXPECT_EQ(read_manifest_text(text).value(), entries);
  // An explicit null mode reads back as unset.
  EXPECT_EQ(read_manifest_text(R"([{"original_path": "/a", "quarantine_path": "/q", "quarantined_at": "t",
                                    "mode": null}])")
                .value()
                .at(0)
                .mode,
            std::nullopt);
}

// The exact text of an entry with every key and of one with only the keys always written, in the list and in
// the journal, and of a journal removal with and without its action; each reads back as it was written.
TEST(QuarantineManifest, EveryKeyInTheListAndTheJournal) {
  // Every key set: a non-ASCII and quoted path, a mode, the path's bytes as hex and an action id.
  const QuarantineEntry full{"/tmp/\xc3\xa9 \"x\"", "/q/1.bin", "ABC", "t1", 0755, "2f746d702fff", "a-1"};
  const QuarantineEntry bare{"/tmp/b", "/q/2.bin", std::nullopt, "t2"};
  const std::string text = manifest_text({full, bare});
  // The added keys follow the four original ones in the order mode, original_path_bytes,
  // action_id.
  EXPECT_EQ(text,
            "[\n"
            "  {\n"
            "    \"original_path\": \"/tmp/\xc3\xa9 \\\"x\\\"\",\n"
            "    \"quarantine_path\": \"/q/1.bin\",\n"
            "    \"hash\": \"ABC\",\n"
            "    \"quarantined_at\": \"t1\",\n"
            "    \"mode\": 493,\n"
            "    \"original_path_bytes\": \"2f746d702fff\",\n"
            "    \"action_id\": \"a-1\"\n"
            "  },\n"
            "  {\n"
            "    \"original_path\": \"/tmp/b\",\n"
            "    \"quarantine_path\": \"/q/2.bin\",\n"
            "    \"hash\": null,\n"
            "    \"quarantined_at\": \"t2\"\n"
            "  }\n"
            "]");
  EXPECT_EQ(read_manifest_text(text).value(), (std::vector<QuarantineEntry>{full, bare}));
  // The array form holds the values in the same order; the keys added later may be left out.
  EXPECT_EQ(read_manifest_text(R"([["/tmp/é \"x\"", "/q/1.bin", "ABC", "t1", 493, "2f746d702fff", "a-1"],)"
                               R"( ["/tmp/b", "/q/2.bin", null, "t2"]])")
                .value(),
            (std::vector<QuarantineEntry>{full, bare}));

  struct Line {
    QuarantineJournalRecord record;
    std::string text;
  };
  // Journal lines are compact JSON ending in "\n". An add wraps the whole entry. A removal names
  // the stored path and always writes action_id, as null when there is none.
  const std::vector<Line> lines = {
      {{full},
       "{\"add\":{\"original_path\":\"/tmp/\xc3\xa9 \\\"x\\\"\",\"quarantine_path\":\"/q/1.bin\",\"hash\":\"ABC\","
       "\"quarantined_at\":\"t1\",\"mode\":493,\"original_path_bytes\":\"2f746d702fff\",\"action_id\":\"a-1\"}}\n"},
      {{bare},
       "{\"add\":{\"original_path\":\"/tmp/b\",\"quarantine_path\":\"/q/2.bin\",\"hash\":null,"
       "\"quarantined_at\":\"t2\"}}\n"},
      {{std::nullopt, "/q/1.bin", "r-1"}, "{\"remove\":\"/q/1.bin\",\"action_id\":\"r-1\"}\n"},
      {{std::nullopt, "/q/2.bin", std::nullopt}, "{\"remove\":\"/q/2.bin\",\"action_id\":null}\n"},
  };
  test::TempDir dir("qm_manifest_");
  std::string journal;
  for (const Line& line : lines) {
    EXPECT_EQ(journal_line(line.record), line.text);
    journal += line.text;
  }
  // Replayed onto an empty list: both added, then both taken out (their stored files are not there); only the
  // removal with an action is kept as one.
  std::ofstream(dir / "manifest.journal", std::ios::binary) << journal;
  // Replaying the four records in order leaves no entries; only the removal "/q/1.bin" with action
  // "r-1" is kept.
  auto state = read_manifest_state(dir.path());
  ASSERT_TRUE(state) << state.error().display();
  EXPECT_EQ(state->entries, std::vector<QuarantineEntry>{});
  ASSERT_EQ(state->restored_by.size(), 1u);
  EXPECT_EQ(state->restored_by[0].remove, "/q/1.bin");
  EXPECT_EQ(state->restored_by[0].action_id, "r-1");
}

// Settling keeps every entry whose stored file is there or whose original place is empty.
TEST(QuarantineManifest, SettlingDropsOnlyEntriesWhoseFileIsBackOrNeverLeft) {
  test::TempDir dir("qm_manifest_");
  struct Case {
    bool stored;
    bool original;
    bool kept;
  };
  // Each row is stored file present, original present, kept. Only the last row is dropped: its
  // stored file is gone and its original is back.
  const std::vector<Case> cases = {{true, true, true}, {true, false, true}, {false, false, true}, {false, true, false}};
  std::vector<QuarantineEntry> entries;
  std::vector<QuarantineEntry> expected;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string n = std::to_string(i);
    QuarantineEntry e{(dir / ("orig" + n)).string(), (dir / (n + ".bin")).string(), std::nullopt, "t"};
    if (cases[i].stored) std::ofstream(e.quarantine_path) << "s";
    if (cases[i].original) std::ofstream(e.original_path) << "o";
    entries.push_back(e);
    if (cases[i].kept) expected.push_back(e);
  }
  ASSERT_TRUE(save_manifest(dir.path(), entries));
  EXPECT_EQ(load_manifest(dir.path()).value(), expected);
  // Settling filters what load_manifest returns; the saved file still lists all four entries.
  EXPECT_EQ(read_manifest_text(test::file_text(dir / "manifest.json")).value(), entries);  // the file unchanged
}

// A manifest far beyond 16 MiB (60,000 entries with long paths) is written and read back.
TEST(QuarantineManifest, ALargeManifestReadsBack) {
  test::TempDir dir("qm_manifest_");
  std::vector<QuarantineEntry> entries;
  // 240-character names across 60,000 entries push the file past 16 MiB. The test then checks that
  // the whole list still reads back unchanged.
  const std::string long_name(240, 'x');
  for (int i = 0; i < 60'000; ++i) {
    entries.push_back({"/home/u/" + long_name + std::to_string(i), (dir / (std::to_string(i) + ".bin")).string(),
                       std::string(64, 'a'), "2025-03-01T10:15:30+00:00", 0644});
  }
  ASSERT_TRUE(save_manifest(dir.path(), entries));
  EXPECT_GT(fs::file_size(dir / "manifest.json"), 16u * 1024 * 1024);
  auto read = load_manifest(dir.path());
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, entries);
}

}  // namespace
}  // namespace qm

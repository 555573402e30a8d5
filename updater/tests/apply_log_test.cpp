/*
 * Tests the apply log: the exact text of a record, which folder HOME and XDG_DATA_HOME select,
 * appending records to a fresh folder, and two failures. A folder that cannot be made silently
 * loses the record. A symlink in the log's place is left unwritten.
 */
#include "updater/apply_log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::file_text;

TEST(ApplyLog, RecordForm) {
  // The third argument holds quotes, a backslash, a tab and a newline. Each appears escaped inside
  // the quoted args list, so one argument never spans lines.
  EXPECT_EQ(apply_log_record("2025-03-01T10:15:30.250+00:00", "hash check: a", {"/bin/u", "--apply", "a \"b\"\\\t\n"},
                             fs::path("/bin/u")),
            "[2025-03-01T10:15:30.250+00:00] hash check: a\n"
            "args=[\"/bin/u\", \"--apply\", \"a \\\"b\\\"\\\\\\t\\n\"]\n"
            "current_exe=Some(\"/bin/u\")\n\n");
  // An error chain continues over further lines; an unknown executable is None; bad UTF-8 is kept readable.
  EXPECT_EQ(apply_log_record("T", "ERROR: a\n\nCaused by:\n    b", {std::string("\xff\x01", 2)}, std::nullopt),
            "[T] ERROR: a\n\nCaused by:\n    b\nargs=[\"\xEF\xBF\xBD\\u{1}\"]\ncurrent_exe=None\n\n");
}

TEST(ApplyLog, Place) {
  test::EnvGuard env("HOME", "/home/u1");
  env.set("XDG_DATA_HOME", "/srv/data");
  // An absolute XDG_DATA_HOME is used directly with quillmarch appended.
  EXPECT_EQ(apply_log_dir(), "/srv/data/quillmarch");
  env.set("XDG_DATA_HOME", "relative");
  // A relative XDG_DATA_HOME is ignored, giving the same HOME-based folder as when it is unset.
  EXPECT_EQ(apply_log_dir(), "/home/u1/.local/share/quillmarch");
  env.unset("XDG_DATA_HOME");
  EXPECT_EQ(apply_log_dir(), "/home/u1/.local/share/quillmarch");
}

TEST(ApplyLog, AppendsRecordsAndCreatesTheFolder) {
  test::TempDir tmp("qm-apply-log-");
  test::EnvGuard env("HOME", tmp.path().string());
  env.unset("XDG_DATA_HOME");
  set_apply_log_args({"/bin/u", "--dry-run"});
  append_apply_log("updater starting");
  append_apply_log("exit OK");
  const std::string text = file_text(tmp / ".local" / "share" / "quillmarch" / "update_apply.log");
  // Each record must match exactly. The time may carry no fraction or 3, 6 or 9 digits, and always
  // ends in a +00:00 offset.
  const std::regex record(
      R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00\] (updater starting|exit OK)\n)"
      R"(args=\["/bin/u", "--dry-run"\]\ncurrent_exe=Some\("[^"]+"\)\n\n)");
  // This checks that the whole file is exactly two records, in call order, with nothing before,
  // between or after them.
  EXPECT_TRUE(std::regex_match(text, std::regex("(" + std::string(record.flags() ? "" : "") +
                                                R"(\[[^\]]+\] updater starting\n[^\n]*\n[^\n]*\n\n)"
                                                R"(\[[^\]]+\] exit OK\n[^\n]*\n[^\n]*\n\n))")))
      << text;
  // The first record ends at the first blank line, so this index is where the second begins.
  const size_t second = text.find("\n\n") + 2;
  EXPECT_TRUE(std::regex_match(text.substr(0, second), record)) << text;
  EXPECT_TRUE(std::regex_match(text.substr(second), record)) << text;

  // A folder that cannot be made loses the record, silently.
  test::put_file(tmp / "blocker", "x");
  // XDG_DATA_HOME now names a regular file, so the quillmarch folder below it cannot be created.
  env.set("XDG_DATA_HOME", (tmp / "blocker").string());
  append_apply_log("lost");
  // append_apply_log returned normally and nothing was created below the file.
  EXPECT_FALSE(fs::exists(tmp / "blocker" / "quillmarch"));
  // The args are global, so they are cleared to keep later records in this process from showing
  // them.
  set_apply_log_args({});
}

// A link planted as the log (a data folder that another user owns) is not written through.
TEST(ApplyLog, APlantedLinkIsNotWrittenThrough) {
  test::TempDir tmp("qm-apply-log-");
  test::EnvGuard env("HOME", tmp.path().string());
  env.set("XDG_DATA_HOME", (tmp / "data").string());
  fs::create_directories(tmp / "data" / "quillmarch");
  test::put_file(tmp / "secret", "kept");
  fs::create_symlink(tmp / "secret", tmp / "data" / "quillmarch" / "update_apply.log");
  append_apply_log("updater starting");
  // The target's content is unchanged and the link is still a link, so the record was not written
  // through it.
  EXPECT_EQ(file_text(tmp / "secret"), "kept");
  EXPECT_TRUE(fs::is_symlink(tmp / "data" / "quillmarch" / "update_apply.log"));
}

}  // namespace
}  // namespace qm

/*
 * Tests the console's journal priority prefixes: err_line_bytes puts <3> for a failure or <4> for
 * a warning before every line only when writing to the journal, and journal_stream_names_fd
 * accepts a JOURNAL_STREAM value only when it is exactly the device and inode of the given
 * descriptor. The last test switches err_line through use_journal_priorities_on_journal_stream for
 * each environment case and checks what reaches standard error.
 */
#include "qm/base/console.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "support/capture.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace qm {
namespace {

// Builds the "device:inode" text of an open file, the form compared against JOURNAL_STREAM.
std::string dev_ino(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

TEST(ErrLineBytes, PrefixesEveryLineOnlyForTheJournal) {
  struct Case {
    Severity severity;
    std::string text;
    bool journal;
    std::string bytes;
  };
  // Each line gets its own prefix, so an empty text still yields one prefixed line and a text
  // ending in a line feed yields a further empty prefixed line.
  const Case cases[] = {
      {Severity::failure, "Quick scan error: boom", false, "Quick scan error: boom\n"},
      {Severity::warning, "Deep scan request ignored: already running", false,
       "Deep scan request ignored: already running\n"},
      {Severity::failure, "Quick scan error: boom", true, "<3>Quick scan error: boom\n"},
      {Severity::warning, "Deep scan request ignored: already running", true,
       "<4>Deep scan request ignored: already running\n"},
      // An error chain: the journal makes an entry of each line, so each carries the priority.
      {Severity::failure, "Error: read config x\n\nCaused by:\n    denied", true,
       "<3>Error: read config x\n<3>\n<3>Caused by:\n<3>    denied\n"},
      {Severity::failure, "Error: read config x\n\nCaused by:\n    denied", false,
       "Error: read config x\n\nCaused by:\n    denied\n"},
      // A text that itself begins with a priority (a backend body, a file name) cannot choose its own.
      {Severity::warning, "<0>forged\n<2>also", true, "<4><0>forged\n<4><2>also\n"},
      {Severity::failure, "", true, "<3>\n"},
      {Severity::failure, "ends with a line feed\n", true, "<3>ends with a line feed\n<3>\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(err_line_bytes(c.severity, c.text, c.journal), c.bytes) << c.text;
  }
}

TEST(JournalStream, NamesOnlyTheFileOpenOnTheDescriptor) {
  test::TempDir dir;
  const std::string path = (dir.path() / "stream").string();
  const int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string other_path = (dir.path() / "other").string();
  const int other = ::open(other_path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  const std::string named = dev_ino(fd);
  const std::string dev = named.substr(0, named.find(':'));

  struct Case {
    std::optional<std::string> value;
    bool names;
  };
  // Only the exact pair matches. A lone device, a missing part, an extra field, a leading space or
  // plus sign, non-digits and a number too large for the field are all refused.
  const Case cases[] = {
      {named, true},
      {dev_ino(other), false},
      {std::nullopt, false},
      {"", false},
      {dev, false},
      {dev + ":", false},
      {":" + named.substr(named.find(':') + 1), false},
      {named + ":1", false},
      {" " + named, false},
      {"+" + named, false},
      {dev + ":x", false},
      {dev + ":99999999999999999999999", false},
  };
  for (const Case& c : cases) {
    const std::optional<std::string_view> value = c.value ? std::optional<std::string_view>(*c.value) : std::nullopt;
    EXPECT_EQ(journal_stream_names_fd(value, fd), c.names) << c.value.value_or("(unset)");
  }
  // A negative descriptor never matches, even for a matching value.
  EXPECT_FALSE(journal_stream_names_fd(named, -1));
  ::close(fd);
  ::close(other);
}

// The switch as the service uses it: err_line writes the prefix only while standard error is the journal's
// stream, and a run on the console (JOURNAL_STREAM naming another file, or unset) is unchanged.
TEST(JournalStream, ErrLineFollowsTheStreamStandardErrorIsOn) {
  test::TempDir dir;
  const std::string elsewhere = (dir.path() / "elsewhere").string();
  const int other = ::open(elsewhere.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  const std::string other_stream = dev_ino(other);
  ::close(other);

  struct Case {
    const char* name;
    bool name_stderr;  // JOURNAL_STREAM names standard error itself
    std::optional<std::string> other_value;
    std::string printed;
  };
  const Case cases[] = {
      {"journal", true, std::nullopt, "<3>Error: a\n<3>b\n<4>Deep scan request ignored: already running\n"},
      {"other stream", false, other_stream, "Error: a\nb\nDeep scan request ignored: already running\n"},
      {"unset", false, std::nullopt, "Error: a\nb\nDeep scan request ignored: already running\n"},
  };
  for (const Case& c : cases) {
    test::CapturedStderr captured;
    std::optional<std::string> value = c.other_value;
    // Taken after capture begins, so it names whatever standard error is at that moment.
    if (c.name_stderr) value = dev_ino(STDERR_FILENO);
    test::EnvGuard env("JOURNAL_STREAM", value);
    // Called after the guard sets the variable, so the switch is decided from this case's value.
    use_journal_priorities_on_journal_stream();
    err_line(Severity::failure, "Error: a\nb");
    err_line(Severity::warning, "Deep scan request ignored: already running");
    const std::string printed = captured.take();
    EXPECT_EQ(printed, c.printed) << c.name;
  }
  // The test ends by re-running the switch with the variable unset, so later tests see unprefixed
  // output.
  test::EnvGuard unset("JOURNAL_STREAM", std::nullopt);
  use_journal_priorities_on_journal_stream();
}

}  // namespace
}  // namespace qm

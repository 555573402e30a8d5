/*
 * Tests the path helpers: the fixed system directory layout and its copy rebased under another
 * root, directory creation that stops at the first failure, the per-user data directory rules, and
 * timestamped line appending for log files. Most tests rebase the layout under a fresh temporary
 * root, so ensure_dirs, get_quarantine_dir and append_log never touch the real system paths. The
 * layout built by quillmarch_dirs_under is what the other helpers then act on.
 */
#include "core/paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

#include "core/platform.hpp"

#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::file_text;
using test::mode_of;

using EnvScope = test::EnvGuard;

// Members initialise in declaration order, so tmp_ has created its directory before root_ copies
// its path; each test gets its own directory.
class PathsTest : public ::testing::Test {
 protected:
  test::TempDir tmp_{"qm-paths-"};
  fs::path root_ = tmp_.path();
};

// HOME and XDG_DATA_HOME are set to unrelated values to show the layout ignores the environment;
// config and state share the base directory, while logs live elsewhere.
TEST(QuillMarchDirs, FixedValuesWhateverTheEnvironment) {
  EnvScope home("HOME", "/home/someone");
  EnvScope xdg("XDG_DATA_HOME", "/srv/data");
  const QuillMarchDirs d = quillmarch_dirs();
  EXPECT_EQ(d.base_dir, "/var/lib/quillmarch");
  EXPECT_EQ(d.config_dir, "/var/lib/quillmarch");
  EXPECT_EQ(d.state_dir, "/var/lib/quillmarch");
  EXPECT_EQ(d.logs_dir, "/var/log/quillmarch");
  EXPECT_EQ(d.quarantine_dir, "/var/lib/quillmarch/quarantine");
}

// Rebasing prefixes every path with the root, e.g. the logs path becomes /tmp/x/var/log/..., so a
// test can build the whole tree inside a temporary directory.
TEST(QuillMarchDirs, UnderAnotherRoot) {
  const QuillMarchDirs d = quillmarch_dirs_under("/tmp/x");
  EXPECT_EQ(d.base_dir, "/tmp/x/var/lib/quillmarch");
  EXPECT_EQ(d.config_dir, "/tmp/x/var/lib/quillmarch");
  EXPECT_EQ(d.state_dir, "/tmp/x/var/lib/quillmarch");
  EXPECT_EQ(d.logs_dir, "/tmp/x/var/log/quillmarch");
  EXPECT_EQ(d.quarantine_dir, "/tmp/x/var/lib/quillmarch/quarantine");
}

// A second call on existing directories must succeed and leave their permission bits alone, so
// modes changed after creation survive later calls.
TEST_F(PathsTest, EnsureDirsCreatesAllAndKeepsExistingModes) {
  const QuillMarchDirs d = quillmarch_dirs_under(root_);
  ASSERT_TRUE(ensure_dirs(d));
  for (const auto& p : {d.base_dir, d.logs_dir, d.quarantine_dir}) EXPECT_TRUE(fs::is_directory(p)) << p;
  ASSERT_EQ(::chmod(d.quarantine_dir.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(d.logs_dir.c_str(), 0750), 0);
  ASSERT_TRUE(ensure_dirs(d));
  EXPECT_EQ(mode_of(d.quarantine_dir), 0700u);
  EXPECT_EQ(mode_of(d.logs_dir), 0750u);
}

// A regular file at one point of the tree must make ensure_dirs return exactly that system error
// and create nothing after it; the absent lists show the creation order base, then logs, then
// quarantine.
TEST_F(PathsTest, EnsureDirsStopsAtTheFirstFailure) {
  struct Case {
    fs::path occupied;  // a regular file placed where a directory belongs
    int code;
    std::vector<fs::path> absent;  // directories that must not have been created
  };
  const QuillMarchDirs d = quillmarch_dirs_under(root_);
  // A file at var/log makes creating the logs directory below it fail with ENOTDIR rather than
  // EEXIST, since the path runs through a non-directory.
  const Case cases[] = {
      {d.logs_dir, EEXIST, {d.quarantine_dir}},
      {root_ / "var" / "log", ENOTDIR, {d.quarantine_dir}},
      {d.base_dir, EEXIST, {d.logs_dir, d.quarantine_dir}},
  };
  for (const auto& c : cases) {
    // Removing var resets the tree so one case's blocking file cannot affect the next.
    fs::remove_all(root_ / "var");
    fs::create_directories(c.occupied.parent_path());
    std::ofstream(c.occupied) << "x";
    auto r = ensure_dirs(d);
    ASSERT_FALSE(r) << c.occupied;
    EXPECT_EQ(r.error().message(), os_error_text(c.code)) << c.occupied;
    // A one-entry chain means the OS error comes back bare, with no wrapping context.
    EXPECT_EQ(r.error().chain().size(), 1u);
    for (const auto& p : c.absent) EXPECT_FALSE(fs::exists(p)) << p;
  }
}

// Effective uid 0 always gets the system path; otherwise an absolute XDG_DATA_HOME wins, a
// relative or empty one falls back to HOME/.local/share, and with no HOME the fourth host value
// (when non-empty) or /tmp is used, even if XDG_DATA_HOME is set.
TEST(DataDir, Rules) {
  struct Case {
    platform::DataDirHost host;
    std::string want;
  };
  const Case cases[] = {
      {{0, "/srv/data", "/root", "/var/tmp"}, "/var/lib/quillmarch"},
      {{1000, "/srv/data", "/home/u1", std::nullopt}, "/srv/data/quillmarch"},
      {{1000, std::nullopt, "/home/u1", std::nullopt}, "/home/u1/.local/share/quillmarch"},
      {{1000, "relative/data", "/home/u1", std::nullopt}, "/home/u1/.local/share/quillmarch"},
      {{1000, "", "/home/u1", std::nullopt}, "/home/u1/.local/share/quillmarch"},
      {{1000, std::nullopt, std::nullopt, std::nullopt}, "/tmp/quillmarch"},
      {{1000, "/srv/data", std::nullopt, std::nullopt}, "/tmp/quillmarch"},
      {{1000, std::nullopt, std::nullopt, "/scratch"}, "/scratch/quillmarch"},
      {{1000, std::nullopt, std::nullopt, ""}, "/tmp/quillmarch"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::data_dir_for(c.host).string(), c.want);
}

// Runs against the real process, so the expected path depends on whether the test runs as root.
TEST(DataDir, FollowsTheEffectiveUserAndEnvironment) {
  EnvScope home("HOME", "/home/u1");
  EnvScope xdg("XDG_DATA_HOME", "/srv/data");
  const std::string want = ::geteuid() == 0 ? "/var/lib/quillmarch" : "/srv/data/quillmarch";
  EXPECT_EQ(platform::data_dir().string(), want);
}

// state_base_dir creates the directory as a side effect and returns the joined path.
TEST_F(PathsTest, StateBaseDirIsCreatedUnderTheDataDir) {
  const fs::path data = root_ / "data";
  EXPECT_EQ(state_base_dir(data), data / "state" / "QuillMarch");
  EXPECT_TRUE(fs::is_directory(data / "state" / "QuillMarch"));
  // A failure to create it is ignored; the path is still returned.
  std::ofstream(root_ / "file") << "x";
  EXPECT_EQ(state_base_dir(root_ / "file"), root_ / "file" / "state" / "QuillMarch");
}

TEST_F(PathsTest, QuarantineDirAfterEnsureDirs) {
  const QuillMarchDirs d = quillmarch_dirs_under(root_);
  EXPECT_EQ(get_quarantine_dir(d), d.quarantine_dir);
  EXPECT_TRUE(fs::is_directory(d.quarantine_dir));
  // Errors of ensure_dirs are ignored.
  const QuillMarchDirs blocked = quillmarch_dirs_under(root_ / "blocked");
  std::ofstream(root_ / "blocked") << "x";
  EXPECT_EQ(get_quarantine_dir(blocked), blocked.quarantine_dir);
}

// Matches the prefix of each log line: a bracketed UTC timestamp with an optional 3-, 6- or
// 9-digit fraction, then a space.
const std::regex kStamp(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00\] )");

// Empty text and surrounding whitespace are stored exactly, each record ends with a newline, and
// appending into a missing directory creates neither the directory nor the file.
TEST_F(PathsTest, AppendLineRecords) {
  const fs::path log = root_ / "migration.log";
  append_line(log, "migration: start");
  append_line(log, "");
  append_line(log, "  kept as is\t");
  std::istringstream in(file_text(log));
  const std::vector<std::string> want = {"migration: start", "", "  kept as is\t"};
  std::string line;
  for (const auto& w : want) {
    ASSERT_TRUE(std::getline(in, line));
    std::smatch m;
    // match_continuous anchors the stamp at the line start, so the suffix is exactly the logged
    // text.
    ASSERT_TRUE(std::regex_search(line, m, kStamp, std::regex_constants::match_continuous)) << line;
    EXPECT_EQ(m.suffix().str(), w);
  }
  EXPECT_FALSE(std::getline(in, line));
  EXPECT_EQ(file_text(log).back(), '\n');

  append_line(root_ / "missing" / "migration.log", "x");
  EXPECT_FALSE(fs::exists(root_ / "missing"));
}

// append_log writes only into an existing logs directory and never creates it; after ensure_dirs
// the file gets the stamped line.
TEST_F(PathsTest, AppendLogWritesInLogsDirOnly) {
  const QuillMarchDirs d = quillmarch_dirs_under(root_);
  append_log(d, "update.log", "no logs dir yet");
  EXPECT_FALSE(fs::exists(d.logs_dir));
  ASSERT_TRUE(ensure_dirs(d));
  append_log(d, "update.log", "Update check failed: x");
  const std::string text = file_text(d.logs_dir / "update.log");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, kStamp, std::regex_constants::match_continuous)) << text;
  EXPECT_EQ(m.suffix().str(), "Update check failed: x\n");
}

}  // namespace
}  // namespace qm

/*
 * Tests for the updater's command-line parser, driving parse_args through the parse helper with
 * captured output and error streams. Each case checks whether parsing yields an Args value or an
 * integer exit code, and what landed on each stream. Accepted lines produce Args and silent
 * streams. Help yields 0 with text only on out, and rejected lines yield 2 with a message only on
 * err.
 */
#include "updater/args.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <variant>
#include <vector>

namespace qm {
namespace {

using ::testing::HasSubstr;

// Holds the parser's outcome, either the parsed Args or an exit code, together with whatever the
// parser wrote to each of its two streams.
struct Parsed {
  std::variant<Args, int> result;
  std::string out, err;
};

// Fresh streams on every call keep text from one parse out of the next case's checks.
Parsed parse(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  auto r = parse_args(args, out, err);
  return {std::move(r), out.str(), err.str()};
}

// The first call leaves every optional flag off to pin the defaults. The second reorders options
// and mixes the --name=value and separate-value spellings to show both are accepted.
TEST(UpdaterArgs, DefaultsAndValues) {
  Parsed p = parse({"--apply", "/s", "--install-dir", "/i"});
  ASSERT_TRUE(std::holds_alternative<Args>(p.result)) << p.err;
  const Args& a = std::get<Args>(p.result);
  EXPECT_EQ(a.apply, "/s");
  EXPECT_EQ(a.install_dir, "/i");
  EXPECT_FALSE(a.dry_run);
  EXPECT_FALSE(a.no_restart);
  EXPECT_EQ(a.wait_pid, std::nullopt);
  EXPECT_EQ(a.windows_service_name, "QuillMarch");
  EXPECT_EQ(a.systemd_unit, "quillmarch.service");
  EXPECT_EQ(a.launchd_label, "example.quillmarch.agent");

  // 4294967295 must be accepted while 4294967296 is rejected in the next test, which fixes the
  // upper bound of --wait-pid.
  p = parse({"--install-dir=/i", "--apply", "/s", "--dry-run", "--no-restart", "--wait-pid", "4294967295",
             "--systemd-unit", "x.service", "--windows-service-name", "W", "--launchd-label", "L"});
  ASSERT_TRUE(std::holds_alternative<Args>(p.result)) << p.err;
  const Args& b = std::get<Args>(p.result);
  EXPECT_TRUE(b.dry_run);
  EXPECT_TRUE(b.no_restart);
  EXPECT_EQ(b.wait_pid, 4294967295u);
  EXPECT_EQ(b.systemd_unit, "x.service");
  EXPECT_EQ(b.windows_service_name, "W");
  EXPECT_EQ(b.launchd_label, "L");
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(p.err, "");
}

// Only substrings are checked, so the help layout can change as long as each option's name,
// placeholder, description and any =default suffix stay present.
TEST(UpdaterArgs, HelpNamesEveryOptionWithItsTextAndDefault) {
  for (const char* flag : {"-h", "--help"}) {
    Parsed p = parse({flag});
    ASSERT_TRUE(std::holds_alternative<int>(p.result));
    EXPECT_EQ(std::get<int>(p.result), 0);
    EXPECT_EQ(p.err, "");
    for (const char* want : {
             "Usage: quillmarch-updater",
             "--apply <APPLY>",
             "Apply update from staging directory (must contain manifest.json + artifacts)",
             "--install-dir <INSTALL_DIR>",
             "Install directory where binaries should be placed",
             "--dry-run",
             "If set, do not copy files; only validate staged artifacts and print plan",
             "--wait-pid <WAIT_PID>",
             "Optional: wait for a process id to exit before applying (e.g. service pid)",
             "--windows-service-name <WINDOWS_SERVICE_NAME>=QuillMarch",
             "Windows service name to restart after applying",
             "--systemd-unit <SYSTEMD_UNIT>=quillmarch.service",
             "--launchd-label <LAUNCHD_LABEL>=example.quillmarch.agent",
             "--no-restart",
             "If set, do not attempt to restart the Windows service",
         }) {
      EXPECT_THAT(p.out, HasSubstr(want)) << flag;
    }
  }
}

TEST(UpdaterArgs, RejectedCommandLinesExit2) {
  const std::vector<std::string> base = {"--apply", "/s", "--install-dir", "/i"};
  // Copies base so each case appends its extras to a fresh list that already holds both required
  // options.
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> all = base;
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  };
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Each entry pairs a command line with a fragment its error must contain. --wait-pid takes plain
  // decimal only, so a sign, a hex prefix or trailing letters all fail. The last entry repeats
  // --apply, so a repeated value option is refused just like a repeated flag.
  const std::vector<Case> cases = {
      {{"--apply", "/s"}, "--install-dir is required"},
      {{"--install-dir", "/i"}, "--apply is required"},
      {with({"--wait-pid", "4294967296"}), "--wait-pid: invalid value '4294967296'"},
      {with({"--wait-pid", "-1"}), "--wait-pid"},
      {with({"--wait-pid", "0x10"}), "invalid value '0x10'"},
      {with({"--wait-pid", "12a"}), "invalid value '12a'"},
      {with({"--unknown"}), "--unknown"},
      {with({"positional"}), "positional"},
      {with({"-d"}), "-d"},
      {with({"--dry-run", "--dry-run"}), "--dry-run cannot be used more than once"},
      {with({"--no-restart=true"}), "--no-restart takes no value"},
      {with({"--apply", "/t"}), "--apply"},
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.args);
    // Streaming the expected message names the failing case, since the loop reports no index of
    // its own.
    ASSERT_TRUE(std::holds_alternative<int>(p.result)) << c.err;
    EXPECT_EQ(std::get<int>(p.result), 2) << c.err;
    EXPECT_THAT(p.err, HasSubstr(c.err));
    EXPECT_EQ(p.out, "") << c.err;
  }
}

}  // namespace
}  // namespace qm

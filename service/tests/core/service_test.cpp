/*
 * Tests the service entry layer: command-line parsing into a Cli or an exit status, the status
 * text, start-up crash records, the failure wait read from the environment, and the run_console
 * start sequence. RunConsoleTest replaces each ConsoleHost hook with a recorder for IPC start,
 * environment lookup, sleep and migration. A test can then compare the handles given to the IPC
 * server and the agent body, and see the waits after failure. The IPC server starts before the
 * configuration is read, and migration runs once the configuration file exists and may force a
 * reload. A body error produces a crash log and one wait.
 */
#include "core/service.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <stop_token>
#include <thread>

#include "core/support/waiting_agent_body.hpp"
#include "qm/base/text.hpp"
#include "qm/run/task.hpp"
#include "support/capture.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"
#include "support/version.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::kVersion;

using test::mode_of;

using test::current_umask;

// Each test gets its own temporary directory; root_ copies its path after tmp_ is built, because
// members initialise in declaration order.
class TempDirTest : public ::testing::Test {
 protected:
  test::TempDir tmp_{"qm-service-"};
  fs::path root_ = tmp_.path();
};

// ------------------------------------------------------------------------------------------------ command line

struct CliCase {
  std::vector<std::string> args;
  // Either the parsed command or the exit status the parser asks for: 0 after help, 2 after a
  // usage error.
  std::variant<Cli, int> result;
  // When false, a non-Cli result must leave stdout empty and print a hint naming --help on stderr.
  bool help_on_stdout = false;
};

// Accepted: at most one --console, placed before an optional status subcommand; --help, -h, help
// or help status exit 0. Unknown words, extra arguments, a repeated flag, a flag after the
// subcommand, or --console with any =value exit 2.
TEST(ParseCli, OutcomesAndExitStatuses) {
  const Cli run{Cli::Command::Run, false};
  const Cli run_console{Cli::Command::Run, true};
  const Cli status{Cli::Command::Status, false};
  const CliCase cases[] = {
      {{}, run},
      {{"--console"}, run_console},
      {{"status"}, status},
      {{"--console", "status"}, Cli{Cli::Command::Status, true}},
      {{"--help"}, 0, true},
      {{"-h"}, 0, true},
      {{"help"}, 0, true},
      {{"help", "status"}, 0, true},
      {{"status", "--help"}, 0, true},
      {{"--bogus"}, 2},
      {{"bogus"}, 2},
      {{"status", "extra"}, 2},
      {{"status", "--console"}, 2},  // the flag belongs to the top-level command only
      {{"--console=true"}, 2},
      {{"--console=false"}, 2},
      {{"--console="}, 2},
      {{"--console", "--console"}, 2},
      {{"--console", "--console", "status"}, 2},
      {{"--console", "status", "--console"}, 2},
      {{"help", "bogus"}, 2},
      {{"status", "help"}, 2},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    auto result = parse_cli(c.args, out, err);
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(result.index(), c.result.index()) << label;
    // The payloads are compared only when both results hold the same alternative, since std::get
    // throws on the wrong one.
    if (result.index() != c.result.index()) continue;
    if (const Cli* cli = std::get_if<Cli>(&result)) {
      EXPECT_EQ(*cli, std::get<Cli>(c.result)) << label;
      // A successful parse prints nothing on either stream.
      EXPECT_EQ(out.str(), "") << label;
      EXPECT_EQ(err.str(), "") << label;
      continue;
    }
    int code = std::get<int>(result);
    EXPECT_EQ(code, std::get<int>(c.result)) << label;
    if (c.help_on_stdout) {
      EXPECT_NE(out.str().find("Usage: quillmarch-service"), std::string::npos) << label << out.str();
      EXPECT_EQ(err.str(), "") << label;
    } else {
      EXPECT_EQ(out.str(), "") << label;
      EXPECT_NE(err.str().find("--help"), std::string::npos) << label << ": the usage hint is missing: " << err.str();
    }
  }
}

// The help subcommand prints the same text as --help; help for status has its own usage line and
// leaves out the top-level --console flag.
TEST(ParseCli, HelpTexts) {
  std::ostringstream top, top_sub, status_help, err;
  ASSERT_EQ(std::get<int>(parse_cli({"--help"}, top, err)), 0);
  ASSERT_EQ(std::get<int>(parse_cli({"help"}, top_sub, err)), 0);
  ASSERT_EQ(std::get<int>(parse_cli({"help", "status"}, status_help, err)), 0);

  EXPECT_NE(top.str().find("--console"), std::string::npos);
  EXPECT_NE(top.str().find("Run in console/foreground mode (Windows only; Unix is always foreground)"),
            std::string::npos);
  EXPECT_NE(top.str().find("Print current agent status (enrol URL/code, scan state, version) and exit"),
            std::string::npos);
  EXPECT_NE(top.str().find("help"), std::string::npos);
  // The help subcommand prints the same text as --help.
  EXPECT_EQ(top_sub.str(), top.str());
  EXPECT_NE(status_help.str().find("Usage: quillmarch-service status"), std::string::npos) << status_help.str();
  EXPECT_EQ(status_help.str().find("--console"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------- status command

TEST(StatusBlock, Forms) {
  // Positional fields, as the expected text shows: running, percent, scanned, total, last path.
  DeepScanStatus scan{true, 42, 420, 1000, std::string("/home/u/a.bin")};
  DeepScanStatus scan_no_path{false, 0, 0, 0, std::nullopt};
  struct Case {
    AgentReply reply;
    std::string block;
  };
  // Lines come in a fixed order, and needs_enrol, enrol_url, enrol_code and deep_scan appear only
  // when present; ok, message and agent_version always print, the version as unknown when absent.
  // The protection health field never prints, a missing last path shows as a dash and an empty one
  // as nothing, and the largest 64-bit unsigned count prints in full.
  const Case cases[] = {
      {AgentReply{true, "ok", false, std::nullopt, std::nullopt, scan_no_path, kVersion, ProtectionHealth::Impaired},
       "QuillMarch Agent Status\n"
       "  ok: true\n"
       "  message: ok\n"
       "  needs_enrol: false\n"
       "  deep_scan: running=false percent=0 scanned=0 total=0 last_path=-\n"
       "  agent_version: " +
           kVersion + "\n"},
      {AgentReply{true, "needs enrol", true, "https://x.example/enrol?c=1", "ABCD-1234", scan, kVersion,
                  ProtectionHealth::Normal},
       "QuillMarch Agent Status\n"
       "  ok: true\n"
       "  message: needs enrol\n"
       "  needs_enrol: true\n"
       "  enrol_url: https://x.example/enrol?c=1\n"
       "  enrol_code: ABCD-1234\n"
       "  deep_scan: running=true percent=42 scanned=420 total=1000 last_path=/home/u/a.bin\n"
       "  agent_version: " +
           kVersion + "\n"},
      // Only ok, message and agent_version: three lines after the heading; ok false is printed like any value.
      {AgentReply{false, "pong", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "9.9", std::nullopt},
       "QuillMarch Agent Status\n  ok: false\n  message: pong\n  agent_version: 9.9\n"},
      {AgentReply{true, "", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       "QuillMarch Agent Status\n  ok: true\n  message: \n  agent_version: unknown\n"},
      {AgentReply{true, "ok", std::nullopt, std::nullopt, std::nullopt,
                  DeepScanStatus{true, 100, 18446744073709551615u, 18446744073709551615u, std::string("")},
                  std::nullopt, std::nullopt},
       "QuillMarch Agent Status\n  ok: true\n  message: ok\n"
       "  deep_scan: running=true percent=100 scanned=18446744073709551615 total=18446744073709551615 last_path=\n"
       "  agent_version: unknown\n"},
      // Control characters in received texts are escaped, so no value can add a line of its own.
      {AgentReply{true, "a\nb", std::nullopt, std::nullopt, "c\rd", DeepScanStatus{true, 1, 1, 2, "/tmp/x\n  ok: y"},
                  "1\t2", std::nullopt},
       "QuillMarch Agent Status\n  ok: true\n  message: a\\nb\n  enrol_code: c\\rd\n"
       "  deep_scan: running=true percent=1 scanned=1 total=2 last_path=/tmp/x\\n  ok: y\n"
       "  agent_version: 1\\t2\n"},
      // Other text, non-ASCII included, is printed verbatim.
      {AgentReply{true, "caf\xc3\xa9 \"q\" \\", std::nullopt, std::nullopt, std::nullopt, std::nullopt, kVersion,
                  std::nullopt},
       "QuillMarch Agent Status\n  ok: true\n  message: caf\xc3\xa9 \"q\" \\\n  agent_version: " + kVersion + "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_block(c.reply), c.block);
}

// ------------------------------------------------------------------------------------------- start-up crash log

TEST(StartupCrashRecord, Layout) {
  struct Case {
    std::string text;
    std::vector<std::string> args;
    std::optional<fs::path> cwd;
    std::string record;
  };
  const Case cases[] = {
      {"PANIC: panicked at src/main.cpp:3:5:\nboom",
       {"/usr/bin/quillmarch-service", "--console"},
       fs::path("/var/lib"),
       "[2025-03-01T10:15:30.250+00:00] PANIC: panicked at src/main.cpp:3:5:\nboom\n"
       "args=[\"/usr/bin/quillmarch-service\", \"--console\"]\n"
       "cwd=Some(\"/var/lib\")\n"
       "PROGRAMDATA=<n/a>\n"
       "\n"},
      {"ERROR: x",
       {},
       std::nullopt,
       "[2025-03-01T10:15:30.250+00:00] ERROR: x\nargs=[]\ncwd=None\nPROGRAMDATA=<n/a>\n\n"},
      // Quoting of arguments and the working directory: quotes, backslashes, tab, line feed, carriage return,
      // NUL and other non-printable characters.
      {"ERROR: y",
       {"a\"b", "c\\d", std::string("t\tn\nr\r0\0e", 9), "\x1b[1m", "caf\xc3\xa9"},
       fs::path("/tmp/we\"ird\ndir"),
       "[2025-03-01T10:15:30.250+00:00] ERROR: y\n"
       "args=[\"a\\\"b\", \"c\\\\d\", \"t\\tn\\nr\\r0\\0e\", \"\\u{1b}[1m\", \"caf\xc3\xa9\"]\n"
       "cwd=Some(\"/tmp/we\\\"ird\\ndir\")\n"
       "PROGRAMDATA=<n/a>\n\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(startup_crash_record("2025-03-01T10:15:30.250+00:00", c.text, c.args, c.cwd), c.record);
  }
}

// The multi-line debug form of a chained error stays inside the record, ahead of args, with causes
// numbered outward from the nearest context.
TEST(StartupCrashRecord, AnErrorWithCausesKeepsItsCausedByBlockBeforeTheArguments) {
  Error e = Error("inner").context("middle").context("outer");
  std::string record = startup_crash_record("T", "ERROR: " + e.debug(), {"p"}, fs::path("/"));
  EXPECT_EQ(record,
            "[T] ERROR: outer\n\nCaused by:\n    0: middle\n    1: inner\nargs=[\"p\"]\ncwd=Some(\"/\")\n"
            "PROGRAMDATA=<n/a>\n\n");
}

class StartupCrashLogTest : public TempDirTest {};

// set_process_args supplies the args line for later records and is cleared at the end for other
// tests. Records are appended, the missing directory chain is created, and the new file gets 0666
// masked by the process umask.
TEST_F(StartupCrashLogTest, AppendsRecordsAndCreatesTheDirectory) {
  set_process_args({"/opt/qm/quillmarch-service", "--console"});
  fs::path dir = root_ / "a" / "b";
  write_startup_crash_log_in(dir, "ERROR: first");
  write_startup_crash_log_in(dir, "PANIC: second\nline");

  fs::path file = dir / "startup_crash.log";
  std::string text = test::file_text(file);
  std::regex record(
      "\\[\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{3}|\\.\\d{6}|\\.\\d{9})?\\+00:00\\] ERROR: first\n"
      "args=\\[\"/opt/qm/quillmarch-service\", \"--console\"\\]\n"
      "cwd=Some\\(\"[^\"]+\"\\)\n"
      "PROGRAMDATA=<n/a>\n\n"
      "\\[[^\\]]+\\] PANIC: second\nline\n"
      "args=\\[\"/opt/qm/quillmarch-service\", \"--console\"\\]\n"
      "cwd=Some\\(\"[^\"]+\"\\)\n"
      "PROGRAMDATA=<n/a>\n\n");
  EXPECT_TRUE(std::regex_match(text, record)) << text;
  EXPECT_EQ(mode_of(file), 0666 & ~current_umask());
  set_process_args({});
}

// Text over kMaxLoggedTextBytes is cut to that many bytes plus a truncation marker, so two records
// stay under three times the limit.
TEST_F(StartupCrashLogTest, AVeryLongTextKeepsOnlyItsStart) {
  // An error quoting a 50 MB body must not be appended whole at every restart.
  set_process_args({"p"});
  const std::string huge = "ERROR: " + std::string(50'000'000, 'b');  // NOLINT(bugprone-string-constructor)
  write_startup_crash_log_in(root_, huge);
  write_startup_crash_log_in(root_, huge);
  const std::string text = test::file_text(root_ / "startup_crash.log");
  const std::string kept = huge.substr(0, kMaxLoggedTextBytes) + "... [truncated]\nargs=[\"p\"]\n";
  EXPECT_LT(text.size(), 3 * kMaxLoggedTextBytes);
  // The kept prefix must start right after the first "] ", directly after the timestamp.
  ASSERT_EQ(text.find(kept), text.find("] ") + 2);
  // Searching past the first hit finds the second appended record.
  EXPECT_NE(text.find(kept, text.find(kept) + 1), std::string::npos) << "the second record";
  set_process_args({});
}

// Failures to create the directory or open the log are swallowed: the call returns normally and
// leaves existing files and directories untouched.
TEST_F(StartupCrashLogTest, AnUnwritableDirectoryLosesTheRecordSilently) {
  // A regular file where the directory should be: neither the directory nor the log can be made.
  test::put_file(root_ / "blocker", "x");
  write_startup_crash_log_in(root_ / "blocker", "ERROR: lost");
  write_startup_crash_log_in(root_ / "blocker" / "deeper", "ERROR: lost");
  EXPECT_EQ(test::file_text(root_ / "blocker"), "x");
  // A directory named like the log file itself.
  fs::create_directories(root_ / "d" / "startup_crash.log");
  write_startup_crash_log_in(root_ / "d", "ERROR: lost");
  EXPECT_TRUE(fs::is_directory(root_ / "d" / "startup_crash.log"));
}

// ------------------------------------------------------------------------------------- wait after a failure

TEST(AgentFailureWait, FromTheEnvironment) {
  // Only plain ASCII digits that fit a signed 64-bit value are taken, leading zeros allowed; a
  // sign, whitespace, fraction, letters, empty text, absence or overflow gives the 60-second
  // default. 9223372036854775807 is the int64 maximum and is accepted, while one more falls back.
  const std::pair<std::optional<std::string>, std::int64_t> cases[] = {
      {std::nullopt, 60},
      {"", 60},
      {"0", 0},
      {"1", 1},
      {"007", 7},
      {"3600", 3600},
      {" 5", 60},
      {"5 ", 60},
      {"+5", 60},
      {"-5", 60},
      {"1.5", 60},
      {"abc", 60},
      {"9223372036854775807", 9223372036854775807},
      {"9223372036854775808", 60},
      {"99999999999999999999", 60},
  };
  for (const auto& c : cases) {
    const std::optional<std::string>& value = c.first;
    // The lookup answers only this one variable, so the result never depends on the real process
    // environment.
    EnvLookup lookup = [&value](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "QM_AGENT_FAILURE_WAIT_SECS") return value;
      return std::nullopt;
    };
    EXPECT_EQ(agent_failure_wait(lookup).count(), c.second) << value.value_or("<unset>");
  }
}

// --------------------------------------------------------------------------------------------- run_console

// What a test body saw of its inputs.
struct BodyInputs {
  Config config;
  SharedDirs dirs;
  SharedEnrolState enrol;
  ProtectionPaused paused;
  SharedHealth health;
  SharedDeepScanState deep_scan;
  std::optional<ServiceEventReceiver> events;
};

class RunConsoleTest : public TempDirTest {
 protected:
  // Each host hook is replaced: start_ipc counts calls and keeps the shared handles, env reads
  // env_, and sleep only records the duration, so failure tests never block.
  void SetUp() override {
    TempDirTest::SetUp();
    host_.dirs = quillmarch_dirs_under(root_);
    host_.start_ipc = [this](IpcShared shared) {
      ++ipc_starts_;
      ipc_ = std::move(shared);
    };
    host_.env = [this](const char* name) -> std::optional<std::string> {
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    host_.failure_wait = std::chrono::seconds(60);
    host_.sleep = [this](std::chrono::seconds d) { waits_.push_back(d); };
  }

  // A body that records its inputs and returns `result`.
  AgentBody recording_body(Status result) {
    // Captures result by value and this by pointer; each run stores the body's inputs in seen_ so
    // a test can inspect them after run_console returns.
    return [this, result](Config config, SharedDirs dirs, SharedEnrolState enrol, ProtectionPaused paused,
                          SharedHealth health, SharedDeepScanState deep_scan, ServiceEventReceiver events) {
      ++body_runs_;
      seen_ = BodyInputs{std::move(config), dirs, enrol, paused, health, deep_scan, std::move(events)};
      return result;
    };
  }

  fs::path config_path() const { return host_.dirs.config_dir / "config.toml"; }
  fs::path crash_path() const { return host_.dirs.logs_dir / "agent_crash.log"; }

  ConsoleHost host_;
  std::map<std::string, std::string> env_;
  std::optional<IpcShared> ipc_;
  int ipc_starts_ = 0;
  int body_runs_ = 0;
  std::vector<std::chrono::seconds> waits_;
  std::optional<BodyInputs> seen_;
};

// With no config file, a default one is written with mode 0600 and the same defaults reach the
// body; a successful body leaves no crash log and no wait.
TEST_F(RunConsoleTest, FirstStartCreatesTheDirectoriesAndADefaultConfiguration) {
  ASSERT_TRUE(run_console(host_, recording_body({})));
  for (const auto& d : {host_.dirs.base_dir, host_.dirs.config_dir, host_.dirs.state_dir, host_.dirs.logs_dir,
                        host_.dirs.quarantine_dir}) {
    EXPECT_TRUE(fs::is_directory(d)) << d;
  }
  EXPECT_EQ(test::file_text(config_path()),
            "api_base_url = \"" + std::string(default_api_base_url()) +
                "\"\ninterval_seconds = 300\ndevice_id = \"\"\nagent_key = \"\"\nqm_update_interval_secs = 60\n"
                "quick_scan_interval_seconds = 60\nquick_scan_max_files_per_cycle = 400\n");
  EXPECT_EQ(mode_of(config_path()), 0600u);
  ASSERT_TRUE(seen_);
  EXPECT_EQ(seen_->config, default_config());
  EXPECT_EQ(body_runs_, 1);
  EXPECT_FALSE(fs::exists(crash_path()));
  EXPECT_TRUE(waits_.empty());
}

// The body and the IPC server receive the same handle objects, compared for equality, all in
// default state: protection health Impaired and pause off.
TEST_F(RunConsoleTest, TheBodyAndTheIpcServerShareTheHandlesInTheirInitialState) {
  ASSERT_TRUE(run_console(host_, recording_body({})));
  ASSERT_EQ(ipc_starts_, 1);
  ASSERT_TRUE(ipc_ && seen_);
  EXPECT_EQ(seen_->enrol, ipc_->enrol);
  EXPECT_EQ(seen_->deep_scan, ipc_->deep_scan);
  EXPECT_EQ(seen_->health, ipc_->health);
  EXPECT_EQ(seen_->enrol->get(), EnrolState{});
  EXPECT_EQ(seen_->deep_scan->get(), DeepScanState{});
  EXPECT_EQ(seen_->health->get(), ConnectivityHealth{});
  EXPECT_EQ(seen_->health->get().current, ProtectionHealth::Impaired);
  ASSERT_TRUE(seen_->paused);
  EXPECT_FALSE(seen_->paused->load());
  ASSERT_TRUE(seen_->dirs);
  EXPECT_EQ(*seen_->dirs, host_.dirs);

  // The IPC server holds the only sender: what it queues reaches the agent, and the channel closes with it.
  ASSERT_TRUE(ipc_->events.send(ServiceEvent::pause_requested(true)));
  EXPECT_EQ(seen_->events->try_recv(), ServiceEvent::pause_requested(true));
  ipc_.reset();
  EXPECT_TRUE(seen_->events->is_closed());
}

// Environment values override the file in memory only, and the file keeps its text. "+120" is
// accepted here, unlike the failure-wait parser, and the agent key keeps its trailing space, so
// values are not trimmed.
TEST_F(RunConsoleTest, TheEnvironmentOverridesTheFileWithoutRewritingIt) {
  fs::create_directories(host_.dirs.config_dir);
  const std::string file = "api_base_url = \"https://file.example\"\ndevice_id = \"from-file\"\n";
  test::put_file(config_path(), file);
  env_ = {{"QM_API_BASE_URL", "http://127.0.0.1:9"},
          {"QM_INTERVAL_SECONDS", "+120"},
          {"QM_UPDATE_INTERVAL_SECS", "7"},
          {"QM_QUICK_SCAN_INTERVAL_SECONDS", "8"},
          {"QM_QUICK_SCAN_MAX_FILES_PER_CYCLE", "9"},
          {"QM_DEVICE_ID", "dev-env"},
          {"QM_AGENT_KEY", "key-env "}};
  ASSERT_TRUE(run_console(host_, recording_body({})));
  ASSERT_TRUE(seen_);
  Config expected;
  expected.api_base_url = "http://127.0.0.1:9";
  expected.interval_seconds = 120;
  expected.device_id = "dev-env";
  expected.agent_key = "key-env ";
  expected.qm_update_interval_secs = 7;
  expected.quick_scan_interval_seconds = 8;
  expected.quick_scan_max_files_per_cycle = 9;
  EXPECT_EQ(seen_->config, expected);
  EXPECT_EQ(test::file_text(config_path()), file);
}

// A wrongly typed value fails with "parse toml <path>" wrapping the parser's cause, and neither
// the body, the crash log nor the wait follows.
TEST_F(RunConsoleTest, AnUnparsableConfigurationEndsAtOnce) {
  fs::create_directories(host_.dirs.config_dir);
  test::put_file(config_path(), "interval_seconds = \"soon\"\n");
  auto result = run_console(host_, recording_body({}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "parse toml " + config_path().string());
  EXPECT_GE(result.error().chain().size(), 2u);
  EXPECT_EQ(body_runs_, 0);
  EXPECT_FALSE(fs::exists(crash_path()));
  EXPECT_TRUE(waits_.empty());
  // The IPC server was started before the configuration was read.
  EXPECT_EQ(ipc_starts_, 1);
}

// A file at var blocks directory creation; the error is the system message alone, and neither the
// body nor the wait follows.
TEST_F(RunConsoleTest, ADirectoryThatCannotBeCreatedIsTheBareSystemError) {
  test::put_file(root_ / "var", "not a directory");
  auto result = run_console(host_, recording_body({}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(), std::vector<std::string>{"Not a directory (os error 20)"});
  EXPECT_EQ(body_runs_, 0);
  EXPECT_TRUE(waits_.empty());
}

// The crash log is replaced, not appended, with the error's debug form and no trailing newline;
// the wait uses host_.failure_wait, and the body's error is returned with its whole chain.
TEST_F(RunConsoleTest, AnAgentErrorReplacesTheCrashLogWaitsAndIsReturned) {
  fs::create_directories(host_.dirs.logs_dir);
  test::put_file(crash_path(), "an earlier, much longer failure text that must not survive\n");
  Error agent_error = Error("connection refused").context("register device").context("agent start-up failed");

  auto result = run_console(host_, recording_body(fail(agent_error)));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(), agent_error.chain());
  EXPECT_EQ(test::file_text(crash_path()),
            "agent start-up failed\n\nCaused by:\n    0: register device\n    1: connection refused");
  // Only the owner read and write bits are required; the other bits are not checked.
  EXPECT_EQ(mode_of(crash_path()) & 0600, 0600u);
  EXPECT_EQ(waits_, std::vector<std::chrono::seconds>{std::chrono::seconds(60)});

  // A second failure holds only its own text.
  host_.failure_wait = std::chrono::seconds(0);
  auto again = run_console(host_, recording_body(fail("single")));
  ASSERT_FALSE(again);
  EXPECT_EQ(test::file_text(crash_path()), "single");
  EXPECT_EQ(waits_.back(), std::chrono::seconds(0));

  // A very long one holds its start.
  const std::string huge(50'000'000, 'b');  // NOLINT(bugprone-string-constructor)
  ASSERT_FALSE(run_console(host_, recording_body(fail(huge))));
  // The crash log is cut like the start-up log, to kMaxLoggedTextBytes bytes plus the marker, with
  // no newline.
  EXPECT_EQ(test::file_text(crash_path()), huge.substr(0, kMaxLoggedTextBytes) + "... [truncated]");
}

TEST_F(RunConsoleTest, AnUnwritableLogDirectoryStillWaitsAndReturnsTheError) {
  // The body swaps the log directory for a regular file, so agent_crash.log cannot be written.
  auto body = [](Config, SharedDirs dirs, SharedEnrolState, ProtectionPaused, SharedHealth, SharedDeepScanState,
                 ServiceEventReceiver) -> Status {
    fs::remove_all(dirs->logs_dir);
    test::put_file(dirs->logs_dir, "file");
    return fail("agent failed");
  };
  auto result = run_console(host_, body);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "agent failed");
  EXPECT_EQ(test::file_text(host_.dirs.logs_dir), "file");
  // The wait still happens exactly once even though writing the crash log failed.
  EXPECT_EQ(waits_.size(), 1u);
}

// A Panic thrown by the body is not caught: it leaves run_console at once, skipping the crash log
// and the wait.
TEST_F(RunConsoleTest, APanicInTheBodyPassesThroughWithoutCrashLogOrWait) {
  auto body = [](Config, SharedDirs, SharedEnrolState, ProtectionPaused, SharedHealth, SharedDeepScanState,
                 ServiceEventReceiver) -> Status { panic("boom"); };
  EXPECT_THROW((void)run_console(host_, body), Panic);
  EXPECT_FALSE(fs::exists(crash_path()));
  EXPECT_TRUE(waits_.empty());
}

// With the real IPC server: during the wait after a failure, clients still get the state the agent published.
TEST_F(RunConsoleTest, TheIpcServerAnswersDuringTheWaitAfterAFailure) {
  fs::path socket = root_ / "run" / "qm.sock";
  std::jthread server;
  // server outlives the hooks that fill it; as a std::jthread it requests stop and joins when the
  // test ends.
  host_.start_ipc = [&](IpcShared shared) { server = spawn_ipc_server_at(socket, std::move(shared)); };
  std::optional<Result<AgentReply>> during_wait;
  host_.sleep = [&](std::chrono::seconds) {
    // The server binds on its own thread; poll until it answers.
    for (int i = 0; i < 500; ++i) {
      during_wait = client_get_status(socket);
      if (*during_wait) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  auto body = [](Config, SharedDirs, SharedEnrolState enrol, ProtectionPaused, SharedHealth, SharedDeepScanState,
                 ServiceEventReceiver) -> Status {
    enrol->set(EnrolState{true, std::string("https://b.example/e"), std::string("C0DE")});
    return fail("enrolment failed");
  };
  ASSERT_FALSE(run_console(host_, body));
  ASSERT_TRUE(during_wait && *during_wait) << (during_wait ? during_wait->error().debug() : "no attempt");
  const AgentReply& reply = **during_wait;
  // The enrol state set by the body reaches the client as a "needs enrol" reply carrying the code.
  EXPECT_EQ(reply.message, "needs enrol");
  EXPECT_EQ(reply.needs_enrol, true);
  EXPECT_EQ(reply.enrol_code, "C0DE");
}

struct MigrationStepCase {
  const char* name;
  bool migrated;
  const char* file_after;  // what the migration leaves in config.toml
  // Expected stdout; absent means nothing is printed.
  std::optional<std::string> printed;
  std::optional<std::string> error;  // run_console's error, when the reload fails
};

// When migration reports a takeover, its items print as one list with newlines escaped, and the
// file is reloaded with the environment overrides laid over it again. Without a takeover nothing
// prints and the configuration loaded earlier is kept, though the file changed. A failed reload
// ends the run with the parse error and no body run.
TEST_F(RunConsoleTest, TheMigrationStepReloadsAndReportsOnlyWhenSomethingWasTakenOver) {
  const std::string merged = "api_base_url = \"https://file.example\"\ndevice_id = \"dev-legacy\"\nagent_key = \"k\"\n";
  const std::vector<MigrationStepCase> cases = {
      {"taken over", true, merged.c_str(),
       "Migration completed: [\"merged legacy enrolment fields into canonical\", \"migrated dir intel from "
       "/x/a\\nb\"]\n",
       std::nullopt},
      {"nothing taken over", false, merged.c_str(), std::nullopt, std::nullopt},
      {"taken over, then the file does not read", true, "interval_seconds = \"soon\"\n", std::nullopt, "parse toml "},
  };
  for (const MigrationStepCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty tree, so the default configuration is written afresh before
    // migration runs.
    fs::remove_all(root_ / "var");
    body_runs_ = 0;
    seen_.reset();
    env_ = {{"QM_INTERVAL_SECONDS", "7"}};
    int migrations = 0;
    host_.migrate = [&] {
      ++migrations;
      // The configuration of the start is already there when the migration runs.
      EXPECT_TRUE(fs::exists(config_path()));
      test::put_file(config_path(), c.file_after);
      return MigrationResult{{"merged legacy enrolment fields into canonical", "migrated dir intel from /x/a\nb"},
                             c.migrated};
    };
    Status result;
    // capture collects what run_console writes to stdout during the call.
    const test::Printed printed = test::capture([&] { result = run_console(host_, recording_body({})); });
    EXPECT_EQ(migrations, 1);
    EXPECT_EQ(printed.out, c.printed.value_or(""));
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), *c.error + config_path().string());
      EXPECT_EQ(body_runs_, 0);
      continue;
    }
    ASSERT_TRUE(result);
    ASSERT_TRUE(seen_);
    // After a takeover the agent gets the file as the migration left it, with the overrides laid over it again.
    Config expected = c.migrated ? Config{} : default_config();
    if (c.migrated) {
      expected.api_base_url = "https://file.example";
      expected.device_id = "dev-legacy";
      expected.agent_key = "k";
    }
    expected.interval_seconds = 7;
    EXPECT_EQ(seen_->config, expected);
  }
}

// The helper body blocks, holding the event receiver, until its stop token fires; it then returns
// success and drops the receiver, which closes the sender side.
TEST(WaitingAgentBody, WaitsUntilStopped) {
  std::stop_source stop;
  AgentBody body = test::waiting_agent_body(stop.get_token());
  auto channel = service_event_channel();
  ServiceEventSender& tx = channel.first;
  std::atomic<bool> returned = false;
  std::jthread runner([&] {
    EXPECT_TRUE(body(Config{}, std::make_shared<const QuillMarchDirs>(), make_shared_enrol_state(),
                     std::make_shared<std::atomic<bool>>(false), make_shared_health(), make_shared_deep_scan_state(),
                     std::move(channel.second)));
    returned = true;
  });
  // A 50 ms pause gives the body time to return early if it were going to.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned.load());
  // It holds the receiving end while it waits.
  EXPECT_FALSE(tx.is_closed());
  stop.request_stop();
  runner.join();
  EXPECT_TRUE(returned.load());
  EXPECT_TRUE(tx.is_closed());
}

}  // namespace
}  // namespace qm

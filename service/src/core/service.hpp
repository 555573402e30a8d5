// The service program: its command line, the start-up crash log, the status command, and run_console, which
// creates the state the IPC server and the agent share, starts the IPC server, prepares directories and
// configuration, and runs the agent body once.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/agent_config.hpp"
#include "core/ipc.hpp"
#include "core/migrate.hpp"
#include "core/paths.hpp"
#include "qm/base/error.hpp"
#include "shared/deep_scan_state.hpp"
#include "shared/dirs.hpp"
#include "shared/enrol_state.hpp"
#include "shared/health.hpp"
#include "shared/protection_paused.hpp"
#include "shared/service_events.hpp"

namespace qm {

// ------------------------------------------------------------------------------------------------ command line

// What the command line asks for.
struct Cli {
  enum class Command { Run, Status };

  Command command = Command::Run;
  bool console = false;  // accepted and ignored: the service always runs in the foreground

  bool operator==(const Cli&) const = default;
};

// Parses the arguments after the program path. Help (-h, --help, the help subcommand) is written to `out` and
// gives the exit status 0; a usage error is written to `err` with a hint and gives 2. Otherwise the parsed Cli.
std::variant<Cli, int> parse_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// ---------------------------------------------------------------------------------------------- status command

// The block `status` prints: the heading, then "  ok: ", "  message: ", the enrolment lines and the deep-scan line
// when present, and "  agent_version: " ("unknown" when absent); every line ends in a line feed. Texts from the
// reply have their control characters escaped, so no value can add a line of its own.
std::string status_block(const AgentReply& reply);

// ------------------------------------------------------------------------------------------- start-up crash log

inline constexpr const char* kStartupCrashLogName = "startup_crash.log";

// One record: "[{time}] {text}\n", "args={args as a quoted list}\n", "cwd=Some(\"{dir}\")\n" or "cwd=None\n",
// "PROGRAMDATA=<n/a>\n" and an empty line. The text is written unchanged (it may span lines).
std::string startup_crash_record(std::string_view time, std::string_view text, const std::vector<std::string>& args,
                                 const std::optional<std::filesystem::path>& cwd);

// The process's arguments (program path first) as the crash records show them. Set once at start, before any
// thread runs; until then the list is empty.
void set_process_args(std::vector<std::string> args);
const std::vector<std::string>& process_args();

// Appends one record with `text` to startup_crash.log in `dir` (created with its parents when missing), with the
// current UTC time, the process arguments and the working directory of this moment, in one append. A text longer
// than kMaxLoggedTextBytes is cut (cut_text). Never fails towards the caller: every error ends the call silently.
void write_startup_crash_log_in(const std::filesystem::path& dir, std::string_view text);
// The same in the data directory (platform::data_dir()).
void write_startup_crash_log(std::string_view text);

// The process-wide panic hook of the service: "PANIC: " and the panic description into the start-up crash log.
// Prints nothing.
void startup_crash_panic_hook(const std::string& description);

// --------------------------------------------------------------------------------------------- run_console

// The agent's body, run once by run_console on the calling thread, with the inputs of run_agent_service: the
// configuration, the directory set, the enrolment state, the pause flag, the health, the deep-scan state and the
// receiving end of the event channel. It returns only when it fails (or, for test bodies, when it is done).
using AgentBody = std::function<Status(Config config, SharedDirs dirs, SharedEnrolState enrol_state,
                                       ProtectionPaused protection_paused, SharedHealth health,
                                       SharedDeepScanState deep_scan_state, ServiceEventReceiver events)>;

// The environment setting that shortens the wait after an agent failure (whole seconds, default 60).
inline constexpr const char* kAgentFailureWaitVar = "QM_AGENT_FAILURE_WAIT_SECS";
inline constexpr std::chrono::seconds kDefaultAgentFailureWait{60};

// The wait after an agent failure: QM_AGENT_FAILURE_WAIT_SECS when it is a decimal number of seconds (ASCII
// digits only, 0 allowed), else 60 s.
std::chrono::seconds agent_failure_wait(const EnvLookup& lookup);

inline constexpr const char* kAgentCrashLogName = "agent_crash.log";

// Everything run_console takes from the machine, so tests can give their own.
struct ConsoleHost {
  QuillMarchDirs dirs;                              // the directory set of the run
  std::function<void(IpcShared shared)> start_ipc;  // starts the IPC server and returns at once
  EnvLookup env;                                    // the QM_ overrides are read through it
  std::chrono::seconds failure_wait = kDefaultAgentFailureWait;
  std::function<void(std::chrono::seconds)> sleep;  // waits out failure_wait
  std::function<MigrationResult()> migrate;         // the legacy migration; unset: none
};

// The machine's own: quillmarch_dirs(), spawn_ipc_server on ipc_socket_path(), the process environment, the wait
// from QM_AGENT_FAILURE_WAIT_SECS, a plain sleep and migrate_legacy_into_canonical().
ConsoleHost production_console_host();

// Runs the service once: creates the shared handles (pause flag false, the event channel, the three locked states
// in their initial values), starts the IPC server with the channel's sender and the three states, creates the
// directory set (its error returned bare), loads or creates config.toml and applies the QM_ overrides, runs the
// migration (when it took anything over: config.toml loaded and overridden again, and "Migration completed: "
// with the notes as a quoted list printed on standard output), and runs `body` on the calling thread. When the body
// fails, its error's debug form (cut_text) replaces the content of agent_crash.log in logs_dir (no final line feed;
// write errors ignored), the wait is taken, and the error is returned. Exceptions thrown by the body pass through
// untouched (a panic on the main thread).
Status run_console(const ConsoleHost& host, const AgentBody& body);
// run_console with production_console_host().
Status run_console(const AgentBody& body);

// ------------------------------------------------------------------------------------------------------ entry

// The program's whole life after the command line is read: the panic hook first, then the command line, the
// status command or the staged-update step, the replacement by an installed program, and run_console with
// `body`. Returns the exit status; a panic on the main thread ends the process with 101 from inside.
int service_main(int argc, char** argv, const AgentBody& body);

}  // namespace qm

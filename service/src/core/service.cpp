#include "core/service.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <iostream>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/instance_lock.hpp"
#include "core/platform.hpp"
#include "core/update_apply.hpp"
#include "qm/base/console.hpp"
#include "qm/base/text.hpp"
#include "qm/base/time.hpp"
#include "qm/run/panic.hpp"
#include "qm/run/task.hpp"
#include "qm/sys/files.hpp"

extern char** environ;

namespace qm {

namespace fs = std::filesystem;

// ------------------------------------------------------------------------------------------------ command line

namespace {

constexpr const char* kProgramName = "quillmarch-service";
constexpr const char* kConsoleHelp = "Run in console/foreground mode (Windows only; Unix is always foreground)";
constexpr const char* kStatusHelp = "Print current agent status (enrol URL/code, scan state, version) and exit";
constexpr const char* kHelpHelp = "Print this message or the help of the given subcommand(s)";

// The parser of one parse_cli call, with the places its results land in.
struct Parser {
  CLI::App app{"", kProgramName};
  CLI::App* status = nullptr;
  CLI::App* help = nullptr;
  bool console = false;
  std::vector<std::string> help_topics;

  Parser() {
    app.add_flag("--console", console, kConsoleHelp)->disable_flag_override();
    status = app.add_subcommand("status", kStatusHelp);
    help = app.add_subcommand("help", kHelpHelp);
    help->add_option("SUBCOMMAND", help_topics, "The subcommand whose help to print");
    app.require_subcommand(0, 1);
  }
};

}  // namespace

std::variant<Cli, int> parse_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Parser p;
  try {
    // The flag takes no value at all and may be given once; the parser itself would still accept "--console=true"
    // and a repeated flag.
    int consoles = 0;
    for (const auto& a : args) {
      if (a == "--") break;
      if (a.starts_with("--console=")) {
        throw CLI::ArgumentMismatch("--console takes no value, got '" + a.substr(10) + "'");
      }
      if (a == "--console" && ++consoles > 1) throw CLI::ArgumentMismatch("--console cannot be used more than once");
    }
    // CLI11 wants the arguments in reverse order when given as a vector.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    p.app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    int code = p.app.exit(e, out, err);
    return code == 0 ? 0 : 2;
  }

  if (*p.help) {
    // The app's own help() would describe the selected help subcommand, so the formatter is called directly.
    const auto& formatter = *p.app.get_formatter();
    if (p.help_topics.empty()) {
      out << formatter.make_help(&p.app, kProgramName, CLI::AppFormatMode::Normal);
      return 0;
    }
    // "help status" prints the status subcommand's help; "help help" the help subcommand's.
    CLI::App* target = nullptr;
    if (p.help_topics.size() == 1) {
      if (p.help_topics[0] == "status") target = p.status;
      if (p.help_topics[0] == "help") target = p.help;
    }
    if (target == nullptr) {
      err << "The subcommand was not recognised: " << p.help_topics.back() << "\n"
          << "Run with --help for more information.\n";
      return 2;
    }
    out << formatter.make_help(target, std::string(kProgramName) + " " + target->get_name(),
                               CLI::AppFormatMode::Normal);
    return 0;
  }

  Cli cli;
  cli.console = p.console;
  cli.command = *p.status ? Cli::Command::Status : Cli::Command::Run;
  return cli;
}

// ---------------------------------------------------------------------------------------------- status command

std::string status_block(const AgentReply& reply) {
  auto text = [](std::string_view s) { return escape_for_log(s); };
  std::string out = "QuillMarch Agent Status\n";
  out += fmt::format("  ok: {}\n", reply.ok);
  out += fmt::format("  message: {}\n", text(reply.message));
  if (reply.needs_enrol) out += fmt::format("  needs_enrol: {}\n", *reply.needs_enrol);
  if (reply.enrol_url) out += fmt::format("  enrol_url: {}\n", text(*reply.enrol_url));
  if (reply.enrol_code) out += fmt::format("  enrol_code: {}\n", text(*reply.enrol_code));
  if (reply.deep_scan) {
    const DeepScanStatus& d = *reply.deep_scan;
    out += fmt::format("  deep_scan: running={} percent={} scanned={} total={} last_path={}\n", d.running,
                       static_cast<unsigned>(d.percent), d.scanned, d.total,
                       d.last_path ? text(*d.last_path) : std::string("-"));
  }
  out += fmt::format("  agent_version: {}\n", reply.agent_version ? text(*reply.agent_version) : "unknown");
  return out;
}

// ------------------------------------------------------------------------------------------- start-up crash log

namespace {

// Written once by set_process_args before any thread starts, then only read (the panic hook takes no lock).
std::vector<std::string> g_process_args;

std::optional<fs::path> current_dir() {
  std::error_code ec;
  fs::path dir = fs::current_path(ec);
  if (ec) return std::nullopt;
  return dir;
}

}  // namespace

std::string startup_crash_record(std::string_view time, std::string_view text, const std::vector<std::string>& args,
                                 const std::optional<fs::path>& cwd) {
  std::string record;
  record.reserve(text.size() + 128);
  record += '[';
  record += time;
  record += "] ";
  record += text;
  record += "\nargs=";
  record += debug_list(args);
  record += "\ncwd=";
  record += debug_option(cwd);
  record += "\nPROGRAMDATA=<n/a>\n\n";
  return record;
}

void set_process_args(std::vector<std::string> args) { g_process_args = std::move(args); }

const std::vector<std::string>& process_args() { return g_process_args; }

void write_startup_crash_log_in(const fs::path& dir, std::string_view text) {
  try {
    (void)create_dir_all(dir);
    // A record holds the start of a very long text (an error quoting a large body), so restarts cannot grow the
    // file without bound.
    append_record(dir / kStartupCrashLogName,
                  startup_crash_record(rfc3339_now(), cut_text(text), g_process_args, current_dir()));
  } catch (...) {
    // The crash log is best effort: nothing may escape towards a caller that is already failing.
  }
}

void write_startup_crash_log(std::string_view text) { write_startup_crash_log_in(platform::data_dir(), text); }

void startup_crash_panic_hook(const std::string& description) { write_startup_crash_log("PANIC: " + description); }

// --------------------------------------------------------------------------------------------- run_console

std::chrono::seconds agent_failure_wait(const EnvLookup& lookup) {
  std::optional<std::string> value = lookup ? lookup(kAgentFailureWaitVar) : std::nullopt;
  if (!value || value->empty() || value->find_first_not_of("0123456789") != std::string::npos) {
    return kDefaultAgentFailureWait;
  }
  const auto seconds = parse_decimal<std::chrono::seconds::rep>(*value);
  if (!seconds) return kDefaultAgentFailureWait;  // too large
  return std::chrono::seconds(*seconds);
}

namespace {

// Replaces agent_crash.log with the error's debug form (its start when very long); a failed write is ignored.
void write_agent_crash_log(const QuillMarchDirs& dirs, const Error& error) {
  (void)write_file(dirs.logs_dir / kAgentCrashLogName, cut_text(error.debug()));
}

}  // namespace

ConsoleHost production_console_host() {
  ConsoleHost host;
  host.dirs = quillmarch_dirs();
  host.start_ipc = [](IpcShared shared) {
    spawn_ipc_server(std::move(shared.events), std::move(shared.enrol), std::move(shared.deep_scan),
                     std::move(shared.health));
  };
  host.env = &process_env;
  host.failure_wait = agent_failure_wait(host.env);
  host.sleep = [](std::chrono::seconds d) { std::this_thread::sleep_for(d); };
  host.migrate = [] { return migrate_legacy_into_canonical(); };
  return host;
}

Status run_console(const ConsoleHost& host, const AgentBody& body) {
  // 1. The handles the IPC server and the agent share, in their initial state.
  auto protection_paused = std::make_shared<std::atomic<bool>>(false);
  auto [events_tx, events_rx] = service_event_channel();
  SharedEnrolState enrol = make_shared_enrol_state();
  SharedDeepScanState deep_scan = make_shared_deep_scan_state();
  SharedHealth health = make_shared_health();

  // 2. The IPC server gets the only sender and a share of each state; it serves from here until the process ends.
  host.start_ipc(IpcShared{std::move(events_tx), enrol, deep_scan, health});

  // 3. Directories and configuration. Failures here return at once: no agent_crash.log, no wait.
  auto dirs = std::make_shared<const QuillMarchDirs>(host.dirs);
  QM_TRY(ensure_dirs(*dirs));
  auto load_config = [&]() -> Result<Config> {
    QM_TRY_ASSIGN(Config loaded, load_or_create_config(config_toml_path(*dirs)));
    return host.env ? apply_env_overrides(std::move(loaded), host.env) : apply_env_overrides(std::move(loaded));
  };
  QM_TRY_ASSIGN(Config config, load_config());

  // 4. Legacy installations; whatever they brought is read from the file once more.
  if (host.migrate) {
    const MigrationResult migration = host.migrate();
    if (migration.migrated) {
      QM_TRY_ASSIGN(Config reloaded, load_config());
      config = std::move(reloaded);
      out_line("Migration completed: " + debug_list(migration.notes));
    }
  }

  // 5. The agent, once.
  Status result = body(std::move(config), dirs, enrol, protection_paused, health, deep_scan, std::move(events_rx));
  if (result) return result;

  // 6. Record the failure, give the service manager's restart some distance, and hand the error to main.
  write_agent_crash_log(*dirs, result.error());
  if (host.sleep) host.sleep(host.failure_wait);
  return result;
}

Status run_console(const AgentBody& body) { return run_console(production_console_host(), body); }

// ------------------------------------------------------------------------------------------------------ entry

namespace {

// The program a staged install makes current; main replaces itself by it.
const std::string kCurrentServiceProgram = std::string(kAgentInstallRoot) + "/current/quillmarch-service";

void print_error(const Error& error) { err_line(Severity::failure, "Error: " + cut_text(error.debug())); }

// Replaces the process by the installed program with the same arguments (after the program path) and the same
// environment. Returns only when that fails.
Error exec_current_service(const std::vector<std::string>& args) {
  std::vector<std::string> argv_strings;
  argv_strings.reserve(args.size());
  argv_strings.push_back(kCurrentServiceProgram);
  for (size_t i = 1; i < args.size(); ++i) argv_strings.push_back(args[i]);
  std::vector<char*> argv;
  for (auto& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(stdout);
  std::fflush(stderr);
  // The installed program takes the lock over instead of finding it held.
  keep_service_lock_across_exec();
  ::execve(kCurrentServiceProgram.c_str(), argv.data(), environ);
  int code = errno;
  return Error("exec failed: " + os_error_debug(code)).context("exec current service");
}

bool current_service_program_exists() {
  struct stat st {};
  return ::stat(kCurrentServiceProgram.c_str(), &st) == 0;
}

int run_service_program(const std::vector<std::string>& args, const AgentBody& body) {
  std::vector<std::string> cli_args(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
  auto parsed = parse_cli(cli_args, std::cout, std::cerr);
  if (const int* code = std::get_if<int>(&parsed)) {
    std::cout.flush();
    std::cerr.flush();
    return *code;
  }
  const Cli& cli = std::get<Cli>(parsed);
  (void)cli.console;  // accepted, changes nothing: the service always runs in the foreground

  if (cli.command == Cli::Command::Status) {
    Result<AgentReply> reply = client_get_status();
    if (!reply) {
      print_error(reply.error());
      return 1;
    }
    std::string block = status_block(*reply);
    std::fwrite(block.data(), 1, block.size(), stdout);
    std::fflush(stdout);
    return 0;
  }

  // One service at a time: the lock comes before every other step of a run (staged install, socket, migration,
  // agent), so a second start changes nothing of the running one's.
  const fs::path data = platform::data_dir();
  const fs::path lock_path = data / kServiceLockName;
  (void)create_dir_all(data);
  Result<bool> locked = hold_service_lock(lock_path);
  if (!locked) {
    print_error(std::move(locked).error().context("lock " + lock_path.string()));
    return 1;
  }
  if (!*locked) {
    err_line(Severity::failure,
             escape_for_log(fmt::format("quillmarch-service is already running: {} is locked by another process",
                                        lock_path.string())));
    return 1;
  }

  // A staged update is installed before anything else of the service runs; its errors leave no crash record.
  Result<bool> switched = maybe_apply_staged_update();
  if (!switched) {
    print_error(switched.error());
    return 1;
  }
  // When the installed program is missing, this program goes on although the links already point at the new
  // version.
  if (*switched && current_service_program_exists()) {
    print_error(exec_current_service(args));
    return 1;
  }

  Status result = run_console(body);
  if (!result) {
    write_startup_crash_log("ERROR: " + result.error().debug());
    print_error(result.error());
    return 1;
  }
  return 0;
}

}  // namespace

int service_main(int argc, char** argv, const AgentBody& body) {
  // The arguments are fixed before the hook goes in, so every record can show them.
  std::vector<std::string> args;
  args.reserve(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  set_process_args(std::move(args));
  set_panic_hook(&startup_crash_panic_hook);
  use_journal_priorities_on_journal_stream();
  install_terminate_handler();
  ignore_sigpipe();

  return run_main_thread([&] { return run_service_program(process_args(), body); });
}

}  // namespace qm

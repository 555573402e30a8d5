/*
 * Parses the updater's command line with CLI11 into Args. check_flags first scans the raw
 * arguments for flag misuse that CLI11 would let through. --wait-pid is captured as text, checked
 * by its own validator and converted only after a successful parse. Every parse error, including a
 * throw from check_flags, goes through app.exit, which prints help or the error. Its status is
 * reduced to 0 for help and 2 for anything else.
 */
#include "updater/args.hpp"

#include <CLI/CLI.hpp>
#include <ostream>

#include "qm/base/text.hpp"

namespace qm {

namespace {

constexpr const char* kApplyHelp = "Apply update from staging directory (must contain manifest.json + artifacts)";
constexpr const char* kInstallDirHelp = "Install directory where binaries should be placed";
constexpr const char* kDryRunHelp = "If set, do not copy files; only validate staged artifacts and print plan";
constexpr const char* kWaitPidHelp = "Optional: wait for a process id to exit before applying (e.g. service pid)";
constexpr const char* kWindowsServiceHelp = "Windows service name to restart after applying";
constexpr const char* kNoRestartHelp = "If set, do not attempt to restart the Windows service";

// A flag takes no value and may be given once; the parser by itself would accept "--dry-run=true" and repeats.
void check_flags(const std::vector<std::string>& args) {
  // Both flags are checked the same way. The scan stops at "--" because anything after it is
  // positional and may legitimately look like a flag.
  for (const char* flag : {"--dry-run", "--no-restart"}) {
    const std::string name(flag);
    int seen = 0;
    for (const auto& a : args) {
      if (a == "--") break;
      if (a.starts_with(name + "=")) {
        // For example "--dry-run=true" throws "--dry-run takes no value, got 'true'". The
        // exception type is a CLI::ParseError, so parse_args handles it like the parser's own
        // errors.
        throw CLI::ArgumentMismatch(name + " takes no value, got '" + a.substr(name.size() + 1) + "'");
      }
      // The count only grows on an exact match, so the second plain "--no-restart" throws.
      if (a == name && ++seen > 1) throw CLI::ArgumentMismatch(name + " cannot be used more than once");
    }
  }
}

}  // namespace

// The label comes from the QM_LAUNCHD_LABEL build macro.
std::string default_launchd_label() { return QM_LAUNCHD_LABEL; }

std::variant<Args, int> parse_args(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Args parsed;
  std::string wait_pid;
  CLI::App app{"", kUpdaterProgramName};
  app.add_option("--apply", parsed.apply, kApplyHelp)->type_name("<APPLY>")->required();
  app.add_option("--install-dir", parsed.install_dir, kInstallDirHelp)->type_name("<INSTALL_DIR>")->required();
  app.add_flag("--dry-run", parsed.dry_run, kDryRunHelp)->disable_flag_override();
  // Read as text and checked here: the parser's own number reading would also take hexadecimal and octal forms.
  app.add_option("--wait-pid", wait_pid, kWaitPidHelp)
      ->type_name("<WAIT_PID>")
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            // An empty validator message means the value is accepted. The error text states the
            // full uint32 range.
            if (parse_decimal_plus<std::uint32_t>(value)) return {};
            return "invalid value '" + value + "': not a decimal number from 0 to 4294967295";
          },
          "", "WAIT_PID"));
  // capture_default_str makes the help show the default already held in Args.
  app.add_option("--windows-service-name", parsed.windows_service_name, kWindowsServiceHelp)
      ->type_name("<WINDOWS_SERVICE_NAME>")
      ->capture_default_str();
  app.add_option("--systemd-unit", parsed.systemd_unit)->type_name("<SYSTEMD_UNIT>")->capture_default_str();
  app.add_option("--launchd-label", parsed.launchd_label)->type_name("<LAUNCHD_LABEL>")->capture_default_str();
  app.add_flag("--no-restart", parsed.no_restart, kNoRestartHelp)->disable_flag_override();

  try {
    // This runs before CLI11 parses, so a flag error is reported even when other options are wrong
    // too.
    check_flags(args);
    // CLI11 wants the arguments in reverse order when given as a vector.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    // app.exit writes help to out and returns 0, or writes the error to err. Any non-zero code it
    // returns becomes 2.
    const int code = app.exit(e, out, err);
    return code == 0 ? 0 : 2;
  }
  // The validator has already accepted this text, so the conversion yields a value. When
  // --wait-pid is absent, wait_pid stays nullopt.
  if (!wait_pid.empty()) parsed.wait_pid = parse_decimal_plus<std::uint32_t>(wait_pid);
  return parsed;
}

}  // namespace qm

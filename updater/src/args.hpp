// The updater's command line: the options, their defaults and help texts, and the exit statuses of a command
// line that ends the run early (help, a rejected command line).
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qm {

inline constexpr const char* kUpdaterProgramName = "quillmarch-updater";
inline constexpr const char* kDefaultWindowsServiceName = "QuillMarch";
inline constexpr const char* kDefaultSystemdUnit = "quillmarch.service";

// The agent's reverse-domain label, from the build's vendor domain; only ever logged.
std::string default_launchd_label();

// The parsed command line, one member per option.
struct Args {
  std::filesystem::path apply;        // --apply: the staging directory
  std::filesystem::path install_dir;  // --install-dir
  bool dry_run = false;               // --dry-run
  std::optional<std::uint32_t> wait_pid;
  std::string windows_service_name = kDefaultWindowsServiceName;
  std::string systemd_unit = kDefaultSystemdUnit;
  std::string launchd_label = default_launchd_label();
  bool no_restart = false;
};

// Parses the arguments after the program path. Either the Args, or the exit status the process ends with: 0 after
// printing the help on `out` (-h, --help), 2 after printing the parser's error on `err` (an unknown option, a
// missing --apply or --install-dir, a value that does not parse, a repeated option or flag, any positional
// argument).
std::variant<Args, int> parse_args(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace qm

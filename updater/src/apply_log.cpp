#include "updater/apply_log.hpp"

#include <utility>

#include "qm/base/text.hpp"
#include "qm/base/time.hpp"
#include "qm/sys/files.hpp"
#include "qm/sys/user_dirs.hpp"

namespace qm {

namespace fs = std::filesystem;

namespace {

// Written once by main before the first record; the run is single-threaded.
std::vector<std::string> g_args;

std::optional<fs::path> current_exe() {
  auto target = read_link_text("/proc/self/exe");
  if (!target) return std::nullopt;
  return fs::path(*target);
}

}  // namespace

fs::path apply_log_dir() { return user_data_dir().value_or(fs::path(".")); }

std::string apply_log_record(std::string_view time, std::string_view message, const std::vector<std::string>& args,
                             const std::optional<fs::path>& exe) {
  std::string record;
  record.reserve(message.size() + 128);
  record += '[';
  record += time;
  record += "] ";
  record += message;
  record += "\nargs=";
  record += debug_list(args);
  record += "\ncurrent_exe=";
  record += debug_option(exe);
  record += "\n\n";
  return record;
}

void set_apply_log_args(std::vector<std::string> args) { g_args = std::move(args); }

void append_apply_log(const std::string& line) {
  try {
    const fs::path dir = apply_log_dir();
    (void)create_dir_all(dir);
    append_record(dir / kApplyLogName, apply_log_record(rfc3339_now(), line, g_args, current_exe()));
  } catch (...) {
    // The log is best effort: a record that cannot be made is lost, the run goes on.
  }
}

}  // namespace qm

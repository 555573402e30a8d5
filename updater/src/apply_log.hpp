// The apply log, update_apply.log in the running user's data directory: every step of a run appends one record
// of the message, the process's argument list and the running executable's path, then a blank line.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

inline constexpr const char* kApplyLogName = "update_apply.log";

// Where a run's steps are recorded: append_apply_log in the program, a recorder in tests.
using ApplyLog = std::function<void(const std::string& line)>;

// The folder of the apply log: the per-user data directory (qm/sys/user_dirs.hpp), or "." (the working directory)
// when no home directory is known.
std::filesystem::path apply_log_dir();

// One record: "[{time}] {message}\nargs={args as a quoted list}\ncurrent_exe={Some(\"path\") or None}\n\n".
std::string apply_log_record(std::string_view time, std::string_view message, const std::vector<std::string>& args,
                             const std::optional<std::filesystem::path>& current_exe);

// The argument list the records show (the program path first); set once by main before the first record.
void set_apply_log_args(std::vector<std::string> args);

// Appends one record, the time being now, to update_apply.log in apply_log_dir (created with its parents when
// missing), in one write to a file opened for appending. Every error is ignored: the record is then lost.
void append_apply_log(const std::string& line);

}  // namespace qm

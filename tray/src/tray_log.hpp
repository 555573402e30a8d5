// tray.log: one line per record in the user's data directory, opened and closed for every line.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qm::tray {

// Where the log goes for a given data directory: {data_dir}/tray.log, or "tray.log" in the working directory
// when there is none.
std::filesystem::path tray_log_path_for(const std::optional<std::filesystem::path>& data_dir);

// Appends `line` and a line feed to the log at `path`, first creating its folder (with parents, mode 0777 before
// the umask) when `create_dir` is set. Every error is ignored.
void append_log_line(const std::filesystem::path& path, bool create_dir, std::string_view line);

// The log of this process: the per-user data directory looked up on every call (XDG_DATA_HOME when absolute, else
// ~/.local/share/quillmarch). Never fails toward its caller.
void log_line(std::string_view line);

}  // namespace qm::tray

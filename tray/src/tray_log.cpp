#include "tray/tray_log.hpp"

#include "qm/sys/files.hpp"
#include "qm/sys/user_dirs.hpp"

namespace qm::tray {

namespace fs = std::filesystem;

fs::path tray_log_path_for(const std::optional<fs::path>& data_dir) {
  return data_dir ? *data_dir / "tray.log" : fs::path("tray.log");
}

void append_log_line(const fs::path& path, bool create_dir, std::string_view line) {
  if (create_dir && path.has_parent_path()) (void)create_dir_all(path.parent_path());
  std::string record(line);
  record += '\n';
  // One write to a file opened for appending, so the poll thread and the event loop never interleave a line.
  append_record(path, record);
}

void log_line(std::string_view line) {
  const auto dir = user_data_dir();
  append_log_line(tray_log_path_for(dir), dir.has_value(), line);
}

}  // namespace qm::tray

/*
 * Builds the service's directory set from a state root and a log root, either the fixed system
 * roots or those roots moved below another directory, and creates the directories on demand. The
 * state-folder and quarantine getters create their directory on every call and ignore failures.
 */
#include "core/paths.hpp"

#include "core/platform.hpp"
#include "qm/sys/files.hpp"

namespace qm {

namespace fs = std::filesystem;

namespace {

QuillMarchDirs dirs_from(const fs::path& state_root, const fs::path& log_root) {
  QuillMarchDirs d;
  d.base_dir = state_root;
  d.config_dir = state_root;
  d.state_dir = state_root;
  d.logs_dir = log_root;
  // config_dir and state_dir equal base_dir, so ensure_dirs creates one path three times.
  d.quarantine_dir = d.state_dir / "quarantine";
  return d;
}

}  // namespace

QuillMarchDirs quillmarch_dirs() { return dirs_from(kServiceStateRoot, kServiceLogRoot); }

QuillMarchDirs quillmarch_dirs_under(const fs::path& root) {
  // relative_path drops the leading "/": root "/tmp/t" gives "/tmp/t/var/lib/quillmarch", whereas
  // joining an absolute path would replace root.
  return dirs_from(root / fs::path(kServiceStateRoot).relative_path(),
                   root / fs::path(kServiceLogRoot).relative_path());
}

Status ensure_dirs(const QuillMarchDirs& dirs) {
  for (const fs::path* dir :
       {&dirs.base_dir, &dirs.config_dir, &dirs.state_dir, &dirs.logs_dir, &dirs.quarantine_dir}) {
    // Directories created before a failure stay in place.
    QM_TRY(create_dir_all(*dir));
  }
  return {};
}

fs::path state_base_dir() { return state_base_dir(platform::data_dir()); }

fs::path state_base_dir(const fs::path& data_dir) {
  fs::path dir = data_dir / "state" / "QuillMarch";
  (void)create_dir_all(dir);
  return dir;
}

fs::path get_quarantine_dir() { return get_quarantine_dir(quillmarch_dirs()); }

fs::path get_quarantine_dir(const QuillMarchDirs& dirs) {
  (void)ensure_dirs(dirs);
  return dirs.quarantine_dir;
}

void append_line(const fs::path& path, std::string_view line) { append_timestamped_record(path, line); }

void append_log(const QuillMarchDirs& dirs, std::string_view file_name, std::string_view text) {
  append_line(dirs.logs_dir / fs::path(file_name), text);
}

}  // namespace qm

// The service's directory set, the agent's state folder, the quarantine folder, and the time-stamped log appends
// of the migration and the agent.
#pragma once

#include <filesystem>
#include <string_view>

#include "qm/base/error.hpp"
#include "shared/dirs.hpp"

namespace qm {

// Where the service keeps its configuration and state, and its logs.
inline constexpr const char* kServiceStateRoot = "/var/lib/quillmarch";
inline constexpr const char* kServiceLogRoot = "/var/log/quillmarch";

// QuillMarchDirs, the five directories of the service, is in shared/dirs.hpp.

// The fixed set: /var/lib/quillmarch three times, /var/log/quillmarch, /var/lib/quillmarch/quarantine.
// Touches no file and reads no environment.
QuillMarchDirs quillmarch_dirs();
// The same set below another root directory ({root}/var/lib/quillmarch, ...), for tests and tools that must not
// touch the real system paths.
QuillMarchDirs quillmarch_dirs_under(const std::filesystem::path& root);

// Creates the five directories in member order, each with its missing parents (0777 before the umask); existing
// directories keep their permissions. The first failure ends the call with the operating system's error,
// without context.
Status ensure_dirs(const QuillMarchDirs& dirs);

// The agent's own state folder, {data dir}/state/QuillMarch, created with its ancestors on every call (a failure
// to create it is ignored).
std::filesystem::path state_base_dir();
std::filesystem::path state_base_dir(const std::filesystem::path& data_dir);

// The quarantine folder of a fresh directory set, after ensure_dirs on it (its error ignored).
std::filesystem::path get_quarantine_dir();
std::filesystem::path get_quarantine_dir(const QuillMarchDirs& dirs);

// Appends "[{UTC time}] {line}\n" to the file at `path` in one write (created 0666 before the umask, parents not
// created); every failure is dropped.
void append_line(const std::filesystem::path& path, std::string_view line);

// append_line to the file `file_name` (a plain file name) in the set's logs_dir.
void append_log(const QuillMarchDirs& dirs, std::string_view file_name, std::string_view text);

}  // namespace qm

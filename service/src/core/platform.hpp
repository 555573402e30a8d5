// The per-user data directory of the service: fixed for root, the XDG data home for other users, and a folder in
// the temporary directory when no home directory is known.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace qm::platform {

// What the data-directory rule looks at.
struct DataDirHost {
  uid_t effective_uid = 0;
  std::optional<std::string> xdg_data_home;   // XDG_DATA_HOME as set
  std::optional<std::filesystem::path> home;  // the home directory, when one is known
  std::optional<std::string> tmpdir;          // TMPDIR as set
};

// The data directory for the inputs in `host`:
//   root                      -> /var/lib/quillmarch
//   a home directory is known -> the per-user data directory (user_data_dir_for, qm/sys/user_dirs.hpp):
//                                $XDG_DATA_HOME/quillmarch when XDG_DATA_HOME is absolute, else
//                                {home}/.local/share/quillmarch
//   no home directory         -> {TMPDIR, else /tmp}/quillmarch
std::filesystem::path data_dir_for(const DataDirHost& host);

// The data directory of the current process (effective user and environment read on every call). Only computed,
// never created.
std::filesystem::path data_dir();

}  // namespace qm::platform

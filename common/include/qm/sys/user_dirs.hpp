// The running user's home directory and the project's per-user data directory (XDG base directories).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace qm {

// The home directory: HOME when set and not empty, else the password database entry of the effective user; none
// when neither gives one.
std::optional<std::filesystem::path> home_dir();

// The project's per-user data directory for the given inputs: $XDG_DATA_HOME/quillmarch when XDG_DATA_HOME is an
// absolute path, else {home}/.local/share/quillmarch; none without a home directory (XDG_DATA_HOME alone does not
// count). Only computed.
std::optional<std::filesystem::path> user_data_dir_for(const std::optional<std::string>& xdg_data_home,
                                                       const std::optional<std::filesystem::path>& home);

// The same for the current process (the environment and the user database read on every call).
std::optional<std::filesystem::path> user_data_dir();

}  // namespace qm

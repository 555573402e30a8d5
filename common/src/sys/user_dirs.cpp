/*
 * Finds the user's home directory, preferring HOME over the password entry of the effective user,
 * and derives the per-user "quillmarch" data directory from it and XDG_DATA_HOME.
 */
#include "qm/sys/user_dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "qm/base/env.hpp"

namespace qm {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> passwd_home(uid_t uid) {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // Falls back to 16384 bytes when sysconf reports no limit.
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
  while (true) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    // A too-small buffer doubles and retries (16384, 32768, ...) until it reaches 1 MiB; past
    // that, ERANGE is returned as nullopt.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || pw.pw_dir == nullptr || pw.pw_dir[0] == '\0') return std::nullopt;
    return fs::path(pw.pw_dir);
  }
}

}  // namespace

std::optional<fs::path> home_dir() {
  if (auto home = process_env_nonempty("HOME")) return fs::path(*home);
  return passwd_home(::geteuid());
}

std::optional<fs::path> user_data_dir_for(const std::optional<std::string>& xdg_data_home,
                                          const std::optional<fs::path>& home) {
  // Without a home directory there is no data directory, even when XDG_DATA_HOME is absolute.
  if (!home) return std::nullopt;
  // Only an absolute XDG_DATA_HOME counts; a relative one falls back to the default below the home directory.
  if (xdg_data_home && !xdg_data_home->empty() && xdg_data_home->front() == '/') {
    return fs::path(*xdg_data_home) / "quillmarch";
  }
  return *home / ".local" / "share" / "quillmarch";
}

std::optional<fs::path> user_data_dir() { return user_data_dir_for(process_env("XDG_DATA_HOME"), home_dir()); }

}  // namespace qm

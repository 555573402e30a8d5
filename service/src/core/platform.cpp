#include "core/platform.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "core/paths.hpp"

namespace qm::platform {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<fs::path> passwd_home(uid_t uid) {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
  while (true) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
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
  if (auto home = env("HOME"); home && !home->empty()) return fs::path(*home);
  return passwd_home(::geteuid());
}

fs::path data_dir_for(const DataDirInputs& inputs) {
  if (inputs.effective_uid == 0) return kServiceStateRoot;
  if (inputs.home) {
    // Only an absolute XDG_DATA_HOME counts; a relative one falls back to the default below the home directory.
    if (inputs.xdg_data_home && !inputs.xdg_data_home->empty() && inputs.xdg_data_home->front() == '/') {
      return fs::path(*inputs.xdg_data_home) / "quillmarch";
    }
    return *inputs.home / ".local" / "share" / "quillmarch";
  }
  // An empty TMPDIR would make the result relative to the working directory; treat it as unset.
  fs::path tmp = inputs.tmpdir && !inputs.tmpdir->empty() ? fs::path(*inputs.tmpdir) : fs::path("/tmp");
  return tmp / "quillmarch";
}

fs::path data_dir() {
  DataDirInputs inputs;
  inputs.effective_uid = ::geteuid();
  if (inputs.effective_uid == 0) return data_dir_for(inputs);
  inputs.xdg_data_home = env("XDG_DATA_HOME");
  inputs.home = home_dir();
  inputs.tmpdir = env("TMPDIR");
  return data_dir_for(inputs);
}

}  // namespace qm::platform

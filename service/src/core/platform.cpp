#include "core/platform.hpp"

#include <unistd.h>

#include "core/paths.hpp"
#include "qm/base/env.hpp"
#include "qm/sys/user_dirs.hpp"

namespace qm::platform {

namespace fs = std::filesystem;

fs::path data_dir_for(const DataDirHost& host) {
  if (host.effective_uid == 0) return kServiceStateRoot;
  if (auto per_user = user_data_dir_for(host.xdg_data_home, host.home)) return *per_user;
  // An empty TMPDIR would make the result relative to the working directory; treat it as unset.
  fs::path tmp = host.tmpdir && !host.tmpdir->empty() ? fs::path(*host.tmpdir) : fs::path("/tmp");
  return tmp / "quillmarch";
}

fs::path data_dir() {
  DataDirHost host;
  host.effective_uid = ::geteuid();
  if (host.effective_uid == 0) return data_dir_for(host);
  host.xdg_data_home = process_env("XDG_DATA_HOME");
  host.home = home_dir();
  host.tmpdir = process_env("TMPDIR");
  return data_dir_for(host);
}

}  // namespace qm::platform

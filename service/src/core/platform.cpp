#include "core/platform.hpp"

#include <unistd.h>

#include "core/paths.hpp"
#include "qm/base/env.hpp"
#include "qm/sys/user_dirs.hpp"

namespace qm::platform {

namespace fs = std::filesystem;

fs::path data_dir_for(const DataDirHost& inputs) {
  if (inputs.effective_uid == 0) return kServiceStateRoot;
  if (auto per_user = user_data_dir_for(inputs.xdg_data_home, inputs.home)) return *per_user;
  // An empty TMPDIR would make the result relative to the working directory; treat it as unset.
  fs::path tmp = inputs.tmpdir && !inputs.tmpdir->empty() ? fs::path(*inputs.tmpdir) : fs::path("/tmp");
  return tmp / "quillmarch";
}

fs::path data_dir() {
  DataDirHost inputs;
  inputs.effective_uid = ::geteuid();
  if (inputs.effective_uid == 0) return data_dir_for(inputs);
  inputs.xdg_data_home = process_env("XDG_DATA_HOME");
  inputs.home = home_dir();
  inputs.tmpdir = process_env("TMPDIR");
  return data_dir_for(inputs);
}

}  // namespace qm::platform

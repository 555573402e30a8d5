// The folder a benchmark keeps its files in.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace qm::bench {

// Makes a fresh folder "<prefix>XXXXXX" below `parent` and gives its path, or an empty path (the cause on standard
// error) when it cannot be made. The caller removes it.
inline std::filesystem::path make_work_dir(const std::filesystem::path& parent, std::string_view prefix) {
  std::string templ = (parent / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr) {
    std::perror("mkdtemp");
    return {};
  }
  return templ;
}

}  // namespace qm::bench

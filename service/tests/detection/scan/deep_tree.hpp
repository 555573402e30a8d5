// Test support for walks of deep trees: folder chains made through descriptors (so their paths may be longer than
// PATH_MAX) and the peak resident memory of the test process.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "support/memory.hpp"

namespace qm::test {

// Makes `levels` nested folders, each named `name`, below the existing folder `base`, and in the deepest one the
// file `file` holding `content` when `file` is not empty. Returns the chain's path text.
inline std::string make_dir_chain(const std::filesystem::path& base, std::size_t levels, const std::string& name,
                                  const std::string& file = "", const std::string& content = "") {
  std::string path = base.string();
  int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (std::size_t i = 0; i < levels && fd >= 0; ++i) {
    (void)::mkdirat(fd, name.c_str(), 0755);
    const int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = child;
    path += "/" + name;
  }
  if (fd >= 0 && !file.empty()) {
    const int out = ::openat(fd, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out >= 0) {
      (void)!::write(out, content.data(), content.size());
      ::close(out);
    }
    path += "/" + file;
  }
  if (fd >= 0) ::close(fd);
  return path;
}

// Whether the address sanitizer instruments this build: it keeps freed memory back and adds shadow memory, so the
// process's peak says nothing of what the code itself costs.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// Resets the peak resident memory of this process to what it holds now; false when the system does not allow it,
// or when the peak cannot stand for the code's own memory (an address-sanitizer build).
inline bool reset_peak_rss() { return !kAddressSanitizer && reset_peak(); }

// The peak resident memory of this process (VmHWM) in KiB, when it can be read.
inline std::optional<long> peak_rss_kib() {
  const long long peak = memory().peak;
  if (peak == 0) return std::nullopt;
  return static_cast<long>(peak / 1024);
}

}  // namespace qm::test

#include "core/instance_lock.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>

#include "qm/base/text.hpp"

namespace qm {

namespace fs = std::filesystem;

namespace {

// The process's lock, kept open until the process ends.
int g_service_lock_fd = -1;

// Takes the lock on `fd` without waiting: true when taken (or already held through this open file), false when
// another open file holds it.
Result<bool> try_flock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return fail_last_os();
  }
}

// A descriptor other than `opened` that names the same file and holds its lock: one inherited across an exec.
std::optional<int> inherited_holder(int opened) {
  struct stat want {};
  if (::fstat(opened, &want) != 0) return std::nullopt;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return std::nullopt;
  std::optional<int> found;
  for (const dirent* e; !found && (e = ::readdir(d)) != nullptr;) {
    const std::optional<int> fd = parse_decimal<int>(e->d_name);
    if (!fd || *fd == opened || *fd == ::dirfd(d)) continue;
    struct stat st {};
    if (::fstat(*fd, &st) != 0 || st.st_dev != want.st_dev || st.st_ino != want.st_ino) continue;
    // Succeeds only when this open file is the one that holds the lock.
    if (Result<bool> held = try_flock(*fd); held && *held) found = *fd;
  }
  ::closedir(d);
  return found;
}

}  // namespace

Result<std::optional<UniqueFd>> lock_exclusively(const fs::path& path) {
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | kFlags, 0600));
  // A folder that cannot be written: a lock needs no write access, so the file is opened for reading; where it
  // cannot be made at all, no other start can have made it either, and the folder itself carries the lock.
  if (!fd && (errno == EROFS || errno == EACCES)) {
    fd.reset(::open(path.c_str(), O_RDONLY | kFlags));
    if (!fd && errno == ENOENT) {
      const std::optional<fs::path> parent = parent_path(path);
      fd.reset(::open(parent && !parent->empty() ? parent->c_str() : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
  }
  if (!fd) return fail_last_os();
  QM_TRY_ASSIGN(const bool taken, try_flock(fd.get()));
  if (taken) return std::optional<UniqueFd>(std::move(fd));
  if (std::optional<int> inherited = inherited_holder(fd.get())) {
    (void)::fcntl(*inherited, F_SETFD, FD_CLOEXEC);
    return std::optional<UniqueFd>(UniqueFd(*inherited));
  }
  return std::optional<UniqueFd>();
}

Result<bool> hold_service_lock(const fs::path& path) {
  if (g_service_lock_fd >= 0) return true;
  QM_TRY_ASSIGN(std::optional<UniqueFd> held, lock_exclusively(path));
  if (!held) return false;
  g_service_lock_fd = held->release();
  return true;
}

void keep_service_lock_across_exec() {
  if (g_service_lock_fd >= 0) (void)::fcntl(g_service_lock_fd, F_SETFD, 0);
}

}  // namespace qm

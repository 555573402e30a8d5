// One service at a time: an exclusive lock on a file in the data directory, taken before anything else of a run
// and held until the process ends.
#pragma once

#include <filesystem>
#include <optional>

#include "qm/base/error.hpp"
#include "qm/sys/files.hpp"

namespace qm {

// The lock file, in the service's data directory.
inline constexpr const char* kServiceLockName = "service.lock";

// Opens `path` (created when missing with mode 0600; a symbolic link at it is not followed) and takes an exclusive
// flock on it without waiting. In a folder that cannot be written the file is opened for reading, and when it
// does not exist there the folder itself is locked. Gives the descriptor that holds the lock, or none when another
// process holds it. A descriptor this process inherited across an exec that already holds the lock on the same file is
// taken over instead, so a program that replaced itself by the installed one keeps the lock it had. The descriptor is
// close-on-exec. Errors are the operating system's, without context.
Result<std::optional<UniqueFd>> lock_exclusively(const std::filesystem::path& path);

// Takes the service's lock on `path` for the life of the process (see lock_exclusively). False when another
// process holds it. A second call after success changes nothing.
Result<bool> hold_service_lock(const std::filesystem::path& path);

// Lets the held lock pass to the program that replaces this process by exec (clears close-on-exec on it).
void keep_service_lock_across_exec();

}  // namespace qm

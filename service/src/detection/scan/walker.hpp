// The scans' directory walk: depth-first, a directory before its contents, entries in the order the file system
// gives them, symbolic links never followed below the root, a bounded number of directories open at once.
// Unreadable directories and vanished entries are passed over silently; nothing in the walk blocks on a FIFO or a
// device (directories and files are opened non-blocking).
//
// Every folder below the root is opened from its parent's descriptor (openat with O_NOFOLLOW | O_DIRECTORY), never
// by its path, so a folder swapped for a link during the walk cannot lead it into another tree, and paths longer
// than PATH_MAX are walked like any other. A folder closed to keep the open count bounded is opened again through
// its child's "..", or, when a folder on the way moved so that ".." no longer leads there, from the root by its
// names (no link followed); it is kept only when it is still the same folder (device and inode), else that one
// folder's rest is dropped and the walk goes on with the folders above it. The walk keeps one path text and, per
// open level, the level's place in it: memory grows with the depth, not with its square.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// An entry's own type, links not followed.
enum class EntryKind { Regular, Directory, Symlink, Other };

struct WalkEntry {
  const std::string& path;  // root text, "/" and the names below it: bytes as the file system gave them
  EntryKind kind;
  std::size_t depth;  // the root's own entries are level 1
  // The folder that holds the entry, open for the time of the visit: read the entry through it (fstatat, openat
  // with `name`), never through `path`, so what is read is what the walk found.
  int dir_fd;
  const std::string& name;
};

enum class WalkControl { Continue, Stop };

// Directories a scan keeps open at once.
inline constexpr std::size_t kScanMaxOpenDirs = 10;

struct WalkOptions {
  // Levels below the root that are delivered; directories at this level are not entered.
  std::size_t max_depth = std::numeric_limits<std::size_t>::max();
  // Directories kept open at once (at least 2: a folder and the child being opened from it); when a deeper one
  // must be opened, the oldest open one is first read to its end into memory and closed.
  std::size_t max_open_dirs = 10;
  // A path for which this holds is left out (a directory is not entered); also asked of the root itself.
  std::function<bool(std::string_view path)> prune;
  // Directories on kernel pseudo file systems (proc, sysfs, cgroup, debugfs, tracefs, securityfs, pstore, bpf,
  // configfs, fusectl) are not read, the root included.
  bool skip_pseudo_file_systems = false;
  // The root is opened without following a link in any of its components: a root that is a link, or lies below
  // one, yields nothing.
  bool root_without_links = false;
};

// Walks the tree below `root` (the root itself may be a link to a directory; a root that cannot be opened as a
// directory yields nothing) and calls `visit` for every entry; Stop ends the walk.
void walk_tree(const std::string& root, const WalkOptions& options,
               const std::function<WalkControl(const WalkEntry&)>& visit);

// True when the file system holding the open directory `fd` is one of the kernel pseudo file systems above.
bool is_pseudo_file_system(int fd);

// Opens the regular file `name` of the open folder `dir_fd` for reading (non-blocking, not through a link) and
// gives its metadata; -1 when it cannot be opened or is not a regular file by then.
int open_regular_at(int dir_fd, const std::string& name, struct stat& metadata);

// Hashes the regular file of a walked entry through the entry's folder descriptor, reading at most `max_bytes`;
// `hash` is absent when reading fails. False (nothing hashed) when the file there is no longer the one `seen`
// describes (replaced or gone since that stat).
bool hash_walked_file(const WalkEntry& entry, const struct stat& seen, std::uint64_t max_bytes,
                      std::optional<std::string>& hash);

}  // namespace qm

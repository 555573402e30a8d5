// The scans' directory walk: depth-first, a directory before its contents, entries in the order the file system
// gives them, symbolic links never followed below the root, a bounded number of directories open at once.
// Unreadable directories and vanished entries are passed over silently; nothing in the walk blocks on a FIFO or a
// device (directories are opened non-blocking, files are never opened here).
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

namespace qm {

// An entry's own type, links not followed.
enum class EntryKind { Regular, Directory, Symlink, Other };

struct WalkEntry {
  const std::string& path;  // root text, "/" and the names below it: bytes as the file system gave them
  EntryKind kind;
  std::size_t depth;  // the root's own entries are level 1
};

enum class WalkControl { Continue, Stop };

// Directories a scan keeps open at once.
inline constexpr std::size_t kScanMaxOpenDirs = 10;

struct WalkOptions {
  // Levels below the root that are delivered; directories at this level are not entered.
  std::size_t max_depth = std::numeric_limits<std::size_t>::max();
  // Directories kept open at once; when a deeper one must be opened, the oldest open one is read to its end
  // into memory and closed.
  std::size_t max_open_dirs = 10;
  // A path for which this holds is left out (a directory is not entered); also asked of the root itself.
  std::function<bool(std::string_view path)> prune;
  // Directories on kernel pseudo file systems (proc, sysfs, cgroup, debugfs, tracefs, securityfs, pstore, bpf,
  // configfs, fusectl) are not read, the root included.
  bool skip_pseudo_file_systems = false;
};

// Walks the tree below `root` (the root itself may be a link to a directory; a root that cannot be opened as a
// directory yields nothing) and calls `visit` for every entry; Stop ends the walk.
void walk_tree(const std::string& root, const WalkOptions& options,
               const std::function<WalkControl(const WalkEntry&)>& visit);

// True when the file system holding the open directory `fd` is one of the kernel pseudo file systems above.
bool is_pseudo_file_system(int fd);

}  // namespace qm

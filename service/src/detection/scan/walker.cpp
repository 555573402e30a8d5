#include "detection/scan/walker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <array>
#include <utility>
#include <vector>

namespace qm {

namespace {

// Magic numbers of the pseudo file systems a scan never reads (devtmpfs shares tmpfs's and is found by mount type).
constexpr std::array<unsigned long, 11> kPseudoMagics = {
    PROC_SUPER_MAGIC,   SYSFS_MAGIC, CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC,
    DEBUGFS_MAGIC,      TRACEFS_MAGIC, SECURITYFS_MAGIC, PSTOREFS_MAGIC,
    BPF_FS_MAGIC,       0x62656570UL /* configfs */, 0x65735543UL /* fusectl */,
};

struct Name {
  std::string name;
  unsigned char type;
};

// One directory on the walk's stack: open (read as it goes) or, once closed to bound the open count, the rest of
// its entries in memory.
struct Frame {
  std::string path;
  std::size_t depth;  // level of its entries
  DIR* dir = nullptr;
  std::vector<Name> rest;
  std::size_t next = 0;

  Frame(std::string p, std::size_t d, DIR* handle) : path(std::move(p)), depth(d), dir(handle) {}
  Frame(Frame&& other) noexcept
      : path(std::move(other.path)), depth(other.depth), dir(std::exchange(other.dir, nullptr)),
        rest(std::move(other.rest)), next(other.next) {}
  Frame& operator=(Frame&&) = delete;
  Frame(const Frame&) = delete;
  ~Frame() { close(); }

  void close() {
    if (dir != nullptr) ::closedir(dir);
    dir = nullptr;
  }

  static bool skip_name(const char* n) { return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')); }

  // Reads what is left of an open directory into memory and closes it.
  void spill() {
    if (dir == nullptr) return;
    while (dirent* e = ::readdir(dir)) {
      if (!skip_name(e->d_name)) rest.push_back(Name{e->d_name, e->d_type});
    }
    close();
  }

  // The next entry, or false at the end (a read error ends the directory).
  bool pop(Name& out) {
    if (dir != nullptr) {
      while (dirent* e = ::readdir(dir)) {
        if (skip_name(e->d_name)) continue;
        out = Name{e->d_name, e->d_type};
        return true;
      }
      close();
      return false;
    }
    if (next >= rest.size()) return false;
    out = std::move(rest[next++]);
    return true;
  }
};

EntryKind kind_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::Regular;
  if (S_ISDIR(mode)) return EntryKind::Directory;
  if (S_ISLNK(mode)) return EntryKind::Symlink;
  return EntryKind::Other;
}

// The entry's own type from the listing, or from lstat when the file system does not give it.
bool kind_of(const Frame& frame, const Name& name, const std::string& path, EntryKind& kind) {
  switch (name.type) {
    case DT_REG: kind = EntryKind::Regular; return true;
    case DT_DIR: kind = EntryKind::Directory; return true;
    case DT_LNK: kind = EntryKind::Symlink; return true;
    case DT_UNKNOWN: break;
    default: kind = EntryKind::Other; return true;
  }
  struct stat st {};
  int rc = frame.dir != nullptr ? ::fstatat(::dirfd(frame.dir), name.name.c_str(), &st, AT_SYMLINK_NOFOLLOW)
                                : ::lstat(path.c_str(), &st);
  if (rc != 0) return false;  // vanished
  kind = kind_of_mode(st.st_mode);
  return true;
}

// Opens a directory to read it; nullptr when it cannot be read (or lies on a pseudo file system that is skipped).
DIR* open_dir(int fd, const WalkOptions& options) {
  if (fd < 0) return nullptr;
  if (options.skip_pseudo_file_systems && is_pseudo_file_system(fd)) {
    ::close(fd);
    return nullptr;
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) ::close(fd);
  return dir;
}

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK;

}  // namespace

bool is_pseudo_file_system(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  const auto magic = static_cast<unsigned long>(fs.f_type);
  for (unsigned long m : kPseudoMagics) {
    if (m == magic) return true;
  }
  return false;
}

void walk_tree(const std::string& root, const WalkOptions& options,
               const std::function<WalkControl(const WalkEntry&)>& visit) {
  if (options.prune && options.prune(root)) return;
  if (options.max_depth == 0) return;
  DIR* root_dir = open_dir(::open(root.c_str(), kDirFlags), options);  // the root alone is followed through a link
  if (root_dir == nullptr) return;
  const std::size_t max_open = options.max_open_dirs == 0 ? 1 : options.max_open_dirs;

  std::vector<Frame> stack;
  stack.emplace_back(root, 1, root_dir);
  std::size_t open_count = 1;
  std::string path;
  Name name;
  while (!stack.empty()) {
    Frame& top = stack.back();
    const bool was_open = top.dir != nullptr;
    if (!top.pop(name)) {
      stack.pop_back();
      if (was_open) --open_count;
      continue;
    }
    path = top.path;
    if (path.empty() || path.back() != '/') path.push_back('/');
    path += name.name;
    if (options.prune && options.prune(path)) continue;
    EntryKind kind{};
    if (!kind_of(top, name, path, kind)) continue;
    const std::size_t depth = top.depth;
    if (visit(WalkEntry{path, kind, depth}) == WalkControl::Stop) return;
    if (kind != EntryKind::Directory || depth >= options.max_depth) continue;

    // Open the child (never through a link), keeping at most max_open directories open.
    Frame& parent = stack.back();
    int fd = parent.dir != nullptr ? ::openat(::dirfd(parent.dir), name.name.c_str(), kDirFlags | O_NOFOLLOW)
                                   : ::open(path.c_str(), kDirFlags | O_NOFOLLOW);
    DIR* child = open_dir(fd, options);
    if (child == nullptr) continue;  // unreadable or vanished: passed over
    if (open_count >= max_open) {
      for (Frame& f : stack) {
        if (f.dir != nullptr) {
          f.spill();
          --open_count;
          break;
        }
      }
    }
    stack.emplace_back(path, depth + 1, child);
    ++open_count;
  }
}

}  // namespace qm

#include "detection/scan/walker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "qm/sys/files.hpp"
#include "qm/sys/sha256.hpp"

namespace qm {

namespace {

// Magic numbers of the pseudo file systems a scan never reads (devtmpfs shares tmpfs's and is found by mount type).
constexpr std::array<unsigned long, 11> kPseudoMagics = {
    PROC_SUPER_MAGIC,
    SYSFS_MAGIC,
    CGROUP_SUPER_MAGIC,
    CGROUP2_SUPER_MAGIC,
    DEBUGFS_MAGIC,
    TRACEFS_MAGIC,
    SECURITYFS_MAGIC,
    PSTOREFS_MAGIC,
    BPF_FS_MAGIC,
    0x62656570UL /* configfs */,
    0x65735543UL /* fusectl */,
};

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK;

struct Name {
  std::string name;
  unsigned char type;
};

bool skip_name(const char* n) { return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')); }

// One folder on the walk's way down: its listing open (read as it goes) or, once closed to bound the open count,
// the rest of its entries in memory, with a descriptor opened again when the walk comes back to it.
class Frame {
 public:
  Frame(std::size_t name_pos, std::size_t path_len, std::size_t depth, DIR* dir, const struct stat& st)
      : name_pos(name_pos),
        path_len(path_len),
        depth(depth),
        dev_(st.st_dev),
        ino_(st.st_ino),
        dir_(dir),
        fd_(::dirfd(dir)) {}
  Frame(Frame&& other) noexcept
      : name_pos(other.name_pos),
        path_len(other.path_len),
        depth(other.depth),
        dev_(other.dev_),
        ino_(other.ino_),
        dir_(std::exchange(other.dir_, nullptr)),
        fd_(std::exchange(other.fd_, -1)),
        rest_(std::move(other.rest_)),
        next_(other.next_),
        at_end_(other.at_end_) {}
  Frame& operator=(Frame&&) = delete;
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;
  ~Frame() { close(); }

  const std::size_t name_pos;  // where the folder's own name starts in the walk's path text (0 for the root)
  const std::size_t path_len;  // the folder's path is this long a start of the walk's path text
  const std::size_t depth;     // level of its entries

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  // Entries are left to deliver.
  bool has_more() const { return dir_ != nullptr ? !at_end_ : next_ < rest_.size(); }
  bool same_folder(const struct stat& st) const { return st.st_dev == dev_ && st.st_ino == ino_; }
  // True when the open descriptor `fd` names this folder.
  bool is_named_by(int fd) const {
    struct stat st {};
    return fd >= 0 && ::fstat(fd, &st) == 0 && same_folder(st);
  }

  void close() {
    if (dir_ != nullptr) {
      ::closedir(dir_);
    } else if (fd_ >= 0) {
      ::close(fd_);
    }
    dir_ = nullptr;
    fd_ = -1;
  }

  // Reads what is left of the listing into memory and closes the folder.
  void spill() {
    while (dir_ != nullptr && !at_end_) {
      const dirent* e = ::readdir(dir_);
      if (e == nullptr) break;
      if (!skip_name(e->d_name)) rest_.push_back(Name{e->d_name, e->d_type});
    }
    at_end_ = false;
    close();
  }

  // Takes the descriptor that names this folder again.
  void reopened(int fd) { fd_ = fd; }

  // Drops what was left of the folder (it is no longer the folder that was listed).
  void abandon() {
    close();
    rest_.clear();
    next_ = 0;
  }

  // The next entry, or false at the end (a read error ends the folder). The folder stays open.
  bool pop(Name& out) {
    if (dir_ != nullptr) {
      while (!at_end_) {
        const dirent* e = ::readdir(dir_);
        if (e == nullptr) {
          at_end_ = true;
          break;
        }
        if (skip_name(e->d_name)) continue;
        out.name.assign(e->d_name);
        out.type = e->d_type;
        return true;
      }
      return false;
    }
    if (next_ >= rest_.size()) return false;
    out = std::move(rest_[next_++]);
    return true;
  }

 private:
  dev_t dev_;
  ino_t ino_;
  DIR* dir_;
  int fd_;
  std::vector<Name> rest_;
  std::size_t next_ = 0;
  bool at_end_ = false;
};

EntryKind kind_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::Regular;
  if (S_ISDIR(mode)) return EntryKind::Directory;
  if (S_ISLNK(mode)) return EntryKind::Symlink;
  return EntryKind::Other;
}

// The entry's own type from the listing, or from fstatat (links not followed) when the file system does not give it.
bool kind_of(int dir_fd, const Name& name, EntryKind& kind) {
  switch (name.type) {
    case DT_REG:
      kind = EntryKind::Regular;
      return true;
    case DT_DIR:
      kind = EntryKind::Directory;
      return true;
    case DT_LNK:
      kind = EntryKind::Symlink;
      return true;
    case DT_UNKNOWN:
      break;
    default:
      kind = EntryKind::Other;
      return true;
  }
  struct stat st {};
  if (::fstatat(dir_fd, name.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;  // vanished
  kind = kind_of_mode(st.st_mode);
  return true;
}

// Opens a directory to read it; nullptr when it cannot be read (or lies on a pseudo file system that is skipped).
DIR* open_dir(int fd, const WalkOptions& options, struct stat& st) {
  if (fd < 0) return nullptr;
  if ((options.skip_pseudo_file_systems && is_pseudo_file_system(fd)) || ::fstat(fd, &st) != 0) {
    ::close(fd);
    return nullptr;
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) ::close(fd);
  return dir;
}

// Opens the walk's root: through links, or, when the options say so, without following a link in any of its
// components (a root that is a link or lies below one gives -1).
int open_root(const std::string& root, const WalkOptions& options) {
  if (!options.root_without_links) return ::open(root.c_str(), kDirFlags);
  int fd = ::open(root.starts_with('/') ? "/" : ".", kDirFlags);
  std::size_t pos = 0;
  while (fd >= 0 && pos < root.size()) {
    const std::size_t end = std::min(root.find('/', pos), root.size());
    const std::string name = root.substr(pos, end - pos);
    pos = end + 1;
    if (name.empty() || name == ".") continue;
    const int next = ::openat(fd, name.c_str(), kDirFlags | O_NOFOLLOW);
    ::close(fd);
    fd = next;
  }
  return fd;
}

class Walk {
 public:
  Walk(const WalkOptions& options, const std::function<WalkControl(const WalkEntry&)>& visit)
      : options_(options), visit_(visit), max_open_(std::max<std::size_t>(options.max_open_dirs, 2)) {}

  void run(const std::string& root) {
    if (options_.prune && options_.prune(root)) return;
    if (options_.max_depth == 0) return;
    struct stat st {};
    DIR* root_dir = open_dir(open_root(root, options_), options_, st);  // the root alone may be a link
    if (root_dir == nullptr) return;
    root_ = &root;
    path_ = root;
    stack_.emplace_back(0, path_.size(), 1, root_dir, st);
    open_ = 1;
    Name name;
    while (!stack_.empty()) {
      Frame& top = stack_.back();
      if (!top.pop(name)) {
        leave_top();
        continue;
      }
      path_.resize(top.path_len);
      if (path_.empty() || path_.back() != '/') path_.push_back('/');
      path_ += name.name;
      if (options_.prune && options_.prune(path_)) continue;
      EntryKind kind{};
      if (!kind_of(top.fd(), name, kind)) continue;
      const std::size_t depth = top.depth;
      if (visit_(WalkEntry{path_, kind, depth, top.fd(), name.name}) == WalkControl::Stop) return;
      if (kind == EntryKind::Directory && depth < options_.max_depth) {
        enter(path_.size() - name.name.size(), name.name, depth + 1);
      }
    }
  }

 private:
  // Makes room for one more open directory by closing the oldest open one (its rest read into memory), leaving
  // the top of the stack open when `keep_top` says so.
  void make_room(bool keep_top, std::size_t needed = 1) {
    const std::size_t candidates = keep_top ? stack_.size() - 1 : stack_.size();
    for (std::size_t i = 0; i < candidates && open_ + needed > max_open_; ++i) {
      if (stack_[i].is_open()) {
        stack_[i].spill();
        --open_;
      }
    }
  }

  // Opens the child `name` of the top folder from its descriptor, never through a link; the walk's path text
  // names the child.
  void enter(std::size_t name_pos, const std::string& name, std::size_t depth) {
    make_room(true);
    struct stat st {};
    DIR* child = open_dir(::openat(stack_.back().fd(), name.c_str(), kDirFlags | O_NOFOLLOW), options_, st);
    if (child == nullptr) return;  // unreadable or vanished: passed over
    stack_.emplace_back(name_pos, path_.size(), depth, child, st);
    ++open_;
  }

  // Leaves the finished top folder, and the finished closed ones below it. A closed folder with entries left is
  // opened again and kept only when it is still the folder that was listed (device and inode): first through ".."
  // from the folder just left, one level at a time; when ".." no longer leads there (a folder on the way moved),
  // from the root by its names. Only when both fail is that one folder's rest dropped; the folders above it are
  // then opened again in their turn like any other.
  //
  // Open folders are always the innermost ones (the oldest are closed first), so when the folder to go on with
  // is closed, nothing of the walk is open but the folder just left: the two descriptors held at once here stay
  // within the bound.
  void leave_top() {
    Frame done = std::move(stack_.back());
    stack_.pop_back();
    std::size_t levels = 1;
    while (!stack_.empty() && !stack_.back().is_open() && !stack_.back().has_more()) {
      stack_.pop_back();
      ++levels;
    }
    if (stack_.empty() || stack_.back().is_open()) {
      if (done.is_open()) --open_;
      return;
    }
    Frame& back = stack_.back();
    int fd = -1;
    if (done.is_open()) {
      make_room(false);
      fd = ::openat(done.fd(), "..", kDirFlags);  // ".." is never a link
      done.close();
      --open_;
      for (std::size_t i = 1; i < levels && fd >= 0; ++i) {
        const int up = ::openat(fd, "..", kDirFlags);
        ::close(fd);
        fd = up;
      }
    }
    if (!back.is_named_by(fd)) {
      if (fd >= 0) ::close(fd);
      make_room(false, 2);
      fd = open_by_names(stack_.size() - 1);
    }
    if (fd < 0) {
      back.abandon();
      return;
    }
    back.reopened(fd);
    ++open_;
  }

  // Opens the folder stack_[index] from the walk's root by the names that led to it, never through a link;
  // -1 unless the root and the folder reached are the ones that were listed.
  int open_by_names(std::size_t index) const {
    int fd = open_root(*root_, options_);
    if (!stack_.front().is_named_by(fd)) {
      if (fd >= 0) ::close(fd);
      return -1;
    }
    for (std::size_t i = 1; i <= index && fd >= 0; ++i) {
      const Frame& f = stack_[i];
      const std::string name = path_.substr(f.name_pos, f.path_len - f.name_pos);
      const int next = ::openat(fd, name.c_str(), kDirFlags | O_NOFOLLOW);
      ::close(fd);
      fd = next;
    }
    if (!stack_[index].is_named_by(fd)) {
      if (fd >= 0) ::close(fd);
      return -1;
    }
    return fd;
  }

  const WalkOptions& options_;
  const std::function<WalkControl(const WalkEntry&)>& visit_;
  const std::size_t max_open_;
  std::size_t open_ = 0;
  const std::string* root_ = nullptr;
  std::string path_;  // the folder or entry at hand; each frame owns a start of it
  std::vector<Frame> stack_;
};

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
  Walk(options, visit).run(root);
}

int open_regular_at(int dir_fd, const std::string& name, struct stat& metadata) {
  // Non-blocking: a FIFO or device swapped in cannot hang the caller; never through a link in the last place.
  const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  if (::fstat(fd, &metadata) != 0 || !S_ISREG(metadata.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool hash_walked_file(const WalkEntry& entry, const struct stat& seen, std::uint64_t max_bytes,
                      std::optional<std::string>& hash) {
  struct stat st {};
  const UniqueFd fd(open_regular_at(entry.dir_fd, entry.name, st));
  if (!fd || st.st_dev != seen.st_dev || st.st_ino != seen.st_ino) return false;
  Result<std::string> digest = sha256_of_fd(fd.get(), max_bytes);
  hash = digest ? std::optional<std::string>(std::move(*digest)) : std::nullopt;
  return true;
}

}  // namespace qm

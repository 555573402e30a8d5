#include "qm/sys/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "qm/base/env.hpp"
#include "qm/base/text.hpp"
#include "qm/base/time.hpp"
#include "qm/base/uuid.hpp"

namespace qm {

namespace fs = std::filesystem;

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status UniqueFd::close() {
  if (fd_ < 0) return {};
  int fd = release();
  // Linux releases the descriptor even when close reports an error, so it is never retried.
  if (::close(fd) != 0 && errno != EINTR) return fail_last_os();
  return {};
}

namespace {

// Drops trailing separators and trailing "." components, keeping a lone "/" or ".".
std::string_view strip_trailing(std::string_view s) {
  while (s.size() > 1) {
    if (s.back() == '/') {
      s.remove_suffix(1);
    } else if (s.size() >= 2 && s.ends_with("/.")) {
      s.remove_suffix(2);
    } else {
      break;
    }
  }
  return s;
}

bool is_dir_path(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Made with `mode` narrowed by the umask, then widened to exactly `mode`, so it is never more open than asked.
Status make_dir(const fs::path& path, std::optional<mode_t> mode) {
  if (::mkdir(path.c_str(), mode.value_or(0777)) != 0) return fail_last_os();
  if (mode && ::chmod(path.c_str(), *mode) != 0) return fail_last_os();
  return {};
}

Status create_dir_all_impl(const fs::path& path, std::optional<mode_t> mode, int depth) {
  if (path.empty()) return {};
  auto first = make_dir(path, mode);
  if (first) return {};
  if (first.error().os_code() != ENOENT) {
    if (is_dir_path(path)) return {};
    return first;
  }
  auto parent = parent_path(path);
  if (!parent || depth > 4096) return fail("failed to create whole tree");
  QM_TRY(create_dir_all_impl(*parent, mode, depth + 1));
  auto second = make_dir(path, mode);
  if (second || is_dir_path(path)) return {};
  return second;
}

// Tells the temporary files of one process apart: with the process id, no two writers (threads or processes)
// ever pick the same name.
std::atomic<std::uint64_t> g_temp_serial{0};

fs::path unique_temp_path(const fs::path& base) {
  fs::path tmp = base;
  tmp += fmt::format(".{}.{}", ::getpid(), g_temp_serial.fetch_add(1, std::memory_order_relaxed));
  return tmp;
}

// The file a write_file_atomic call writes before it is renamed over the target. Made, when the file system can,
// as a file without a name in the target's folder (O_TMPFILE): a writer killed while it writes leaves nothing.
// It gets its name only when complete, and that name is the writer's own.
class TempFile {
 public:
  // Opens the unnamed file in `dir`; false when the file system cannot make one (the caller names it instead).
  Result<bool> open_unnamed(const fs::path& dir, mode_t create_mode) {
    fd_.reset(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, create_mode));
    if (fd_) return true;
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return false;
    return fail_last_os();
  }
  // Creates a new file of its own under `base` with a unique suffix (O_EXCL: nothing at the name is opened).
  Status open_named(const fs::path& base, mode_t create_mode) {
    for (int attempt = 0;; ++attempt) {
      fs::path path = unique_temp_path(base);
      fd_.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode));
      if (fd_) {
        path_ = std::move(path);
        return {};
      }
      if (errno != EEXIST || attempt >= 16) return fail_last_os();
    }
  }
  int fd() const { return fd_.get(); }
  // Gives the unnamed file its unique name beside `base`; a named file keeps its own.
  Status name(const fs::path& base) {
    if (!path_.empty()) return {};
    const std::string proc = fmt::format("/proc/self/fd/{}", fd_.get());
    for (int attempt = 0;; ++attempt) {
      fs::path path = unique_temp_path(base);
      if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        path_ = std::move(path);
        return {};
      }
      if (errno != EEXIST || attempt >= 16) return fail_last_os();
    }
  }
  Status close() { return fd_.close(); }
  const fs::path& path() const { return path_; }
  // Removes the named file (an unnamed one goes with its descriptor).
  void discard() {
    fd_.reset();
    if (!path_.empty()) (void)::unlink(path_.c_str());
    path_.clear();
  }

 private:
  UniqueFd fd_;
  fs::path path_;
};

void sync_parent_dir(const fs::path& path) {
  auto parent = parent_path(path);
  const fs::path dir = parent && !parent->empty() ? *parent : fs::path(".");
  // Best effort: the file itself is already in place.
  (void)sync_to_disk(dir, LinkAtPath::Followed);
}

}  // namespace

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') out.emplace_back("/");
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    if (!part.empty() && !(part == "." && !out.empty())) out.push_back(part);
    pos = end + 1;
  }
  return out;
}

std::string path_text(const fs::path& path) { return lossy_utf8(path.native()); }

bool path_component_less(std::string_view a, std::string_view b) {
  const bool abs_a = !a.empty() && a.front() == '/';
  const bool abs_b = !b.empty() && b.front() == '/';
  if (abs_a != abs_b) return abs_a;
  const auto ca = path_components(a);
  const auto cb = path_components(b);
  return std::lexicographical_compare(ca.begin(), ca.end(), cb.begin(), cb.end());
}

bool exists_following_links(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<fs::path> parent_path(const fs::path& path) {
  std::string_view s = strip_trailing(path.native());
  if (s.empty() || s == "/") return std::nullopt;
  size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return fs::path();
  if (slash == 0) return fs::path("/");
  std::string_view parent = s.substr(0, slash);
  // "a//b" -> "a"; a parent made only of separators is the root.
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  return fs::path(std::string(strip_trailing(parent)));
}

std::optional<std::string> read_link_text(const fs::path& path) { return read_link_text_at(AT_FDCWD, path.c_str()); }

std::optional<std::string> read_link_text_at(int dir_fd, const char* name) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dir_fd, name, buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    if (buf.size() >= 1 << 16) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

Status create_dir_all(const fs::path& path, std::optional<mode_t> mode) { return create_dir_all_impl(path, mode, 0); }

Status sync_to_disk(const fs::path& path, LinkAtPath links) {
  // Non-blocking, so a FIFO put in its place cannot stall the caller.
  const int no_follow = links == LinkAtPath::Followed ? 0 : O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | no_follow | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fail_last_os();
  if (::fsync(fd.get()) != 0) return fail_last_os();
  return {};
}

bool exists_no_follow(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno != ENAMETOOLONG) return false;
  const std::optional<fs::path> parent = parent_path(path);
  const fs::path name = path.filename();
  if (!parent || name.empty()) return false;
  auto dir = open_dir_no_follow(*parent);
  return dir && ::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

Result<UniqueFd> open_dir_no_follow(const fs::path& path, bool create_missing, std::optional<DirOwner> owner) {
  const std::string text = path.string();
  if (text.empty() || text.front() != '/') return fail_os(EINVAL);
  UniqueFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail_last_os();
  for (std::string_view part : path_components(text)) {
    if (part == "/") continue;
    const std::string name(part);
    int fd = ::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create_missing) {
      const bool made = ::mkdirat(dir.get(), name.c_str(), 0777) == 0;
      if (!made && errno != EEXIST) return fail_last_os();
      fd = ::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // The folder this call made, reached through its own descriptor, gets its owner before anything is put in.
      if (fd >= 0 && made && owner && ::fchownat(fd, "", owner->uid, owner->gid, AT_EMPTY_PATH) != 0) {
        const int code = errno;
        ::close(fd);
        return fail_os(code);
      }
    }
    if (fd < 0) {
      const int code = errno;
      struct stat st {};
      // With O_PATH a link at the end gives ENOTDIR; name it as the link it is.
      if ((code == ENOTDIR || code == ELOOP) && ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode))
        return fail_os(ELOOP);
      return fail_os(code);
    }
    dir.reset(fd);
  }
  return dir;
}

namespace {

// Reads the regular file open at `fd` in pieces of up to 64 KiB, handing each to `on_chunk`, within `max_bytes`.
Status read_open_file_chunks(int fd, std::uint64_t max_bytes, const std::function<Status(std::string_view)>& on_chunk,
                             std::string* reserve_in) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail_last_os();
  if (S_ISDIR(st.st_mode)) return fail_os(EISDIR);
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  auto too_large = [&] { return fail(fmt::format("file larger than {} bytes", max_bytes)); };
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large();
  if (reserve_in != nullptr) reserve_in->reserve(static_cast<size_t>(st.st_size));
  // Files of /proc and /sys show a size of 0 or a page, and a file may grow while it is read: the limit is kept
  // on what is read, too.
  std::uint64_t total = 0;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_last_os();
    }
    if (n == 0) break;
    if (static_cast<std::uint64_t>(n) > max_bytes - total) return too_large();
    total += static_cast<std::uint64_t>(n);
    QM_TRY(on_chunk(std::string_view(buf, static_cast<size_t>(n))));
  }
  return {};
}

}  // namespace

Status read_file_chunks(const fs::path& path, std::uint64_t max_bytes,
                        const std::function<Status(std::string_view)>& on_chunk) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fail_last_os();
  return read_open_file_chunks(fd.get(), max_bytes, on_chunk, nullptr);
}

Result<std::string> read_open_file(int fd, std::uint64_t max_bytes) {
  std::string out;
  QM_TRY(read_open_file_chunks(
      fd, max_bytes,
      [&out](std::string_view chunk) -> Status {
        out.append(chunk);
        return {};
      },
      &out));
  return out;
}

Result<std::string> read_file(const fs::path& path, std::uint64_t max_bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fail_last_os();
  return read_open_file(fd.get(), max_bytes);
}

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_last_os();
    }
    if (n == 0) return fail_os(EIO);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status write_file(const fs::path& path, std::string_view data) {
  return write_file_with(path, [data](int fd) { return write_all(fd, data); });
}

Status write_file_with(const fs::path& path, const std::function<Status(int fd)>& write_body) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return fail_last_os();
  QM_TRY(write_body(fd.get()));
  return fd.close();
}

Result<UniqueFd> create_file_with_mode(const fs::path& path, mode_t mode, OnExisting on_existing) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  if (on_existing == OnExisting::Truncate) flags |= O_TRUNC;
  // O_EXCL fails on any entry at the name, a link (dangling or not) included, so none is followed.
  if (on_existing == OnExisting::Fail) flags |= O_EXCL;
  // Created with the narrowest bits first, so the file is never more open than asked while fchmod is pending.
  UniqueFd fd(::open(path.c_str(), flags, mode & 0777));
  if (!fd) return fail_last_os();
  if (::fchmod(fd.get(), mode) != 0) return fail_last_os();
  return fd;
}

Result<CreatedFile> create_unique_file(const fs::path& dir, std::string_view prefix, std::string_view suffix) {
  for (int attempt = 0;; ++attempt) {
    fs::path path = dir / (std::string(prefix) + uuid_v4() + std::string(suffix));
    Result<UniqueFd> fd = create_file_with_mode(path, 0600, OnExisting::Fail);
    if (fd) return CreatedFile{std::move(*fd), std::move(path)};
    if (fd.error().os_code() != EEXIST || attempt >= 16) return fail(std::move(fd).error());
  }
}

fs::path process_temp_dir() {
  if (auto tmpdir = process_env_nonempty("TMPDIR")) return fs::path(*tmpdir);
  return fs::path("/tmp");
}

fs::path atomic_temp_path(const fs::path& path, TempName naming) {
  if (naming == TempName::AppendTmp) {
    fs::path tmp = path;
    tmp += ".tmp";
    return tmp;
  }
  fs::path tmp = path;
  tmp.replace_extension("tmp");
  return tmp;
}

Status write_file_atomic(const fs::path& path, std::string_view data, const AtomicWriteOptions& options) {
  return write_file_atomic_with(
      path, [data](int fd) { return write_all(fd, data); }, options);
}

Status write_file_atomic_with(const fs::path& path, const std::function<Status(int fd)>& write_body,
                              const AtomicWriteOptions& options) {
  // The temporary sibling's name as the callers know it; each writer's own file carries a unique suffix to it.
  const fs::path base = atomic_temp_path(path, options.temp_name);
  auto wrap = [&](Error e, std::string ctx) -> Status {
    if (options.add_context) return fail(std::move(e).context(std::move(ctx)));
    return fail(std::move(e));
  };
  const std::string create_context = fmt::format("create {}", debug_path(base));

  std::optional<mode_t> mode = options.mode;
  if (!mode && options.keep_mode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  }
  const mode_t create_mode = mode ? (*mode & 0777) : 0666;

  // A file at the plain temporary name is what an earlier writer of that name left (or anything planted there):
  // removed, never opened.
  (void)::unlink(base.c_str());
  auto parent = parent_path(path);
  const fs::path dir = parent && !parent->empty() ? *parent : fs::path(".");
  TempFile tmp;
  Result<bool> unnamed = tmp.open_unnamed(dir, create_mode);
  if (!unnamed) return wrap(std::move(unnamed).error(), create_context);
  if (!*unnamed) {
    if (Status made = tmp.open_named(base, create_mode); !made) return wrap(std::move(made).error(), create_context);
  }
  if (mode && ::fchmod(tmp.fd(), *mode) != 0) {
    Error e = Error::last_os();
    tmp.discard();
    return wrap(std::move(e), create_context);
  }
  if (auto w = write_body(tmp.fd()); !w) {
    tmp.discard();
    return wrap(std::move(w).error(), "write");
  }
  (void)::fsync(tmp.fd());
  if (Status named = tmp.name(base); !named) {
    tmp.discard();
    return wrap(std::move(named).error(), create_context);
  }
  if (auto c = tmp.close(); !c) {
    tmp.discard();
    return wrap(std::move(c).error(), "write");
  }
  if (options.remove_target_first) (void)::unlink(path.c_str());
  if (::rename(tmp.path().c_str(), path.c_str()) != 0) {
    Error e = Error::last_os();
    tmp.discard();
    return wrap(std::move(e), fmt::format("rename {} -> {}", debug_path(base), debug_path(path)));
  }
  sync_parent_dir(path);
  return {};
}

Status rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return fail_last_os();
  // A file system without the flag: look first, then rename (nothing else writes these folders meanwhile).
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return fail_os(EEXIST);
  if (::rename(from.c_str(), to.c_str()) != 0) return fail_last_os();
  return {};
}

Status copy_regular_file(const fs::path& from, const fs::path& to, const CopyOptions& options) {
  const int nofollow = options.follow_source_link ? 0 : O_NOFOLLOW;
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | nofollow));
  if (!in) return fail_last_os();
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return fail_last_os();
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  const mode_t mode = options.mode ? *options.mode : (st.st_mode & 07777);

  const int existing = options.replace_existing ? O_TRUNC : O_EXCL;
  // Created owner-only and widened by fchmod at the end, so no one can open the copy while it is written.
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | existing, 0600));
  if (!out) return fail_last_os();
  const bool created = !options.replace_existing;  // O_EXCL: the file is this call's own
  auto failed = [&](Error e) -> Status {
    out.reset();
    if (created) ::unlink(to.c_str());
    return fail(std::move(e));
  };
  std::string buf(64 * 1024, '\0');
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(Error::last_os());
    }
    if (n == 0) break;
    const std::string_view chunk(buf.data(), static_cast<size_t>(n));
    if (options.on_chunk) options.on_chunk(chunk);
    if (Status w = write_all(out.get(), chunk); !w) return failed(std::move(w).error());
  }
  if (::fchmod(out.get(), mode) != 0) return failed(Error::last_os());
  if (Status c = out.close(); !c) return failed(std::move(c).error());
  return {};
}

void append_record(const fs::path& path, std::string_view text) {
  // A link in the last component is not followed (a log folder may belong to another user), and a FIFO or device
  // in the file's place can neither block the open nor receive the record.
  UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
  if (!fd) return;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  (void)write_all(fd.get(), text);
}

void append_timestamped_record(const fs::path& path, std::string_view text) {
  // The whole record is built first so it goes out in one write.
  std::string record;
  record.reserve(text.size() + 40);
  record += '[';
  record += rfc3339_now();
  record += "] ";
  record += text;
  record += '\n';
  append_record(path, record);
}

}  // namespace qm

// File-system helpers: directory trees, whole-file reads and writes, atomic replacement through a temporary
// sibling, files created with an exact mode, and append-only log records.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm/base/error.hpp"

namespace qm {

// Owns one file descriptor and closes it when destroyed.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor (if any) and takes `fd`.
  void reset(int fd = -1);
  // Closes the descriptor and reports the close error (a late write error on some file systems).
  Status close();

 private:
  int fd_ = -1;
};

// A path's components, the lexical way: a leading "/" as a component of its own, then the names between solidi.
// Empty names (doubled or trailing solidi) and "." after the first component are dropped, so "/a//b/" and
// "/a/./b" give the components of "/a/b"; ".." stays. The views point into `path`.
std::vector<std::string_view> path_components(std::string_view path);

// Path order, component by component: an absolute path before a relative one, then the names byte by byte.
bool path_component_less(std::string_view a, std::string_view b);

// A path as UTF-8 text for reports and messages: bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

// The parent of a path by its components: "a/b/" -> "a", "a" -> "", "/a" -> "/"; none for "/" and "".
std::optional<std::filesystem::path> parent_path(const std::filesystem::path& path);

// True when something exists at `path`, links followed (a dangling link is nothing).
bool exists_following_links(const std::filesystem::path& path);

// True when something exists at `path` without following a link at its end (lstat), at any depth: a path longer
// than PATH_MAX is looked up from its folder, opened one component at a time without following links.
bool exists_no_follow(const std::filesystem::path& path);

// The target text of the symbolic link `path` (readlink), or none when it is not a link or cannot be read.
std::optional<std::string> read_link_text(const std::filesystem::path& path);
// The same for `name` relative to the folder open as `dir_fd` (readlinkat; AT_FDCWD: the working directory).
std::optional<std::string> read_link_text_at(int dir_fd, const char* name);

// Creates `path` and every missing ancestor (mode 0777 before the umask, or exactly `mode` whatever the umask
// when one is given: only the directories this call creates get it). An existing directory is success; an error
// is the operating system's ("Not a directory (os error 20)", "File exists (os error 17)").
Status create_dir_all(const std::filesystem::path& path, std::optional<mode_t> mode = std::nullopt);

// Opens the directory at the absolute `path` one component at a time from "/", never following a symbolic link
// (O_PATH | O_DIRECTORY | O_NOFOLLOW at each step), so the descriptor names the folder the path spells even when
// a folder on the way is swapped for a link. A component that is a symbolic link fails with "Too many levels of
// symbolic links (os error 40)"; with `create_missing`, missing components are created (0777 before the umask),
// and given `owner` (uid, gid) with fchownat when one is named, so a folder made for another user's file is
// theirs and not root's. A relative path fails with "Invalid argument (os error 22)"; other errors are the
// operating system's.
struct DirOwner {
  uid_t uid = 0;
  gid_t gid = 0;
};
Result<UniqueFd> open_dir_no_follow(const std::filesystem::path& path, bool create_missing = false,
                                    std::optional<DirOwner> owner = std::nullopt);

// The size limit of read_file when the caller names none.
inline constexpr std::uint64_t kDefaultMaxFileBytes = 16 * 1024 * 1024;
// The size limit of the small state files a program reads: its configuration, counters and manifests.
inline constexpr std::uint64_t kMaxStateFileBytes = 1024 * 1024;

// Whether a symbolic link at the path itself is followed.
enum class LinkAtPath { NotFollowed, Followed };

// Flushes the file or directory at `path` to disk (fsync through a non-blocking descriptor of its own). A
// directory's flush makes the names created, renamed or removed in it durable. A symbolic link at `path` is
// followed only when `links` says so. Errors are the operating system's, without context.
Status sync_to_disk(const std::filesystem::path& path, LinkAtPath links = LinkAtPath::NotFollowed);

// Reads the whole file when it is a regular file of at most `max_bytes` bytes. It is opened non-blocking, so a
// FIFO or a device put in its place cannot stall the caller, and it is read only after fstat shows a regular file.
// Errors, without context: the operating system's ("Is a directory (os error 21)" for a directory), "not a
// regular file", or "file larger than {max_bytes} bytes" (by its size before reading, or by what reading finds).
Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t max_bytes = kDefaultMaxFileBytes);
// The same over a descriptor the caller opened (read from its current offset), with the same checks and errors.
Result<std::string> read_open_file(int fd, std::uint64_t max_bytes = kDefaultMaxFileBytes);

// Reads the file as read_file does (a regular file of at most `max_bytes` bytes, opened non-blocking, the limit
// kept on what is read too), but hands it to `on_chunk` piece by piece instead of holding it whole; an error of
// `on_chunk` ends the read and is returned. Errors otherwise as read_file's.
Status read_file_chunks(const std::filesystem::path& path, std::uint64_t max_bytes,
                        const std::function<Status(std::string_view)>& on_chunk);

// Writes `data` completely to `fd`, retrying short writes and EINTR.
Status write_all(int fd, std::string_view data);

// Writes `data` to `path` in place: created when missing (mode 0666 before the umask) or truncated.
// Errors are the operating system's, without context.
Status write_file(const std::filesystem::path& path, std::string_view data);
// The same for content too large to hold at once: `write_body` writes it to the open file (with write_all, as
// often as it likes); its error is returned, leaving what was written so far in the file.
Status write_file_with(const std::filesystem::path& path, const std::function<Status(int fd)>& write_body);

// What create_file_with_mode does when the file already exists.
enum class OnExisting {
  Truncate,  // empty it
  Keep,      // keep its content
  Fail,      // fail with "File exists (os error 17)"; a link at the path is never followed
};

// Opens `path` for writing (O_CLOEXEC), creating it when missing, and sets its permission bits to exactly
// `mode` with fchmod (so the umask cannot narrow them and an existing file gets them too).
Result<UniqueFd> create_file_with_mode(const std::filesystem::path& path, mode_t mode,
                                       OnExisting on_existing = OnExisting::Truncate);

// A file made by create_unique_file.
struct CreatedFile {
  UniqueFd fd;  // open for writing
  std::filesystem::path path;
};

// Creates a new file "{prefix}{random}{suffix}" in `dir`, mode exactly 0600. The random part is a fresh UUID, so
// other users cannot predict the name; the file is created exclusively (an existing name, a symbolic link
// included, is never opened; a clash is retried under a new name). Errors are the operating system's.
Result<CreatedFile> create_unique_file(const std::filesystem::path& dir, std::string_view prefix,
                                       std::string_view suffix);

// The process's folder for temporary files: TMPDIR when it is set and not empty, else "/tmp".
std::filesystem::path process_temp_dir();

// Renames `from` to `to` (files or directories) unless something already exists at `to`, which fails with
// "File exists (os error 17)" and leaves both in place: a move aside never replaces anything. Errors are the
// operating system's, without context.
Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// How copy_regular_file treats the source and the destination.
struct CopyOptions {
  // Exact permission bits of the copy; unset: those of the source.
  std::optional<mode_t> mode;
  // Truncate an existing destination; when false an existing one fails with "File exists (os error 17)" and is
  // left as it was.
  bool replace_existing = true;
  // Open a source that is a symbolic link through the link; when false it fails ("Too many levels of symbolic
  // links (os error 40)").
  bool follow_source_link = true;
  // Sees every chunk as it is written (a hash of exactly what was copied).
  std::function<void(std::string_view)> on_chunk;
};

// Copies the content of the regular file `from` to `to` (never through a link at `to`) and sets the copy's
// permission bits exactly. The source is opened non-blocking and read only after fstat shows a regular file, so a
// FIFO or device in its place fails at once ("not a regular file"). A copy that fails part-way is removed when
// this call created it. Errors are the operating system's, without context.
Status copy_regular_file(const std::filesystem::path& from, const std::filesystem::path& to,
                         const CopyOptions& options = {});

// How write_file_atomic names its temporary sibling.
enum class TempName {
  AppendTmp,         // config.toml -> config.toml.tmp
  ReplaceExtension,  // manifest.json -> manifest.tmp; a name without extension gets ".tmp" added
};

struct AtomicWriteOptions {
  TempName temp_name = TempName::AppendTmp;
  // Exact permission bits of the result. Unset: those of the existing target when `keep_mode` is set and a
  // target exists, else 0666 before the umask.
  std::optional<mode_t> mode;
  bool keep_mode = true;
  // Remove an existing target just before the rename (the staging layout's rule).
  bool remove_target_first = false;
  // Add the texts "create {tmp}", "write" and "rename {tmp} -> {path}" over the operating-system errors;
  // without it the bare operating-system error is returned.
  bool add_context = true;
};

// The plain name of the temporary sibling write_file_atomic uses for `path`; each writer's own file is this name
// with a suffix unique to the writer (".{pid}.{serial}"), and the error texts name it plainly.
std::filesystem::path atomic_temp_path(const std::filesystem::path& path, TempName naming);

// Replaces `path` with `data` so that no reader ever sees a half-written file: writes a temporary file in the
// target's folder, flushes it to disk (a failed flush is ignored), and renames it over the target. No two writers
// (threads or processes) share a temporary file: where the file system allows it, the file has no name while it
// is written (O_TMPFILE), so a writer killed mid-write leaves nothing behind, and it is linked under the writer's
// own unique name just before the rename; elsewhere it is created under that name (O_EXCL). The last rename wins.
// Anything at the plain temporary name is removed first, never opened. On failure the target is unchanged and the
// temporary file is removed. Missing directories are not created.
Status write_file_atomic(const std::filesystem::path& path, std::string_view data,
                         const AtomicWriteOptions& options = {});

// The same for content too large to hold at once: `write_body` writes it to the open temporary file (with
// write_all, as often as it likes); its error counts as a write error.
Status write_file_atomic_with(const std::filesystem::path& path, const std::function<Status(int fd)>& write_body,
                              const AtomicWriteOptions& options = {});

// Appends `text` to `path` with one write to a file opened O_APPEND | O_CREAT (mode 0666 before the umask).
// A symbolic link as the last component is not followed, and only a regular file is written: the file is opened
// non-blocking and checked with fstat, so a FIFO or device in its place loses the record instead of stalling.
// Parent directories are not created; every failure is ignored.
void append_record(const std::filesystem::path& path, std::string_view text);

// Appends the record "[{UTC time in RFC 3339}] {text}\n" with append_record; the text is written unchanged.
void append_timestamped_record(const std::filesystem::path& path, std::string_view text);

}  // namespace qm

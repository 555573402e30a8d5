#include "detection/quarantine/quarantine.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "qm/base/console.hpp"
#include "qm/base/text.hpp"
#include "qm/base/time.hpp"
#include "qm/base/uuid.hpp"
#include "qm/sys/files.hpp"
#include "qm/sys/process.hpp"
#include "qm/sys/sha256.hpp"

namespace qm {

namespace fs = std::filesystem;

namespace {

// Folders whose files are never quarantined.
constexpr std::array kSystemFolders = {"/bin",        "/sbin",   "/usr",          "/lib",     "/lib64",
                                       "/etc",        "/System", "/Applications", "/Library", "/private/var/db",
                                       "/private/etc"};

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

FileId id_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

std::optional<fs::path> canonical_of(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return out;
}

// Whether `path` is `folder` or lies below it, by whole components.
bool is_inside(const fs::path& path, const fs::path& folder) {
  const std::string path_text = path.string();
  const std::string folder_text = folder.string();
  const auto parts = path_components(path_text);
  const auto folder_parts = path_components(folder_text);
  if (folder_parts.empty() || folder_parts.size() > parts.size()) return false;
  for (std::size_t i = 0; i < folder_parts.size(); ++i) {
    if (parts[i] != folder_parts[i]) return false;
  }
  return true;
}

bool path_allowed(const QuarantineHost& host, const fs::path& canonical, const fs::path& quarantine_dir) {
  if (auto q = canonical_of(quarantine_dir); q && is_inside(canonical, *q)) return false;
  for (const char* folder : kSystemFolders) {
    if (is_inside(canonical, folder)) return false;
  }
  if (host.home) {
    if (auto home = canonical_of(*host.home); home && is_inside(canonical, *home)) return true;
  }
  for (const fs::path& folder : host.temp_folders) {
    if (is_inside(canonical, folder)) return true;
  }
  return false;
}

// Writes a line on standard output with the host's secret masked.
void print(const QuarantineHost& host, const std::string& line) { out_line(mask_secrets(line, {host.agent_key})); }

std::optional<std::string> owned(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

// The text a refused move gives when the path no longer leads to the file that was checked.
std::string changed_text(const fs::path& path) {
  return fmt::format("Refusing to quarantine a file that changed after its check: {}", path_text(path));
}

// One step of a walk: the folder an entry was looked up in, and that entry's owner.
struct WalkStep {
  struct stat folder {};
  uid_t entry_uid = 0;
  bool is_link = false;
};

// The file a quarantine acts on, reached from "/" one component at a time through folder descriptors (so paths
// longer than PATH_MAX are walked too), following links as the kernel would: its folder (never reached through a
// link in its own name), its name, a descriptor of the file itself and its metadata, its canonical path, and
// every step of the walk.
struct Proved {
  UniqueFd dir;
  std::string name;
  UniqueFd file;
  struct stat st {};
  fs::path canonical;
  std::vector<WalkStep> steps;
  bool through_links = false;
};

UniqueFd open_folder_at(int dir, const char* name) {
  return UniqueFd(::openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Walks `path`. Errors: the operating system's (a missing component, "Too many levels of symbolic links" after 40
// links, "Not a directory").
Result<Proved> walk_to_file(const fs::path& path) {
  std::error_code ec;
  const fs::path absolute = path.is_absolute() ? path : fs::absolute(path, ec);
  if (ec) return fail_os(ec.value());
  Proved out;
  std::vector<std::string> pending;  // components still to walk, the next one last
  const auto push_front = [&pending](const std::string& text) {
    const auto parts = path_components(text);
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      if (*it != "/") pending.emplace_back(*it);
    }
  };
  push_front(absolute.string());
  UniqueFd cur(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!cur) return fail_last_os();
  std::vector<std::string> parts;  // the canonical components of `cur`
  int followed = 0;
  std::optional<std::string> last;
  while (!pending.empty()) {
    std::string part = std::move(pending.back());
    pending.pop_back();
    if (part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) {
        cur = open_folder_at(cur.get(), "..");
        if (!cur) return fail_last_os();
        parts.pop_back();
      }
      continue;
    }
    WalkStep step;
    struct stat st {};
    if (::fstat(cur.get(), &step.folder) != 0 || ::fstatat(cur.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return fail_last_os();
    step.entry_uid = st.st_uid;
    step.is_link = S_ISLNK(st.st_mode);
    out.steps.push_back(step);
    if (step.is_link) {
      if (++followed > 40) return fail_os(ELOOP);
      std::string target(4096, '\0');
      const ssize_t n = ::readlinkat(cur.get(), part.c_str(), target.data(), target.size());
      if (n < 0) return fail_last_os();
      target.resize(static_cast<std::size_t>(n));
      out.through_links = true;
      if (!target.empty() && target.front() == '/') {
        cur = UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!cur) return fail_last_os();
        parts.clear();
      }
      push_front(target);
      continue;
    }
    if (pending.empty()) {
      last = std::move(part);
      break;
    }
    if (!S_ISDIR(st.st_mode)) return fail_os(ENOTDIR);
    cur = open_folder_at(cur.get(), part.c_str());
    if (!cur) return fail_last_os();
    parts.push_back(std::move(part));
  }
  if (!last) {
    // The path names a folder ("." or ".." at its end): that folder in its parent.
    if (parts.empty()) return fail_os(EINVAL);
    last = std::move(parts.back());
    parts.pop_back();
    cur = open_folder_at(cur.get(), "..");
    if (!cur) return fail_last_os();
  }
  fs::path canonical = "/";
  for (const std::string& p : parts) canonical /= p;
  out.canonical = canonical / *last;
  out.name = std::move(*last);
  out.dir = std::move(cur);
  return out;
}

// Whether the canonical path, walked again without following links, still leads to the proved file.
bool still_named(const Proved& file) {
  auto dir = open_dir_no_follow(file.canonical.parent_path());
  struct stat now {};
  struct stat held {};
  if (!dir || ::fstat(dir->get(), &now) != 0 || ::fstat(file.dir.get(), &held) != 0 || id_of(now) != id_of(held))
    return false;
  struct stat st {};
  return ::fstatat(file.dir.get(), file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && id_of(st) == id_of(file.st);
}

// Opens the walked file itself (O_PATH | O_NOFOLLOW): it must be the entry the walk found, still at its canonical
// path.
Status open_proved(Proved& out, const fs::path& path) {
  out.file = UniqueFd(::openat(out.dir.get(), out.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!out.file) return fail(changed_text(path));
  if (::fstat(out.file.get(), &out.st) != 0) return fail_last_os();
  if (S_ISLNK(out.st.st_mode) || !still_named(out)) return fail(changed_text(path));
  return {};
}

// Whether a user other than root and the file's owner could have changed what the path leads to: a link on the
// way that is theirs, or a folder on the way (the final one included) where they can rename entries.
bool others_could_swap(const Proved& file) {
  const uid_t owner = file.st.st_uid;
  const auto foreign = [owner](uid_t uid) { return uid != 0 && uid != owner; };
  for (const WalkStep& step : file.steps) {
    if (step.is_link && foreign(step.entry_uid)) return true;
    if (foreign(step.folder.st_uid)) return true;
    const bool others_write =
        (step.folder.st_mode & S_IWOTH) != 0 || ((step.folder.st_mode & S_IWGRP) != 0 && step.folder.st_gid != 0);
    // In a sticky folder only an entry's owner (and the folder's) may rename it.
    if (others_write && ((step.folder.st_mode & S_ISVTX) == 0 || foreign(step.entry_uid))) return true;
  }
  return false;
}

// Hashes the proved file through its folder handle; the file opened must be the one proved.
Result<std::string> hash_proved_file(const Proved& file, const fs::path& path) {
  UniqueFd fd(::openat(file.dir.get(), file.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) return fail(changed_text(path));
    return fail_last_os();
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail_last_os();
  if (id_of(st) != id_of(file.st)) return fail(changed_text(path));
  return sha256_of_fd(fd.get());
}

// Kills every process whose executable is the proved file (same device and inode; the exact canonical path when
// its executable cannot be examined), never this process. Gives the number of processes signalled.
std::size_t kill_running_copies(const QuarantineHost& host, FileId target, const fs::path& canonical) {
  std::size_t killed = 0;
  DIR* dir = ::opendir(host.proc_root.c_str());
  if (dir == nullptr) return 0;
  while (const dirent* entry = ::readdir(dir)) {
    const auto pid = parse_decimal<pid_t>(entry->d_name);
    if (!pid || *pid <= 0) continue;
    const fs::path exe = host.proc_root / entry->d_name / "exe";
    struct stat st {};
    bool same = false;
    if (::stat(exe.c_str(), &st) == 0) {
      same = id_of(st) == target;
    } else if (auto link = read_link_text(exe)) {
      same = *link == canonical.string();
    }
    if (!same || is_own_process(*pid)) continue;
    const int rc = host.send_signal ? host.send_signal(*pid, SIGKILL) : ::kill(*pid, SIGKILL);
    if (rc == 0) ++killed;
  }
  ::closedir(dir);
  return killed;
}

// Renames the proved file into the quarantine folder from its folder handle, never replacing anything. Whatever
// was renamed must be the proved file; anything else swapped in at the last instant goes back, and when it cannot
// (its place was taken again) it is removed, so nothing stays in the quarantine folder without an entry.
Status move_proved_file(const Proved& file, const fs::path& path, int quarantine_fd, const std::string& dest_name) {
  if (!still_named(file)) return fail(changed_text(path));
  if (::renameat2(file.dir.get(), file.name.c_str(), quarantine_fd, dest_name.c_str(), RENAME_NOREPLACE) != 0)
    return fail_last_os();
  struct stat st {};
  if (::fstatat(quarantine_fd, dest_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || id_of(st) != id_of(file.st)) {
    if (::renameat2(quarantine_fd, dest_name.c_str(), file.dir.get(), file.name.c_str(), RENAME_NOREPLACE) != 0 &&
        ::unlinkat(quarantine_fd, dest_name.c_str(), 0) != 0 && (errno == EISDIR || errno == EPERM)) {
      // A folder: the service's own private folder holds it, so removing it by path reaches nothing else.
      std::error_code ignored;
      fs::remove_all(fmt::format("/proc/self/fd/{}/{}", quarantine_fd, dest_name), ignored);
    }
    return fail(changed_text(path));
  }
  return {};
}

}  // namespace

QuarantineHost default_quarantine_host() {
  QuarantineHost host;
  if (auto home = process_env("HOME")) host.home = fs::path(*home);
  return host;
}

std::chrono::milliseconds quarantine_kill_pause(const EnvLookup& env) {
  if (auto pause = env(kQuarantineKillPauseVar)) {
    if (auto ms = parse_decimal<std::uint32_t>(*pause); ms && *ms <= 60'000) return std::chrono::milliseconds(*ms);
  }
  return kDefaultQuarantineKillPause;
}

Result<bool> quarantined_by_action(const fs::path& quarantine_dir, std::string_view action_id) {
  QM_TRY_ASSIGN(QuarantineList list, open_quarantine_list(quarantine_dir));
  return list.quarantined_by(action_id);
}

Status quarantine_file(const fs::path& path, std::optional<std::string_view> expected_hash,
                       std::optional<std::string_view> reason) {
  return quarantine_file(default_quarantine_host(), path, expected_hash, reason, std::nullopt);
}

Status quarantine_file(const QuarantineHost& host, const fs::path& path, std::optional<std::string_view> expected_hash,
                       std::optional<std::string_view> reason, std::optional<std::string_view> action_id) {
  const std::string shown = path_text(path);
  print(host, fmt::format("Auto-quarantine: path={} expected_hash={} reason={}", escape_for_log(shown),
                          debug_option(owned(expected_hash)), debug_option(owned(reason))));

  // Existence, links followed, walked through folder descriptors; then the one descriptor every later step works
  // from.
  auto walked = walk_to_file(path);
  if (!walked) {
    const int code = walked.error().os_code().value_or(0);
    if (code == ENOENT || code == ENOTDIR || code == ELOOP || code == ENAMETOOLONG)
      return fail(fmt::format("File does not exist: {}", shown));
    return fail(fmt::format("Quarantine not allowed for path: {}", shown));
  }
  Proved file = std::move(*walked);
  QM_TRY(open_proved(file, path));
  const fs::path quarantine_dir = get_quarantine_dir(host.dirs);
  if (!path_allowed(host, file.canonical, quarantine_dir))
    return fail(fmt::format("Quarantine not allowed for path: {}", shown));

  if (expected_hash) {
    QM_TRY_ASSIGN(std::string actual, hash_proved_file(file, path));
    if (actual != ascii_lower(*expected_hash)) return fail("Hash mismatch, refusing quarantine");
  } else if (others_could_swap(file)) {
    // Nothing proves which file was meant: another user's link or rename may have put this one there.
    return fail(fmt::format(
        "Refusing to quarantine without an expected hash a file that another user could have swapped: {}", shown));
  }

  QM_TRY(create_dir_all(quarantine_dir));
  {
    const fs::path canonical_dir = canonical_of(quarantine_dir).value_or(quarantine_dir);
    if (is_inside(file.canonical, canonical_dir))
      return fail("Refusing to quarantine a file already in quarantine dir");
  }
  // The service's own folder (root's, at a fixed path) is opened once and made private; every later step uses
  // this handle, so the move cannot be sent elsewhere.
  UniqueFd quarantine_fd(::open(quarantine_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!quarantine_fd || ::fchmod(quarantine_fd.get(), 0700) != 0) return fail_last_os();

  // The list is read before anything changes, and held until the entry is final.
  QM_TRY_ASSIGN(QuarantineList list, open_quarantine_list(quarantine_dir));

  // Only the proved file's processes, and only while its name still leads to it.
  if (!still_named(file)) return fail(changed_text(path));
  if (const std::size_t killed = kill_running_copies(host, id_of(file.st), file.canonical); killed > 0) {
    print(host, fmt::format("Killed {} running process(es) for {}", killed, escape_for_log(shown)));
    std::this_thread::sleep_for(host.kill_pause);
  }

  if (!still_named(file)) return fail(changed_text(path));
  // A rename cannot cross file systems: known before the entry is written.
  if (struct stat qst{}; ::fstat(quarantine_fd.get(), &qst) == 0 && qst.st_dev != file.st.st_dev) return fail_os(EXDEV);

  // The entry is on disk before the move, so a crash at any moment leaves the file in place (the entry is
  // settled away at the next load) or stored with its entry. A path through links records the file itself.
  const std::string dest_name = uuid_v4() + ".bin";
  const fs::path destination = quarantine_dir / dest_name;
  QuarantineEntry entry{"", path_text(destination), owned(expected_hash), rfc3339_now(),
                        static_cast<std::uint32_t>(file.st.st_mode & 07777)};
  set_original_path(entry, file.through_links ? file.canonical : path);
  entry.action_id = owned(action_id);
  QM_TRY(list.append(entry));
  if (Status moved = move_proved_file(file, path, quarantine_fd.get(), dest_name); !moved) {
    if (list.record_removal(entry.quarantine_path, std::nullopt)) list.forget(entry, std::nullopt);
    return moved;
  }
  // Stored files are private to root; the entry already keeps the mode to give back.
  // (Best effort: a file left at its own mode is still in the private folder.)
  if (S_ISREG(file.st.st_mode) && ::fchmodat(quarantine_fd.get(), dest_name.c_str(), 0600, 0) != 0) {
  }
  (void)::fsync(quarantine_fd.get());
  print(host, fmt::format("File quarantined: {} -> {}", escape_for_log(shown), escape_for_log(path_text(destination))));
  return {};
}

}  // namespace qm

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

// Where a path leads: its final target with every link resolved, and the links followed on the way.
struct Resolution {
  fs::path target;
  std::vector<fs::path> links;
};

// Resolves `path` one component at a time (lstat), as the kernel would, keeping each link it follows.
// Errors: the operating system's (a missing component, "Too many levels of symbolic links" after 40 links).
Result<Resolution> resolve_links(const fs::path& path) {
  std::error_code ec;
  const fs::path absolute = path.is_absolute() ? path : fs::absolute(path, ec);
  if (ec) return fail_os(ec.value());
  Resolution out;
  std::vector<std::string> pending;  // components still to walk, the next one last
  const auto push_front = [&pending](const std::string& text) {
    const auto parts = path_components(text);
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      if (*it != "/") pending.emplace_back(*it);
    }
  };
  push_front(absolute.string());
  fs::path current = "/";
  int followed = 0;
  while (!pending.empty()) {
    const std::string part = std::move(pending.back());
    pending.pop_back();
    if (part == ".") continue;
    if (part == "..") {
      current = current.parent_path();
      continue;
    }
    const fs::path next = current / part;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) return fail_last_os();
    if (!S_ISLNK(st.st_mode)) {
      current = next;
      continue;
    }
    if (++followed > 40) return fail_os(ELOOP);
    const std::optional<std::string> link = read_link_text(next);
    if (!link) return fail_last_os();
    out.links.push_back(next);
    if (!link->empty() && link->front() == '/') current = "/";
    push_front(*link);
  }
  out.target = current;
  return out;
}

// The file a quarantine acts on: its folder and name (both reached without following links), a descriptor of the
// file itself, its metadata and the path the descriptor names.
struct Proved {
  UniqueFd dir;
  std::string name;
  UniqueFd file;
  struct stat st {};
  fs::path canonical;
};

Result<Proved> open_proved(const fs::path& target, const fs::path& path) {
  Proved out;
  auto dir = open_dir_no_follow(target.parent_path());
  if (!dir) {
    if (dir.error().os_code() == ELOOP) return fail(changed_text(path));
    return fail(std::move(dir.error()));
  }
  out.dir = std::move(*dir);
  out.name = target.filename().string();
  out.file = UniqueFd(::openat(out.dir.get(), out.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!out.file) return fail(changed_text(path));
  if (::fstat(out.file.get(), &out.st) != 0) return fail_last_os();
  if (S_ISLNK(out.st.st_mode)) return fail(changed_text(path));
  const std::optional<std::string> named = read_link_text(fmt::format("/proc/self/fd/{}", out.file.get()));
  if (!named || *named != target.string()) return fail(changed_text(path));
  out.canonical = *named;
  return out;
}

// Whether a user other than root and the file's owner could have changed what the path leads to: a link on the
// way that is theirs, or a folder on the way (the final one included) where they can rename entries.
bool others_could_swap(const Resolution& resolution, const Proved& file) {
  const uid_t owner = file.st.st_uid;
  const auto foreign = [owner](uid_t uid) { return uid != 0 && uid != owner; };
  const auto replaceable = [&foreign](const fs::path& entry, uid_t entry_uid) {
    struct stat folder {};
    if (::lstat(entry.parent_path().c_str(), &folder) != 0) return true;
    if (foreign(folder.st_uid)) return true;
    const bool others_write =
        (folder.st_mode & S_IWOTH) != 0 || ((folder.st_mode & S_IWGRP) != 0 && folder.st_gid != 0);
    if (!others_write) return false;
    // In a sticky folder only an entry's owner (and the folder's) may rename it.
    return (folder.st_mode & S_ISVTX) == 0 || foreign(entry_uid);
  };
  for (const fs::path& link : resolution.links) {
    struct stat st {};
    if (::lstat(link.c_str(), &st) != 0 || foreign(st.st_uid) || replaceable(link, st.st_uid)) return true;
  }
  fs::path walked = "/";
  const std::string canonical = file.canonical.string();
  for (std::string_view part : path_components(canonical)) {
    if (part == "/") continue;
    walked /= part;
    struct stat st {};
    if (::lstat(walked.c_str(), &st) != 0 || replaceable(walked, st.st_uid)) return true;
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
// was renamed must be the proved file; anything else swapped in at the last instant goes back.
Status move_proved_file(const Proved& file, const fs::path& path, int quarantine_fd, const std::string& dest_name) {
  if (!still_named(file)) return fail(changed_text(path));
  if (::renameat2(file.dir.get(), file.name.c_str(), quarantine_fd, dest_name.c_str(), RENAME_NOREPLACE) != 0)
    return fail_last_os();
  struct stat st {};
  if (::fstatat(quarantine_fd, dest_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || id_of(st) != id_of(file.st)) {
    (void)::renameat2(quarantine_fd, dest_name.c_str(), file.dir.get(), file.name.c_str(), RENAME_NOREPLACE);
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

Status quarantine_file(const fs::path& path, std::optional<std::string_view> expected_hash,
                       std::optional<std::string_view> reason) {
  return quarantine_file(default_quarantine_host(), path, expected_hash, reason);
}

Status quarantine_file(const QuarantineHost& host, const fs::path& path, std::optional<std::string_view> expected_hash,
                       std::optional<std::string_view> reason) {
  const std::string shown = path_text(path);
  print(host, fmt::format("Auto-quarantine: path={} expected_hash={} reason={}", escape_for_log(shown),
                          debug_option(owned(expected_hash)), debug_option(owned(reason))));

  // Existence, links followed; then the one descriptor every later step works from.
  if (!exists_following_links(path)) return fail(fmt::format("File does not exist: {}", shown));
  const fs::path quarantine_dir = get_quarantine_dir(host.dirs);
  auto resolution = resolve_links(path);
  if (!resolution) return fail(fmt::format("Quarantine not allowed for path: {}", shown));
  QM_TRY_ASSIGN(Proved file, open_proved(resolution->target, path));
  if (!path_allowed(host, file.canonical, quarantine_dir))
    return fail(fmt::format("Quarantine not allowed for path: {}", shown));

  if (expected_hash) {
    QM_TRY_ASSIGN(std::string actual, hash_proved_file(file, path));
    if (actual != ascii_lower(*expected_hash)) return fail("Hash mismatch, refusing quarantine");
  } else if (others_could_swap(*resolution, file)) {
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

  // The manifest is read before anything changes, and held until the entry is final.
  std::lock_guard lock(quarantine_manifest_mutex());
  QM_TRY_ASSIGN(std::vector<QuarantineEntry> entries, load_manifest(quarantine_dir));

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
  const std::string original = resolution->links.empty() ? shown : path_text(file.canonical);
  entries.push_back(QuarantineEntry{original, path_text(destination), owned(expected_hash), rfc3339_now(),
                                    static_cast<std::uint32_t>(file.st.st_mode & 07777)});
  QM_TRY(save_manifest(quarantine_dir, entries));
  if (Status moved = move_proved_file(file, path, quarantine_fd.get(), dest_name); !moved) {
    entries.pop_back();
    (void)save_manifest(quarantine_dir, entries);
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

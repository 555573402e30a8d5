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

#include "qm/base/console.hpp"
#include "qm/base/text.hpp"
#include "qm/base/time.hpp"
#include "qm/base/uuid.hpp"
#include "qm/sys/files.hpp"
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

// The folder holding `canonical`, opened without following links, and the file's name in it.
struct Located {
  UniqueFd dir;
  std::string name;
};

Result<Located> locate(const fs::path& canonical, const fs::path& path) {
  auto dir = open_dir_no_follow(canonical.parent_path());
  if (!dir) {
    if (dir.error().os_code() == ELOOP) return fail(changed_text(path));
    return fail(std::move(dir.error()));
  }
  return Located{std::move(*dir), canonical.filename().string()};
}

// Hashes the file through its folder handle; the file opened must be the one that was checked.
Result<std::string> hash_checked_file(const Located& at, FileId checked, const fs::path& path) {
  UniqueFd fd(::openat(at.dir.get(), at.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) return fail(changed_text(path));
    return fail_last_os();
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail_last_os();
  if (id_of(st) != checked) return fail(changed_text(path));
  return sha256_of_fd(fd.get());
}

// Kills every process whose executable is the checked file (same device and inode; the exact canonical path
// when its executable cannot be examined). Gives the number of processes signalled.
std::size_t kill_running_copies(const QuarantineHost& host, FileId target, const fs::path& canonical) {
  std::size_t killed = 0;
  DIR* dir = ::opendir(host.proc_root.c_str());
  if (dir == nullptr) return 0;
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(dir)) {
    const auto pid = parse_decimal<pid_t>(entry->d_name);
    if (!pid || *pid <= 0 || *pid == self) continue;
    const fs::path exe = host.proc_root / entry->d_name / "exe";
    struct stat st {};
    bool same = false;
    if (::stat(exe.c_str(), &st) == 0) {
      same = id_of(st) == target;
    } else if (auto link = read_link_text(exe)) {
      same = *link == canonical.string();
    }
    if (!same) continue;
    const int rc = host.send_signal ? host.send_signal(*pid, SIGKILL) : ::kill(*pid, SIGKILL);
    if (rc == 0) ++killed;
  }
  ::closedir(dir);
  return killed;
}

// Renames the checked file into the quarantine folder, never replacing anything. The path is walked again
// without following links, so a folder swapped for a link since the check refuses the move.
// Gives the folder handle and name the file came from, for putting it back.
Result<Located> move_checked_file(const fs::path& canonical, const fs::path& path, FileId checked, int quarantine_fd,
                                  const std::string& dest_name) {
  QM_TRY_ASSIGN(Located at, locate(canonical, path));
  struct stat st {};
  if (::fstatat(at.dir.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_last_os();
  if (id_of(st) != checked) return fail(changed_text(path));
  if (::renameat2(at.dir.get(), at.name.c_str(), quarantine_fd, dest_name.c_str(), RENAME_NOREPLACE) != 0)
    return fail_last_os();
  // Whatever was renamed in the instant after the check above must be the checked file; anything else goes back.
  if (::fstatat(quarantine_fd, dest_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || id_of(st) != checked) {
    (void)::renameat2(quarantine_fd, dest_name.c_str(), at.dir.get(), at.name.c_str(), RENAME_NOREPLACE);
    return fail(changed_text(path));
  }
  return at;
}

}  // namespace

QuarantineHost default_quarantine_host() {
  QuarantineHost host;
  if (const char* home = std::getenv("HOME")) host.home = fs::path(home);
  if (const char* pause = std::getenv(kQuarantineKillPauseVar)) {
    if (auto ms = parse_decimal<std::uint32_t>(pause); ms && *ms <= 60'000)
      host.kill_pause = std::chrono::milliseconds(*ms);
  }
  return host;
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

  // Existence, links followed: the identity checked here is the one that must be moved.
  struct stat checked_st {};
  if (::stat(path.c_str(), &checked_st) != 0) return fail(fmt::format("File does not exist: {}", shown));
  const FileId checked = id_of(checked_st);

  const fs::path quarantine_dir = get_quarantine_dir(host.dirs);
  const std::optional<fs::path> canonical = canonical_of(path);
  if (!canonical || !path_allowed(host, *canonical, quarantine_dir))
    return fail(fmt::format("Quarantine not allowed for path: {}", shown));

  if (expected_hash) {
    QM_TRY_ASSIGN(Located at, locate(*canonical, path));
    QM_TRY_ASSIGN(std::string actual, hash_checked_file(at, checked, path));
    if (actual != ascii_lower(*expected_hash)) return fail("Hash mismatch, refusing quarantine");
  }

  QM_TRY(create_dir_all(quarantine_dir));
  {
    const fs::path canonical_dir = canonical_of(quarantine_dir).value_or(quarantine_dir);
    if (is_inside(*canonical, canonical_dir)) return fail("Refusing to quarantine a file already in quarantine dir");
  }
  // The service's own folder (root's, at a fixed path) is opened once and made private; every later step uses
  // this handle, so the move cannot be sent elsewhere.
  UniqueFd quarantine_fd(::open(quarantine_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!quarantine_fd || ::fchmod(quarantine_fd.get(), 0700) != 0) return fail_last_os();

  // The manifest is read before anything changes, and held until the entry is written.
  std::lock_guard lock(quarantine_manifest_mutex());
  QM_TRY_ASSIGN(std::vector<QuarantineEntry> entries, load_manifest(quarantine_dir));

  if (const std::size_t killed = kill_running_copies(host, checked, *canonical); killed > 0) {
    print(host, fmt::format("Killed {} running process(es) for {}", killed, escape_for_log(shown)));
    std::this_thread::sleep_for(host.kill_pause);
  }

  const std::string dest_name = uuid_v4() + ".bin";
  const fs::path destination = quarantine_dir / dest_name;
  QM_TRY_ASSIGN(Located origin, move_checked_file(*canonical, path, checked, quarantine_fd.get(), dest_name));
  // Stored files are private to root; a failure here must not keep the entry from being written.
  if (struct stat st{};
      ::fstatat(quarantine_fd.get(), dest_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
    (void)::fchmodat(quarantine_fd.get(), dest_name.c_str(), 0600, 0);

  entries.push_back(QuarantineEntry{shown, path_text(destination), owned(expected_hash), rfc3339_now()});
  if (Status saved = save_manifest(quarantine_dir, entries); !saved) {
    // No file stays in quarantine without the entry that restores it: it goes back where it was.
    (void)::renameat2(quarantine_fd.get(), dest_name.c_str(), origin.dir.get(), origin.name.c_str(), RENAME_NOREPLACE);
    return saved;
  }
  print(host, fmt::format("File quarantined: {} -> {}", escape_for_log(shown), escape_for_log(path_text(destination))));
  return {};
}

}  // namespace qm

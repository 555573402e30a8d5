// Quarantine: takes one file out of use by moving it into the service's quarantine folder under a random name,
// after killing every process that runs it, and records where it came from in the quarantine manifest.
//
// The records and the manifest's reading and writing live in manifest.hpp; moving a file back lives in
// restore.hpp. This header offers both, so a caller includes only this one.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/paths.hpp"
#include "detection/quarantine/manifest.hpp"
#include "detection/quarantine/restore.hpp"
#include "qm/base/env.hpp"
#include "qm/base/error.hpp"

namespace qm {

// Meant for tests: the pause after killing running copies in milliseconds (0 to 60000) in place of 500 ms.
inline constexpr const char* kQuarantineKillPauseVar = "QM_QUARANTINE_KILL_PAUSE_MS";
inline constexpr std::chrono::milliseconds kDefaultQuarantineKillPause{500};

// What quarantine_file reads of the host, so tests can run it on a temporary tree: the directory set (its
// quarantine member is the quarantine folder), the home folder, the process table and the signal sender.
struct QuarantineHost {
  QuillMarchDirs dirs = quillmarch_dirs();
  // The home folder of the allow rule; none: no home rule.
  std::optional<std::filesystem::path> home;
  // The temporary folders of the second allow rule.
  std::vector<std::filesystem::path> temp_folders = {"/tmp", "/var/tmp"};
  std::filesystem::path proc_root = "/proc";
  // Sends `signal` to `pid` as kill(2) does: 0 on success, -1 with errno set on failure. Empty: kill(2).
  std::function<int(pid_t pid, int signal)> send_signal;
  // The pause after killing running copies, before the move.
  std::chrono::milliseconds kill_pause = kDefaultQuarantineKillPause;
  // A secret that printed lines show as "***" (the agent key, when a backend sent the path).
  std::string agent_key;
};

// The host as the service sees it: the fixed directory set, HOME from the environment and the 500 ms pause.
QuarantineHost default_quarantine_host();

// The kill pause set by kQuarantineKillPauseVar in `env` when it is a whole number of milliseconds up to 60000;
// else 500 ms. Read once by the program's edge.
std::chrono::milliseconds quarantine_kill_pause(const EnvLookup& env);

// Moves the file at `path` to `{quarantine folder}/{uuid}.bin` and records it in the manifest.
//
// Prints "Auto-quarantine: path={path} expected_hash={Some("..")|None} reason={Some("..")|None}" first. The path's
// links are resolved as it is walked from "/" through folder descriptors (any depth, past PATH_MAX too), and the
// file it leads to is opened once (its folders one component at a time, the file itself O_PATH | O_NOFOLLOW): identity,
// policy and the canonical path come from that descriptor. Refusals, with nothing moved or killed:
//   "File does not exist: {path}"                               nothing at the path (links followed)
//   "Quarantine not allowed for path: {path}"                   the resolved path is in the quarantine folder,
//                                                               in a system folder, or neither under the home
//                                                               folder nor under /tmp or /var/tmp (whole path
//                                                               components: "/tmpdata" is not under "/tmp")
//   "Refusing to quarantine a file that changed after its check: {path}"   the path no longer leads to that file
//   the read error, or "Hash mismatch, refusing quarantine"     `expected_hash` given (any letter case) and the
//                                                               file's SHA-256 differs
//   "Refusing to quarantine without an expected hash a file that another user could have swapped: {path}"
//                                                               no hash, and a user other than root and the
//                                                               file's owner has a link on the way or can rename
//                                                               an entry of a folder on the way
//   "Refusing to quarantine a file already in quarantine dir"
//   the manifest's read or parse error                          the manifest is read before anything moves
// Then, while the path still leads to the file, every process whose executable is it (same device and inode;
// never the service itself) gets SIGKILL; when any did, prints "Killed {n} running process(es) for {path}" and
// pauses. A file on another file system fails with "Invalid cross-device link (os error 18)" here. The entry
// (the path as passed, or the file's own path when a link was on the way; the file's mode) is written to the
// manifest before the move, so a crash leaves the file in place or stored with its entry. The move is a rename
// from the file's folder handle that never replaces anything, and must move that very file; when it fails the
// entry is taken out again. Then prints "File quarantined: {path} -> {destination}". The quarantine folder is made
// 0700, stored files 0600.
//
// Errors carry no context. Blocking; the list's change holds the process-wide lock (one journal record).
Status quarantine_file(const std::filesystem::path& path, std::optional<std::string_view> expected_hash,
                       std::optional<std::string_view> reason);
// `action_id` names the action that asked for it (kept in the entry), none for a scan's automatic quarantine.
Status quarantine_file(const QuarantineHost& host, const std::filesystem::path& path,
                       std::optional<std::string_view> expected_hash, std::optional<std::string_view> reason,
                       std::optional<std::string_view> action_id = std::nullopt);

// Whether the action `action_id` already quarantined a file that is still stored under its entry (a quarantine
// carried out before a crash lost its report). Errors: the list's read or parse error.
Result<bool> quarantined_by_action(const std::filesystem::path& quarantine_dir, std::string_view action_id);

}  // namespace qm

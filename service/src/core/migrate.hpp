// The one-time move of legacy installations into the service's directory set: the enrolment fields of a legacy
// config.toml merged into the canonical one, or a whole legacy installation (configuration, outbox, counters,
// caches, logs, quarantine and intelligence folders) taken over. Every step is a record in migration.log; nothing
// in it fails towards the caller.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/agent_config.hpp"
#include "core/paths.hpp"
#include "qm/base/error.hpp"

namespace qm {

// In state_dir: any entry of this name means the migration is done. Written with "ok\n".
inline constexpr const char* kMigrationMarkerName = ".migration_done_v2";
// In logs_dir: one record per step.
inline constexpr const char* kMigrationLogName = "migration.log";
// In state_dir while a take-over is in progress: the legacy folders whose known files and folders are still to
// be taken, so a start cut short (a crash, a kill) is finished by the next one.
inline constexpr const char* kMigrationPendingName = ".migration_pending";

// The most entries (files, folders, links, all levels) a legacy folder may hold to be copied (a folder on another
// file system, or one holding links or special files); a larger tree is left where it is with the record
// "... more than 20000 entries under {folder}", so a stray tree cannot hold up the start for long. A folder that
// one rename moves is renamed whatever its size.
inline constexpr std::size_t kMaxLegacyTreeEntries = 20000;

// What the caller learns: the notes in the order they arose, and whether anything was taken over.
struct MigrationResult {
  std::vector<std::string> notes;
  bool migrated = false;

  bool operator==(const MigrationResult&) const = default;
};

// Everything one migration run works on.
struct MigrationHost {
  QuillMarchDirs dirs;                            // the canonical directory set (created first)
  std::filesystem::path state_base_dir;           // where the agent keeps stats.json and deep_scan_cache.json
  std::vector<std::filesystem::path> candidates;  // the legacy folders, in search order (legacy_candidates())
  uid_t owner = 0;                                // the only owner whose legacy entries are trusted
  // Tests: called at every step (before each record is written, and before and after each file is copied), for
  // example to end the process there.
  std::function<void()> at_step;
};

// The legacy folders for a HOME value (nullopt: HOME unset): {home}/.quillmarch, {home}/.config/QuillMarch,
// {home}/.config/quillmarch, {home}/.local/share/quillmarch, {home}/.cache/quillmarch and /etc/quillmarch when HOME
// is set (even empty); always /, /tmp and /var/tmp. Sorted component by component (bytewise), duplicates dropped,
// and only those that exist (links followed) kept.
std::vector<std::filesystem::path> legacy_candidates(const std::optional<std::string>& home);
// The same for the process's HOME.
std::vector<std::filesystem::path> legacy_candidates();

// The name a legacy entry is renamed to once it is taken over: ".migrated" after a non-empty extension
// (stats.json.migrated), else in place of the (empty) extension (Quarantine.migrated, "a." -> a.migrated).
std::filesystem::path tombstone_path(const std::filesystem::path& path);

// The migration's reading of a config.toml: the reading rules of the configuration, numbers the file lacks
// taking the configuration defaults. Error contexts "read config: {path}" and "parse toml: {path}".
Result<Config> load_toml(const std::filesystem::path& path);

// Writes `config` to `path` through {path}.tmp (mode 0600, flushed, renamed over the file), creating the parent
// folder first. Error contexts "create parent dir: {parent}" and "write tmp toml: {tmp path}".
Status write_toml(const std::filesystem::path& path, const Config& config);

// The migration of one service start, on the given set:
//  - the marker present: records "migration: start", "migration: marker present, skipping";
//  - a take-over cut short by an earlier start (kMigrationPendingName present): first the known files and folders
//    its folders still hold are taken ("migration: resuming the take-over from {folder}");
//  - a canonical config.toml that reads: a blank device_id or agent_key is filled from the first trusted legacy
//    config.toml (rewritten with write_toml and read back); when that merge took anything, the known files and
//    folders of that legacy config's folder are taken over as well; the marker is written once both fields are
//    present;
//  - no canonical config.toml (or one that does not read): the first trusted legacy config.toml is moved into
//    place (never over an existing file), the known files and folders of every candidate are taken over, and the
//    marker is written.
// A known file or folder that cannot be taken (a legacy list the quarantine refuses, a tree over the copy bound,
// a file that cannot be read) is logged once with its failure record and left where it is; the marker is still
// written, so the migration ends. Only a take-over cut short (kMigrationPendingName still present) is taken up by
// the next start before its marker. Copies are renamed into place once whole, so a start cut short never leaves a
// partial file that looks taken. A legacy quarantine's list of entries is read before any of its stored files is
// copied and merged into the service's list, each entry pointing at its file's new place.
// Trusted: not a symbolic link, owned by `owner`, not writable by others; an untrusted entry counts as absent and
// gets the record "migration: ignoring untrusted {path}: {why}". Links and special files inside legacy folders
// are never followed or copied. Secret files (config.toml, outbox.sqlite, deep_scan_cache.json, the quarantine's
// files) end up with mode 0600. Records name paths, never a value of the configuration.
MigrationResult migrate_legacy_into_canonical(const MigrationHost& host);
// The same on quillmarch_dirs(), state_base_dir(), legacy_candidates() and the effective user.
MigrationResult migrate_legacy_into_canonical();

}  // namespace qm

#include "core/migrate.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "qm/base/env.hpp"
#include "qm/base/text.hpp"
#include "qm/sys/files.hpp"
#include "shared/quarantine_manifest.hpp"

namespace qm {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kSecretMode = 0600;
constexpr std::string_view kTombstoneExtension = "migrated";

bool present(std::string_view field) { return !trim_unicode_whitespace(field).empty(); }

// Where a known artifact goes.
enum class Place { StateDir, StateBase, LogsDir, QuarantineDir };
enum class EntryKind { File, Dir };

struct LegacyItem {
  const char* name;
  EntryKind kind;
  Place place;
  bool secret;  // holds the agent key or hashes of other users' files: 0600
};

// The known artifacts, in the order they are taken from each candidate: the six files, then the four folders.
const LegacyItem kLegacyItems[] = {
    {"outbox.sqlite", EntryKind::File, Place::StateDir, true},
    {"deep_scan_cache.json", EntryKind::File, Place::StateBase, true},
    {"stats.json", EntryKind::File, Place::StateBase, false},
    {"agent_crash.log", EntryKind::File, Place::LogsDir, false},
    {"update.log", EntryKind::File, Place::LogsDir, false},
    {"ioc_sweep.log", EntryKind::File, Place::LogsDir, false},
    {"Quarantine", EntryKind::Dir, Place::QuarantineDir, true},
    {"quarantine", EntryKind::Dir, Place::QuarantineDir, true},
    {"ioc", EntryKind::Dir, Place::StateDir, false},
    {"intel", EntryKind::Dir, Place::StateDir, false},
};

// The journal files SQLite keeps beside a database; rows may still sit in them after an unclean end.
constexpr const char* kOutboxJournals[] = {"-wal", "-journal"};

// What a copy is written to before it is renamed into place, so a copy cut short never looks like a whole file.
constexpr std::string_view kCopySuffix = ".migrating";

// One entry found under a legacy folder.
struct TreeEntry {
  enum class Type { Dir, File, Link, Other };
  fs::path path;
  Type type;
};

// What a move did.
enum class Moved { Done, TargetExists };

class Migration {
 public:
  explicit Migration(const MigrationHost& host)
      : host_(host),
        log_path_(host.dirs.logs_dir / kMigrationLogName),
        canonical_(config_toml_path(host.dirs)),
        marker_(host.dirs.state_dir / kMigrationMarkerName),
        pending_(host.dirs.state_dir / kMigrationPendingName) {}

  MigrationResult run() {
    // 1. The directory set; without it there is no place to log to.
    if (Status made = ensure_dirs(host_.dirs); !made) {
      note("ensure_dirs failed: " + made.error().message());
      return result_;
    }
    log("migration: start");
    if (exists_no_follow(marker_)) {
      (void)::unlink(pending_.c_str());  // left by a run that ended between the marker and its removal
      log("migration: marker present, skipping");
      note("marker present, skipped");
      return result_;
    }
    resume_take_over();
    if (exists_no_follow(canonical_) && canonical_branch()) return result_;
    legacy_branch();
    return result_;
  }

 private:
  void log(std::string_view text) const {
    step();
    append_line(log_path_, escape_for_log(text));
  }
  void step() const {
    if (host_.at_step) host_.at_step();
  }
  void note(std::string text) { result_.notes.push_back(std::move(text)); }
  void took(std::string text) {
    result_.migrated = true;
    note(std::move(text));
  }

  // ------------------------------------------------------------------------------------------ the two branches

  // Returns false when the canonical file does not read, so the legacy branch takes over.
  bool canonical_branch() {
    log("migration: canonical config exists; checking if enrolment fields present");
    log("migration: canonical path=" + canonical_.string());
    Result<Config> loaded = load_toml(canonical_);
    if (!loaded) {
      log("migration: failed to parse canonical: " + loaded.error().message());
      log("migration: NOT writing marker (canonical parse failed)");
      return false;
    }
    Config held = std::move(*loaded);
    if (present(held.device_id) && present(held.agent_key)) {
      log("migration: canonical already has device_id/agent_key");
    } else {
      log("migration: canonical missing device_id/agent_key; searching legacy");
      if (!merge_enrolment(held)) return true;
    }
    // The marker decision.
    if (present(held.device_id) && present(held.agent_key)) {
      if (Status written = write_marker(); written) {
        log("migration: marker written (canonical complete)");
      } else {
        log("migration: marker write failed: " + written.error().message());
        note("marker write failed: " + written.error().message());
      }
    } else {
      log("migration: NOT writing marker (canonical still incomplete)");
    }
    return true;
  }

  // Fills the blank enrolment fields of `held` from the first trusted legacy config.toml and rewrites the canonical
  // file. Returns false when that rewrite failed (no marker then).
  bool merge_enrolment(Config& held) {
    const std::optional<fs::path> legacy = first_legacy_config();
    if (!legacy) {
      log("migration: no legacy config found to merge");
      return true;
    }
    log("migration: legacy cfg=" + legacy->string());
    Result<Config> from = load_toml(*legacy);
    if (!from) {
      log("migration: failed to parse legacy toml: " + from.error().message());
      return true;
    }
    bool taken = false;
    if (!present(held.device_id) && present(from->device_id)) {
      held.device_id = from->device_id;
      log("migration: copied device_id from " + legacy->string());
      taken = true;
    }
    if (!present(held.agent_key) && present(from->agent_key)) {
      held.agent_key = from->agent_key;
      log("migration: copied agent_key from " + legacy->string());
      taken = true;
    }
    if (!taken) {
      log("migration: legacy had no usable device_id/agent_key to merge");
      return true;
    }
    // From here on the legacy installation is being taken over; a run cut short finishes it at the next start.
    write_pending({legacy->parent_path()});
    if (Status written = write_toml(canonical_, held); !written) {
      log("migration: failed writing canonical after merge: " + written.error().message());
      note("failed writing canonical after merge: " + written.error().message());
      settle_pending();
      return false;
    }
    if (Result<Config> back = load_toml(canonical_); back) {
      log(fmt::format("migration: verify canonical device_id_present={} agent_key_present={}", present(back->device_id),
                      present(back->agent_key)));
    } else {
      log("migration: verify reload failed: " + back.error().message());
    }
    took("merged legacy enrolment fields into canonical");
    // The device was enrolled under the old layout: the queued reports, counters, caches, logs and quarantine of
    // that installation come with it, as they would had no canonical file been made before the migration ran.
    migrate_known_artifacts_from_dir(legacy->parent_path());
    settle_pending();
    return true;
  }

  void legacy_branch() {
    log(fmt::format("migration: legacy candidates={}", host_.candidates.size()));
    const std::optional<fs::path> legacy = first_legacy_config();
    if (!legacy) {
      log("migration: no legacy config.toml found");
      note("no legacy config.toml found");
      return;
    }
    log("migration: found legacy config at " + legacy->string());
    // Once the configuration has moved, a start cut short no longer finds it here: the folders still to take
    // from are recorded first.
    write_pending(host_.candidates);
    Result<Moved> moved = move_or_copy_then_tombstone(*legacy, canonical_, kSecretMode);
    if (!moved) {
      log("migration: FAILED to migrate config.toml: " + moved.error().message());
      note("FAILED to migrate config.toml: " + moved.error().message());
      settle_pending();
      return;
    }
    if (*moved == Moved::TargetExists) {
      // A canonical file that does not read is never replaced; the marker stays unwritten until it reads.
      log("migration: config.toml exists already, leaving " + legacy->string());
      settle_pending();
      return;
    }
    took("migrated config from " + legacy->string());
    take_over_artifacts();
    settle_pending();
    if (Status written = write_marker(); !written) {
      log("migration: marker write failed: " + written.error().message());
      note("marker write failed: " + written.error().message());
    } else {
      log("migration: completed, marker written");
    }
  }

  // Written through a temporary sibling and renamed, so a start stopped or killed mid-write never leaves a
  // marker without its content.
  Status write_marker() const {
    AtomicWriteOptions options;
    options.add_context = false;
    return write_file_atomic(marker_, "ok\n", options);
  }

  // ------------------------------------------------------------------------------ a take-over cut short

  // The record of a take-over in progress: the legacy folders whose known artifacts are to be taken, each path
  // followed by a NUL. Written (atomically) before the first change, removed once everything in them is taken.
  void write_pending(const std::vector<fs::path>& folders) const {
    std::string text;
    for (const fs::path& f : folders) text += f.native() + '\0';
    AtomicWriteOptions options;
    options.mode = 0600;
    options.add_context = false;
    if (Status written = write_file_atomic(pending_, text, options); !written)
      log("migration: cannot record the take-over in " + pending_.string() + ": " + written.error().message());
  }

  // Removes the record once the take-over has run to its end (also when it did not start after all). What it
  // could not take was logged with its failure and stays where it is: no later start could take it either, so only
  // a take-over cut short (the record still present) is taken up again.
  void settle_pending() const { (void)::unlink(pending_.c_str()); }

  // A start that found a take-over cut short (by a crash or a kill) takes what its folders still hold first.
  void resume_take_over() {
    Result<std::string> text = read_file(pending_, kMaxStateFileBytes);
    std::vector<fs::path> folders;
    if (!text) {
      if (text.error().os_code() == ENOENT) return;
      log("migration: cannot read " + pending_.string() + ": " + text.error().message());
      folders = host_.candidates;
    } else {
      for (std::size_t start = 0, end; (end = text->find('\0', start)) != std::string::npos; start = end + 1)
        folders.emplace_back(text->substr(start, end - start));
    }
    for (const fs::path& folder : folders) {
      log("migration: resuming the take-over from " + folder.string());
      migrate_known_artifacts_from_dir(folder);
    }
    settle_pending();
  }

  // ------------------------------------------------------------------------------------------------- trust rule

  // Whether a candidate's entry counts: it exists, passes the trust rule and is of the kind wanted. Every refusal
  // but a missing entry leaves a record.
  bool trusted(const fs::path& path, EntryKind wanted) const {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      const int code = errno;
      if (code != ENOENT && code != ENOTDIR)
        log("migration: cannot examine " + path.string() + ": " + os_error_text(code));
      return false;
    }
    if (S_ISLNK(st.st_mode)) {
      log("migration: ignoring untrusted " + path.string() + ": a symbolic link");
      return false;
    }
    if (st.st_uid != host_.owner) {
      log(fmt::format("migration: ignoring untrusted {}: owned by user {}", path.string(), st.st_uid));
      return false;
    }
    if ((st.st_mode & S_IWOTH) != 0) {
      log("migration: ignoring untrusted " + path.string() + ": writable by others");
      return false;
    }
    if (wanted == EntryKind::File && !S_ISREG(st.st_mode)) {
      log("migration: ignoring " + path.string() + ": not a regular file");
      return false;
    }
    if (wanted == EntryKind::Dir && !S_ISDIR(st.st_mode)) {
      log("migration: ignoring " + path.string() + ": not a folder");
      return false;
    }
    return true;
  }

  std::optional<fs::path> first_legacy_config() const {
    for (const fs::path& dir : host_.candidates) {
      fs::path path = dir / "config.toml";
      if (trusted(path, EntryKind::File)) return path;
    }
    return std::nullopt;
  }

  // ------------------------------------------------------------------------------------------- known artifacts

  fs::path target_of(const LegacyItem& a) const {
    switch (a.place) {
      case Place::StateDir:
        return host_.dirs.state_dir / a.name;
      case Place::StateBase:
        return host_.state_base_dir / a.name;
      case Place::LogsDir:
        return host_.dirs.logs_dir / a.name;
      case Place::QuarantineDir:
        break;
    }
    return host_.dirs.quarantine_dir;
  }

  void take_over_artifacts() {
    for (const fs::path& dir : host_.candidates) migrate_known_artifacts_from_dir(dir);
  }

  void migrate_known_artifacts_from_dir(const fs::path& dir) {
    for (const LegacyItem& a : kLegacyItems) {
      if (a.kind == EntryKind::File) {
        take_file(a, dir);
      } else {
        take_dir(a, dir);
      }
    }
  }

  void take_file(const LegacyItem& a, const fs::path& dir) {
    const fs::path src = dir / a.name;
    if (!trusted(src, EntryKind::File)) return;
    const fs::path dst = target_of(a);
    const std::optional<mode_t> mode = a.secret ? std::optional<mode_t>(kSecretMode) : std::nullopt;
    if (exists_no_follow(dst)) {
      log(fmt::format("migration: {} exists already, leaving {}", a.name, src.string()));
      (void)tombstone_legacy(src);
      return;
    }
    // Rows not yet folded into the database travel with it: its journals go first, so a run cut short between
    // the two never leaves them behind once the database has gone.
    if (std::string_view(a.name) == "outbox.sqlite" && !take_journals(src, dst, mode)) return;
    Result<Moved> moved = move_or_copy_then_tombstone(src, dst, mode);
    if (!moved) {
      log("migration: failed moving " + src.string() + ": " + moved.error().message());
      return;
    }
    if (*moved == Moved::TargetExists) {
      log(fmt::format("migration: {} exists already, leaving {}", a.name, src.string()));
      return;
    }
    took(fmt::format("migrated {} from {}", a.name, src.string()));
  }

  bool take_journals(const fs::path& src, const fs::path& dst, std::optional<mode_t> mode) {
    for (const char* suffix : kOutboxJournals) {
      const fs::path journal = src.string() + suffix;
      if (!trusted(journal, EntryKind::File)) continue;
      Result<Moved> with = move_or_copy_then_tombstone(journal, dst.string() + suffix, mode);
      if (!with) {
        log("migration: failed moving " + journal.string() + ": " + with.error().message());
        return false;
      }
    }
    return true;
  }

  void take_dir(const LegacyItem& a, const fs::path& dir) {
    const fs::path src = dir / a.name;
    if (!trusted(src, EntryKind::Dir)) return;
    const fs::path dst = target_of(a);
    const std::optional<mode_t> file_mode = a.secret ? std::optional<mode_t>(kSecretMode) : std::nullopt;
    const bool quarantine = a.place == Place::QuarantineDir;
    if (exists_no_follow(dst)) {
      log(fmt::format("migration: dir {} exists; merging {}", dst.string(), src.string()));
      Status merged =
          quarantine ? merge_quarantine_dir(src, dst, file_mode) : merge_dir_best_effort(src, dst, file_mode);
      if (!merged) {
        log(fmt::format("migration: merge failed {} -> {}: {}", src.string(), dst.string(), merged.error().message()));
        return;
      }
      (void)tombstone_legacy(src);
      took(fmt::format("merged dir {} from {}", a.name, src.string()));
      return;
    }
    if (auto parent = parent_path(dst)) {
      if (Status made = create_dir_all(*parent); !made) {
        log("migration: dir move failed " + src.string() + ": " + made.error().message());
        return;
      }
    }
    // A tree that holds links or special files is copied without them instead of being renamed with them. The
    // look at the tree has no bound: one rename moves a tree of any size.
    const bool plain = tree_is_plain(src);
    if (plain) {
      Status renamed = rename_no_replace(src, dst);
      if (renamed) {
        log(fmt::format("migration: renamed dir {} -> {}", src.string(), dst.string()));
        took(fmt::format("migrated dir {} from {}", a.name, src.string()));
        return;
      }
      log(fmt::format("migration: rename dir failed {} -> {}: {} (will merge-copy)", src.string(), dst.string(),
                      renamed.error().message()));
    } else {
      log(fmt::format("migration: {} holds links or special files; merge-copying it without them", src.string()));
    }
    Status merged = quarantine ? merge_quarantine_dir(src, dst, file_mode) : merge_dir_best_effort(src, dst, file_mode);
    if (!merged) {
      log("migration: dir move failed " + src.string() + ": " + merged.error().message());
      return;
    }
    (void)tombstone_legacy(src);
    took(fmt::format("migrated dir {} from {}", a.name, src.string()));
  }

  // ------------------------------------------------------------------------------------------ moves and copies

  Result<Moved> move_or_copy_then_tombstone(const fs::path& src, const fs::path& dst, std::optional<mode_t> mode) {
    if (auto parent = parent_path(dst)) QM_TRY(create_dir_all(*parent));
    if (exists_no_follow(dst)) return Moved::TargetExists;
    Status renamed = rename_no_replace(src, dst);
    if (renamed) {
      log(fmt::format("migration: renamed {} -> {}", src.string(), dst.string()));
      if (mode) (void)::chmod(dst.c_str(), *mode);
      return Moved::Done;
    }
    if (renamed.error().os_code() == EEXIST) return Moved::TargetExists;
    log(fmt::format("migration: rename failed {} -> {}: {} (will copy)", src.string(), dst.string(),
                    renamed.error().message()));
    Status copied = copy_new_file(src, dst, mode);
    if (!copied) {
      if (copied.error().os_code() == EEXIST) return Moved::TargetExists;
      return fail(std::move(copied).error());
    }
    (void)tombstone_legacy(src);
    log(fmt::format("migration: copied {} -> {}", src.string(), dst.string()));
    return Moved::Done;
  }

  // Copies a legacy file to a new file, never through a link and never over an existing entry. The copy is
  // written beside the target and renamed into place, so a copy cut short is never taken for the whole file; what
  // such a copy left is removed when the file is copied again.
  Status copy_new_file(const fs::path& src, const fs::path& dst, std::optional<mode_t> mode) const {
    step();
    const fs::path partial = dst.native() + std::string(kCopySuffix);
    (void)::unlink(partial.c_str());
    CopyOptions options;
    options.mode = mode;
    options.replace_existing = false;
    options.follow_source_link = false;
    QM_TRY(copy_regular_file(src, partial, options));
    step();
    Status placed = rename_no_replace(partial, dst);
    if (!placed) (void)::unlink(partial.c_str());
    return placed;
  }

  Status tombstone_legacy(const fs::path& path) const {
    const fs::path tombstone = tombstone_path(path);
    if (exists_no_follow(tombstone)) return {};
    Status renamed = rename_no_replace(path, tombstone);
    if (renamed) {
      log(fmt::format("migration: tombstoned {} -> {}", path.string(), tombstone.string()));
    } else {
      log(fmt::format("migration: tombstone rename failed {}: {}", path.string(), renamed.error().message()));
    }
    return renamed;
  }

  // ------------------------------------------------------------------------------------------- folder merges

  // Every entry under `root`, `root` included, each folder before what it holds. Entries that cannot be examined
  // and folders that cannot be listed are left out with a record; links are recorded as links, never followed.
  Result<std::vector<TreeEntry>> collect_tree(const fs::path& root) const {
    std::vector<TreeEntry> out;
    std::vector<fs::path> stack{root};
    while (!stack.empty()) {
      if (out.size() + stack.size() > kMaxLegacyTreeEntries) {
        return fail(fmt::format("more than {} entries under {}", kMaxLegacyTreeEntries, root.string()));
      }
      fs::path path = std::move(stack.back());
      stack.pop_back();
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) {
        log("migration: merge skip " + path.string() + ": " + os_error_text(errno));
        continue;
      }
      if (S_ISLNK(st.st_mode)) {
        out.push_back({std::move(path), TreeEntry::Type::Link});
      } else if (S_ISREG(st.st_mode)) {
        out.push_back({std::move(path), TreeEntry::Type::File});
      } else if (!S_ISDIR(st.st_mode)) {
        out.push_back({std::move(path), TreeEntry::Type::Other});
      } else if (list_dir(path, stack)) {
        out.push_back({std::move(path), TreeEntry::Type::Dir});
      }
    }
    return out;
  }

  // Pushes the entries of the folder `dir` (opened without following a link); false with a record when it
  // cannot be listed.
  bool list_dir(const fs::path& dir, std::vector<fs::path>& stack) const {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (d == nullptr) {
      const int code = errno;
      if (fd >= 0) ::close(fd);
      log("migration: merge skip " + dir.string() + ": " + os_error_text(code));
      return false;
    }
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(d);
      if (e == nullptr) {
        if (errno != 0) log("migration: merge skip the rest of " + dir.string() + ": " + os_error_text(errno));
        break;
      }
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      stack.push_back(dir / name);
      // The bound also holds while one huge folder is listed.
      if (stack.size() > kMaxLegacyTreeEntries) break;
    }
    ::closedir(d);
    return true;
  }

  // Whether the tree under `root` holds only folders and regular files. Folders are opened without following a
  // link and only their names are kept while the walk goes on, so a tree of any size is looked at without a
  // bound. A folder that cannot be listed or an entry that cannot be examined counts as not plain (the copy
  // then skips it with its record).
  static bool tree_is_plain(const fs::path& root) {
    std::vector<fs::path> folders{root};
    while (!folders.empty()) {
      const fs::path dir = std::move(folders.back());
      folders.pop_back();
      const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
      if (d == nullptr) {
        if (fd >= 0) ::close(fd);
        return false;
      }
      bool plain = true;
      for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d);
        if (e == nullptr) {
          plain = errno == 0;
          break;
        }
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        unsigned char type = e->d_type;
        if (type == DT_UNKNOWN) {
          struct stat st {};
          if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            plain = false;
            break;
          }
          type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        if (type == DT_DIR) {
          folders.push_back(dir / name);
        } else if (type != DT_REG) {
          plain = false;
          break;
        }
      }
      ::closedir(d);
      if (!plain) return false;
    }
    return true;
  }

  // Copies the tree of `src` (at most kMaxLegacyTreeEntries entries) into `dst`, created as needed. For a
  // quarantine folder its list of entries (and a temporary copy of it left by a write cut short) is not copied
  // as a file: merge_quarantine_dir folds the list in.
  Status merge_dir_best_effort(const fs::path& src, const fs::path& dst, std::optional<mode_t> file_mode,
                               bool quarantine = false) const {
    // The tree is looked at before anything is made, so a tree too large to copy leaves no empty target that
    // would stand in the way of a rename at a later start.
    QM_TRY_ASSIGN(const std::vector<TreeEntry> tree, collect_tree(src));
    const fs::path manifest = src / kQuarantineManifestName;
    const fs::path journal = src / kQuarantineJournalName;
    const std::string manifest_temp = atomic_temp_path(manifest, TempName::AppendTmp).filename().native();
    const std::string journal_temp = atomic_temp_path(journal, TempName::AppendTmp).filename().native();
    return merge_entries(src, dst, tree, file_mode, [&](const fs::path& p) {
      if (!quarantine) return false;
      if (p == manifest || p == journal) return true;
      if (p.parent_path() != src) return false;
      const std::string name = p.filename().native();
      return name.starts_with(manifest_temp) || name.starts_with(journal_temp);
    });
  }

  // Merges a legacy quarantine folder: its list is read first, so a list the quarantine would refuse leaves every
  // stored file where it is (the failure is the merge's). Then the stored files are copied and their entries
  // added; when a copy fails part-way, the entries of the files already copied are still added, so no stored
  // file sits in the quarantine folder without the entry that restores it.
  Status merge_quarantine_dir(const fs::path& src, const fs::path& dst, std::optional<mode_t> file_mode) const {
    const fs::path from = src / kQuarantineManifestName;
    std::optional<std::vector<QuarantineEntry>> legacy;
    if (exists_no_follow(from) || exists_no_follow(src / kQuarantineJournalName)) {
      QM_TRY_ASSIGN(legacy, read_quarantine_list(from));
    }
    Status copied = merge_dir_best_effort(src, dst, file_mode, true);
    if (legacy) QM_TRY(merge_quarantine_manifest(src, dst, std::move(*legacy), !copied));
    return copied;
  }

  // Copies the collected tree of `src` into `dst`: folders created, files copied unless their target exists,
  // links and special files skipped with a record, entries `left_out` names skipped silently. Nothing under
  // `src` changes.
  Status merge_entries(const fs::path& src, const fs::path& dst, const std::vector<TreeEntry>& tree,
                       std::optional<mode_t> file_mode, const std::function<bool(const fs::path&)>& left_out) const {
    QM_TRY(create_dir_all(dst));
    for (const TreeEntry& e : tree) {
      if (left_out(e.path)) continue;
      const fs::path target = e.path == src ? dst : dst / e.path.lexically_relative(src);
      switch (e.type) {
        case TreeEntry::Type::Dir:
          QM_TRY(create_dir_all(target));
          break;
        case TreeEntry::Type::File:
          if (auto parent = parent_path(target)) QM_TRY(create_dir_all(*parent));
          if (exists_no_follow(target)) {
            log("migration: merge skip existing " + target.string());
            break;
          }
          QM_TRY(copy_new_file(e.path, target, file_mode));
          break;
        case TreeEntry::Type::Link:
          log("migration: merge skip " + e.path.string() + ": a symbolic link");
          break;
        case TreeEntry::Type::Other:
          log("migration: merge skip " + e.path.string() + ": not a regular file or folder");
          break;
      }
    }
    return {};
  }

  // ------------------------------------------------------------------------------------ quarantine entries

  // A quarantine list read as the quarantine reads it (same records, its journal replayed), so that whatever the
  // merge accepts and writes stays readable for the quarantine. A list the quarantine would refuse is refused.
  static Result<std::vector<QuarantineEntry>> read_quarantine_list(const fs::path& path) {
    Result<ManifestState> state = read_manifest_state(path.parent_path());
    if (!state)
      return fail(fmt::format("{} is not a list of quarantine entries: {}", path.string(), state.error().message()));
    return std::move(state->entries);
  }

  // Adds the entries of the legacy quarantine list `legacy` (read from `src`) to the one in `dst`, each pointing at
  // the place its stored file was copied to (a stored path under `src` is moved under `dst`; any other stays).
  // With `copied_only`, an entry whose stored file was to be copied but is not in `dst` is left out. An entry
  // whose stored path the list already names is not added twice, so a merge cut short can run again. The list is
  // written as the quarantine writes it (through a temporary file, mode 0600, within its size limit) after the
  // files it names are in place.
  Status merge_quarantine_manifest(const fs::path& src, const fs::path& dst, std::vector<QuarantineEntry> legacy,
                                   bool copied_only) const {
    const fs::path from = src / kQuarantineManifestName;
    const fs::path into = dst / kQuarantineManifestName;
    std::vector<QuarantineEntry> merged;
    if (exists_no_follow(into) || exists_no_follow(dst / kQuarantineJournalName)) {
      QM_TRY_ASSIGN(merged, read_quarantine_list(into));
    }
    std::set<std::string> named;
    for (const QuarantineEntry& e : merged) named.insert(e.quarantine_path);
    const fs::path old_root = src.lexically_normal();
    std::size_t added = 0;
    for (QuarantineEntry& e : legacy) {
      const fs::path rel = fs::path(e.quarantine_path).lexically_normal().lexically_relative(old_root);
      if (!rel.empty() && *rel.begin() != ".." && rel != ".") {
        e.quarantine_path = (dst / rel).string();
        if (copied_only && !exists_no_follow(e.quarantine_path)) continue;
      }
      if (!named.insert(e.quarantine_path).second) continue;
      merged.push_back(std::move(e));
      ++added;
    }
    if (added == 0) return {};
    QM_TRY(save_manifest(dst, merged));
    log(fmt::format("migration: merged {} quarantine entries from {} into {}", added, from.string(), into.string()));
    return {};
  }

  const MigrationHost& host_;
  const fs::path log_path_;
  const fs::path canonical_;
  const fs::path marker_;
  const fs::path pending_;
  MigrationResult result_;
};

}  // namespace

std::vector<fs::path> legacy_candidates(const std::optional<std::string>& home) {
  std::vector<fs::path> list;
  if (home) {
    const fs::path h(*home);
    list = {h / ".quillmarch",
            h / ".config" / "QuillMarch",
            h / ".config" / "quillmarch",
            h / ".local" / "share" / "quillmarch",
            h / ".cache" / "quillmarch",
            "/etc/quillmarch"};
  }
  for (const char* always : {"/", "/tmp", "/var/tmp"}) list.emplace_back(always);
  auto components = [](const fs::path& p) { return path_components(p.native()); };
  std::sort(list.begin(), list.end(),
            [&](const fs::path& a, const fs::path& b) { return components(a) < components(b); });
  list.erase(std::unique(list.begin(), list.end(),
                         [&](const fs::path& a, const fs::path& b) { return components(a) == components(b); }),
             list.end());
  std::erase_if(list, [](const fs::path& p) { return !exists_following_links(p); });
  return list;
}

std::vector<fs::path> legacy_candidates() { return legacy_candidates(process_env("HOME")); }

fs::path tombstone_path(const fs::path& path) {
  const std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  // A leading dot starts a hidden name, not an extension; ".." has none either.
  const bool has_extension = dot != std::string::npos && dot != 0 && name != "..";
  std::string stem = name;
  if (has_extension) {
    const std::string_view extension = std::string_view(name).substr(dot + 1);
    if (extension.empty() || !is_valid_utf8(extension)) stem = name.substr(0, dot);
  }
  return path.parent_path() / (stem + "." + std::string(kTombstoneExtension));
}

Result<Config> load_toml(const fs::path& path) {
  return read_config_file(path, "read config: " + path.string(), "parse toml: " + path.string());
}

Status write_toml(const fs::path& path, const Config& config) {
  if (auto parent = parent_path(path)) {
    QM_TRY_CTX(create_dir_all(*parent), "create parent dir: " + parent->string());
  }
  return with_context(save_config(path, config),
                      "write tmp toml: " + atomic_temp_path(path, TempName::AppendTmp).string());
}

MigrationResult migrate_legacy_into_canonical(const MigrationHost& host) { return Migration(host).run(); }

MigrationResult migrate_legacy_into_canonical() {
  MigrationHost host;
  host.dirs = quillmarch_dirs();
  host.state_base_dir = state_base_dir();
  host.candidates = legacy_candidates();
  host.owner = ::geteuid();
  return migrate_legacy_into_canonical(host);
}

}  // namespace qm

#include "detection/quarantine/manifest.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/paths.hpp"
#include "qm/sys/files.hpp"

namespace qm {

namespace fs = std::filesystem;

// What a file on disk was when it was last read or written, to notice a change made behind the service's back.
struct QuarantineFileStamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const QuarantineFileStamp&) const = default;
};

namespace {

using Stamp = QuarantineFileStamp;

Stamp stamp_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {true, st.st_dev, st.st_ino, st.st_size,
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// How many restores with an action id are remembered (and carried over a fold), so a restore repeated after a
// crash is known done.
constexpr std::size_t kRememberedRestores = 1024;

// The names in `dir`, read once, so settling a long list costs one listing and not a lookup per entry.
std::unordered_set<std::string> names_in(const fs::path& dir) {
  std::unordered_set<std::string> names;
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return names;
  while (const dirent* entry = ::readdir(listing)) names.emplace(entry->d_name);
  ::closedir(listing);
  return names;
}

}  // namespace

struct HeldQuarantineList {
  fs::path dir;
  bool valid = false;
  std::uint64_t generation = 0;  // counts the reads from disk, so a fold knows the list it wrote is still this one
  // A fold is writing the list: its own rename of manifest.json is no change behind the service's back.
  bool folding = false;
  QuarantineFileStamp list_stamp;
  QuarantineFileStamp journal_stamp;
  // The entries, oldest first; an entry taken out leaves an empty place until the places are compacted.
  std::vector<std::shared_ptr<const QuarantineEntry>> entries;
  std::size_t empty_places = 0;
  // The places of the entries by their original_path (the keys view the entries' own texts), so a lookup and a
  // removal do not go through the whole list.
  std::unordered_multimap<std::string_view, std::size_t> by_original;
  std::unordered_map<std::string, std::string> quarantined_by;  // action id -> quarantine_path
  std::deque<QuarantineJournalRecord> restores;                 // the latest removals with an action id
  std::unordered_multiset<std::string> restored_by;             // their action ids
  std::uint64_t list_bytes = 0;
  std::uint64_t journal_bytes = 0;
  std::uint64_t carried_bytes = 0;  // of the journal: the removals carried over the last fold
  // Entries the read settled away, whose removal is still to be recorded.
  std::vector<std::string> settled_away;

  fs::path list_path() const { return dir / kQuarantineManifestName; }
  fs::path journal_path() const { return dir / kQuarantineJournalName; }

  bool current(const fs::path& wanted) const {
    if (!valid || dir != wanted) return false;
    if (stamp_of(journal_path()) != journal_stamp) return false;
    return folding || stamp_of(list_path()) == list_stamp;
  }

  void remember_restore(QuarantineJournalRecord record) {
    restored_by.insert(*record.action_id);
    restores.push_back(std::move(record));
    while (restores.size() > kRememberedRestores) {
      restored_by.erase(restored_by.find(*restores.front().action_id));
      restores.pop_front();
    }
  }

  void add(std::shared_ptr<const QuarantineEntry> entry) {
    if (entry->action_id) quarantined_by[*entry->action_id] = entry->quarantine_path;
    by_original.emplace(entry->original_path, entries.size());
    entries.push_back(std::move(entry));
  }

  // The place of the first entry with these paths.
  std::optional<std::size_t> place_of(std::string_view original_path, std::string_view quarantine_path) const {
    std::optional<std::size_t> first;
    const auto [begin, end] = by_original.equal_range(original_path);
    for (auto it = begin; it != end; ++it) {
      if (entries[it->second]->quarantine_path == quarantine_path && (!first || it->second < *first))
        first = it->second;
    }
    return first;
  }

  void take_out(std::size_t place) {
    const auto [begin, end] = by_original.equal_range(entries[place]->original_path);
    for (auto it = begin; it != end; ++it) {
      if (it->second == place) {
        by_original.erase(it);
        break;
      }
    }
    entries[place].reset();
    // Compacted once half the places are empty, so a removal costs a constant share of the list on average.
    if (++empty_places * 2 > entries.size()) {
      std::vector<std::shared_ptr<const QuarantineEntry>> kept;
      kept.reserve(entries.size() - empty_places);
      by_original.clear();
      for (auto& entry : entries) {
        if (!entry) continue;
        by_original.emplace(entry->original_path, kept.size());
        kept.push_back(std::move(entry));
      }
      entries = std::move(kept);
      empty_places = 0;
    }
  }

  bool fold_due() const { return valid && journal_bytes - std::min(journal_bytes, carried_bytes) > list_bytes; }
};

namespace {

HeldQuarantineList& held_list() {
  static HeldQuarantineList held;
  return held;
}

// Reads the list of `dir` into a fresh HeldQuarantineList. The stamps are taken before the reads, so a change
// during them shows as a change at the next look.
Result<HeldQuarantineList> read_list(const fs::path& dir) {
  HeldQuarantineList fresh;
  fresh.dir = dir;
  fresh.list_stamp = stamp_of(fresh.list_path());
  fresh.journal_stamp = stamp_of(fresh.journal_path());
  QM_TRY_ASSIGN(ManifestState state, read_manifest_state(dir));
  fresh.list_bytes = state.list_bytes;
  fresh.journal_bytes = state.journal_bytes;
  fresh.carried_bytes = 0;
  for (QuarantineJournalRecord& record : state.restored_by) fresh.remember_restore(std::move(record));
  std::unordered_set<std::string> listed;
  for (const QuarantineEntry& entry : state.entries) listed.insert(entry.quarantine_path);
  std::vector<QuarantineEntry> settled = settle_manifest(std::move(state.entries));
  for (const QuarantineEntry& entry : settled) listed.erase(entry.quarantine_path);
  fresh.settled_away.assign(listed.begin(), listed.end());
  fresh.entries.reserve(settled.size());
  fresh.by_original.reserve(settled.size());
  for (QuarantineEntry& entry : settled) fresh.add(std::make_shared<const QuarantineEntry>(std::move(entry)));
  fresh.valid = true;
  return fresh;
}

std::mutex& loader_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::mutex& folder_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Writes the list again with every change of the journal, then cuts the journal back to what came after the
// snapshot (and the remembered restores). The whole-list write runs without the list's lock; a crash between the
// two renames leaves a journal whose replay over the new list changes nothing.
void fold(const fs::path& dir) {
  std::unique_lock folding(folder_mutex(), std::try_to_lock);
  if (!folding.owns_lock()) return;
  HeldQuarantineList& held = held_list();
  std::vector<std::shared_ptr<const QuarantineEntry>> snapshot;
  std::uint64_t snapshot_bytes = 0;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(quarantine_manifest_mutex());
    if (!held.current(dir) || !held.fold_due()) return;
    snapshot = held.entries;
    snapshot_bytes = held.journal_bytes;
    generation = held.generation;
    held.folding = true;
  }
  std::vector<const QuarantineEntry*> list;
  list.reserve(snapshot.size());
  for (const auto& entry : snapshot) {
    if (entry) list.push_back(entry.get());
  }
  Result<std::uint64_t> written = write_manifest_list(dir, list);

  std::lock_guard lock(quarantine_manifest_mutex());
  held.folding = false;
  if (!written || held.generation != generation) {
    held.valid = false;  // read again at the next change
    return;
  }
  std::string journal;
  for (const QuarantineJournalRecord& record : held.restores) journal += journal_line(record);
  const std::uint64_t carried = journal.size();
  bool ok = true;
  if (held.journal_bytes > snapshot_bytes) {
    // The records appended while the list was written stay in the journal.
    UniqueFd fd(::open(held.journal_path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    const std::size_t size = held.journal_bytes - snapshot_bytes;
    std::string tail(size, '\0');
    ok = fd && ::pread(fd.get(), tail.data(), size, static_cast<off_t>(snapshot_bytes)) == static_cast<ssize_t>(size);
    journal += tail;
  }
  if (ok) {
    AtomicWriteOptions options;
    options.mode = 0600;
    options.add_context = false;
    ok = static_cast<bool>(write_file_atomic(held.journal_path(), journal, options));
  }
  if (!ok) {
    held.valid = false;
    return;
  }
  held.list_bytes = *written;
  held.journal_bytes = journal.size();
  held.carried_bytes = carried;
  held.list_stamp = stamp_of(held.list_path());
  held.journal_stamp = stamp_of(held.journal_path());
}

}  // namespace

QuarantineList::QuarantineList(std::unique_lock<std::mutex> lock, HeldQuarantineList& held)
    : lock_(std::move(lock)), held_(&held) {}

QuarantineList::QuarantineList(QuarantineList&& other) noexcept : lock_(std::move(other.lock_)), held_(other.held_) {}

QuarantineList::~QuarantineList() {
  if (!lock_.owns_lock()) return;
  const bool due = held_->fold_due();
  const fs::path dir = held_->dir;
  lock_.unlock();
  if (due) fold(dir);
}

std::vector<QuarantineEntry> QuarantineList::entries() const {
  std::vector<QuarantineEntry> out;
  out.reserve(held_->entries.size() - held_->empty_places);
  for (const auto& entry : held_->entries) {
    if (entry) out.push_back(*entry);
  }
  return out;
}

std::optional<QuarantineEntry> QuarantineList::find(std::string_view original_path,
                                                    std::optional<std::string_view> expected_hash) const {
  std::optional<std::size_t> first;
  const auto [begin, end] = held_->by_original.equal_range(original_path);
  for (auto it = begin; it != end; ++it) {
    const QuarantineEntry& entry = *held_->entries[it->second];
    if (expected_hash && !(entry.hash && *entry.hash == *expected_hash)) continue;
    if (!first || it->second < *first) first = it->second;
  }
  if (!first) return std::nullopt;
  return *held_->entries[*first];
}

bool QuarantineList::quarantined_by(std::string_view action_id) const {
  const auto it = held_->quarantined_by.find(std::string(action_id));
  return it != held_->quarantined_by.end() && exists_no_follow(it->second);
}

bool QuarantineList::restored_by(std::string_view action_id) const {
  return held_->restored_by.contains(std::string(action_id));
}

Status QuarantineList::append(const QuarantineEntry& entry) {
  QuarantineJournalRecord record;
  record.add = entry;
  if (journal_line(record).size() > kMaxQuarantineEntryBytes)
    return fail(fmt::format("quarantine entry would exceed {} bytes", kMaxQuarantineEntryBytes));
  QM_TRY_ASSIGN(held_->journal_bytes, append_journal_record(held_->dir, held_->journal_bytes, record));
  held_->journal_stamp = stamp_of(held_->journal_path());
  held_->add(std::make_shared<const QuarantineEntry>(entry));
  return {};
}

Status QuarantineList::record_removal(std::string_view quarantine_path, std::optional<std::string_view> action_id) {
  QuarantineJournalRecord record;
  record.remove = std::string(quarantine_path);
  if (action_id) record.action_id = std::string(*action_id);
  QM_TRY_ASSIGN(held_->journal_bytes, append_journal_record(held_->dir, held_->journal_bytes, record));
  held_->journal_stamp = stamp_of(held_->journal_path());
  return {};
}

void QuarantineList::forget(const QuarantineEntry& entry, std::optional<std::string_view> action_id) {
  if (const auto place = held_->place_of(entry.original_path, entry.quarantine_path)) {
    if (const auto& listed = held_->entries[*place]->action_id) held_->quarantined_by.erase(*listed);
    held_->take_out(*place);
  }
  if (action_id) {
    QuarantineJournalRecord record;
    record.remove = entry.quarantine_path;
    record.action_id = std::string(*action_id);
    held_->remember_restore(std::move(record));
  }
}

// Records the removals of the entries a read settled away, so the files on disk say what the list in memory
// does. A failure leaves them to be settled again at the next read.
void record_settled(HeldQuarantineList& held) {
  for (const std::string& stored : held.settled_away) {
    QuarantineJournalRecord record;
    record.remove = stored;
    auto size = append_journal_record(held.dir, held.journal_bytes, record);
    if (!size) break;
    held.journal_bytes = *size;
  }
  held.settled_away.clear();
  held.journal_stamp = stamp_of(held.journal_path());
}

Result<QuarantineList> open_quarantine_list(const fs::path& quarantine_dir) {
  HeldQuarantineList& held = held_list();
  for (int attempt = 0; attempt < 3; ++attempt) {
    {
      std::unique_lock lock(quarantine_manifest_mutex());
      if (held.current(quarantine_dir)) return QuarantineList(std::move(lock), held);
    }
    // Read without the list's lock, one reader at a time.
    std::lock_guard reading(loader_mutex());
    {
      std::unique_lock lock(quarantine_manifest_mutex());
      if (held.current(quarantine_dir)) return QuarantineList(std::move(lock), held);
    }
    QM_TRY_ASSIGN(HeldQuarantineList fresh, read_list(quarantine_dir));
    std::unique_lock lock(quarantine_manifest_mutex());
    if (held.folding) continue;
    fresh.generation = held.generation + 1;
    held = std::move(fresh);
    if (held.current(quarantine_dir)) {
      record_settled(held);
      return QuarantineList(std::move(lock), held);
    }
  }
  // The files keep changing under the reads: read under the lock.
  std::unique_lock lock(quarantine_manifest_mutex());
  if (!held.current(quarantine_dir)) {
    QM_TRY_ASSIGN(HeldQuarantineList fresh, read_list(quarantine_dir));
    fresh.generation = held.generation + 1;
    fresh.folding = held.folding;
    held = std::move(fresh);
    record_settled(held);
  }
  return QuarantineList(std::move(lock), held);
}

std::vector<QuarantineEntry> settle_manifest(std::vector<QuarantineEntry> entries) {
  std::optional<fs::path> listed_dir;
  std::unordered_set<std::string> listed;
  std::vector<QuarantineEntry> kept;
  kept.reserve(entries.size());
  for (QuarantineEntry& entry : entries) {
    const fs::path stored(entry.quarantine_path);
    const fs::path dir = stored.parent_path();
    if (!listed_dir || *listed_dir != dir) {
      listed_dir = dir;
      listed = names_in(dir);
    }
    // A listed name may be gone since; only an entry whose file is absent from the listing is looked at again.
    const bool stored_present = listed.contains(stored.filename().string()) || exists_no_follow(stored);
    if (stored_present || !exists_no_follow(original_path_of(entry))) kept.push_back(std::move(entry));
  }
  return kept;
}

Result<std::vector<QuarantineEntry>> load_manifest() { return load_manifest(get_quarantine_dir()); }

Result<std::vector<QuarantineEntry>> load_manifest(const fs::path& quarantine_dir) {
  QM_TRY_ASSIGN(QuarantineList list, open_quarantine_list(quarantine_dir));
  return list.entries();
}

Status save_manifest(const std::vector<QuarantineEntry>& entries) {
  return save_manifest(get_quarantine_dir(), entries);
}

std::mutex& quarantine_manifest_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace qm

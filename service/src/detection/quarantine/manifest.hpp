// The quarantine list of the service's quarantine folder as the service keeps it, and the process-wide lock that
// serialises every change of it. The file format (QuarantineEntry, the list, its journal, their readers and
// writers) lives in shared/quarantine_manifest.hpp, which this header offers too.
//
// The list is read once (manifest.json with its journal replayed, then settled) and held in memory; it is read
// again only when either file changed on disk behind the service's back. A change costs one journal record:
// the record is appended and flushed, and the list in memory changes. When the journal has grown larger than the
// list, the list is written again with every change (folded) and the journal cut back; that write runs without
// the lock, on a snapshot, so a quarantine waiting for the lock never waits for a whole-list write.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm/base/error.hpp"
#include "shared/quarantine_manifest.hpp"

namespace qm {

struct HeldQuarantineList;

// The list of one quarantine folder, held under the process-wide lock for as long as this object lives.
// Changes are written to the journal before they are made in memory; a journal write error is returned unchanged
// and changes nothing.
class QuarantineList {
 public:
  QuarantineList(std::unique_lock<std::mutex> lock, HeldQuarantineList& held);
  QuarantineList(QuarantineList&&) noexcept;
  QuarantineList& operator=(QuarantineList&&) = delete;
  // Releases the lock, then folds the journal into the list when it has outgrown it.
  ~QuarantineList();

  // The entries, oldest first.
  std::vector<QuarantineEntry> entries() const;
  // The first entry whose `original_path` equals `original_path` byte for byte and, when `expected_hash` is
  // given, whose hash is present and equal to it.
  std::optional<QuarantineEntry> find(std::string_view original_path,
                                      std::optional<std::string_view> expected_hash) const;
  // Whether the action `action_id` quarantined a file that is still stored under its entry.
  bool quarantined_by(std::string_view action_id) const;
  // Whether the action `action_id` restored a file (its removal is on record).
  bool restored_by(std::string_view action_id) const;

  // Appends the entry. An entry whose record is longer than kMaxQuarantineEntryBytes fails with "quarantine
  // entry would exceed {n} bytes".
  Status append(const QuarantineEntry& entry);
  // Records that the entry of the stored file `quarantine_path` is being taken out by `action_id`, before the
  // file moves; the list in memory keeps it until `forget`. A removal whose stored file is still there when the
  // journal is read again is ignored, so a move that never happened keeps its entry.
  Status record_removal(std::string_view quarantine_path, std::optional<std::string_view> action_id);
  // Takes the first entry with the paths of `entry` out of the list in memory after its move (record_removal
  // wrote its record).
  void forget(const QuarantineEntry& entry, std::optional<std::string_view> action_id);

 private:
  std::unique_lock<std::mutex> lock_;
  HeldQuarantineList* held_;
};

// The list of `quarantine_dir` under the lock: read first when not held yet or changed on disk (that read runs
// before the lock is taken). Errors: the read or parse error of the list or of its journal, unchanged (see
// read_manifest_state).
Result<QuarantineList> open_quarantine_list(const std::filesystem::path& quarantine_dir);

// The settled list of the service's quarantine folder (get_quarantine_dir), or of `quarantine_dir`: the list with
// its journal replayed, leaving out an entry whose stored file is gone while something is at its original path (a
// move that never happened after its entry was written, or a restore that ended before its entry was taken out).
// A missing list is the empty list. Errors as open_quarantine_list's.
Result<std::vector<QuarantineEntry>> load_manifest();
Result<std::vector<QuarantineEntry>> load_manifest(const std::filesystem::path& quarantine_dir);

// Leaves out the entries load_manifest settles (stored file gone, something at the original path).
std::vector<QuarantineEntry> settle_manifest(std::vector<QuarantineEntry> entries);

// save_manifest (shared/quarantine_manifest.hpp) for the service's quarantine folder.
Status save_manifest(const std::vector<QuarantineEntry>& entries);

// The process-wide lock of every quarantine list.
std::mutex& quarantine_manifest_mutex();

}  // namespace qm

// The quarantine manifest's file format: "manifest.json" in a quarantine folder, a JSON array of QuarantineEntry
// records in the order the files were quarantined. Everything that reads or writes such a file (the quarantine,
// its restore, the migration that merges a legacy quarantine) goes through the reader and writer here, so every
// manifest one of them writes reads back for the others.
//
//   read_manifest_text(text)      the list a manifest text holds, as written; nothing on disk is looked at
//   read_manifest_state(dir)      the list with the changes of its journal applied
//   save_manifest(dir, entries)   writes the list through a temporary sibling, flushed and renamed, and drops
//                                 the journal its list now holds
//   manifest_text(entries)        the text save_manifest writes
// The text is read into records as a stream and written record by record, never as a whole-document tree.
//
// The journal: "manifest.journal" beside the list holds the changes made since the list was last written, one
// JSON record per line, each written with one append and flushed:
//   {"add":{...the entry...}}                           an entry appended to the list
//   {"remove":"{quarantine_path}","action_id":"{id}"}   the entry of that stored file taken out (a restore; the
//                                                       action id is null when no action asked for it)
// A last line without its line feed is a record a crash cut short: it is ignored (and cut off before the next
// append). Replaying is idempotent, so a list written with the journal's changes while the journal was not yet
// dropped reads the same: an add of a stored path the list already names is skipped, and a removal applies only
// when the stored file is gone (a restore writes it before its move, so a move that never happened keeps the
// entry).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm/base/error.hpp"

namespace qm {

inline constexpr const char* kQuarantineManifestName = "manifest.json";
inline constexpr const char* kQuarantineJournalName = "manifest.journal";

// The largest entry written: a quarantine whose entry would be longer (its escaped text) fails with "quarantine
// entry would exceed {n} bytes". The list as a whole has no bound.
inline constexpr std::uint64_t kMaxQuarantineEntryBytes = 64ULL * 1024 * 1024;

// One quarantined file.
struct QuarantineEntry {
  std::string original_path;    // where the file was (the path as passed; a link's final target when it was one)
  std::string quarantine_path;  // {quarantine folder}/{uuid}.bin
  std::optional<std::string> hash = std::nullopt;    // the expected hash as passed (letter case kept)
  std::string quarantined_at;                        // RFC 3339 UTC, zone +00:00
  std::optional<std::uint32_t> mode = std::nullopt;  // the file's permission bits before the move (key "mode")
  // The original path's bytes in lower-case hexadecimal when they are not UTF-8 (key "original_path_bytes"):
  // restore puts the file back under them; `original_path` stays the text lookups compare and lines show.
  std::optional<std::string> original_path_bytes = std::nullopt;
  // The action that quarantined the file (key "action_id"), so the action repeated after a crash is known done.
  std::optional<std::string> action_id = std::nullopt;

  bool operator==(const QuarantineEntry&) const = default;
};

// The records of a manifest text. Errors, unchanged: text that is not UTF-8 ("stream did not contain valid
// UTF-8"), or the reader's ("missing field `original_path` at line 1 column 3", "duplicate field `hash` ...",
// "invalid type: integer `1`, expected struct QuarantineEntry ...", "trailing characters ..."). A record may also
// come in the array form (values in field order).
Result<std::vector<QuarantineEntry>> read_manifest_text(std::string_view text);

// The path an entry restores to: its recorded bytes when it has them, else `original_path`.
std::filesystem::path original_path_of(const QuarantineEntry& entry);

// The entry for a file quarantined from `path`: `original_path` is its text, and `original_path_bytes` holds its
// bytes when they are not UTF-8.
void set_original_path(QuarantineEntry& entry, const std::filesystem::path& path);

// One line of the journal.
struct QuarantineJournalRecord {
  std::optional<QuarantineEntry> add = std::nullopt;
  std::optional<std::string> remove = std::nullopt;     // a stored file's quarantine_path
  std::optional<std::string> action_id = std::nullopt;  // the removal's action
};

// The line (with its line feed) of a journal record.
std::string journal_line(const QuarantineJournalRecord& record);

// A list and the journal that changed it, as read from a quarantine folder.
struct ManifestState {
  std::vector<QuarantineEntry> entries;
  // The journal's removals with an action id that took an entry out (or found it already out), oldest first.
  std::vector<QuarantineJournalRecord> restored_by;
  std::uint64_t list_bytes = 0;     // the size of manifest.json (0 when missing)
  std::uint64_t journal_bytes = 0;  // the journal's size up to its last whole record
};

// The list of `quarantine_dir`/manifest.json (empty when its metadata cannot be read) with the changes of the
// journal beside it replayed; of the entries naming one stored file only the first is kept. Errors: the list's read or
// parse error, unchanged (text that is not UTF-8 included), or a journal line that does not read: its reader's error.
Result<ManifestState> read_manifest_state(const std::filesystem::path& quarantine_dir);

// Appends one record to the journal of `quarantine_dir` (created 0600, never through a link) with one write, cut
// back first to `valid_bytes` when the file is longer (a torn record), and flushes it. Gives the journal's new
// size. Errors are the operating system's, unchanged.
Result<std::uint64_t> append_journal_record(const std::filesystem::path& quarantine_dir, std::uint64_t valid_bytes,
                                            const QuarantineJournalRecord& record);

// Writes the list in the pretty form (two-space indentation, keys in record order, a missing hash as null, the
// `mode`, `original_path_bytes` and `action_id` keys only when known, no final line feed; "[]" when empty) to
// `quarantine_dir`/manifest.json through a temporary sibling that is flushed and renamed over it, mode 0600, then
// removes the journal beside it. Errors are the operating system's, unchanged.
Status save_manifest(const std::filesystem::path& quarantine_dir, const std::vector<QuarantineEntry>& entries);

// Writes the list as save_manifest does, without touching the journal; gives the size written. `entries` may be
// given through pointers, so a caller can write a snapshot it shares.
Result<std::uint64_t> write_manifest_list(const std::filesystem::path& quarantine_dir,
                                          const std::vector<const QuarantineEntry*>& entries);

// The pretty text save_manifest writes.
std::string manifest_text(const std::vector<QuarantineEntry>& entries);

}  // namespace qm

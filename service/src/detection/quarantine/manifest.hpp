// The quarantine manifest: "manifest.json" in the quarantine folder, a JSON array of QuarantineEntry records in
// the order the files were quarantined, and the process-wide lock that serialises every load-change-save of it.
//
// The read and write API (also for code that rewrites a manifest, such as a migration):
//   load_manifest(dir)            the settled list (see below), or the read or parse error
//   read_manifest_text(text)      the list a manifest text holds, as written; nothing on disk is looked at
//   save_manifest(dir, entries)   writes the list through a temporary sibling, flushed and renamed
//   manifest_text(entries)        the text save_manifest writes
// The text is read into records as a stream and written record by record, never as a whole-document tree, and
// the read limit is the write limit, so every manifest this service writes reads back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm/base/error.hpp"

namespace qm {

inline constexpr const char* kQuarantineManifestName = "manifest.json";

// The largest manifest that is written and read. A change that would write more fails with
// "quarantine manifest would exceed {n} bytes" (a restore always shrinks it, so restores keep working).
inline constexpr std::uint64_t kMaxQuarantineManifestBytes = 256ULL * 1024 * 1024;

// One quarantined file.
struct QuarantineEntry {
  std::string original_path;    // where the file was (the path as passed; a link's final target when it was one)
  std::string quarantine_path;  // {quarantine folder}/{uuid}.bin
  std::optional<std::string> hash = std::nullopt;    // the expected hash as passed (letter case kept)
  std::string quarantined_at;                        // RFC 3339 UTC, zone +00:00
  std::optional<std::uint32_t> mode = std::nullopt;  // the file's permission bits before the move (key "mode")

  bool operator==(const QuarantineEntry&) const = default;
};

// The manifest of the service's quarantine folder (get_quarantine_dir), or of `quarantine_dir`.
// A manifest whose metadata cannot be read (missing) is the empty list. Errors, unchanged: the read error (also
// text that is not UTF-8, or "file larger than {n} bytes"), or the reader's ("missing field `original_path` at
// line 1 column 3", "duplicate field `hash` ...", "invalid type: integer `1`, expected struct QuarantineEntry
// ...", "trailing characters ...").
// The list is settled: an entry whose stored file is gone while something is at its original path is left out
// (a move that never happened after its entry was written, or a restore that ended before its entry was taken
// out). The file itself changes only when the caller saves.
Result<std::vector<QuarantineEntry>> load_manifest();
Result<std::vector<QuarantineEntry>> load_manifest(const std::filesystem::path& quarantine_dir);

// The records of a manifest text, with the reader's errors as above; nothing is settled.
Result<std::vector<QuarantineEntry>> read_manifest_text(std::string_view text);

// Leaves out the entries load_manifest settles (stored file gone, something at the original path).
std::vector<QuarantineEntry> settle_manifest(std::vector<QuarantineEntry> entries);

// Writes the list in the pretty form (two-space indentation, keys in record order, a missing hash as null, a
// `mode` key only when known, no final line feed; "[]" when empty) through a temporary sibling that is flushed and
// renamed over the manifest, mode 0600. Errors are the operating system's, unchanged, or the size refusal above.
Status save_manifest(const std::vector<QuarantineEntry>& entries);
Status save_manifest(const std::filesystem::path& quarantine_dir, const std::vector<QuarantineEntry>& entries);

// The pretty text save_manifest writes.
std::string manifest_text(const std::vector<QuarantineEntry>& entries);

// Held from load to save by every change of a manifest (quarantine and restore), process-wide.
std::mutex& quarantine_manifest_mutex();

}  // namespace qm

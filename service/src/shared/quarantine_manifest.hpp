// The quarantine manifest's file format: "manifest.json" in a quarantine folder, a JSON array of QuarantineEntry
// records in the order the files were quarantined. Everything that reads or writes such a file (the quarantine,
// its restore, the migration that merges a legacy quarantine) goes through the reader and writer here, so every
// manifest one of them writes reads back for the others.
//
//   read_manifest_text(text)      the list a manifest text holds, as written; nothing on disk is looked at
//   save_manifest(dir, entries)   writes the list through a temporary sibling, flushed and renamed
//   manifest_text(entries)        the text save_manifest writes
// The text is read into records as a stream and written record by record, never as a whole-document tree, and
// the read limit is the write limit.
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

// The largest manifest that is written and read: readers read the file with this size limit. A change that would
// write more fails with "quarantine manifest would exceed {n} bytes" (a restore always shrinks it, so restores
// keep working).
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

// The records of a manifest text. Errors, unchanged: text that is not UTF-8 ("stream did not contain valid
// UTF-8"), or the reader's ("missing field `original_path` at line 1 column 3", "duplicate field `hash` ...",
// "invalid type: integer `1`, expected struct QuarantineEntry ...", "trailing characters ..."). A record may also
// come in the array form (values in field order).
Result<std::vector<QuarantineEntry>> read_manifest_text(std::string_view text);

// Writes the list in the pretty form (two-space indentation, keys in record order, a missing hash as null, a
// `mode` key only when known, no final line feed; "[]" when empty) to `quarantine_dir`/manifest.json through a
// temporary sibling that is flushed and renamed over it, mode 0600. Errors are the operating system's, unchanged,
// or the size refusal above.
Status save_manifest(const std::filesystem::path& quarantine_dir, const std::vector<QuarantineEntry>& entries);

// The pretty text save_manifest writes.
std::string manifest_text(const std::vector<QuarantineEntry>& entries);

}  // namespace qm

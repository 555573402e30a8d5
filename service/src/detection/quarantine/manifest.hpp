// The quarantine manifest: "manifest.json" in the quarantine folder, a JSON array of QuarantineEntry records in
// the order the files were quarantined, and the process-wide lock that serialises every load-change-save of it.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qm/base/error.hpp"

namespace qm {

inline constexpr const char* kQuarantineManifestName = "manifest.json";

// One quarantined file.
struct QuarantineEntry {
  std::string original_path;    // the path exactly as the caller passed it (non-UTF-8 bytes as U+FFFD)
  std::string quarantine_path;  // {quarantine folder}/{uuid}.bin
  std::optional<std::string> hash = std::nullopt;  // the expected hash as passed (letter case kept)
  std::string quarantined_at;                      // RFC 3339 UTC, zone +00:00

  bool operator==(const QuarantineEntry&) const = default;
};

// The manifest of the service's quarantine folder (get_quarantine_dir), or of `quarantine_dir`.
// A manifest whose metadata cannot be read (missing) is the empty list. Errors, unchanged: the read error (also
// text that is not UTF-8), or the reader's ("missing field `original_path` at line 1 column 3", "duplicate field
// `hash` ...", "invalid type: integer `1`, expected struct QuarantineEntry ...", "trailing characters ...").
Result<std::vector<QuarantineEntry>> load_manifest();
Result<std::vector<QuarantineEntry>> load_manifest(const std::filesystem::path& quarantine_dir);

// Writes the list in the pretty form (two-space indentation, keys in record order, a missing hash as null, no
// final line feed; "[]" when empty) through a temporary sibling that is flushed and renamed over the manifest,
// mode 0600. Errors are the operating system's, unchanged.
Status save_manifest(const std::vector<QuarantineEntry>& entries);
Status save_manifest(const std::filesystem::path& quarantine_dir, const std::vector<QuarantineEntry>& entries);

// The pretty text save_manifest writes.
std::string manifest_text(const std::vector<QuarantineEntry>& entries);

// Held from load to save by every change of a manifest (quarantine and restore), process-wide.
std::mutex& quarantine_manifest_mutex();

}  // namespace qm

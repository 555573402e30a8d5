// The quarantine manifest of the service's quarantine folder and the process-wide lock that serialises every
// load-change-save of it. The file format (QuarantineEntry, its reader and writer, the file name and the size
// bound) lives in shared/quarantine_manifest.hpp, which this header offers too.
//
//   load_manifest(dir)            the settled list (see below), or the read or parse error
//   save_manifest(dir, entries)   writes the list through a temporary sibling, flushed and renamed
#pragma once

#include <filesystem>
#include <mutex>
#include <vector>

#include "qm/base/error.hpp"
#include "shared/quarantine_manifest.hpp"

namespace qm {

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

// Leaves out the entries load_manifest settles (stored file gone, something at the original path).
std::vector<QuarantineEntry> settle_manifest(std::vector<QuarantineEntry> entries);

// save_manifest (shared/quarantine_manifest.hpp) for the service's quarantine folder.
Status save_manifest(const std::vector<QuarantineEntry>& entries);

// Held from load to save by every change of a manifest (quarantine and restore), process-wide.
std::mutex& quarantine_manifest_mutex();

}  // namespace qm

// What every hash-based detection rests on: file hashes (compute_file_sha256 from qm/sha256.hpp), modification
// times in Unix milliseconds, the reputation verdict of one hash (IntelHit) and a hashed file waiting for a batch
// check (PendingItem).
//
// Scan hit lines print a hit's label and confidence with qm::debug_option (Some("label") / None, Some(100) / None).
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "qm/base/integers.hpp"
#include "qm/json.hpp"
#include "qm/sys/sha256.hpp"

namespace qm {

// Bounds of the hashing that runs on every pass of the main loop (quick scan, telemetry's executables), so files
// any user can plant (huge or sparse ones, or many) cannot stall the loop: a larger file gets no hash, and a pass
// spends about this long on new hashes at most, leaving the rest for the next pass.
inline constexpr std::uint64_t kPassHashMaxFileBytes = std::uint64_t{256} * 1024 * 1024;
inline constexpr std::chrono::seconds kPassHashBudget{3};

// The modification time of metadata the caller already holds, in whole milliseconds since the Unix epoch
// (seconds * 1000 + nanoseconds / 1,000,000, remainder dropped); 0 for a time before the epoch.
U128 file_mtime_ms(const struct stat& metadata);

// One reputation verdict for one SHA-256, as the backend sent it or as the offline bloom filter makes it.
struct IntelHit {
  std::string sha256;  // as received: not normalised; compare lower-cased forms
  std::optional<std::string> label;
  std::optional<std::string> description;
  std::optional<std::int32_t> confidence;  // a percentage in practice; absent counts as 0 for auto-quarantine
  std::optional<std::string> source;
  std::optional<std::string> signature;

  bool operator==(const IntelHit&) const = default;
};

// A file that was hashed successfully and waits for its batch check. The path is plain text, not a
// filesystem::path: a deep scan makes one item per file, and splitting every path into components would cost more
// than the rest of an unchanged file's visit; only a hit turns into a filesystem::path.
struct PendingItem {
  std::string path;    // bytes as the directory walk gave them
  std::string sha256;  // 64 lower-case hex digits

  bool operator==(const PendingItem&) const = default;
};

}  // namespace qm

// Reader: `qm::read_json<qm::IntelHit>(text)` or `reader_for<IntelHit>()` inside another record. Only "sha256" is
// required; optional keys may be missing or null; unknown keys are skipped, a repeated key is "duplicate field";
// "confidence" must be an integer in the signed 32-bit range ("i32"); the array form holds the six values in
// member order; errors name "struct IntelHit".
template <>
struct qm::json::ReaderFor<qm::IntelHit> {
  static Reader<qm::IntelHit> get();
};

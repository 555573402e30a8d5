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
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm/base/index_iterator.hpp"
#include "qm/base/integers.hpp"
#include "qm/base/text_list.hpp"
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

// Hits in list order, held compactly: the five texts of each hit in one TextList (an absent one as an empty text
// with its flag cleared), the confidence and the flags beside it. A hit costs 28 bytes and its texts' bytes, where
// an IntelHit costs 200 (and a heap block for each longer text), so a reply of many hits costs about its size.
class IntelHitList {
 public:
  using value_type = IntelHit;
  using const_iterator = IndexIterator<IntelHitList, IntelHit>;
  using iterator = const_iterator;

  IntelHitList() = default;
  IntelHitList(std::initializer_list<IntelHit> hits);

  std::size_t size() const { return extras_.size(); }
  bool empty() const { return extras_.empty(); }
  // The hit, made anew from the list.
  IntelHit operator[](std::size_t i) const;
  // The hit's sha256 alone, as received.
  std::string_view sha256(std::size_t i) const { return texts_[kTexts * i]; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

  // Room for `count` more hits whose texts hold `bytes` bytes in all.
  void reserve(std::size_t count, std::size_t bytes);
  void push_back(const IntelHit& hit);
  // Bytes held beyond the hits (the buffers' spare room), and what the hits' texts hold together.
  std::size_t spare_bytes() const;
  std::size_t text_bytes() const { return texts_.bytes(); }
  void shrink_to_fit();

  bool operator==(const IntelHitList&) const = default;

 private:
  static constexpr std::size_t kTexts = 5;  // sha256, label, description, source, signature
  struct Extra {
    std::int32_t confidence = 0;
    std::uint8_t present = 0;  // bit 0 label, 1 description, 2 source, 3 signature, 4 confidence

    bool operator==(const Extra&) const = default;
  };
  TextList texts_;
  std::vector<Extra> extras_;
};

// Room for `count` hits read from a JSON array of `span` bytes (json::list_up_to): a hit in the array takes at least
// four bytes besides its texts (the shortest is [""]) and a comma follows all but the last, so the rest of the span
// bounds their texts' bytes (escapes only shorten them).
void reserve_list(IntelHitList& list, std::size_t count, std::size_t span);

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

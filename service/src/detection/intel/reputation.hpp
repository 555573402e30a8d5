// The backend's reputation check of a batch of SHA-256 hashes, and the rule by which a failed check falls back
// on the offline bloom filter.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/agent_config.hpp"
#include "detection/intel/hashing.hpp"
#include "detection/intel/local_bloom.hpp"
#include "qm/base/error.hpp"
#include "qm/net/http.hpp"
#include "shared/health.hpp"

namespace qm {

inline constexpr std::string_view kCheckHashesEndpoint = "/api/agent/intel/check-hashes";

// More hits than any batch can need: such a reply is refused whole (it would turn into as many findings).
inline constexpr std::size_t kMaxCheckHashesHits = 10'000;

// The backend's answer: the verdicts in the order sent.
struct CheckHashesResp {
  std::vector<IntelHit> hits;

  bool operator==(const CheckHashesResp&) const = default;
};

// `api_base_url` without its trailing '/' characters, then "/api/agent/intel/check-hashes".
std::string check_hashes_url(std::string_view api_base_url);

// POSTs {"hashes":[...]} (compact, the hashes as given and in the given order) with "X-Agent-Key" and returns the
// reply's hits. Errors: the client's for a failed request or body read; the JSON reader's message for a 2xx body
// that is not a CheckHashesResp (the backend text masked and cut); "check-hashes: reply holds {n} hits, more than
// 10000" for an oversized answer; "check-hashes: HTTP {status} - {body}" for any other status. A 2xx answer
// records the backend contact in `health` before the body is read. No retry.
Result<IntelHitList> check_hashes_batch(const std::vector<std::string>& hashes, const HttpClient& client,
                                        const Config& config, RwLocked<ConnectivityHealth>& health);

// The hash list of a batch: every item's hash lower-cased, sorted by byte order, duplicates dropped (files with
// equal content cost one entry of the request).
std::vector<std::string> batch_hash_list(const std::vector<PendingItem>& items);

// The hits of a batch paired with its files: for each hit in order, every item whose hash equals the hit's
// lower-cased hash, in item order, with a copy of the hit. Hits without a matching item are dropped; a hash the
// reply lists twice pairs its files twice.
std::vector<std::pair<std::filesystem::path, IntelHit>> match_hits(const std::vector<PendingItem>& items,
                                                                   const IntelHitList& hits);

// The offline judgement of a batch whose check failed, made under the holder's read lock.
struct BloomFallback {
  bool bloom_loaded = false;  // a filter was held
  IntelHitList hits;          // bloom_fallback_hits over the batch, empty when no filter was held
};
BloomFallback bloom_fallback(const std::vector<std::string>& hashes, const RwLocked<std::optional<LocalBloom>>& bloom);

// What the scans make of one batch's check: its hits, or on its error the bloom fallback with one line on standard
// error, as check_hashes_or_fallback below. For a check made elsewhere (on another thread) and judged here.
IntelHitList hits_or_fallback(const std::vector<std::string>& hashes, Result<IntelHitList> checked,
                              const RwLocked<std::optional<LocalBloom>>& bloom);

// The scans' road for one batch: check_hashes_batch, and on its error the bloom fallback with one line on
// standard error, "check-hashes failed ({error}); using bloom fallback" or "check-hashes failed ({error}); no
// bloom loaded" ({error} is the outermost message, control characters escaped). Never fails.
IntelHitList check_hashes_or_fallback(const std::vector<std::string>& hashes, const HttpClient& client,
                                      const Config& config, RwLocked<ConnectivityHealth>& health,
                                      const RwLocked<std::optional<LocalBloom>>& bloom);

}  // namespace qm

// Reader: "hits" required (an array of IntelHit, one bad element fails the whole reply), unknown keys skipped,
// a repeated key "duplicate field"; the array form holds the one value; errors name "struct CheckHashesResp".
template <>
struct qm::json::ReaderFor<qm::CheckHashesResp> {
  static Reader<qm::CheckHashesResp> get();
};

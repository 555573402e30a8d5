/*
 * Sends a batch of SHA-256 hashes to the backend's check-hashes endpoint and turns the reply into
 * a hit list, with the offline bloom filter answering when the check fails. check_hashes_batch
 * writes the request body by hand, posts it, records backend contact on any 2xx answer, reads the
 * reply through a reader that caps the list, and refuses an oversized reply. hits_or_fallback
 * takes that result and, on error, asks the shared filter under its read lock and logs one line.
 * batch_hash_list builds the lower-cased, deduplicated list that is sent, and match_hits maps hits
 * back to the batch's files, ignoring case on both sides.
 */
#include "detection/intel/reputation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "core/backend.hpp"
#include "qm/base/console.hpp"
#include "qm/base/text.hpp"
#include "qm/json.hpp"

namespace qm {

namespace {

// The reply as the check reads it: the hits past the bound are only counted, never read as records.
struct CappedHits {
  // `listed` is the element count of the reply's array; `items` holds at most kMaxCheckHashesHits
  // of them read as records.
  json::CappedList<IntelHit, IntelHitList> hits;
};

const json::Reader<CappedHits>& capped_hits_reader() {
  // Built once on first use and reused by every check; unlike the CheckHashesResp reader below, it
  // stops reading records past the bound.
  static const json::Reader<CappedHits> reader =
      json::Record<CappedHits>("CheckHashesResp")
          .required("hits", &CappedHits::hits,
                    json::list_up_to<IntelHit, IntelHitList>(json::reader_for<IntelHit>(), kMaxCheckHashesHits))
          .reader();
  return reader;
}

// {"hashes":[...]} written straight into its text: a value tree of 400 strings costs more than the request.
std::string check_hashes_body(const std::vector<std::string>& hashes) {
  std::string body = R"({"hashes":[)";
  // 67 bytes per hash is 64 hex digits, two quotes and a comma, plus 2 for "]}"; 400 hashes
  // reserve 11 + 26,800 + 2 = 26,813 bytes.
  body.reserve(body.size() + hashes.size() * 67 + 2);
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    // A comma goes before every element but the first; an empty batch gives {"hashes":[]}.
    if (i > 0) body += ',';
    json::append_json_string(body, hashes[i]);
  }
  body += "]}";
  return body;
}

}  // namespace

std::string check_hashes_url(std::string_view api_base_url) { return backend_url(api_base_url, kCheckHashesEndpoint); }

Result<IntelHitList> check_hashes_batch(const std::vector<std::string>& hashes, const HttpClient& client,
                                        const Config& config, RwLocked<ConnectivityHealth>& health) {
  QM_TRY_ASSIGN(HttpResponse response,
                client.post_json(check_hashes_url(config.api_base_url), check_hashes_body(hashes),
                                 {{"X-Agent-Key", config.agent_key}}));
  if (!response.is_success()) return fail(http_error("check-hashes", response, {config.agent_key}));
  // Any 2xx answer is contact with the backend, whatever its body holds.
  record_backend_contact(health);
  QM_TRY_ASSIGN(std::string text, response.bytes());
  Result<CappedHits> reply = read_json<CappedHits>(text, capped_hits_reader());
  // The reader's message may quote the body: it is shown as a backend text.
  if (!reply) return fail(shown_backend_text(reply.error().message(), {config.agent_key}));
  // The bound is exclusive of equality: 10,000 listed hits pass, 10,001 fail with "reply holds
  // 10001 hits, more than 10000".
  if (reply->hits.listed > kMaxCheckHashesHits) {
    return fail(
        fmt::format("check-hashes: reply holds {} hits, more than {}", reply->hits.listed, kMaxCheckHashesHits));
  }
  IntelHitList& hits = reply->hits.items;
  // Records in the object form and escapes leave room unused; a little is kept rather than copied away.
  if (hits.spare_bytes() > hits.text_bytes() / 8 + 64) hits.shrink_to_fit();
  return std::move(hits);
}

std::vector<std::string> batch_hash_list(const std::vector<PendingItem>& items) {
  std::vector<std::string> hashes;
  hashes.reserve(items.size());
  // Lower-casing comes before sorting so "AB…" and "ab…" become one entry; unique only drops
  // neighbours, hence the sort first.
  for (const auto& item : items) hashes.push_back(ascii_lower(item.sha256));
  std::sort(hashes.begin(), hashes.end());
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
  return hashes;
}

std::vector<std::pair<std::filesystem::path, IntelHit>> match_hits(const std::vector<PendingItem>& items,
                                                                   const IntelHitList& hits) {
  // Keys are lower-cased hashes and values point at the items' paths, so the items must outlive
  // this call; one map makes each hit's lookup a single find.
  std::unordered_map<std::string, std::vector<const std::string*>> by_hash;
  for (const auto& item : items) by_hash[ascii_lower(item.sha256)].push_back(&item.path);
  std::vector<std::pair<std::filesystem::path, IntelHit>> matched;
  for (std::size_t i = 0; i < hits.size(); ++i) {
    const auto found = by_hash.find(ascii_lower(hits.sha256(i)));
    if (found == by_hash.end()) continue;
    // The hit is taken out of the list once, then copied for each file of its hash.
    const IntelHit hit = hits[i];
    for (const std::string* path : found->second) matched.emplace_back(std::filesystem::path(*path), hit);
  }
  return matched;
}

BloomFallback bloom_fallback(const std::vector<std::string>& hashes, const RwLocked<std::optional<LocalBloom>>& bloom) {
  // The read lock is held across the whole membership scan, so a reload cannot replace the filter
  // mid-batch.
  return bloom.read([&](const std::optional<LocalBloom>& filter) {
    if (!filter) return BloomFallback{};
    return BloomFallback{true, bloom_fallback_hits(hashes, *filter)};
  });
}

IntelHitList check_hashes_or_fallback(const std::vector<std::string>& hashes, const HttpClient& client,
                                      const Config& config, RwLocked<ConnectivityHealth>& health,
                                      const RwLocked<std::optional<LocalBloom>>& bloom) {
  return hits_or_fallback(hashes, check_hashes_batch(hashes, client, config, health), bloom);
}

IntelHitList hits_or_fallback(const std::vector<std::string>& hashes, Result<IntelHitList> checked,
                              const RwLocked<std::optional<LocalBloom>>& bloom) {
  // A successful check passes through untouched: the filter is not consulted and nothing is
  // logged.
  if (checked) return std::move(*checked);
  // The fallback runs before logging so the line can say whether a filter was held; the line is
  // written even when the filter matches nothing.
  BloomFallback fallback = bloom_fallback(hashes, bloom);
  err_line(Severity::failure, fmt::format("check-hashes failed ({}); {}", escape_for_log(checked.error().message()),
                                          fallback.bloom_loaded ? "using bloom fallback" : "no bloom loaded"));
  return std::move(fallback.hits);
}

}  // namespace qm

namespace qm::json {

Reader<CheckHashesResp> ReaderFor<CheckHashesResp>::get() {
  static const Reader<CheckHashesResp> reader =
      Record<CheckHashesResp>("CheckHashesResp").required("hits", &CheckHashesResp::hits).reader();
  return reader;
}

}  // namespace qm::json

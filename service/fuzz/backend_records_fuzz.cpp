// Fuzzes the readers of records that come from the backend or from files the agent keeps: the agent policy, the
// enrolment answers, the signed update manifest, a reputation verdict and the hash check's reply, the scan
// counters and the deep-scan cache.
// Every reader sees every input. Where a writer exists, what the reader accepted must be written and read back to
// the same record (for records whose texts are UTF-8, which is all the writers promise to carry).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/enrol.hpp"
#include "agent/policy.hpp"
#include "agent/stats.hpp"
#include "detection/intel/hashing.hpp"
#include "detection/intel/reputation.hpp"
#include "detection/scan/scan_state.hpp"
#include "qm/base/text.hpp"
#include "qm/json.hpp"
#include "qm/trust/manifest.hpp"

namespace {

bool utf8(const std::string& s) { return qm::is_valid_utf8(s); }
bool utf8(const std::optional<std::string>& s) { return !s || qm::is_valid_utf8(*s); }

void check_manifest(std::string_view text) {
  auto manifest = qm::read_json<qm::ManifestSigned>(text);
  // The packed form the update check reads must take the same texts with the same errors and sign the same text.
  auto packed = qm::read_json<qm::PackedManifest>(text);
  if (manifest.has_value() != packed.has_value()) std::abort();
  if (!manifest) {
    if (manifest.error().display() != packed.error().display()) std::abort();
    return;
  }
  const qm::ManifestSigned& m = *manifest;
  if (qm::manifest_signed_text(m) != qm::manifest_signed_text(*packed)) std::abort();
  if (qm::manifest_pretty_json(*packed) != qm::to_pretty(qm::to_json(m))) std::abort();
  (void)qm::verify_manifest_signature(m);
  (void)qm::is_plain_file_name(m.version);
  bool texts_utf8 = utf8(m.product) && utf8(m.channel) && utf8(m.platform) && utf8(m.arch) && utf8(m.version) &&
                    utf8(m.min_supported) && utf8(m.published_at) && utf8(m.notes) && utf8(m.signature);
  for (const qm::Artifact& a : m.artifacts) {
    (void)qm::is_plain_file_name(a.name);
    texts_utf8 = texts_utf8 && utf8(a.name) && utf8(a.sha256) && utf8(a.url);
  }
  if (!texts_utf8) return;
  auto back = qm::read_json<qm::ManifestSigned>(qm::to_compact(qm::to_json(m)));
  if (!back || !(*back == m)) std::abort();
}

void check_stats(std::string_view text) {
  auto stats = qm::parse_stats_json(text);
  if (!stats) return;
  if (!utf8(stats->last_quick_scan_at) || !utf8(stats->last_deep_scan_at)) return;
  auto back = qm::parse_stats_json(qm::render_stats_json(*stats));
  if (!back || !(*back == *stats)) std::abort();
}

void check_deep_cache(std::string_view text) {
  auto cache = qm::parse_deep_cache_json(text);
  if (!cache) return;
  auto back = qm::parse_deep_cache_json(qm::render_deep_cache_json(*cache));
  if (!back || !(*back == *cache)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto policy = qm::parse_agent_policy(text); !policy) (void)policy.error().display();
  (void)qm::read_json<qm::EnrolStartResponse>(text);
  (void)qm::read_json<qm::EnrolStatusResponse>(text);
  (void)qm::read_json<qm::IntelHit>(text);
  (void)qm::read_json<std::vector<qm::IntelHit>>(text);
  (void)qm::read_json<qm::CheckHashesResp>(text);
  check_manifest(text);
  check_stats(text);
  check_deep_cache(text);
  return 0;
}

/*
 * Turns the hits of one scan batch into a findings report. For each hit it asks the signature
 * cache for a status text and publisher, decides with the policy whether to quarantine the file,
 * and builds a finding. The whole report is then serialized to compact JSON and handed to
 * post_or_queue. sig_to_strings and publisher_is_trusted feed should_auto_quarantine_hit, and the
 * signature cache handle is dropped before the network request.
 */
#include "detection/scan/findings.hpp"

#include <fmt/format.h>

#include "core/backend.hpp"
#include "detection/quarantine/quarantine.hpp"
#include "qm/base/console.hpp"
#include "qm/base/text.hpp"
#include "qm/json.hpp"
#include "qm/sys/files.hpp"

namespace qm {

namespace {

// A-Z folded to a-z, nothing else.
bool equal_ascii_fold(std::string_view a, std::string_view b) {
  // Folding keeps one byte per byte, so different lengths can never match; "ACME" equals "acme",
  // but "Acme " does not.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only ASCII capitals change; bytes of multi-byte UTF-8 characters pass unchanged, so
    // non-ASCII letters must match exactly.
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

template <class T>
void put_optional(nlohmann::ordered_json& out, const char* key, const std::optional<T>& value) {
  // An absent value leaves the key out instead of writing null.
  if (value) out[key] = *value;
}

// The status text and publisher of the file; none when the cache is unusable or the lookup fails.
std::pair<std::optional<std::string>, std::optional<std::string>> signature_strings(GuardedSigCache& cache,
                                                                                    const std::filesystem::path& path) {
  Result<SignatureInfo> info = cache.get(path);
  // A failed lookup leaves both status and publisher empty, which makes should_auto_quarantine_hit
  // refuse this hit.
  if (!info) return {};
  auto [status, publisher] = sig_to_strings(*info);
  return {std::move(status), std::move(publisher)};
}

}  // namespace

std::pair<std::string, std::optional<std::string>> sig_to_strings(const SignatureInfo& info) {
  // The default covers a status value outside the three cases.
  const char* status = "unsigned";
  switch (info.status) {
    case SigStatus::Unsigned:
      status = "unsigned";
      break;
    case SigStatus::Valid:
      status = "valid";
      break;
    case SigStatus::Invalid:
      status = "invalid";
      break;
  }
  return {status, info.publisher};
}

bool publisher_is_trusted(const std::optional<std::string>& publisher, const TextList& trusted) {
  if (!publisher) return false;
  // Only the publisher is trimmed: " Acme " matches the entry "acme", while the entry " acme"
  // matches nothing.
  const std::string_view name = trim_unicode_whitespace(*publisher);
  for (const std::string_view entry : trusted) {
    if (equal_ascii_fold(name, entry)) return true;
  }
  return false;
}

bool should_auto_quarantine_hit(const AutoQuarantinePolicy& policy, std::optional<std::int32_t> confidence,
                                const std::optional<std::string>& status, const std::optional<std::string>& publisher) {
  if (!policy.auto_quarantine_enabled) return false;
  // Absent confidence counts as 0, so with the default threshold of 80 such a hit is never
  // quarantined; exactly 80 passes, since only values strictly below are refused.
  if (confidence.value_or(0) < policy.quarantine_min_confidence_pct) return false;
  if (!status) return false;
  if (*status == "unsigned") return policy.allow_unsigned;
  if (*status == "invalid") return policy.allow_invalid;
  // A valid signature with no publisher is quarantined, because publisher_is_trusted gives false
  // without one.
  if (*status == "valid") return !publisher_is_trusted(publisher, policy.trusted_publishers);
  return false;
}

nlohmann::ordered_json to_json(const FindingInputOwned& f) {
  // ordered_json keeps insertion order, so the keys come out in the order they are assigned.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["path"] = f.path;
  out["sha256"] = f.sha256;
  put_optional(out, "confidence", f.confidence);
  put_optional(out, "label", f.label);
  put_optional(out, "signature", f.signature);
  put_optional(out, "source", f.source);
  put_optional(out, "description", f.description);
  put_optional(out, "sigStatus", f.sig_status);
  put_optional(out, "publisher", f.publisher);
  return out;
}

nlohmann::ordered_json to_json(const FindingsPostOwned& report) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["deviceId"] = report.device_id;
  out["kind"] = report.kind;
  nlohmann::ordered_json findings = nlohmann::ordered_json::array();
  for (const auto& f : report.findings) findings.push_back(to_json(f));
  out["findings"] = std::move(findings);
  return out;
}

void report_findings(PathHits hits, const HttpClient& client, const Config& config, const OutboxHandle& outbox,
                     std::string_view kind, SharedSigCache sig_cache, const AutoQuarantinePolicyFn& read_policy,
                     const QuarantineFn& quarantine) {
  if (hits.empty()) return;
  // Without a policy source the defaults apply: enabled, threshold 80, unsigned and invalid
  // refused, no trusted publishers, so only validly signed hits of confidence 80 or more are
  // quarantined.
  const AutoQuarantinePolicy policy = read_policy ? read_policy() : AutoQuarantinePolicy{};

  FindingsPostOwned report{config.device_id, std::string(kind), {}};
  report.findings.reserve(hits.size());
  for (auto& [path, hit] : hits) {
    // Without a signature cache the status stays empty, so no hit of this batch is quarantined.
    auto [status, publisher] = sig_cache ? signature_strings(*sig_cache, path)
                                         : std::pair<std::optional<std::string>, std::optional<std::string>>{};
    if (should_auto_quarantine_hit(policy, hit.confidence, status, publisher)) {
      // The hit's hash goes to quarantine as received, not lower-cased; a failure is only logged
      // and the finding is still reported.
      const Status moved = quarantine ? quarantine(path, hit.sha256, kAutoQuarantineReason)
                                      : quarantine_file(path, hit.sha256, kAutoQuarantineReason);
      if (!moved) err_line(Severity::failure, "Auto-quarantine failed: " + escape_for_log(moved.error().message()));
    }
    FindingInputOwned finding;
    finding.path = path_text(path);
    finding.sha256 = ascii_lower(hit.sha256);
    finding.confidence = hit.confidence;
    // `hits` is owned by value, so its strings can be moved out.
    finding.label = std::move(hit.label);
    finding.signature = std::move(hit.signature);
    finding.source = std::move(hit.source);
    finding.description = std::move(hit.description);
    finding.sig_status = std::move(status);
    finding.publisher = std::move(publisher);
    report.findings.push_back(std::move(finding));
  }
  // The lookups are done: the cache is not held across the request.
  sig_cache.reset();

  // The report is built in full before anything is sent, so there is one request per batch.
  const std::string payload = to_compact(to_json(report));
  (void)post_or_queue(client, outbox, config,
                      BackendReport{"Findings", "report findings", kFindingsOutboxKind, kFindingsEndpoint, payload});
}

}  // namespace qm

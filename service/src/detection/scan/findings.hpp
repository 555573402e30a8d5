// Findings reports of scan batches and the auto-quarantine decision.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/agent_config.hpp"
#include "core/outbox_actor.hpp"
#include "detection/intel/hashing.hpp"
#include "detection/intel/sig_cache.hpp"
#include "qm/base/error.hpp"
#include "qm/base/text_list.hpp"
#include "qm/net/http.hpp"

namespace qm {

inline constexpr std::string_view kFindingsEndpoint = "/api/agent/scan/findings";
inline constexpr std::string_view kFindingsOutboxKind = "findings";
inline constexpr std::string_view kAutoQuarantineReason = "auto_quarantine: intel_hit";

// The effective policy values the decision reads (the agent fills them from its effective policy).
struct AutoQuarantinePolicy {
  bool auto_quarantine_enabled = true;
  std::int32_t quarantine_min_confidence_pct = 80;
  bool allow_unsigned = false;
  bool allow_invalid = false;
  TextList trusted_publishers;

  bool operator==(const AutoQuarantinePolicy&) const = default;
};

// Builds the policy values afresh; called once per report that has hits.
using AutoQuarantinePolicyFn = std::function<AutoQuarantinePolicy()>;

// Moves one file into quarantine: the path, the expected hash, the reason. The form of quarantine_file.
using QuarantineFn = std::function<Status(const std::filesystem::path&, std::optional<std::string_view>,
                                          std::optional<std::string_view>)>;

// The status text ("unsigned", "valid", "invalid") and a copy of the publisher of a file's signature information.
std::pair<std::string, std::optional<std::string>> sig_to_strings(const SignatureInfo& info);

// No publisher: false. Otherwise whether some trusted entry equals the publisher trimmed of Unicode white space,
// byte for byte after folding A-Z to a-z on both sides (the entries are not trimmed).
bool publisher_is_trusted(const std::optional<std::string>& publisher, const TextList& trusted);

// The decision, first deciding rule wins: auto-quarantine off: false; confidence (absent counts as 0) below the
// threshold: false; no status: false; "unsigned": allow_unsigned; "invalid": allow_invalid; "valid": true unless
// the publisher is trusted; any other status: false.
bool should_auto_quarantine_hit(const AutoQuarantinePolicy& policy, std::optional<std::int32_t> confidence,
                                const std::optional<std::string>& status, const std::optional<std::string>& publisher);

// One reported finding. Written with the keys in member order; absent members are left out (never null).
struct FindingInputOwned {
  std::string path;    // the file path, invalid UTF-8 replaced by U+FFFD
  std::string sha256;  // lower-cased
  std::optional<std::int32_t> confidence;
  std::optional<std::string> label;
  std::optional<std::string> signature;
  std::optional<std::string> source;
  std::optional<std::string> description;
  std::optional<std::string> sig_status;  // "sigStatus"
  std::optional<std::string> publisher;

  bool operator==(const FindingInputOwned&) const = default;
};

// The report of one batch: "deviceId", "kind", "findings".
struct FindingsPostOwned {
  std::string device_id;
  std::string kind;
  std::vector<FindingInputOwned> findings;

  bool operator==(const FindingsPostOwned&) const = default;
};

nlohmann::ordered_json to_json(const FindingInputOwned& finding);
nlohmann::ordered_json to_json(const FindingsPostOwned& report);

// The hits of one batch, each with the path of the file that has that hash.
using PathHits = std::vector<std::pair<std::filesystem::path, IntelHit>>;

// The last step of a scan batch. Nothing at all for an empty list. Otherwise the policy is read once; for each
// hit in order the signature cache is asked (under its mutex, for that one lookup) and, when the decision says
// so, the file is quarantined with the hit's hash as received and the reason "auto_quarantine: intel_hit" (a
// failure prints "Auto-quarantine failed: {error}" on standard error); then one report with a finding per hit is
// POSTed to "/api/agent/scan/findings". A refused or undelivered report is queued in the outbox under the kind
// "findings" with its lines on standard error ("Findings failed HTTP {status} (queued). Body: {body}", "Findings
// send error (queued): {error}", "Outbox enqueue failed (dropping report findings): {error}"). Never fails;
// blocking. `quarantine` replaces quarantine_file (tests); empty means quarantine_file.
void report_findings(PathHits hits, const HttpClient& client, const Config& config, const OutboxHandle& outbox,
                     std::string_view kind, SharedSigCache sig_cache, const AutoQuarantinePolicyFn& read_policy,
                     const QuarantineFn& quarantine = {});

}  // namespace qm

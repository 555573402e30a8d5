// The backend's per-device policy record, the shared holder of the newest valid copy with its entity tag, and
// the poller that keeps it current with conditional requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent_config.hpp"
#include "qm/base/error.hpp"
#include "qm/base/text_list.hpp"
#include "qm/net/http.hpp"
#include "qm/run/task.hpp"
#include "shared/health.hpp"
#include "shared/service_events.hpp"

namespace qm {

// Outbound-network level settings (JSON keys: enabled, mediumKbPerSec, highKbPerSec, extremeKbPerSec,
// requireSuspiciousContext; all required).
struct NetworkOutPolicy {
  bool enabled = false;
  std::uint64_t medium_kb_per_sec = 0;  // read and validated, not acted on
  std::uint64_t high_kb_per_sec = 0;
  std::uint64_t extreme_kb_per_sec = 0;
  bool require_suspicious_context = false;  // read and validated, not acted on

  bool operator==(const NetworkOutPolicy&) const = default;
};

// CPU and battery gates of scans (skipIfCpuAbovePct, skipIfOnBattery).
struct AgentPerformancePolicy {
  std::uint8_t skip_if_cpu_above_pct = 0;  // 0: never skip
  bool skip_if_on_battery = false;

  bool operator==(const AgentPerformancePolicy&) const = default;
};

// Scan settings (quickScanEnabled, quickScanIntervalSeconds, startupQuickScanEnabled, startupQuickScanDelaySeconds,
// deepScanEnabled, maxFilesPerQuickScan, maxDepthQuickScan).
struct AgentScansPolicy {
  bool quick_scan_enabled = false;
  std::uint64_t quick_scan_interval_seconds = 0;
  bool startup_quick_scan_enabled = false;
  std::uint64_t startup_quick_scan_delay_seconds = 0;
  bool deep_scan_enabled = false;
  std::uint64_t max_files_per_quick_scan = 0;
  std::uint64_t max_depth_quick_scan = 0;

  bool operator==(const AgentScansPolicy&) const = default;
};

// Telemetry settings (includeProcessList, includeProcessHashes, includeSignatures, ingestIntervalSeconds).
struct AgentTelemetryPolicy {
  bool include_process_list = false;
  bool include_process_hashes = false;
  bool include_signatures = false;
  std::uint64_t ingest_interval_seconds = 0;

  bool operator==(const AgentTelemetryPolicy&) const = default;
};

// Update settings (autoUpdateEnabled, updateCheckIntervalSeconds).
struct AgentUpdatesPolicy {
  bool auto_update_enabled = false;
  std::uint64_t update_check_interval_seconds = 0;

  bool operator==(const AgentUpdatesPolicy&) const = default;
};

// The agent's runtime settings (performance, scans, telemetry, updates; all required).
struct AgentRuntimePolicy {
  AgentPerformancePolicy performance;
  AgentScansPolicy scans;
  AgentTelemetryPolicy telemetry;
  AgentUpdatesPolicy updates;

  bool operator==(const AgentRuntimePolicy&) const = default;
};

// The backend's policy record (autoQuarantineEnabled, quarantineMinConfidencePct, allowUnsigned, allowInvalid,
// trustedPublishers required; networkOut and agent optional).
struct AgentPolicy {
  bool auto_quarantine_enabled = false;
  std::int32_t quarantine_min_confidence_pct = 0;
  bool allow_unsigned = false;
  bool allow_invalid = false;
  TextList trusted_publishers;
  std::optional<NetworkOutPolicy> network_out;
  std::optional<AgentRuntimePolicy> agent;

  bool operator==(const AgentPolicy&) const = default;
};

// Reads one policy document. Unknown keys are skipped; repeated keys, missing required keys, values of the wrong
// type or range fail with the JSON reader's message and position ("missing field `agent` at line 1 column 9").
Result<AgentPolicy> parse_agent_policy(std::string_view text);

// The newest policy that was fetched and read without error, and the entity tag of the response that brought it.
struct AgentPolicyState {
  std::optional<AgentPolicy> last;
  std::optional<std::string> etag;

  bool operator==(const AgentPolicyState&) const = default;
};

using SharedPolicyState = Shared<AgentPolicyState>;

// Empty: no policy, no tag.
inline SharedPolicyState make_shared_policy_state() { return make_shared_state<AgentPolicyState>(); }

// Seconds between policy fetches.
inline constexpr std::chrono::seconds kPolicyPollPeriod{50};

// The policy address: api_base_url without trailing '/', "/api/agent/policy?deviceId=", device_id as
// encode_query_value gives it.
std::string policy_url(const Config& config);

// One conditional fetch: GET policy_url with X-Agent-Key and, when a tag is stored, If-None-Match.
//   304       -> state unchanged, backend contact recorded, success;
//   200..299  -> body read as AgentPolicy ("error decoding response body" over the body read error or the
//                reader's message on failure, nothing changed); on success `last` and `etag` replaced together (the tag
//                absent when the response had no ETag of visible ASCII and tabs), then backend contact recorded;
//   otherwise -> "policy: HTTP {status} - {body}", nothing changed.
// Transport failures are the client's error and change nothing. Locks: the state's read lock only to copy the
// tag, its write lock only to assign; the health's write lock after the state's has been released.
Status fetch_agent_policy_once(const HttpClient& client, const Config& config, RwLocked<AgentPolicyState>& state,
                               RwLocked<ConnectivityHealth>& health);

// The poller loop: fetches once, then on a periodic timer whose first tick is due at once and whose later ticks
// come every `period` from the timer's start; ticks that fell due during a fetch fire at once afterwards, one fetch
// each. Failures are silent and never change the rhythm. Returns when `stop` is requested.
void run_policy_poller(const HttpClient& client, const Config& config, RwLocked<AgentPolicyState>& state,
                       RwLocked<ConnectivityHealth>& health, std::chrono::milliseconds period, std::stop_token stop);

// Starts the poller (period kPolicyPollPeriod) on a thread of `tasks` and returns at once; the poller runs until
// the group asks it to stop. `config` is the poller's own copy (it must carry the agent key).
void spawn_policy_poller(TaskGroup& tasks, HttpClient client, Config config, SharedPolicyState state,
                         SharedHealth health);

}  // namespace qm

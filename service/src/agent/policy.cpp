/*
 * Maps the backend's camelCase policy keys onto the AgentPolicy structs, parses a policy document
 * with those readers, and keeps a shared copy current with conditional requests.
 * fetch_agent_policy_once sends the stored entity tag back as If-None-Match. A 304 keeps the
 * stored copy, and a successful body replaces the policy and the tag in one write.
 * run_policy_poller repeats that fetch on a periodic timer, and spawn_policy_poller starts it on a
 * task-group thread that owns the client, the config and the shared holders. Each 304 or stored
 * success records backend contact in the shared health.
 */
#include "agent/policy.hpp"

#include <utility>

#include "core/backend.hpp"
#include "qm/base/text.hpp"
#include "qm/json.hpp"
#include "qm/net/http_json.hpp"
#include "qm/run/task.hpp"

namespace qm {

namespace {

using json::Reader;
using json::Record;

Reader<NetworkOutPolicy> network_out_reader() {
  return Record<NetworkOutPolicy>("NetworkOutPolicy")
      .required("enabled", &NetworkOutPolicy::enabled)
      .required("mediumKbPerSec", &NetworkOutPolicy::medium_kb_per_sec)
      .required("highKbPerSec", &NetworkOutPolicy::high_kb_per_sec)
      .required("extremeKbPerSec", &NetworkOutPolicy::extreme_kb_per_sec)
      .required("requireSuspiciousContext", &NetworkOutPolicy::require_suspicious_context)
      .reader();
}

Reader<AgentPerformancePolicy> performance_reader() {
  return Record<AgentPerformancePolicy>("AgentPerformancePolicy")
      .required("skipIfCpuAbovePct", &AgentPerformancePolicy::skip_if_cpu_above_pct)
      .required("skipIfOnBattery", &AgentPerformancePolicy::skip_if_on_battery)
      .reader();
}

Reader<AgentScansPolicy> scans_reader() {
  return Record<AgentScansPolicy>("AgentScansPolicy")
      .required("quickScanEnabled", &AgentScansPolicy::quick_scan_enabled)
      .required("quickScanIntervalSeconds", &AgentScansPolicy::quick_scan_interval_seconds)
      .required("startupQuickScanEnabled", &AgentScansPolicy::startup_quick_scan_enabled)
      .required("startupQuickScanDelaySeconds", &AgentScansPolicy::startup_quick_scan_delay_seconds)
      .required("deepScanEnabled", &AgentScansPolicy::deep_scan_enabled)
      .required("maxFilesPerQuickScan", &AgentScansPolicy::max_files_per_quick_scan, json::usize_reader())
      .required("maxDepthQuickScan", &AgentScansPolicy::max_depth_quick_scan, json::usize_reader())
      .reader();
}

Reader<AgentTelemetryPolicy> telemetry_reader() {
  return Record<AgentTelemetryPolicy>("AgentTelemetryPolicy")
      .required("includeProcessList", &AgentTelemetryPolicy::include_process_list)
      .required("includeProcessHashes", &AgentTelemetryPolicy::include_process_hashes)
      .required("includeSignatures", &AgentTelemetryPolicy::include_signatures)
      .required("ingestIntervalSeconds", &AgentTelemetryPolicy::ingest_interval_seconds)
      .reader();
}

Reader<AgentUpdatesPolicy> updates_reader() {
  return Record<AgentUpdatesPolicy>("AgentUpdatesPolicy")
      .required("autoUpdateEnabled", &AgentUpdatesPolicy::auto_update_enabled)
      .required("updateCheckIntervalSeconds", &AgentUpdatesPolicy::update_check_interval_seconds)
      .reader();
}

// The sub-readers are nested, so a missing or wrongly typed key inside "scans" fails the whole
// "agent" object. Because "agent" is optional at the top level, only its absence leaves
// AgentPolicy::agent empty.
Reader<AgentRuntimePolicy> runtime_reader() {
  return Record<AgentRuntimePolicy>("AgentRuntimePolicy")
      .required("performance", &AgentRuntimePolicy::performance, performance_reader())
      .required("scans", &AgentRuntimePolicy::scans, scans_reader())
      .required("telemetry", &AgentRuntimePolicy::telemetry, telemetry_reader())
      .required("updates", &AgentRuntimePolicy::updates, updates_reader())
      .reader();
}

const Reader<AgentPolicy>& agent_policy_reader() {
  // The reader is built on the first call only (a function-local static, whose initialization C++
  // makes thread-safe). parse_agent_policy and the poller's body decoding share it.
  static const Reader<AgentPolicy> reader =
      Record<AgentPolicy>("AgentPolicy")
          .required("autoQuarantineEnabled", &AgentPolicy::auto_quarantine_enabled)
          .required("quarantineMinConfidencePct", &AgentPolicy::quarantine_min_confidence_pct)
          .required("allowUnsigned", &AgentPolicy::allow_unsigned)
          .required("allowInvalid", &AgentPolicy::allow_invalid)
          .required("trustedPublishers", &AgentPolicy::trusted_publishers)
          .optional("networkOut", &AgentPolicy::network_out, network_out_reader())
          .optional("agent", &AgentPolicy::agent, runtime_reader())
          .reader();
  return reader;
}

// An entity tag is kept only when its value is visible ASCII (blanks included) and tabs, the form a header
// value must have to be read as text. This also keeps CR, LF and NUL out of the If-None-Match we send back.
std::optional<std::string> usable_etag(const HttpResponse& response) {
  auto value = response.header("etag");
  if (!value) return std::nullopt;
  for (unsigned char c : *value) {
    // Example: a tag ending in CR (0x0d) fails this test, so the whole tag is dropped. The next
    // request then carries no If-None-Match and gets the full body again.
    if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return std::nullopt;
  }
  return value;
}

}  // namespace

Result<AgentPolicy> parse_agent_policy(std::string_view text) { return read_json(text, agent_policy_reader()); }

std::string policy_url(const Config& config) {
  // backend_url joins the base and the path, and the device id is appended after
  // encode_query_value.
  return backend_url(config.api_base_url, "/api/agent/policy?deviceId=") + encode_query_value(config.device_id);
}

Status fetch_agent_policy_once(const HttpClient& client, const Config& config, RwLocked<AgentPolicyState>& state,
                               RwLocked<ConnectivityHealth>& health) {
  // The tag is copied out so the read lock is released before the network request; no lock is held
  // while waiting on the backend.
  const std::optional<std::string> etag = state.read([](const AgentPolicyState& s) { return s.etag; });

  HttpHeaders headers{{"X-Agent-Key", config.agent_key}};
  if (etag) headers.emplace_back("If-None-Match", *etag);
  // A transport error returns here with the state and health untouched.
  QM_TRY_ASSIGN(HttpResponse response, client.get(policy_url(config), std::move(headers)));

  // A 304 counts as contact with the backend even though nothing is read or stored.
  if (response.status() == 304) {
    record_backend_contact(health);
    return {};
  }
  // Any other non-2xx status, including redirects, fails here, leaving the stored policy, tag and
  // health as they were.
  if (!response.is_success()) return fail(http_error("policy", response, {config.agent_key}));

  // The new tag is taken before decoding but stored only if decoding succeeds. After a bad body,
  // the old tag therefore still matches the old policy.
  std::optional<std::string> new_etag = usable_etag(response);
  QM_TRY_ASSIGN(AgentPolicy policy, decode_json_body(response, {config.agent_key}, agent_policy_reader()));

  // Policy and tag are replaced under one write lock. If a new tag were paired with an older
  // policy, later 304s would keep that stale policy indefinitely.
  state.write([&](AgentPolicyState& s) {
    s.etag = std::move(new_etag);
    s.last = std::move(policy);
  });
  // The health lock is taken only after the state's write lock has been released, so the two locks
  // are never held together.
  record_backend_contact(health);
  return {};
}

void run_policy_poller(const HttpClient& client, const Config& config, RwLocked<AgentPolicyState>& state,
                       RwLocked<ConnectivityHealth>& health, std::chrono::milliseconds period, std::stop_token stop) {
  // A stop requested before start makes no fetch at all.
  if (stop.stop_requested()) return;
  (void)fetch_agent_policy_once(client, config, state, health);

  // The timer starts now with its first tick due at once. Each tick is scheduled from the timer's start, not from
  // the end of the previous fetch, so a slow fetch is followed at once by the ticks it overran.
  PeriodicTimer timer(period);
  while (!stop.stop_requested() && timer.wait(stop)) (void)fetch_agent_policy_once(client, config, state, health);
}

void spawn_policy_poller(TaskGroup& tasks, HttpClient client, Config config, SharedPolicyState state,
                         SharedHealth health) {
  // The lambda owns the moved copies, so they live as long as the thread. State and health are
  // shared holders, so the poller writes into the same objects the main loop reads.
  tasks.spawn("policy_poller", [client = std::move(client), config = std::move(config), state = std::move(state),
                                health = std::move(health)](std::stop_token stop) {
    run_policy_poller(client, config, *state, *health, kPolicyPollPeriod, std::move(stop));
  });
}

}  // namespace qm

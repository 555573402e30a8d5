// The agent's body: the start-up steps (startup.cpp: device identity, HTTP client, update flag, enrolment,
// registration, isolation re-applied, policy poller, caches and schedules, outbox, local bloom filter, first health
// reading, counters, action poller, pass timer) and the main loop, whose passes (pass.cpp) drain the IPC events,
// build the pass's policy, run the manual update check, flush the outbox, send telemetry, run the due quick scans and
// update check, advance protection health and sleep for the telemetry interval, all over the run's context
// (context.hpp).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string_view>

#include "agent/actions/action_poller.hpp"
#include "agent/effective_policy.hpp"
#include "agent/enrol.hpp"
#include "agent/policy.hpp"
#include "agent/run_handles.hpp"
#include "agent/telemetry.hpp"
#include "core/agent_config.hpp"
#include "core/outbox_actor.hpp"
#include "detection/intel/local_bloom.hpp"
#include "qm/base/error.hpp"
#include "qm/net/http.hpp"
#include "shared/deep_scan_state.hpp"
#include "shared/dirs.hpp"
#include "shared/enrol_state.hpp"
#include "shared/health.hpp"
#include "shared/protection_paused.hpp"
#include "shared/service_events.hpp"

namespace qm {

// Whole-request time-out of the agent's HTTP client.
inline constexpr std::chrono::seconds kAgentHttpTimeout{10};
// Period of the pass timer; its first tick is due at once.
inline constexpr std::chrono::seconds kPassTimerPeriod{5};
// Stored requests resent per pass.
inline constexpr std::int64_t kOutboxFlushLimit = 20;
inline constexpr const char* kOutboxFileName = "outbox.sqlite";
// The folder in state_dir that holds the bloom filter files.
inline constexpr const char* kIntelDirName = "intel";

// What the agent takes from the machine besides its inputs, so tests can give their own.
struct AgentOptions {
  std::filesystem::path agent_state_dir;  // stats.json, deep_scan_cache.json: state_base_dir() in the service
  std::chrono::milliseconds enrol_poll_interval = kEnrolPollInterval;
  // Ends an enrolment wait (with its error), the pass timer wait or the pass sleep (then the run returns
  // success), and stops the run's background threads. The service never requests it.
  std::stop_token stop;
  // What the loop's telemetry cycles read of the machine.
  TelemetryHost telemetry_host = production_telemetry_host();
  // The action poller's base delay, from which its back-off doubles.
  std::chrono::seconds action_poll_base_delay = kActionPollBaseDelay;
  // The detection engine's test settings (deep-scan roots, quarantine kill pause).
  DetectionSettings detection;
};

// The service's own: state_base_dir(), polls every 3 s, no stop, and the test settings read once from the process
// environment: the action poller's base delay (action_poll_base_delay), the deep-scan roots
// (deep_scan_roots_setting) and the quarantine kill pause (quarantine_kill_pause).
AgentOptions production_agent_options();

// The agent body. Returns an error with its chain of context texts when a start-up step fails; once the loop has
// begun it does not return (unless options.stop is requested). Before it returns, the threads it started are
// asked to stop and joined.
Status run_agent_service(Config config, SharedDirs dirs, SharedEnrolState enrol_state,
                         ProtectionPaused protection_paused, SharedHealth health, SharedDeepScanState deep_scan_state,
                         ServiceEventReceiver events);
Status run_agent_service(Config config, SharedDirs dirs, SharedEnrolState enrol_state,
                         ProtectionPaused protection_paused, SharedHealth health, SharedDeepScanState deep_scan_state,
                         ServiceEventReceiver events, const AgentOptions& options);

// The start-up load of the bloom filter from the `intel` folder: a filter that loads goes into the holder and
// "Loaded local bloom on startup" is printed; when the files are absent or do not load (unreadable, unparsable,
// refused parameters, wrong bit-set length) nothing is printed and the holder is left as it is. Returns whether the
// holder holds a filter afterwards.
bool load_bloom_on_startup(const std::filesystem::path& intel_dir, RwLocked<std::optional<LocalBloom>>& holder);

// Everything the drain reads or changes.
struct DrainContext {
  const RunHandles& handles;  // its pause flag, deep-scan state, policy state and configuration
  ServiceEventReceiver& events;
  bool& manual_update_requested;
  ScanGates gates;
  // Starts the deep-scan task once the request has passed and the state is marked running.
  std::function<void()> start_deep_scan;
};

// Takes every queued event without waiting and handles each in arrival order:
//   PauseRequested(b)       -> stores b in protection_paused, prints "Protection paused: {b}";
//   DeepScanRequested       -> checks the gates against a fresh effective policy, printing one of
//                              "Deep scan request ignored: deepScanEnabled=false", "... skip gate hit (cpu/battery)"
//                              or "... already running" on standard error when one holds; the policy and gates
//                              are evaluated by the first such request of the drain, and later ones in the same
//                              drain take its verdict (and test only whether a scan runs); a request that passes
//                              marks the state running with its progress reset (one step under the write lock)
//                              and calls start_deep_scan;
//   DeepScanCancelRequested -> sets cancel_requested (also when no scan runs);
//   UpdateCheckRequested    -> sets manual_update_requested.
void drain_events(DrainContext& context);

// Sends up to `limit` stored requests again, each as a POST of its payload to `api_base_url` (trailing '/'
// removed) followed by its endpoint, with the string entries of its stored headers and no other header. A 2xx
// answer records a backend contact and removes the row; another status records "HTTP {status text}", a failed
// request the client's error text. A failed fetch prints "Outbox fetch failed: {error}" on standard error.
void flush_outbox(const HttpClient& client, const OutboxHandle& outbox, std::string_view api_base_url,
                  std::int64_t limit, RwLocked<ConnectivityHealth>& health);

// The request headers of a stored headers text: every entry of a JSON object whose value is a string, in order (a
// repeated name keeps its first place and takes the later value); none when the text is not a JSON object.
HttpHeaders stored_request_headers(std::string_view headers_text);

}  // namespace qm

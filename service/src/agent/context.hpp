// The agent run's context: what the supervisor hands over, what start-up creates and the loop keeps, and the
// threads of the run. The start-up steps (startup.cpp) and the pass steps (pass.cpp) are small functions over it,
// listed in the order they run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "agent/agent.hpp"
#include "agent/effective_policy.hpp"
#include "agent/policy.hpp"
#include "agent/quick_scan_schedule.hpp"
#include "agent/stats.hpp"
#include "agent/telemetry.hpp"
#include "core/agent_config.hpp"
#include "core/outbox_actor.hpp"
#include "core/service.hpp"
#include "detection/intel/local_bloom.hpp"
#include "detection/intel/sig_cache.hpp"
#include "detection/scan/scan_state.hpp"
#include "qm/net/http.hpp"
#include "qm/run/task.hpp"
#include "shared/deep_scan_state.hpp"
#include "shared/enrol_state.hpp"
#include "shared/health.hpp"
#include "shared/service_events.hpp"

namespace qm {

struct AgentContext {
  AgentContext(Config config, SharedDirs dirs, SharedEnrolState enrol_state, ProtectionPaused protection_paused,
               SharedHealth health, SharedDeepScanState deep_scan_state, ServiceEventReceiver events,
               const AgentOptions& options);

  // ---- handed over by the supervisor
  Config config;  // the agent's own; device_id and agent_key may be filled in and saved
  SharedDirs dirs;
  SharedEnrolState enrol_state;
  ProtectionPaused protection_paused;
  SharedHealth health;
  SharedDeepScanState deep_scan_state;
  ServiceEventReceiver events;
  const AgentOptions& options;
  std::filesystem::path config_path;  // config.toml in config_dir

  // ---- created at start-up, kept for the whole run
  HttpClient client;
  // Taken by every update check (scheduled, manual, action-started): one check runs at a time.
  std::shared_ptr<std::atomic<bool>> update_in_progress;
  SharedPolicyState policy_state;
  // The loop's own telemetry network sample (absent before the first cycle) and executable-hash cache.
  std::optional<NetState> net_state;
  ProcessHashCache process_hash_cache;
  SharedDeepScanCache deep_cache;
  SharedSigCache sig_cache;
  std::optional<OutboxHandle> outbox;
  BloomHolder bloom;
  bool bloom_loaded_on_startup = false;
  SharedScanStats stats;
  bool manual_update_requested = false;
  // Start of the last scheduled update check, and qm_update_interval_secs as it was at start-up (only written into
  // update.log).
  std::chrono::steady_clock::time_point last_update_check;
  std::uint64_t configured_update_interval = 0;
  // The loop's own quick-scan file-hash cache, the start of the last scheduled quick scan, and the start-up scan.
  FileHashCache quick_scan_cache;
  std::chrono::steady_clock::time_point last_quick_scan;
  StartupScanState startup_scan;
  std::optional<PeriodicTimer> pass_timer;

  // ---- per pass
  EffectivePolicy pass_policy;  // built after the drain

  // The run's long-lived threads. Declared last, so it is destroyed first: when the run ends, every thread is
  // asked to stop and joined while the state above still exists.
  TaskGroup tasks;
};

// A start-up step; its error ends the agent run.
struct StartupStep {
  std::string_view name;
  Status (*run)(AgentContext&);
};

// A pass step; false ends the run (a stop was requested while it waited).
struct PassStep {
  std::string_view name;
  bool (*run)(AgentContext&);
};

// The start-up steps in the order they run.
std::span<const StartupStep> startup_steps();
// The steps of one pass in the order they run.
std::span<const PassStep> pass_steps();

}  // namespace qm

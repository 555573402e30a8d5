// The agent run's context: what the supervisor hands over, what start-up creates and the loop keeps, and the
// threads of the run. The start-up and pass steps over it are declared in steps.hpp.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "agent/agent.hpp"
#include "agent/effective_policy.hpp"
#include "agent/policy.hpp"
#include "agent/quick_scan_schedule.hpp"
#include "agent/run_handles.hpp"
#include "agent/stats.hpp"
#include "agent/telemetry.hpp"
#include "core/agent_config.hpp"
#include "core/outbox_actor.hpp"
#include "detection/intel/local_bloom.hpp"
#include "detection/intel/sig_cache.hpp"
#include "detection/scan/scan_state.hpp"
#include "qm/net/http.hpp"
#include "qm/run/task.hpp"
#include "shared/deep_scan_state.hpp"
#include "shared/dirs.hpp"
#include "shared/enrol_state.hpp"
#include "shared/health.hpp"
#include "shared/protection_paused.hpp"
#include "shared/service_events.hpp"

namespace qm {

// The run's shared handles (RunHandles, its base: the configuration, the client, the directory set, the pause flag,
// the health, the deep-scan state and the handles start-up creates) and what only the main loop uses.
struct AgentContext : RunHandles {
  AgentContext(Config config, SharedDirs dirs, SharedEnrolState enrol_state, ProtectionPaused protection_paused,
               SharedHealth health, SharedDeepScanState deep_scan_state, ServiceEventReceiver events,
               const AgentOptions& options);

  // ---- handed over by the supervisor (the rest is in RunHandles; config's device_id and agent_key may be filled
  // in and saved)
  SharedEnrolState enrol_state;
  ServiceEventReceiver events;
  const AgentOptions& options;
  std::filesystem::path config_path;  // config.toml in config_dir

  // ---- created at start-up, kept for the whole run (the shared ones are in RunHandles)
  // The loop's own telemetry network sample (absent before the first cycle) and executable-hash cache.
  std::optional<NetState> net_state;
  ProcessHashCache process_hash_cache;
  bool bloom_loaded_on_startup = false;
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

}  // namespace qm

// The handles of one agent run that the main loop, the action poller and the scan tasks share: one bundle, copied
// as a whole where a thread or task keeps its own (every member but the configuration and the client is a shared
// handle, so a copy reaches the same state).
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>

#include "agent/policy.hpp"
#include "agent/stats.hpp"
#include "core/agent_config.hpp"
#include "core/outbox_actor.hpp"
#include "detection/intel/local_bloom.hpp"
#include "detection/intel/sig_cache.hpp"
#include "detection/scan/scan_services.hpp"
#include "detection/scan/scan_state.hpp"
#include "qm/net/http.hpp"
#include "shared/deep_scan_state.hpp"
#include "shared/dirs.hpp"
#include "shared/health.hpp"
#include "shared/protection_paused.hpp"

namespace qm {

struct RunHandles {
  Config config;  // each holder's own copy, with the agent key
  HttpClient client;
  SharedDirs dirs;
  std::filesystem::path
      agent_state_dir;          // the agent's own state folder: isolation.flag, stats.json, deep_scan_cache.json
  DetectionSettings detection;  // the test settings read once at the program's edge
  ProtectionPaused protection_paused;
  SharedHealth health;
  SharedDeepScanState deep_scan_state;
  SharedPolicyState policy_state;
  SharedDeepScanCache deep_cache;
  SharedSigCache sig_cache;
  BloomHolder bloom;
  SharedScanStats stats;
  SharedScanStatsSaveOrder stats_save_order = std::make_shared<ScanStatsSaveOrder>();  // the order of stats' saves
  // Taken by every update check (scheduled, manual, action-started): one check runs at a time.
  std::shared_ptr<std::atomic<bool>> update_in_progress;
  std::optional<OutboxHandle> outbox;  // opened at start-up, before the action poller or any scan starts

  // The bundle alone, as a holder that adds its own state (the main loop's context, the action poller's handles)
  // hands it to a task or thread that keeps a copy.
  const RunHandles& run_handles() const { return *this; }
};

}  // namespace qm

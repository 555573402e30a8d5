// What the agent lends the quick and deep scans: the backend client and configuration, the outbox, the shared
// states of the detection engine, and the agent's own policy, gates and counters as functions (the detection
// engine never calls into the agent).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/agent_config.hpp"
#include "core/battery.hpp"
#include "core/outbox_actor.hpp"
#include "detection/intel/local_bloom.hpp"
#include "detection/intel/sig_cache.hpp"
#include "detection/quarantine/quarantine.hpp"
#include "detection/scan/findings.hpp"
#include "qm/net/http.hpp"
#include "shared/health.hpp"
#include "shared/scan_gates.hpp"

namespace qm {

// The effective policy's values that a scan reads, taken once at the start of a quick-scan cycle.
struct ScanPolicy {
  bool quick_scan_enabled = true;
  std::uint8_t skip_if_cpu_above_pct = 0;  // 0: never skip
  bool skip_if_on_battery = false;
  std::uint64_t max_files_per_quick_scan = 400;  // at least 1
  std::uint64_t max_depth_quick_scan = 6;        // at least 1
};

// The detection engine's test settings, read once at the program's edge (production_agent_options) and passed
// down; the defaults are the production values.
struct DetectionSettings {
  // The deep scan's start folders in place of the mounted file systems; none: the mounts.
  std::optional<std::vector<std::string>> deep_scan_roots;
  // The pause after a quarantine killed running copies of its file.
  std::chrono::milliseconds quarantine_kill_pause = kDefaultQuarantineKillPause;
};

// default_quarantine_host with the settings' kill pause.
inline QuarantineHost quarantine_host_for(const DetectionSettings& settings) {
  QuarantineHost host = default_quarantine_host();
  host.kill_pause = settings.quarantine_kill_pause;
  return host;
}

// The counter changes a scan makes; each is applied under the write side of the counters' lock and saved from a
// copy after the lock is released (a start also sets its scan's last time to now).
enum class ScanCount { QuickStarted, QuickCompleted, DeepStarted, DeepCompleted };

struct ScanServices {
  const HttpClient* client = nullptr;
  const Config* config = nullptr;
  const OutboxHandle* outbox = nullptr;
  SharedSigCache sig_cache;
  BloomHolder bloom;
  SharedHealth health;
  std::function<ScanPolicy()> read_policy;
  // The CPU and battery gates of the quick scans: the agent gives the machine's (production_scan_gates); without
  // them the processor counts as never busy and the battery is read (is_on_battery).
  ScanGatesFor<ScanPolicy> gates{[](const ScanPolicy&) { return false; }, [] { return is_on_battery(); }};
  std::function<void(ScanCount)> count;
  // The auto-quarantine values of the findings reports, and the quarantine itself (empty: quarantine_file).
  AutoQuarantinePolicyFn quarantine_policy;
  QuarantineFn quarantine;
  // Where deep_scan_cache.json is saved (state_base_dir() in the service).
  std::filesystem::path agent_state_dir;
  // The clock the quick scan measures its hashing time with (empty: the steady clock).
  std::function<std::chrono::steady_clock::time_point()> clock;
  DetectionSettings settings;
};

}  // namespace qm

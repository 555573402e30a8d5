/*
 * Turns one run's handles into the ScanServices the scans call, and starts one deep scan on a task
 * that owns its handles. The services read the effective policy afresh at each call and route each
 * count through count_scan. Most of the services hold pointers and lambdas that capture the
 * handles by reference, so the handles must outlive them. For that reason spawn_deep_scan_task
 * builds the services inside the task, from its own shared copy of the handles.
 */
#include "agent/scans.hpp"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "detection/scan/deep_scan.hpp"
#include "qm/base/console.hpp"
#include "qm/run/task.hpp"

namespace qm {

namespace {

// Copies only the quick-scan fields of the effective policy; the scans see no other policy values.
ScanPolicy scan_policy_of(const EffectivePolicy& p) {
  ScanPolicy out;
  out.quick_scan_enabled = p.quick_scan_enabled;
  out.skip_if_cpu_above_pct = p.skip_if_cpu_above_pct;
  out.skip_if_on_battery = p.skip_if_on_battery;
  out.max_files_per_quick_scan = p.max_files_per_quick_scan;
  out.max_depth_quick_scan = p.max_depth_quick_scan;
  return out;
}

AutoQuarantinePolicy quarantine_policy_of(const EffectivePolicy& p) {
  return AutoQuarantinePolicy{p.auto_quarantine_enabled, p.quarantine_min_confidence_pct, p.allow_unsigned,
                              p.allow_invalid, p.trusted_publishers};
}

}  // namespace

ScanServices scan_services(const RunHandles& h) {
  ScanServices s;
  s.client = &h.client;
  s.config = &h.config;
  // The outbox must already be open, since the optional is dereferenced without a check.
  s.outbox = &*h.outbox;
  s.sig_cache = h.sig_cache;
  s.bloom = h.bloom;
  s.health = h.health;
  s.read_policy = [&h] { return scan_policy_of(read_effective_policy(*h.policy_state, h.config)); };
  s.gates = production_scan_gates<ScanPolicy>();
  s.count = [&h](ScanCount count) {
    count_scan(*h.stats, *h.stats_save_order, count,
               [&h](const ScanStats& stats) { save_stats(stats, h.agent_state_dir); });
  };
  s.quarantine_policy = [&h] { return quarantine_policy_of(read_effective_policy(*h.policy_state, h.config)); };
  // Captures the detection settings by value, so quarantine, unlike the other lambdas, does not
  // depend on `h` staying alive.
  s.quarantine = [detection = h.detection](const std::filesystem::path& path, std::optional<std::string_view> hash,
                                           std::optional<std::string_view> reason) {
    return quarantine_file(quarantine_host_for(detection), path, hash, reason);
  };
  s.agent_state_dir = h.agent_state_dir;
  s.settings = h.detection;
  return s;
}

bool try_mark_deep_scan_running(RwLocked<DeepScanState>& state) {
  return state.write([](DeepScanState& s) {
    if (s.running) return false;
    s.reset_for_start();
    return true;
  });
}

Status spawn_deep_scan_task(RunHandles handles, std::shared_future<void> start_gate, const TaskSpawner& spawn) {
  // The handles move onto the heap and the task's lambda shares them, so the services built inside
  // it stay valid after this function returns.
  auto owned = std::make_shared<RunHandles>(std::move(handles));
  Status started = spawn("deep-scan", [owned, start_gate = std::move(start_gate)] {
    if (start_gate.valid()) start_gate.wait();
    const ScanServices services = scan_services(*owned);
    if (Status done = run_deep_scan(services, owned->deep_scan_state, owned->deep_cache); !done) {
      err_line(Severity::failure, fmt::format("Deep scan failed: {}", done.error()));
    }
  });
  if (!started) {
    // A scan that cannot start must not stay marked running for the rest of the run.
    owned->deep_scan_state->write([](DeepScanState& s) {
      s.running = false;
      s.cancel_requested = false;
    });
    return fail(fmt::format("deep scan task could not be started: {}", started.error().message()));
  }
  return {};
}

}  // namespace qm

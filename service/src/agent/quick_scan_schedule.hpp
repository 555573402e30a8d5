// When the main loop starts a quick scan: the scheduled one whenever its interval has passed, and the start-up one
// once per agent run after its delay. The conditions are tested in a fixed order and the gates (processor load,
// battery) are only consulted once the cheaper conditions hold, because measuring the processor blocks for a
// moment and the battery is only read when the policy asks for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "agent/effective_policy.hpp"
#include "qm/base/error.hpp"

namespace qm {

// A configured interval in seconds as an age for instant_before, bounded (at about 30 years) so that no clock
// arithmetic overflows; every effective interval is far shorter.
std::chrono::seconds quick_scan_age(std::uint64_t interval_seconds);

// Whether the scheduled quick scan starts now, tested in this order: protection not paused, quick scans enabled,
// at least the quick-scan interval (whole seconds) since `last`, the CPU gate not hit, and not both
// skipIfOnBattery and on battery (the battery read only when skipIfOnBattery is on).
bool scheduled_quick_scan_due(bool protection_paused, const EffectivePolicy& policy,
                              std::chrono::steady_clock::time_point last, std::chrono::steady_clock::time_point now,
                              const ScanGates& gates);

// The start-up quick scan's state for one agent run: its due instant, fixed at the first evaluation with the scan
// enabled, and whether it has run or been abandoned.
struct StartupScanState {
  std::optional<std::chrono::steady_clock::time_point> due;
  bool done = false;
};

enum class StartupScanDecision {
  Off,      // done already, or startupQuickScanEnabled off
  Waiting,  // the delay has not passed
  Pending,  // paused or quick scans disabled: tried again in later passes
  Abandon,  // a gate was hit: not run in this agent run
  Run,
};

// One evaluation of the start-up scan: sets `due` (now plus startupQuickScanDelaySeconds) when absent and the scan
// is enabled, and marks it done when it is abandoned. A Run leaves `done` for the caller to set after the scan.
StartupScanDecision startup_quick_scan_decision(StartupScanState& state, bool protection_paused,
                                                const EffectivePolicy& policy,
                                                std::chrono::steady_clock::time_point now, const ScanGates& gates);

// The scheduled step: when due, moves `last` to now and runs `scan`; its error prints
// "Quick scan error: {error}" on standard error.
void run_scheduled_quick_scan(std::chrono::steady_clock::time_point& last, bool protection_paused,
                              const EffectivePolicy& policy, std::chrono::steady_clock::time_point now,
                              const ScanGates& gates, const std::function<Status()>& scan);

// The start-up step: runs `scan` when the decision is Run ("Startup quick scan error: {error}" on standard error
// when it fails), then marks the start-up scan done.
void run_startup_quick_scan(StartupScanState& state, bool protection_paused, const EffectivePolicy& policy,
                            std::chrono::steady_clock::time_point now, const ScanGates& gates,
                            const std::function<Status()>& scan);

}  // namespace qm

// The CPU and battery gates a scan asks before it runs, over the policy type of the layer that asks them (the
// agent's effective policy, the detection engine's scan policy). A gate is never empty: the agent's
// production_scan_gates reads the machine, tests give their own.
#pragma once

#include <functional>
#include <utility>

namespace qm {

template <class Policy>
struct ScanGatesFor {
  ScanGatesFor(std::function<bool(const Policy&)> cpu_busy_gate, std::function<bool()> on_battery_gate)
      : cpu_busy(std::move(cpu_busy_gate)), on_battery(std::move(on_battery_gate)) {}

  // True when the processor use is at least the policy's threshold (may block for its sample).
  std::function<bool(const Policy&)> cpu_busy;
  // True when the machine runs on battery.
  std::function<bool()> on_battery;
};

}  // namespace qm

// The CPU and battery gates a scan asks before it runs, over the policy type of the layer that asks them (the
// agent's effective policy, the detection engine's scan policy). An empty member stands for the machine's own
// reading; tests give their own.
#pragma once

#include <functional>

namespace qm {

template <class Policy>
struct ScanGatesFor {
  // True when the processor use is at least the policy's threshold (may block for its sample).
  std::function<bool(const Policy&)> cpu_busy;
  // True when the machine runs on battery.
  std::function<bool()> on_battery;
};

}  // namespace qm

// The scan actions: "quick_scan" runs one quick-scan cycle now with the poller's own cache; "deep_scan" passes the
// policy, CPU and battery gates, marks the deep scan running, reports "completed" and starts the scan in the
// background.
#pragma once

#include <functional>
#include <future>

#include "agent/actions/action_dispatch.hpp"
#include "agent/actions/action_records.hpp"
#include "agent/scans.hpp"
#include "qm/base/error.hpp"

namespace qm {

// "quick_scan": run_quick_scan_cycle with the poller's quick-scan cache; its gates make it a success that scans
// nothing. The outcome is reported by the dispatcher.
Status handle_quick_scan(const AgentAction& action, ActionContext& ctx);

// "deep_scan": fails with "deepScanEnabled=false", "skip gate hit (cpu/battery)" (the CPU gate, or the battery
// when the policy asks for it) or "deep scan already running" (tested and marked under one write lock); otherwise
// reports "completed", waits for the report, and then starts the deep-scan task. The task is made before the
// report and waits for it; when it cannot be made the scan is no longer marked running and the action is
// reported failed with the starter's error. Reports by itself.
Status handle_deep_scan(const AgentAction& action, ActionContext& ctx);

// Makes the deep-scan task, which waits for its gate before it scans (spawn_deep_scan_task); one that cannot make
// it leaves the scan no longer marked running.
using DeepScanStarter = std::function<Status(RunHandles handles, std::shared_future<void> start_gate)>;
// handle_deep_scan with the given starter.
Status deep_scan_action(const AgentAction& action, ActionContext& ctx, const DeepScanStarter& start);

}  // namespace qm

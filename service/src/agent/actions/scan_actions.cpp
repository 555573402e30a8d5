/*
 * Runs the quick scan inline and starts the deep scan in the background, but only after its report
 * is out. The deep-scan handler puts the gate checks and the running mark inside one lambda, so
 * each refusal becomes an ordinary failed outcome, reported through the same call as a started
 * scan.
 */
#include "agent/actions/scan_actions.hpp"

#include <future>
#include <utility>

#include "agent/actions/action_report.hpp"
#include "agent/effective_policy.hpp"
#include "detection/scan/quick_scan.hpp"

namespace qm {

Status handle_quick_scan(const AgentAction&, ActionContext& ctx) {
  const RunHandles& handles = ctx.handles;
  return run_quick_scan_cycle(scan_services(handles), ctx.quick_scan_cache, *handles.deep_scan_state);
}

Status deep_scan_action(const AgentAction& action, ActionContext& ctx, const DeepScanStarter& start) {
  const ActionHandles& h = ctx.handles;
  Status outcome = [&]() -> Status {
    const EffectivePolicy policy = read_effective_policy(*h.policy_state, h.config);
    switch (deep_scan_gate_verdict(policy, production_scan_gates<EffectivePolicy>())) {
      case DeepScanGateVerdict::Disabled:
        return fail("deepScanEnabled=false");
      case DeepScanGateVerdict::GateHit:
        return fail("skip gate hit (cpu/battery)");
      case DeepScanGateVerdict::Passed:
        break;
    }
    if (!try_mark_deep_scan_running(*h.deep_scan_state)) return fail("deep scan already running");
    return {};
  }();
  // The task is made before the report, so a task that cannot be made is reported; it waits for the report
  // before the scan begins.
  std::promise<void> reported;
  // Only an outcome that passed the checks creates the task, which gets a shared future to wait
  // on. set_value after the report releases that future, so the backend hears "completed" before
  // the scan begins. On a refusal, set_value still runs, but no task waits on it.
  if (outcome) {
    outcome = start(h.run_handles(), reported.get_future().share());
  }
  ctx.report_outcome(action, outcome);
  reported.set_value();
  return outcome;
}

Status handle_deep_scan(const AgentAction& action, ActionContext& ctx) {
  return deep_scan_action(action, ctx, [](RunHandles handles, std::shared_future<void> start_gate) {
    return spawn_deep_scan_task(std::move(handles), std::move(start_gate));
  });
}

}  // namespace qm

/*
 * Handles the update and telemetry actions. The update handler returns success on every path
 * because it reports each outcome itself, including failures, through the context.
 */
#include "agent/actions/update_actions.hpp"

#include <optional>
#include <string>

#include "agent/actions/action_report.hpp"
#include "agent/telemetry.hpp"

namespace qm {

Status agent_update_action(const AgentAction& action, ActionContext& ctx, const UpdateRunner& runner) {
  UpdateCheckResult step = perform_agent_update_action_no_exit(*ctx.handles.update_in_progress, runner);
  if (!step) {
    ctx.report_status(action.id, kActionFailed, step.error().message());
    return {};
  }
  // A successful step with nothing staged is reported as a plain success through report_outcome,
  // which also prints the completed line.
  if (!*step) {
    ctx.report_outcome(action, Status{});
    return {};
  }
  // The backend learns the outcome (or it waits in the outbox) before the process ends.
  ctx.report_status(action.id, kActionCompleted, std::nullopt);
  // If stage_and_exit returns, a "failed" report follows the earlier "completed" one for the same
  // action id.
  Status spawned = runner.stage_and_exit(**step);
  if (!spawned) {
    ctx.report_status(action.id, kActionFailed, "spawn updater failed: " + spawned.error().debug());
  }
  return {};
}

Status handle_agent_update(const AgentAction& action, ActionContext& ctx) {
  return agent_update_action(action, ctx, production_update_runner(ctx.config(), *ctx.handles.dirs));
}

Status handle_telemetry_checkin(const AgentAction&, ActionContext& ctx) {
  const ActionHandles& h = ctx.handles;
  send_telemetry_cycle(ctx.client(), ctx.config(), ctx.outbox(), ctx.net_state, ctx.process_hash_cache, *h.sig_cache,
                       *h.stats, *h.policy_state, *h.health);
  return {};
}

}  // namespace qm

/*
 * Reports the restart action completed, then ends the process through an injected function, so
 * tests can observe the report without the process exiting.
 */
#include "agent/actions/self_restart_action.hpp"

#include <optional>

#include "agent/actions/action_report.hpp"
#include "qm/sys/process.hpp"

namespace qm {

Status self_restart_action(const AgentAction& action, ActionContext& ctx,
                           const std::function<void(int)>& exit_process) {
  ctx.report_status(action.id, kActionCompleted, std::nullopt);
  exit_process(0);
  return {};
}

Status handle_self_restart(const AgentAction& action, ActionContext& ctx) {
  return self_restart_action(action, ctx, [](int code) { exit_now(code); });
}

}  // namespace qm

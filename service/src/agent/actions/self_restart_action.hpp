// The "self_restart" action: reports "completed" (sent, or queued in the outbox), then ends the process with
// status 0 for the service manager to start it again.
#pragma once

#include <functional>

#include "agent/actions/action_dispatch.hpp"
#include "agent/actions/action_records.hpp"
#include "qm/base/error.hpp"

namespace qm {

// Reports "completed" without a message, waits until the report is sent or queued, then calls `exit_process`
// with 0. Returns only when `exit_process` does (tests); the outcome is then success, already reported.
Status self_restart_action(const AgentAction& action, ActionContext& ctx, const std::function<void(int)>& exit_process);
// The same with exit_now: nothing further of the pass runs, and every thread ends with the process.
Status handle_self_restart(const AgentAction& action, ActionContext& ctx);

}  // namespace qm

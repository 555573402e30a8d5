// The actions "agent_update" (an update check now, and a restart into the staged version) and "telemetry_checkin"
// (one telemetry report now, with the poller's own network sample and hash cache).
#pragma once

#include "agent/actions/action_dispatch.hpp"
#include "agent/actions/action_records.hpp"
#include "agent/update_checks.hpp"
#include "qm/base/error.hpp"

namespace qm {

// "agent_update", reporting by itself and writing nothing to update.log: a failed update step (also "update
// already in progress") is reported "failed" with its outermost text and nothing printed; no update is reported
// through report_result ("Action {id} ({type}) completed OK"); a staged update is reported "completed" (sent or
// queued) and then `runner.stage_and_exit` ends the process. When that returns, "failed" with "spawn updater
// failed: {debug form}" is reported and the poller goes on.
Status agent_update_action(const AgentAction& action, ActionContext& ctx, const UpdateRunner& runner);
Status handle_agent_update(const AgentAction& action, ActionContext& ctx);

// "telemetry_checkin": one telemetry cycle with the poller's net_state and process_hash_cache; always succeeds
// (the cycle queues what it cannot deliver).
Status handle_telemetry_checkin(const AgentAction& action, ActionContext& ctx);

}  // namespace qm

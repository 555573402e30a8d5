/*
 * Looks up an action's type in a fixed table of handlers and runs the match through ActionContext.
 * dispatch_action first checks the outbox for a still-queued completion report for the action's
 * id, then searches the table, then runs the handler. The entry's reporting mode decides whether
 * the dispatcher or the handler sends the outcome. ActionContext's two report methods forward to
 * action_report's functions over the context's client, configuration and outbox and discard the
 * delivery result.
 */
#include "agent/actions/action_dispatch.hpp"

#include <fmt/format.h>

#include <array>

#include "agent/actions/action_report.hpp"
#include "agent/actions/file_actions.hpp"
#include "agent/actions/ioc_actions.hpp"
#include "agent/actions/isolation_action.hpp"
#include "agent/actions/process_actions.hpp"
#include "agent/actions/scan_actions.hpp"
#include "agent/actions/self_restart_action.hpp"
#include "agent/actions/update_actions.hpp"
#include "qm/base/console.hpp"

namespace qm {

namespace {

// Every type the backend sends, each with its handler.
constexpr std::array kHandlers = {
    ActionHandlerEntry{"quick_scan", handle_quick_scan},
    ActionHandlerEntry{"deep_scan", handle_deep_scan, ActionReporting::ByHandler},
    ActionHandlerEntry{"ioc_sweep", handle_ioc_sweep, ActionReporting::ByHandler},
    ActionHandlerEntry{"quarantine", handle_quarantine},
    ActionHandlerEntry{"process_quarantine", handle_process_quarantine},
    ActionHandlerEntry{"kill_process", handle_kill_process},
    ActionHandlerEntry{"restore", handle_restore},
    ActionHandlerEntry{"network_isolate", handle_network_isolate},
    ActionHandlerEntry{"agent_update", handle_agent_update, ActionReporting::ByHandler},
    ActionHandlerEntry{"self_restart", handle_self_restart, ActionReporting::ByHandler},
    ActionHandlerEntry{"telemetry_checkin", handle_telemetry_checkin},
};

}  // namespace

std::span<const ActionHandlerEntry> action_handlers() { return kHandlers; }

const ActionHandlerEntry* find_action_handler(std::string_view type) { return find_action_handler(type, kHandlers); }

// A linear scan that returns the first exact match. If a type appeared twice in a table, only its
// earlier row would ever run.
const ActionHandlerEntry* find_action_handler(std::string_view type, std::span<const ActionHandlerEntry> handlers) {
  for (const ActionHandlerEntry& entry : handlers) {
    if (entry.type == type) return &entry;
  }
  return nullptr;
}

void ActionContext::report_outcome(const AgentAction& action, const Status& outcome) const {
  (void)report_result(client(), config(), outbox(), action, outcome);
}

void ActionContext::report_status(std::string_view action_id, std::string_view status,
                                  std::optional<std::string_view> message) const {
  (void)report_action_result(client(), config(), outbox(), action_id, status, message);
}

void dispatch_action(const AgentAction& action, ActionContext& ctx) { dispatch_action(action, ctx, kHandlers); }

void dispatch_action(const AgentAction& action, ActionContext& ctx, std::span<const ActionHandlerEntry> handlers) {
  // Keyed by the completion endpoint built from the id. A queued report means the action already
  // ran, and running it again would repeat its effects.
  if (action_result_queued(ctx.outbox(), action.id)) {
    err_line(Severity::warning,
             fmt::format("Action {} ({}) skipped: completion report still queued",
                         shown_action_text(action.id, ctx.config()), shown_action_text(action.type, ctx.config())));
    return;
  }
  const ActionHandlerEntry* entry = find_action_handler(action.type, handlers);
  // Nothing is printed here; the backend gets a "failed" report carrying the type's text.
  if (entry == nullptr) {
    ctx.report_status(action.id, kActionFailed, fmt::format("Unknown action type: {}", action.type));
    return;
  }
  Status outcome = entry->run(action, ctx);
  // ByHandler entries have already reported by themselves, so their returned outcome is dropped
  // here rather than sent a second time.
  if (entry->reporting == ActionReporting::ByDispatcher) ctx.report_outcome(action, outcome);
}

}  // namespace qm

#include "agent/actions/action_dispatch.hpp"

#include <fmt/format.h>

#include <array>

#include "agent/actions/action_report.hpp"
#include "agent/actions/file_actions.hpp"
#include "agent/actions/ioc_actions.hpp"
#include "agent/actions/process_actions.hpp"

namespace qm {

namespace {

// Every type the backend sends, each with its handler. A handler still to come points at handle_not_built_yet.
constexpr std::array kHandlers = {
    ActionHandlerEntry{"quick_scan", handle_not_built_yet},
    ActionHandlerEntry{"deep_scan", handle_not_built_yet},
    ActionHandlerEntry{"ioc_sweep", handle_ioc_sweep, ActionReporting::ByHandler},
    ActionHandlerEntry{"quarantine", handle_quarantine},
    ActionHandlerEntry{"process_quarantine", handle_process_quarantine},
    ActionHandlerEntry{"kill_process", handle_kill_process},
    ActionHandlerEntry{"restore", handle_restore},
    ActionHandlerEntry{"network_isolate", handle_not_built_yet},
    ActionHandlerEntry{"agent_update", handle_not_built_yet},
    ActionHandlerEntry{"self_restart", handle_not_built_yet},
    ActionHandlerEntry{"telemetry_checkin", handle_not_built_yet},
};

}  // namespace

std::span<const ActionHandlerEntry> action_handlers() { return kHandlers; }

const ActionHandlerEntry* find_action_handler(std::string_view type) { return find_action_handler(type, kHandlers); }

const ActionHandlerEntry* find_action_handler(std::string_view type, std::span<const ActionHandlerEntry> handlers) {
  for (const ActionHandlerEntry& entry : handlers) {
    if (entry.type == type) return &entry;
  }
  return nullptr;
}

Status handle_not_built_yet(const AgentAction& action, ActionContext&) {
  return fail(fmt::format("not built yet: {}", action.type));
}

void dispatch_action(const AgentAction& action, ActionContext& ctx) { dispatch_action(action, ctx, kHandlers); }

void dispatch_action(const AgentAction& action, ActionContext& ctx, std::span<const ActionHandlerEntry> handlers) {
  const ActionHandlerEntry* entry = find_action_handler(action.type, handlers);
  if (entry == nullptr) {
    (void)report_action_result(ctx.client(), ctx.config(), ctx.outbox(), action.id, kActionFailed,
                               fmt::format("Unknown action type: {}", action.type));
    return;
  }
  Status outcome = entry->run(action, ctx);
  if (entry->reporting == ActionReporting::ByDispatcher)
    (void)report_result(ctx.client(), ctx.config(), ctx.outbox(), action, outcome);
}

}  // namespace qm

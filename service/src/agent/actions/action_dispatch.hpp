// Dispatch of remote actions: the handles every handler may use, the poller's own working state, and the table
// that maps an action's `type` to its handler.
//
// A handler is `Status handler(const AgentAction&, ActionContext&)`: it carries out the action and returns its
// outcome (success, or an error whose outermost text becomes the "failed" report). Handlers run one at a time on
// the poller's thread, inside one pass. Plugging a handler in is one row of the table in action_dispatch.cpp.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string_view>

#include "agent/actions/action_records.hpp"
#include "agent/policy.hpp"
#include "agent/run_handles.hpp"
#include "agent/stats.hpp"
#include "agent/telemetry.hpp"
#include "core/agent_config.hpp"
#include "core/outbox_actor.hpp"
#include "detection/intel/local_bloom.hpp"
#include "detection/intel/sig_cache.hpp"
#include "detection/scan/scan_services.hpp"
#include "detection/scan/scan_state.hpp"
#include "qm/base/error.hpp"
#include "qm/net/http.hpp"
#include "shared/deep_scan_state.hpp"
#include "shared/dirs.hpp"
#include "shared/health.hpp"
#include "shared/protection_paused.hpp"

namespace qm {

// The poller's private caches, separate from the main loop's copies; each behind a mutex of its own, taken in
// member order and released in reverse around each pass. Memory only: every run starts empty.
struct ActionPollerState {
  std::mutex quick_scan_cache_mutex;
  FileHashCache quick_scan_cache;  // for the "quick_scan" action
  std::mutex net_state_mutex;
  std::optional<NetState> net_state;  // for the "telemetry_checkin" action
  std::mutex process_hash_cache_mutex;
  ProcessHashCache process_hash_cache;  // for the "telemetry_checkin" action
};

// What the poller keeps for the life of its task: its own copy of the run's handles (shared with the agent's main
// loop) and its own working state.
struct ActionHandles : RunHandles {
  std::shared_ptr<ActionPollerState> poller_state;
};

// What one handler call sees: the poller's handles and the three members of ActionPollerState, locked for the
// whole pass; `stop` is the poller's stop token (background work a handler starts may watch it).
struct ActionContext {
  const ActionHandles& handles;
  FileHashCache& quick_scan_cache;
  std::optional<NetState>& net_state;
  ProcessHashCache& process_hash_cache;
  std::stop_token stop;

  const Config& config() const { return handles.config; }
  const HttpClient& client() const { return handles.client; }
  const OutboxHandle& outbox() const { return *handles.outbox; }

  // report_result over this context's client, configuration and outbox. A report never fails towards the handler
  // (it is delivered, queued or dropped after its lines), so nothing is returned.
  void report_outcome(const AgentAction& action, const Status& outcome) const;
  // report_action_result over this context's client, configuration and outbox, likewise returning nothing.
  void report_status(std::string_view action_id, std::string_view status,
                     std::optional<std::string_view> message) const;
};

// A handler: carries out the action and gives its outcome.
using ActionHandler = Status (*)(const AgentAction& action, ActionContext& ctx);

// Who tells the backend the outcome.
enum class ActionReporting {
  // The dispatcher hands the handler's outcome to report_result.
  ByDispatcher,
  // The handler reports by itself (for example "completed" before it starts background work, or before the
  // process ends); its returned outcome is not reported again.
  ByHandler,
};

struct ActionHandlerEntry {
  std::string_view type;
  ActionHandler run;
  ActionReporting reporting = ActionReporting::ByDispatcher;
};

// Every action type the backend sends, in the table's order, each with its handler.
std::span<const ActionHandlerEntry> action_handlers();

// The entry whose type equals `type` exactly (case-sensitive), or nullptr.
const ActionHandlerEntry* find_action_handler(std::string_view type);
const ActionHandlerEntry* find_action_handler(std::string_view type, std::span<const ActionHandlerEntry> handlers);

// Handles one action and waits until it and its report are done. An action whose completion report still waits
// in the outbox is not carried out again, whatever its type: it is skipped with "Action {id} ({type}) skipped:
// completion report still queued" on standard error (the backend lists it again only because that report has not
// reached it yet). Otherwise a listed type runs its handler (then report_result unless the handler reports by
// itself); any other type is reported "failed" with "Unknown action type: {type}" and nothing is printed. A report
// is sent once (or queued once) per call and never makes the action run again.
void dispatch_action(const AgentAction& action, ActionContext& ctx);
// The same over another table (tests).
void dispatch_action(const AgentAction& action, ActionContext& ctx, std::span<const ActionHandlerEntry> handlers);

}  // namespace qm

#include "agent/actions/action_records.hpp"

#include <utility>

namespace qm {

namespace {

using json::Reader;
using json::Record;

// What one read of the list gives besides its actions, which go to the sink as they are read: their number.
struct ActionCount {
  std::size_t actions = 0;
};

Reader<ActionCount> action_list_reader(std::function<void(AgentAction&&)> sink) {
  return Record<ActionCount>("ActionsResponse")
      .required("actions", &ActionCount::actions, json::each_of(agent_action_reader(), std::move(sink)))
      .reader();
}

}  // namespace

std::optional<std::string> AgentAction::reason_str() const {
  if (reason) return reason;
  if (params && params->is_object()) {
    const std::optional<json::RawValue> entry = params->find("reason");
    if (entry && entry->is_string()) return entry->as_string();
  }
  return std::nullopt;
}

Reader<ActionScope> action_scope_reader() {
  return Record<ActionScope>("ActionScope")
      .required("kind", &ActionScope::kind)
      .optional("pid", &ActionScope::pid)
      .optional("path", &ActionScope::path)
      .optional("hash", &ActionScope::hash)
      .rest_object(&ActionScope::extra)
      .reader();
}

Reader<AgentAction> agent_action_reader() {
  return Record<AgentAction>("AgentAction")
      .required("_id", &AgentAction::id)
      .required("type", &AgentAction::type)
      .optional("scope", &AgentAction::scope, action_scope_reader())
      .optional("params", &AgentAction::params)
      .optional("path", &AgentAction::path)
      .optional("hash", &AgentAction::hash)
      .optional("reason", &AgentAction::reason)
      .reader();
}

Result<PendingActions> PendingActions::read(std::string body) {
  // Every action is read with all its checks and dropped at once, so the check costs one action, not the list.
  QM_TRY_ASSIGN(ActionCount count, read_json(body, action_list_reader([](AgentAction&&) {})));
  return PendingActions(std::move(body), count.actions);
}

void PendingActions::for_each(const std::function<void(AgentAction&&)>& handle) const {
  if (count_ == 0) return;
  // The same bytes were read whole without a fault, so this read gives the same actions and no fault either.
  (void)read_json(body_, action_list_reader(handle));
}

Result<std::vector<AgentAction>> parse_actions_response(std::string_view body) {
  QM_TRY_ASSIGN(PendingActions list, PendingActions::read(std::string(body)));
  std::vector<AgentAction> actions;
  actions.reserve(list.size());
  list.for_each([&actions](AgentAction&& action) { actions.push_back(std::move(action)); });
  return actions;
}

nlohmann::ordered_json action_complete_request(std::string_view status, std::optional<std::string_view> error_message) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["status"] = std::string(status);
  if (error_message) body["errorMessage"] = std::string(*error_message);
  return body;
}

}  // namespace qm

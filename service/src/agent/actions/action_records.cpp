#include "agent/actions/action_records.hpp"

#include <utility>

namespace qm {

namespace {

using json::Reader;
using json::Record;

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
      .rest_raw(
          [](ActionScope& scope, std::string&& key, json::RawValue&& value) { scope.extra.add_member(key, value); })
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

Reader<ActionsResponse> actions_response_reader() {
  static const Reader<ActionsResponse> reader =
      Record<ActionsResponse>("ActionsResponse")
          .required("actions", &ActionsResponse::actions, json::vector_of(agent_action_reader()))
          .reader();
  return reader;
}

Result<std::vector<AgentAction>> parse_actions_response(std::string_view body) {
  QM_TRY_ASSIGN(ActionsResponse response, read_json(body, actions_response_reader()));
  return std::move(response.actions);
}

nlohmann::ordered_json action_complete_request(std::string_view status, std::optional<std::string_view> error_message) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["status"] = std::string(status);
  if (error_message) body["errorMessage"] = std::string(*error_message);
  return body;
}

}  // namespace qm

// The records of the remote-action exchange: the pending-action list the backend hands out (`PendingActions`,
// walked as `AgentAction`s, each optionally with an `ActionScope`) and the completion report the agent sends back for
// each action (`ActionCompleteRequest`).
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qm/base/error.hpp"
#include "qm/json.hpp"

namespace qm {

// What an action targets (JSON keys kind, pid, path, hash; every other key is kept in `extra`).
struct ActionScope {
  std::string kind;                               // required
  std::optional<std::string> pid = std::nullopt;  // decimal text; a JSON number is a type error
  std::optional<std::string> path = std::nullopt;
  std::optional<std::string> hash = std::nullopt;
  // Keys other than the four above, as one JSON object of those members in the order received; a lookup takes a
  // repeated key's later value (`find`, `at`), `size` counts distinct keys. Kept as text, it costs what it holds.
  // No handler reads them.
  json::RawValue extra = json::RawValue::trusted("{}");
};

// One remote action (JSON keys _id, type, scope, params, path, hash, reason; _id and type required).
struct AgentAction {
  std::string id;    // `_id`: one path segment of the completion path (percent-encoded), and in messages
  std::string type;  // matched exactly by the dispatcher
  std::optional<ActionScope> scope = std::nullopt;
  std::optional<json::RawValue> params = std::nullopt;  // any JSON value, kept as its text; null counts as absent
  std::optional<std::string> path = std::nullopt;
  std::optional<std::string> hash = std::nullopt;
  std::optional<std::string> reason = std::nullopt;

  // The quarantine reason: `reason` when present; else the `reason` entry of `params` when params is an object
  // and that entry a string; else none.
  std::optional<std::string> reason_str() const;
};

// The readers. Unknown keys are skipped in the list's object and in AgentAction; a listed key given twice fails
// with "duplicate field `k`", a missing required one with "missing field `k`" (`actions`, `_id`, `type`, `kind`), a
// value of the wrong type with "invalid type: ..., expected ..." ("struct ActionsResponse", "struct AgentAction",
// "struct ActionScope", "a string", "a sequence"); null only for the optional fields. Every message carries its
// position (" at line L column C").
json::Reader<ActionScope> action_scope_reader();
json::Reader<AgentAction> agent_action_reader();

// The pending-action list of one body (an object with the key actions, required: the actions in list order). It
// is checked whole before any action is handed out, then keeps only the body and the number of actions, and reads
// each action from the body again just before handing it out: the list costs about its body, not its records.
class PendingActions {
 public:
  // Checks `body` whole as the list (only white space may follow the document). Any fault anywhere fails the whole
  // body with the reader's message and position, so none of its actions is handled.
  static Result<PendingActions> read(std::string body);

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // Hands the actions to `handle` one at a time, in list order; each is read just before its call and dropped
  // after it.
  void for_each(const std::function<void(AgentAction&&)>& handle) const;

 private:
  PendingActions(std::string body, std::size_t count) : body_(std::move(body)), count_(count) {}

  std::string body_;
  std::size_t count_ = 0;
};

// PendingActions::read of one whole body, with its actions as records.
Result<std::vector<AgentAction>> parse_actions_response(std::string_view body);

// The completion report's two status texts.
inline constexpr std::string_view kActionCompleted = "completed";
inline constexpr std::string_view kActionFailed = "failed";

// The completion report: {"status": status} and, only when a message is given, "errorMessage" after it.
nlohmann::ordered_json action_complete_request(std::string_view status, std::optional<std::string_view> error_message);

}  // namespace qm

// The "network_isolate" action: switches network isolation on (the rule set for the backend, then the flag) or
// off (every rule set, then the flag).
#pragma once

#include <optional>

#include "agent/actions/action_dispatch.hpp"
#include "agent/actions/action_records.hpp"
#include "agent/isolation.hpp"
#include "core/agent_config.hpp"
#include "qm/base/error.hpp"
#include "qm/json.hpp"

namespace qm {

// The direction an action asks for: the `enabled` entry of `params` when params is an object and that entry a
// JSON boolean; on in every other case (no params, no entry, "false" as a string, a number).
bool isolation_wanted(const std::optional<json::RawValue>& params);

// On: the backend host of config.api_base_url ("api_base_url has no host", the URL parser's error), its
// addresses (the resolver's error, "no IPs resolved for {host}"), the rule set (nft when it works, else iptables;
// no second attempt with the other), then the flag. A failure leaves the flag as it was, except that a flag that
// cannot be written leaves the rules installed. Off: deletes the nft table, removes the iptables chains and the
// flag, and always succeeds.
Status perform_network_isolate_action(const AgentAction& action, const Config& config, const IsolationHost& host);
Status handle_network_isolate(const AgentAction& action, ActionContext& ctx);

}  // namespace qm

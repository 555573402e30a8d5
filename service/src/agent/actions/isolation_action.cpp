/*
 * Reads the action's params to decide whether isolation goes on or off. Going on means resolving
 * the backend's host to addresses, installing rules through nft or iptables, and then writing the
 * flag. Because the flag is written last, a failure in an earlier step leaves the flag unchanged.
 */
#include "agent/actions/isolation_action.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qm {

bool isolation_wanted(const std::optional<json::RawValue>& params) {
  if (!params || !params->is_object()) return true;
  const std::optional<json::RawValue> enabled = params->find("enabled");
  if (!enabled || !enabled->is_bool()) return true;
  return enabled->as_bool();
}

Status perform_network_isolate_action(const AgentAction& action, const Config& config, const IsolationHost& host) {
  // Switching off ignores the result of each step, so it reports success even when a rule set or
  // the flag cannot be removed.
  if (!isolation_wanted(action.params)) {
    disable_isolation(host);
    (void)set_isolation_flag(false, host.flag_path);
    return {};
  }
  QM_TRY_ASSIGN(std::string backend_host, api_host(config.api_base_url));
  QM_TRY_ASSIGN(std::vector<IpAddress> addresses, host.resolve(backend_host));
  if (addresses.empty()) return fail(fmt::format("no IPs resolved for {}", backend_host));
  const std::uint16_t port = api_port(config.api_base_url);
  if (nft_supported(host.run)) {
    QM_TRY(enable_isolation_nft(addresses, port, host));
  } else {
    QM_TRY(enable_isolation_iptables(addresses, port, host));
  }
  return set_isolation_flag(true, host.flag_path);
}

Status handle_network_isolate(const AgentAction& action, ActionContext& ctx) {
  return perform_network_isolate_action(action, ctx.config(), production_isolation_host(ctx.handles.agent_state_dir));
}

}  // namespace qm

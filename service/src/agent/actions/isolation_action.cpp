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

Status perform_network_isolate_action(const AgentAction& action, const Config& config, const IsolationHost& env) {
  if (!isolation_wanted(action.params)) {
    disable_isolation(env);
    (void)set_isolation_flag(false, env.flag_path);
    return {};
  }
  QM_TRY_ASSIGN(std::string host, api_host(config.api_base_url));
  QM_TRY_ASSIGN(std::vector<IpAddress> addresses, env.resolve(host));
  if (addresses.empty()) return fail(fmt::format("no IPs resolved for {}", host));
  const std::uint16_t port = api_port(config.api_base_url);
  if (nft_supported(env.run)) {
    QM_TRY(enable_isolation_nft(addresses, port, env));
  } else {
    QM_TRY(enable_isolation_iptables(addresses, port, env));
  }
  return set_isolation_flag(true, env.flag_path);
}

Status handle_network_isolate(const AgentAction& action, ActionContext& ctx) {
  return perform_network_isolate_action(action, ctx.config(), production_isolation_host(ctx.handles.agent_state_dir));
}

}  // namespace qm

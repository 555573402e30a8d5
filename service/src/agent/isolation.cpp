#include "agent/isolation.hpp"

namespace qm {

bool nft_supported() { return nft_supported(run_cmd); }

bool nft_supported(const CommandRunner& run) { return run("nft", {"--version"}).has_value(); }

nlohmann::ordered_json to_json(const NetworkIsolationStatus& status) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["enabled"] = status.enabled;
  j["mode"] = status.mode;
  return j;
}

NetworkIsolationStatus get_network_isolation_status() { return get_network_isolation_status(run_cmd); }

NetworkIsolationStatus get_network_isolation_status(const CommandRunner& run) {
  if (nft_supported(run) && run("nft", {"list", "table", "inet", "quillmarch_isolation"})) {
    return {true, "nft"};
  }
  if (run("iptables", {"-S", "QUILLMARCH_OUT"})) return {true, "iptables"};
  return {false, "none"};
}

}  // namespace qm

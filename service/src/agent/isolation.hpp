// Network isolation: the firewall commands the agent runs and the report of which isolation rule set is installed.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "qm/base/error.hpp"
#include "qm/sys/process.hpp"

namespace qm {

// Whether "nft --version" starts and exits with status 0.
bool nft_supported();
bool nft_supported(const CommandRunner& run);

// Which isolation rule set the firewall holds now; fields in report order.
struct NetworkIsolationStatus {
  bool enabled = false;
  std::string mode = "none";  // "nft", "iptables" or "none"

  bool operator==(const NetworkIsolationStatus&) const = default;
};

// {"enabled":..,"mode":..}
nlohmann::ordered_json to_json(const NetworkIsolationStatus& status);

// The table "inet quillmarch_isolation" listed by nft (when nft works) gives nft; else the chain QUILLMARCH_OUT
// listed by iptables gives iptables; else not enabled, mode none. Only lists; never fails.
NetworkIsolationStatus get_network_isolation_status();
NetworkIsolationStatus get_network_isolation_status(const CommandRunner& run);

}  // namespace qm

// Network isolation: the firewall rule sets that cut the machine off the network except for loopback, DNS,
// established connections and the backend (nftables, else iptables chains), the flag file that records that
// isolation is wanted, the start-up re-apply, and the report of which isolation rule set is installed.
//
// Everything that touches the machine goes through an IsolationHost (commands, name resolution, folders), so tests
// can check the commands and the rule-set text without root.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/agent_config.hpp"
#include "qm/base/error.hpp"
#include "qm/sys/process.hpp"

namespace qm {

inline constexpr const char* kIsolationFlagFileName = "isolation.flag";
inline constexpr const char* kNftIsolationTable = "quillmarch_isolation";
// The backend port when api_base_url names neither a port nor a scheme with a default one.
inline constexpr std::uint16_t kDefaultBackendPort = 443;

// One backend address. Ordered as the rule sets list them: every IPv4 address before every IPv6 address, each
// family in numeric order.
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first 4

  // Dotted decimal, or the compressed lower-case IPv6 form.
  std::string text() const;
  auto operator<=>(const IpAddress&) const = default;
};

// The address of a numeric text ("10.0.0.1", "fd00::1"), or none.
std::optional<IpAddress> parse_ip_address(const std::string& text);

// Sorts a backend address list into rule-set order and drops repeated addresses.
void sort_backend_addresses(std::vector<IpAddress>& addresses);

// What isolation uses of the machine.
struct IsolationHost {
  CommandRunner run;  // run_cmd
  // The backend address list of a host (resolve_host_ips).
  std::function<Result<std::vector<IpAddress>>(const std::string& host)> resolve;
  std::filesystem::path temp_dir;   // where the nft script is written: process_temp_dir()
  std::filesystem::path flag_path;  // isolation.flag in the agent's state folder
};

// The machine's: run_cmd, the system resolver, the process's temporary folder, and isolation.flag in
// `agent_state_dir`.
IsolationHost production_isolation_host(const std::filesystem::path& agent_state_dir);

// Whether "nft --version" starts and exits with status 0.
bool nft_supported();
bool nft_supported(const CommandRunner& run);

// The host of api_base_url (lower case; an IPv6 literal in brackets). A text that is no URL gives the URL
// parser's error; a URL without a host gives "api_base_url has no host".
Result<std::string> api_host(const std::string& api_base_url);

// The backend port that isolation keeps open: the explicit port of api_base_url, else its scheme's default (443
// for https, 80 for http), else 443.
std::uint16_t api_port(const std::string& api_base_url);

// The addresses of `host` from the system resolver (both families), sorted and without duplicates; an address
// text (an IPv6 one also in brackets) is used without a lookup. A lookup failure gives the resolver's text. The
// list may be empty.
Result<std::vector<IpAddress>> resolve_host_ips(const std::string& host);

// The nft script of the isolation rule set, one command per line, each ending with a line feed: table, the two
// address sets with their elements (an element line only for a family that has addresses), the output chain
// (loopback, established, IPv6 neighbour and router discovery, DNS over UDP and TCP, the backend addresses on
// `port`, drop) and the input chain (loopback, established, IPv6 neighbour and router discovery, drop).
std::string nft_isolation_script(const std::vector<IpAddress>& addresses, std::uint16_t port);

// Installs the nft rule set: deletes the table (a failure is ignored), writes the script to a new 0600 file
// "quillmarch_isolation*.nft" in host.temp_dir and loads it with "nft -f" as one transaction. On success the file is
// removed; on failure it stays and the error is that of the command (or of the file).
Status enable_isolation_nft(const std::vector<IpAddress>& addresses, std::uint16_t port, const IsolationHost& host);

// The iptables argument lists of the isolation chains, in order; the first four may fail (chains that exist,
// jumps that do not). IPv6 addresses get no rule (iptables filters IPv4 only).
std::vector<std::vector<std::string>> iptables_isolation_commands(const std::vector<IpAddress>& addresses,
                                                                  std::uint16_t port);
// Runs those commands; the first failure after the fourth ends it with that command's error, leaving what the
// earlier ones installed.
Status enable_isolation_iptables(const std::vector<IpAddress>& addresses, std::uint16_t port,
                                 const IsolationHost& host);
// Removes the jumps and the chains, ignoring every failure.
void disable_isolation_iptables(const IsolationHost& host);
// Deletes the nft table, then removes the iptables chains; ignores every failure.
void disable_isolation(const IsolationHost& host);

// On: creates the flag's folder with its ancestors and writes "1" (through a temporary sibling, so a link put at
// the flag's name is replaced, never written through); errors are returned. Off: removes the flag, ignoring
// every failure.
Status set_isolation_flag(bool on, const std::filesystem::path& flag_path);
// Whether anything (of any kind) exists under the flag's name.
bool was_isolation_flag_set(const std::filesystem::path& flag_path);

// The start-up re-apply: nothing without the flag. Otherwise writes "Isolation flag present on startup;
// re-applying Linux isolation..." to standard error and installs the rule set for the backend of `config`
// (nft when it works, else iptables). Failing to find or resolve the backend host is the returned error (it ends
// the agent run); no address ("Startup isolation re-apply skipped: no backend IPs resolved") and a failed load
// ("Failed to re-apply nft isolation: {}", "Failed to re-apply iptables isolation: {}") are only written. The
// flag is never changed here.
Status reapply_isolation_on_startup(const Config& config, const IsolationHost& host);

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

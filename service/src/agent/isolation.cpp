/*
 * Shuts a Linux host off from the network except for loopback, DNS, replies on established
 * connections and the backend's addresses on the backend port, and reports or undoes that state.
 * The backend host is taken from api_base_url and resolved to a sorted, duplicate-free address
 * list. nftables is used when `nft --version` runs, with the whole rule set written to a script
 * file and applied in one call; otherwise iptables gets a fixed command sequence. A flag file
 * records that isolation is on, so reapply_isolation_on_startup can rebuild it after a restart.
 * Commands, name resolution, the temporary directory and the flag path all come from
 * IsolationHost, which tests can replace.
 */
#include "agent/isolation.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>

#include "qm/base/console.hpp"
#include "qm/base/text.hpp"
#include "qm/net/http.hpp"
#include "qm/sys/files.hpp"

namespace qm {

namespace fs = std::filesystem;

// ---- addresses ---------------------------------------------------------------------------------------------

std::string IpAddress::text() const {
  // INET6_ADDRSTRLEN is large enough for either family; if the conversion fails, the result is an
  // empty string.
  char buf[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf) == nullptr) return {};
  return buf;
}

std::optional<IpAddress> parse_ip_address(const std::string& text) {
  IpAddress a;
  if (::inet_pton(AF_INET, text.c_str(), a.bytes.data()) == 1) return a;
  // Replaces the whole value rather than only setting v6, so no bytes from the failed IPv4 attempt
  // remain.
  a = IpAddress{.v6 = true};
  if (::inet_pton(AF_INET6, text.c_str(), a.bytes.data()) == 1) return a;
  return std::nullopt;
}

void sort_backend_addresses(std::vector<IpAddress>& addresses) {
  std::sort(addresses.begin(), addresses.end());
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
}

namespace {

// An address literal as a URL writes it: an IPv6 one inside brackets.
std::string without_brackets(const std::string& host) {
  // "[::1]" becomes "::1"; the size check keeps a lone "[" or "]" unchanged.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// Deleter for the getaddrinfo list, so the list is freed on every return path.
struct AddrInfoFree {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

}  // namespace

Result<std::vector<IpAddress>> resolve_host_ips(const std::string& host) {
  const std::string name = without_brackets(host);
  // An address literal skips DNS and yields exactly one element.
  if (std::optional<IpAddress> literal = parse_ip_address(name)) return std::vector<IpAddress>{*literal};

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  // AF_UNSPEC returns both families; SOCK_STREAM and the service "443" keep one entry per address.
  // Only the addresses are copied, so the port in the results plays no part.
  const int rc = ::getaddrinfo(name.c_str(), "443", &hints, &raw);
  // unique_ptr does not call the deleter on a null pointer, so this is fine when lookup failed.
  std::unique_ptr<addrinfo, AddrInfoFree> list(raw);
  // With EAI_SYSTEM the cause is in errno, so the OS error is reported instead of gai_strerror
  // text.
  if (rc == EAI_SYSTEM) return fail_last_os();
  if (rc != 0) return fail(fmt::format("failed to lookup address information: {}", ::gai_strerror(rc)));

  std::vector<IpAddress> out;
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    IpAddress a;
    // The length is checked before the cast; entries of other families, or with short lengths, are
    // skipped.
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      std::memcpy(a.bytes.data(), &sin->sin_addr, 4);
    } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      a.v6 = true;
      std::memcpy(a.bytes.data(), &sin6->sin6_addr, 16);
    } else {
      continue;
    }
    out.push_back(a);
  }
  // The result can be empty; reapply_isolation_on_startup treats that case separately.
  sort_backend_addresses(out);
  return out;
}

// ---- the machine -------------------------------------------------------------------------------------------

IsolationHost production_isolation_host(const fs::path& agent_state_dir) {
  return IsolationHost{.run = run_cmd,
                       .resolve = resolve_host_ips,
                       .temp_dir = process_temp_dir(),
                       .flag_path = agent_state_dir / kIsolationFlagFileName};
}

bool nft_supported() { return nft_supported(run_cmd); }

// nft counts as available when `nft --version` runs successfully.
bool nft_supported(const CommandRunner& run) { return run("nft", {"--version"}).has_value(); }

// ---- the backend -------------------------------------------------------------------------------------------

Result<std::string> api_host(const std::string& api_base_url) {
  QM_TRY_ASSIGN(UrlHostPort parts, url_host_port(api_base_url));
  // A URL that parses but has no host is rejected here, so callers never resolve an empty name.
  if (parts.host.empty()) return fail("api_base_url has no host");
  return parts.host;
}

std::uint16_t api_port(const std::string& api_base_url) {
  Result<UrlHostPort> parts = url_host_port(api_base_url);
  // An unparseable URL or one without an explicit port falls back to kDefaultBackendPort.
  if (!parts || !parts->port) return kDefaultBackendPort;
  return *parts->port;
}

// ---- nftables ----------------------------------------------------------------------------------------------

namespace {

std::string joined_addresses(const std::vector<IpAddress>& addresses, bool v6) {
  std::string out;
  for (const IpAddress& a : addresses) {
    if (a.v6 != v6) continue;
    if (!out.empty()) out += ", ";
    out += a.text();
  }
  return out;
}

// Used both before enabling nft isolation and when disabling it.
const std::vector<std::string> kNftDeleteTable = {"delete", "table", "inet", kNftIsolationTable};

}  // namespace

std::string nft_isolation_script(const std::vector<IpAddress>& addresses, std::uint16_t port) {
  const std::string t = std::string("inet ") + kNftIsolationTable;
  const std::string v4 = joined_addresses(addresses, false);
  const std::string v6 = joined_addresses(addresses, true);
  // Both sets are always declared, so the rules below that refer to them are valid even when one
  // family has no addresses.
  std::vector<std::string> lines = {
      "add table " + t,
      "add set " + t + " allowed_backend { type ipv4_addr; flags interval; }",
      "add set " + t + " allowed_backend6 { type ipv6_addr; flags interval; }",
  };
  // Element lines are added only for a family that has addresses; otherwise its set stays empty.
  if (!v4.empty()) lines.push_back("add element " + t + " allowed_backend { " + v4 + " }");
  if (!v6.empty()) lines.push_back("add element " + t + " allowed_backend6 { " + v6 + " }");
  // Priority -150 runs these chains before chains at the usual filter priority 0. The accept
  // policy is never reached for unmatched packets, because each chain ends in "counter drop". With
  // port 8443, the backend rules read "tcp dport 8443 accept".
  const std::vector<std::string> rest = {
      "add chain " + t + " output { type filter hook output priority -150; policy accept; }",
      "add rule " + t + " output oifname lo accept",
      "add rule " + t + " output ct state established,related accept",
      // IPv6 finds its neighbours and routers with ICMPv6; without it the backend's IPv6 addresses (and every
      // routed IPv6 address) become unreachable as soon as the neighbour cache entries expire.
      "add rule " + t + " output icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } accept",
      "add rule " + t + " output udp dport 53 accept",
      "add rule " + t + " output tcp dport 53 accept",
      fmt::format("add rule {} output ip daddr @allowed_backend tcp dport {} accept", t, port),
      fmt::format("add rule {} output ip6 daddr @allowed_backend6 tcp dport {} accept", t, port),
      "add rule " + t + " output counter drop",
      "add chain " + t + " input { type filter hook input priority -150; policy accept; }",
      "add rule " + t + " input iifname lo accept",
      "add rule " + t + " input ct state established,related accept",
      "add rule " + t + " input icmpv6 type { nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert } accept",
      "add rule " + t + " input counter drop",
  };
  lines.insert(lines.end(), rest.begin(), rest.end());
  std::string script;
  // Each line is newline-terminated, giving nft one command per line.
  for (const std::string& line : lines) script += line + "\n";
  return script;
}

// The earlier delete of the table means the script always builds on an empty table, so repeated
// enables do not stack duplicate rules.
Status enable_isolation_nft(const std::vector<IpAddress>& addresses, std::uint16_t port, const IsolationHost& host) {
  (void)host.run("nft", kNftDeleteTable);  // the table need not exist
  QM_TRY_ASSIGN(CreatedFile file, create_unique_file(host.temp_dir, "quillmarch_isolation", ".nft"));
  QM_TRY(write_all(file.fd.get(), nft_isolation_script(addresses, port)));
  // Closed before nft reads the file, so it sees the complete script.
  QM_TRY(file.fd.close());
  // nft applies the whole file as one transaction: every line takes effect or none does.
  QM_TRY(host.run("nft", {"-f", file.path.string()}));
  std::error_code ignored;
  // Removal failure is ignored; the rules are already in place.
  fs::remove(file.path, ignored);
  return {};
}

// ---- iptables ----------------------------------------------------------------------------------------------

namespace {

// The first commands of the enable sequence, whose failures are expected (chains that exist, jumps that do not).
constexpr std::size_t kIptablesTolerated = 4;

}  // namespace

// The first four commands create the chains and drop any existing jumps; each can fail harmlessly.
// Removing jumps before inserting them keeps exactly one jump per chain, and the flushes clear
// rules left by an earlier enable. Only IPv4 backend addresses get accept rules, since this
// sequence drives iptables alone.
std::vector<std::vector<std::string>> iptables_isolation_commands(const std::vector<IpAddress>& addresses,
                                                                  std::uint16_t port) {
  std::vector<std::vector<std::string>> cmds = {
      {"-N", "QUILLMARCH_OUT"},
      {"-N", "QUILLMARCH_IN"},
      {"-D", "OUTPUT", "-j", "QUILLMARCH_OUT"},
      {"-D", "INPUT", "-j", "QUILLMARCH_IN"},
      {"-I", "OUTPUT", "1", "-j", "QUILLMARCH_OUT"},
      {"-I", "INPUT", "1", "-j", "QUILLMARCH_IN"},
      {"-F", "QUILLMARCH_OUT"},
      {"-F", "QUILLMARCH_IN"},
      {"-A", "QUILLMARCH_OUT", "-o", "lo", "-j", "ACCEPT"},
      {"-A", "QUILLMARCH_IN", "-i", "lo", "-j", "ACCEPT"},
      {"-A", "QUILLMARCH_OUT", "-m", "conntrack", "--ctstate", "ESTABLISHED,RELATED", "-j", "ACCEPT"},
      {"-A", "QUILLMARCH_IN", "-m", "conntrack", "--ctstate", "ESTABLISHED,RELATED", "-j", "ACCEPT"},
      {"-A", "QUILLMARCH_OUT", "-p", "udp", "--dport", "53", "-j", "ACCEPT"},
      {"-A", "QUILLMARCH_OUT", "-p", "tcp", "--dport", "53", "-j", "ACCEPT"},
  };
  for (const IpAddress& a : addresses) {
    if (a.v6) continue;
    cmds.push_back(
        {"-A", "QUILLMARCH_OUT", "-p", "tcp", "-d", a.text(), "--dport", std::to_string(port), "-j", "ACCEPT"});
  }
  cmds.push_back({"-A", "QUILLMARCH_OUT", "-j", "DROP"});
  cmds.push_back({"-A", "QUILLMARCH_IN", "-j", "DROP"});
  return cmds;
}

Status enable_isolation_iptables(const std::vector<IpAddress>& addresses, std::uint16_t port,
                                 const IsolationHost& host) {
  const auto cmds = iptables_isolation_commands(addresses, port);
  for (std::size_t i = 0; i < cmds.size(); ++i) {
    Status done = host.run("iptables", cmds[i]);
    // Failures of the first kIptablesTolerated commands are ignored. Any later failure stops the
    // sequence and leaves the commands already run in effect.
    if (!done && i >= kIptablesTolerated) return done;
  }
  return {};
}

void disable_isolation_iptables(const IsolationHost& host) {
  // Jumps are removed before the chains are flushed and deleted, since iptables only deletes
  // empty, unreferenced chains.
  const std::vector<std::vector<std::string>> cmds = {
      {"-D", "OUTPUT", "-j", "QUILLMARCH_OUT"},
      {"-D", "INPUT", "-j", "QUILLMARCH_IN"},
      {"-F", "QUILLMARCH_OUT"},
      {"-F", "QUILLMARCH_IN"},
      {"-X", "QUILLMARCH_OUT"},
      {"-X", "QUILLMARCH_IN"},
  };
  // Every command is tried and failures are ignored, so a partial or absent setup is removed as
  // far as it exists.
  for (const auto& args : cmds) (void)host.run("iptables", args);
}

// Both mechanisms are torn down whichever one was applied.
void disable_isolation(const IsolationHost& host) {
  (void)host.run("nft", kNftDeleteTable);
  disable_isolation_iptables(host);
}

// ---- the flag ----------------------------------------------------------------------------------------------

Status set_isolation_flag(bool on, const fs::path& flag_path) {
  // Turning the flag off removes the file, and a missing file is not an error.
  if (!on) {
    std::error_code ignored;
    fs::remove(flag_path, ignored);
    return {};
  }
  if (std::optional<fs::path> parent = parent_path(flag_path); parent && !parent->empty())
    QM_TRY(create_dir_all(*parent));
  AtomicWriteOptions options;
  options.mode = 0644;
  options.add_context = false;
  // Only the file's presence matters to was_isolation_flag_set; "1" is its content.
  return write_file_atomic(flag_path, "1", options);
}

bool was_isolation_flag_set(const fs::path& flag_path) {
  std::error_code ec;
  // symlink_status also counts a dangling link as set; any other error reads as not set.
  return fs::symlink_status(flag_path, ec).type() != fs::file_type::not_found && !ec;
}

// ---- start-up ----------------------------------------------------------------------------------------------

Status reapply_isolation_on_startup(const Config& config, const IsolationHost& host) {
  if (!was_isolation_flag_set(host.flag_path)) return {};
  err_line(Severity::warning, "Isolation flag present on startup; re-applying Linux isolation...");
  QM_TRY_ASSIGN(std::string backend_host, api_host(config.api_base_url));
  QM_TRY_ASSIGN(std::vector<IpAddress> addresses, host.resolve(backend_host));
  // With no addresses there is nothing to allow, so the step is skipped and still reports success.
  if (addresses.empty()) {
    err_line(Severity::failure, "Startup isolation re-apply skipped: no backend IPs resolved");
    return {};
  }
  const std::uint16_t port = api_port(config.api_base_url);
  if (nft_supported(host.run)) {
    // Failures to apply are logged but not returned, so start-up goes on.
    if (Status done = enable_isolation_nft(addresses, port, host); !done)
      err_line(Severity::failure, "Failed to re-apply nft isolation: " + escape_for_log(done.error().message()));
  } else if (Status done = enable_isolation_iptables(addresses, port, host); !done) {
    err_line(Severity::failure, "Failed to re-apply iptables isolation: " + escape_for_log(done.error().message()));
  }
  // Returns success whenever the flag was set, the host parsed and resolution succeeded, even if
  // applying the rules failed.
  return {};
}

// ---- status ------------------------------------------------------------------------------------------------

nlohmann::ordered_json to_json(const NetworkIsolationStatus& status) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["enabled"] = status.enabled;
  j["mode"] = status.mode;
  return j;
}

NetworkIsolationStatus get_network_isolation_status() { return get_network_isolation_status(run_cmd); }

NetworkIsolationStatus get_network_isolation_status(const CommandRunner& run) {
  // nft is checked first: its table existing means isolation is on in nft mode.
  if (nft_supported(run) && run("nft", {"list", "table", "inet", kNftIsolationTable})) {
    return {true, "nft"};
  }
  // `iptables -S` succeeds when the chain exists, even with no rules in it.
  if (run("iptables", {"-S", "QUILLMARCH_OUT"})) return {true, "iptables"};
  return {false, "none"};
}

}  // namespace qm

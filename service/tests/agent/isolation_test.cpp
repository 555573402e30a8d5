/*
 * Exercises the Linux network-isolation layer: finding which firewall holds the isolation rules,
 * resolving and ordering the backend's addresses, building the nft script and the iptables command
 * sequence, the on-disk flag, and the start-up re-apply. Most tests inject a FakeRunner or the
 * IsolationFixture's recorder in place of real commands. They check the result and also the exact
 * command lines in the order they were issued, since the order is part of the behaviour. Only the
 * final test touches a real firewall, and it skips itself unless it is inside a network namespace
 * that holds nothing but loopback.
 */
#include "agent/isolation.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent/support/fake_isolation.hpp"
#include "qm/base/env.hpp"
#include "qm/json.hpp"
#include "support/capture.hpp"
#include "support/temp_dir.hpp"

namespace qm {
namespace {

using test::ips;
using test::IsolationFixture;

// ---- status ------------------------------------------------------------------------------------------------

// A runner that succeeds for the listed command lines and records every call.
struct FakeRunner {
  // Full command lines, program first, that return success; every other line fails with "<program>
  // failed".
  std::set<std::vector<std::string>> succeeding;
  // Every command line in call order, failed ones included, so tests can check what was tried and
  // what was skipped.
  std::vector<std::vector<std::string>> calls;

  // The lambda captures this, so the FakeRunner must outlive the returned CommandRunner and every
  // call made through it.
  CommandRunner runner() {
    return [this](const std::string& program, const std::vector<std::string>& args) -> Status {
      // Joins program and arguments into one line so it can be compared with succeeding; e.g.
      // "nft" with {"--version"} becomes {"nft", "--version"}, which is kNftVersion.
      std::vector<std::string> line{program};
      line.insert(line.end(), args.begin(), args.end());
      calls.push_back(line);
      // An empty Status is success.
      if (succeeding.count(line)) return {};
      return fail(program + " failed");
    };
  }
};

// The three probes status detection may run; kNftList asks nft for the isolation table and
// kIptablesList asks iptables for the output chain.
const std::vector<std::string> kNftVersion = {"nft", "--version"};
const std::vector<std::string> kNftList = {"nft", "list", "table", "inet", "quillmarch_isolation"};
const std::vector<std::string> kIptablesList = {"iptables", "-S", "QUILLMARCH_OUT"};

// The without case also proves the probe is a single version call and that a failure there is
// simply false, not an error.
TEST(NftSupported, FollowsTheVersionCommand) {
  FakeRunner with{{kNftVersion}, {}};
  EXPECT_TRUE(nft_supported(with.runner()));
  FakeRunner without;
  EXPECT_FALSE(nft_supported(without.runner()));
  EXPECT_EQ(without.calls, (std::vector<std::vector<std::string>>{kNftVersion}));
}

// succeeding picks which probes pass; calls is the probe order the detection must follow for that
// setup.
struct StatusCase {
  std::string name;
  std::set<std::vector<std::string>> succeeding;
  NetworkIsolationStatus expected;
  std::vector<std::vector<std::string>> calls;
};

class IsolationStatus : public ::testing::TestWithParam<StatusCase> {};

// Checks the answer and the exact probes issued, so a case that answers correctly while running
// extra or reordered probes still fails.
TEST_P(IsolationStatus, ListsTheFirewallInOrder) {
  FakeRunner fake{GetParam().succeeding, {}};
  EXPECT_EQ(get_network_isolation_status(fake.runner()), GetParam().expected);
  EXPECT_EQ(fake.calls, GetParam().calls);
}

// Traced cases: in NftTable the version and table probes both pass, so iptables is never asked
// even though it would succeed. In NoNftTableIgnored the version fails, so the table listing is
// skipped and only iptables is tried; it fails and the result is {false, "none"}.
// NftButNothingInstalled runs all three probes before reporting none.
INSTANTIATE_TEST_SUITE_P(
    Table, IsolationStatus,
    ::testing::Values(
        StatusCase{"NftTable", {kNftVersion, kNftList, kIptablesList}, {true, "nft"}, {kNftVersion, kNftList}},
        StatusCase{"NftWithoutTableFallsBackToIptables",
                   {kNftVersion, kIptablesList},
                   {true, "iptables"},
                   {kNftVersion, kNftList, kIptablesList}},
        StatusCase{"NoNftIptablesChain", {kIptablesList}, {true, "iptables"}, {kNftVersion, kIptablesList}},
        // A table listing that works although the version command fails is not consulted.
        StatusCase{"NoNftTableIgnored", {kNftList}, {false, "none"}, {kNftVersion, kIptablesList}},
        StatusCase{"NftButNothingInstalled", {kNftVersion}, {false, "none"}, {kNftVersion, kNftList, kIptablesList}},
        StatusCase{"NoTools", {}, {false, "none"}, {kNftVersion, kIptablesList}}),
    [](const auto& info) { return info.param.name; });

// The JSON keys come in a fixed order, enabled then mode, and a default-built status serialises as
// disabled with mode "none".
TEST(IsolationStatusJson, KeysInReportOrder) {
  EXPECT_EQ(to_compact(to_json(NetworkIsolationStatus{true, "nft"})), R"({"enabled":true,"mode":"nft"})");
  EXPECT_EQ(to_compact(to_json(NetworkIsolationStatus{})), R"({"enabled":false,"mode":"none"})");
}

// ---- backend host, port and addresses ------------------------------------------------------------------------

std::vector<std::string> texts_of(const std::vector<IpAddress>& addresses) {
  // Reduces addresses to their text form so lists compare as plain strings.
  std::vector<std::string> out;
  for (const IpAddress& a : addresses) out.push_back(a.text());
  return out;
}

TEST(BackendAddresses, SortedIpv4FirstNumericallyWithoutRepeats) {
  auto list = ips({"fd00::2", "10.0.0.10", "2001:DB8:0:0:0:0:0:1", "10.0.0.9", "fd00::2", "10.0.0.9", "::1"});
  sort_backend_addresses(list);
  EXPECT_EQ(texts_of(list), (std::vector<std::string>{"10.0.0.9", "10.0.0.10", "::1", "2001:db8::1", "fd00::2"}));
  // Host names and bracketed forms are not addresses to parse_ip_address, so resolve_host_ips must
  // strip brackets itself.
  EXPECT_FALSE(parse_ip_address("backend.example"));
  EXPECT_FALSE(parse_ip_address("[::1]"));
}

TEST(BackendAddresses, LiteralsAreUsedWithoutLookup) {
  // A literal gives exactly one address and needs no DNS.
  auto v4 = resolve_host_ips("192.0.2.7");
  ASSERT_TRUE(v4) << v4.error().debug();
  EXPECT_EQ(texts_of(*v4), (std::vector<std::string>{"192.0.2.7"}));
  // A bracketed IPv6 literal, as a URL's host gives it, is taken without its brackets.
  auto v6 = resolve_host_ips("[FD00:0::7]");
  ASSERT_TRUE(v6) << v6.error().debug();
  EXPECT_EQ(texts_of(*v6), (std::vector<std::string>{"fd00::7"}));
  // Names under the reserved .invalid domain do not resolve, so this reaches the lookup error
  // path, whose text has a fixed prefix.
  auto bad = resolve_host_ips("no-such-host.invalid");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().display().starts_with("failed to lookup address information: ")) << bad.error().display();
}

// port is checked in every case, including the ones where the host is an error.
struct HostCase {
  std::string url;
  std::string host;  // empty: an error
  std::string error;
  std::uint16_t port;
};

// Host names are lowercased, IPv6 hosts keep their brackets but are lowercased, and a missing port
// follows the scheme: 443 for https, 80 for http. A file URL has no host, and its port still comes
// back as 443.
TEST(BackendAddresses, HostAndPortOfTheBaseUrl) {
  for (const HostCase& c : {
           HostCase{"https://backend.example", "backend.example", "", 443},
           HostCase{"https://Backend.Example:8443/api/", "backend.example", "", 8443},
           HostCase{"http://10.1.2.3", "10.1.2.3", "", 80},
           HostCase{"http://10.1.2.3:8080", "10.1.2.3", "", 8080},
           HostCase{"https://[FD00::1]:9/", "[fd00::1]", "", 9},
           HostCase{"file:///var/lib/x", "", "api_base_url has no host", 443},
       }) {
    auto host = api_host(c.url);
    if (c.host.empty()) {
      ASSERT_FALSE(host) << c.url;
      EXPECT_EQ(host.error().display(), c.error);
    } else {
      ASSERT_TRUE(host) << c.url << ": " << host.error().debug();
      EXPECT_EQ(*host, c.host);
    }
    EXPECT_EQ(api_port(c.url), c.port) << c.url;
  }
  // Text that is no URL gives the parser's own error.
  auto bad = api_host("not a url");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().display(), "api_base_url has no host");
  // An unparsable URL still yields a port, the https default.
  EXPECT_EQ(api_port("not a url"), 443);
}

// ---- rule sets through a recording runner --------------------------------------------------------------------

const std::string kScriptTwoV4OneV6 =
    "add table inet quillmarch_isolation\n"
    "add set inet quillmarch_isolation allowed_backend { type ipv4_addr; flags interval; }\n"
    "add set inet quillmarch_isolation allowed_backend6 { type ipv6_addr; flags interval; }\n"
    "add element inet quillmarch_isolation allowed_backend { 192.0.2.9, 192.0.2.10 }\n"
    "add element inet quillmarch_isolation allowed_backend6 { 2001:db8::5 }\n"
    "add chain inet quillmarch_isolation output { type filter hook output priority -150; policy accept; }\n"
    "add rule inet quillmarch_isolation output oifname lo accept\n"
    "add rule inet quillmarch_isolation output ct state established,related accept\n"
    "add rule inet quillmarch_isolation output icmpv6 type { nd-router-solicit, nd-neighbor-solicit, "
    "nd-neighbor-advert } accept\n"
    "add rule inet quillmarch_isolation output udp dport 53 accept\n"
    "add rule inet quillmarch_isolation output tcp dport 53 accept\n"
    "add rule inet quillmarch_isolation output ip daddr @allowed_backend tcp dport 443 accept\n"
    "add rule inet quillmarch_isolation output ip6 daddr @allowed_backend6 tcp dport 443 accept\n"
    "add rule inet quillmarch_isolation output counter drop\n"
    "add chain inet quillmarch_isolation input { type filter hook input priority -150; policy accept; }\n"
    "add rule inet quillmarch_isolation input iifname lo accept\n"
    "add rule inet quillmarch_isolation input ct state established,related accept\n"
    "add rule inet quillmarch_isolation input icmpv6 type { nd-router-advert, nd-neighbor-solicit, "
    "nd-neighbor-advert } accept\n"
    "add rule inet quillmarch_isolation input counter drop\n";

TEST(NftIsolation, ScriptHoldsTheRuleSetInOrder) {
  auto list = ips({"192.0.2.10", "2001:db8::5", "192.0.2.9"});
  sort_backend_addresses(list);
  EXPECT_EQ(nft_isolation_script(list, 443), kScriptTwoV4OneV6);

  // One family only: no element line for the other; the backend's own port replaces 443.
  const std::string v6_only = nft_isolation_script(ips({"2001:db8::5"}), 8443);
  // With only IPv6 the IPv4 set is still declared and its rule still emitted; only the element
  // line is left out, and an empty element list is never written.
  EXPECT_EQ(v6_only.find("add element inet quillmarch_isolation allowed_backend {"), std::string::npos);
  EXPECT_NE(v6_only.find("add element inet quillmarch_isolation allowed_backend6 { 2001:db8::5 }\n"),
            std::string::npos);
  EXPECT_NE(v6_only.find("output ip daddr @allowed_backend tcp dport 8443 accept\n"), std::string::npos);
  EXPECT_NE(v6_only.find("output ip6 daddr @allowed_backend6 tcp dport 8443 accept\n"), std::string::npos);
  // The trailing space matches "dport 443 " but not "dport 8443 ", so this proves no rule kept the
  // default port.
  EXPECT_EQ(v6_only.find("dport 443 "), std::string::npos);
  const std::string v4_only = nft_isolation_script(ips({"192.0.2.9"}), 443);
  EXPECT_EQ(v4_only.find("add element inet quillmarch_isolation allowed_backend6 {"), std::string::npos);
}

TEST(NftIsolation, DeletesTheTableThenLoadsOnePrivateScriptFile) {
  IsolationFixture f;
  auto list = ips({"192.0.2.9", "192.0.2.10", "2001:db8::5"});
  // The fixture's recorder stands in for nft, so the enable runs without touching the host
  // firewall.
  ASSERT_TRUE(enable_isolation_nft(list, 443, f.host));
  // The table is deleted first so each load starts from an empty table; the second call is the
  // load of the script file.
  ASSERT_EQ(f.rec.calls.size(), 2u);
  EXPECT_EQ(f.rec.calls[0], (std::vector<std::string>{"nft", "delete", "table", "inet", "quillmarch_isolation"}));
  ASSERT_EQ(f.rec.scripts.size(), 1u);
  EXPECT_EQ(f.rec.scripts[0], kScriptTwoV4OneV6);
  // The script is created owner-read/write only (0600) before nft reads it.
  EXPECT_EQ(f.rec.script_modes[0], 0600u);
  const std::filesystem::path script = f.rec.script_paths[0];
  // The file lives in the host's configured temp folder under a prefixed name ending in .nft.
  EXPECT_EQ(script.parent_path(), f.host.temp_dir);
  EXPECT_TRUE(script.filename().string().starts_with("quillmarch_isolation"));
  EXPECT_EQ(script.extension(), ".nft");
  EXPECT_FALSE(std::filesystem::exists(script));  // removed after the load

  // A second enable uses a fresh name; a rejected load leaves its file and returns nft's error.
  f.rec.nft_load_fails = true;
  auto refused = enable_isolation_nft(list, 443, f.host);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().display().starts_with("nft")) << refused.error().display();
  // The error carries nft's own stderr after " failed: ".
  EXPECT_NE(refused.error().display().find(" failed: Error: syntax error"), std::string::npos);
  ASSERT_EQ(f.rec.script_paths.size(), 2u);
  // Each enable names a new file, so the kept file from a failed load never collides with the next
  // one.
  EXPECT_NE(f.rec.script_paths[1], script);
  EXPECT_TRUE(std::filesystem::exists(f.rec.script_paths[1]));
}

TEST(NftIsolation, ScriptFileThatCannotBeCreatedIsTheError) {
  IsolationFixture f;
  // A temp folder that does not exist makes the script file impossible to create.
  f.host.temp_dir = f.tmp / "missing";
  auto r = enable_isolation_nft(ips({"192.0.2.9"}), 443, f.host);
  ASSERT_FALSE(r);
  // The OS error text is passed through, and no load is attempted, so no script is recorded.
  EXPECT_EQ(r.error().display(), "No such file or directory (os error 2)");
  EXPECT_TRUE(f.rec.scripts.empty());
}

// Builds the expected iptables argument lists without the program name, which calls_of drops. The
// order is: create both chains, delete any jump already in OUTPUT and INPUT, insert jumps at
// position 1, flush both chains, add the loopback, conntrack and DNS accepts, then the per-address
// accepts and a closing DROP in each chain.
std::vector<std::vector<std::string>> expected_iptables(const std::vector<std::string>& v4, const std::string& port) {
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
  // One accept per IPv4 address, in list order, limited to the backend port; IPv6 addresses get no
  // iptables rule.
  for (const std::string& a : v4)
    cmds.push_back({"-A", "QUILLMARCH_OUT", "-p", "tcp", "-d", a, "--dport", port, "-j", "ACCEPT"});
  // Each chain ends in DROP, so anything the earlier rules did not accept is dropped.
  cmds.push_back({"-A", "QUILLMARCH_OUT", "-j", "DROP"});
  cmds.push_back({"-A", "QUILLMARCH_IN", "-j", "DROP"});
  return cmds;
}

TEST(IptablesIsolation, ChainsInOrderIpv4Only) {
  IsolationFixture f;
  // The first four may fail (chains that exist, jumps that are not there).
  f.rec.failing = {{"iptables", "-N", "QUILLMARCH_OUT"}, {"iptables", "-D", "INPUT", "-j", "QUILLMARCH_IN"}};
  auto list = ips({"192.0.2.9", "192.0.2.10", "2001:db8::5"});
  // The two failing commands are among the first four, the create and delete steps whose failure
  // is tolerated, so the enable still succeeds. The IPv6 address in the list produces no rule.
  ASSERT_TRUE(enable_isolation_iptables(list, 8443, f.host));
  EXPECT_EQ(f.rec.calls_of("iptables"), expected_iptables({"192.0.2.9", "192.0.2.10"}, "8443"));

  // IPv6 only: no address rule at all.
  IsolationFixture g;
  ASSERT_TRUE(enable_isolation_iptables(ips({"2001:db8::5"}), 443, g.host));
  // An IPv6-only list still installs the chains, accepts and drops, so all outbound traffic except
  // loopback and DNS is blocked.
  EXPECT_EQ(g.rec.calls_of("iptables"), expected_iptables({}, "443"));
}

TEST(IptablesIsolation, AFailureAfterTheFirstFourStopsThere) {
  IsolationFixture f;
  // The flush of QUILLMARCH_OUT is the seventh command, the first one whose failure is not
  // tolerated.
  f.rec.failing = {{"iptables", "-F", "QUILLMARCH_OUT"}};
  auto r = enable_isolation_iptables(ips({"192.0.2.9"}), 443, f.host);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "iptables failed");
  auto all = expected_iptables({"192.0.2.9"}, "443");
  // Exactly the first seven commands run: the failure returns at once and none of the later rules
  // are added.
  EXPECT_EQ(f.rec.calls_of("iptables"), decltype(all)(all.begin(), all.begin() + 7));
}

TEST(IptablesIsolation, DisableRemovesJumpsAndChainsIgnoringFailures) {
  IsolationFixture f;
  // Failing the first jump removal and the first chain deletion shows that later steps still run
  // after a failure.
  f.rec.failing = {{"iptables", "-D", "OUTPUT", "-j", "QUILLMARCH_OUT"}, {"iptables", "-X", "QUILLMARCH_OUT"}};
  disable_isolation_iptables(f.host);
  // Jumps are removed before flushing and deleting, since a chain still referenced by a jump
  // cannot be deleted.
  EXPECT_EQ(f.rec.calls_of("iptables"), (std::vector<std::vector<std::string>>{
                                            {"-D", "OUTPUT", "-j", "QUILLMARCH_OUT"},
                                            {"-D", "INPUT", "-j", "QUILLMARCH_IN"},
                                            {"-F", "QUILLMARCH_OUT"},
                                            {"-F", "QUILLMARCH_IN"},
                                            {"-X", "QUILLMARCH_OUT"},
                                            {"-X", "QUILLMARCH_IN"},
                                        }));
}

// ---- the flag ------------------------------------------------------------------------------------------------

TEST(IsolationFlag, OnWritesOneByteOffRemovesAnyEntry) {
  IsolationFixture f;
  EXPECT_FALSE(f.flag());
  ASSERT_TRUE(set_isolation_flag(true, f.host.flag_path));  // creates the missing folders
  // f.flag() reports whether any entry exists at the flag path.
  EXPECT_TRUE(f.flag());
  std::ifstream in(f.host.flag_path, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The flag file holds exactly the one byte "1", with no newline.
  EXPECT_EQ(content, "1");
  // Switching on when already on succeeds.
  ASSERT_TRUE(set_isolation_flag(true, f.host.flag_path));
  ASSERT_TRUE(set_isolation_flag(false, f.host.flag_path));
  EXPECT_FALSE(f.flag());
  EXPECT_TRUE(set_isolation_flag(false, f.host.flag_path));  // already gone

  // Any entry counts, a dangling link included; switching on replaces a link instead of writing through it.
  const auto target = f.tmp / "elsewhere";
  // A link to a target that does not exist, so following it would create a file elsewhere.
  std::filesystem::create_symlink(target, f.host.flag_path);
  EXPECT_TRUE(f.flag());
  ASSERT_TRUE(set_isolation_flag(true, f.host.flag_path));
  // The target was not created, so the write did not follow the link.
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_FALSE(std::filesystem::is_symlink(f.host.flag_path));
  ASSERT_TRUE(set_isolation_flag(false, f.host.flag_path));

  // A folder in the way of the flag's folder is the error.
  IsolationFixture g;
  // A plain file named QuillMarch sits where the flag's parent folder must be created, so folder
  // creation fails and the call reports an error.
  std::filesystem::create_directories(g.tmp / "state");
  std::ofstream(g.tmp / "state" / "QuillMarch") << "x";
  EXPECT_FALSE(set_isolation_flag(true, g.host.flag_path));
}

// ---- start-up re-apply ---------------------------------------------------------------------------------------

TEST(IsolationReapply, NothingWithoutTheFlag) {
  IsolationFixture f;
  // capture collects what the call prints so the test can assert that it stayed silent.
  const auto printed = test::capture([&] { EXPECT_TRUE(reapply_isolation_on_startup(f.config(), f.host)); });
  // Without the flag no command runs and no host lookup is made (hosts stays empty).
  EXPECT_TRUE(f.rec.calls.empty());
  EXPECT_TRUE(f.hosts.empty());
  EXPECT_EQ(printed.err, "");
}

struct ReapplyCase {
  std::string name;
  std::string url;
  // Decides whether the recorder's nft works, which selects nft or iptables as the backend.
  bool nft_works = true;
  bool nft_load_fails = false;
  std::set<std::vector<std::string>> failing = {};
  // What the fixture's host lookup returns; empty means the backend name resolved to nothing.
  std::vector<IpAddress> resolved = {};
  std::optional<std::string> resolve_error = std::nullopt;
  // When set, the lookup fails with this text.
  std::string error = {};  // empty: start-up goes on
  std::vector<std::string> err_lines = {};
  // How many nft scripts and iptables commands the run should have issued.
  std::size_t scripts = 0;
  std::size_t iptables_calls = 0;
};

class IsolationReapplyCases : public ::testing::TestWithParam<ReapplyCase> {};

TEST_P(IsolationReapplyCases, ReportsAndKeepsTheFlag) {
  const ReapplyCase& c = GetParam();
  // The fixture answers host lookups with c.resolved.
  IsolationFixture f(c.resolved);
  f.rec.nft_works = c.nft_works;
  f.rec.nft_load_fails = c.nft_load_fails;
  f.rec.failing = c.failing;
  f.resolve_error = c.resolve_error;
  // The flag must be present, or the re-apply does nothing at all.
  ASSERT_TRUE(set_isolation_flag(true, f.host.flag_path));
  Status result;
  const auto printed = test::capture([&] { result = reapply_isolation_on_startup(f.config(c.url), f.host); });
  if (c.error.empty()) {
    EXPECT_TRUE(result) << result.error().debug();
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), c.error);
  }
  // Every flagged start-up prints this notice on stderr first, followed by any report lines.
  std::vector<std::string> expected = {"Isolation flag present on startup; re-applying Linux isolation..."};
  expected.insert(expected.end(), c.err_lines.begin(), c.err_lines.end());
  EXPECT_EQ(test::lines_of(printed.err), expected);
  EXPECT_EQ(printed.out, "");
  EXPECT_EQ(f.rec.scripts.size(), c.scripts);
  EXPECT_EQ(f.rec.calls_of("iptables").size(), c.iptables_calls);
  // The flag stays in place whether or not the re-apply worked, so the next start-up tries again.
  EXPECT_TRUE(f.flag());
}

const auto kTwo = ips({"192.0.2.9", "192.0.2.10"});

// Only a missing host and a failed lookup end the run with an error; a lack of addresses and
// firewall failures are printed and start-up continues. IptablesWithoutNft expects 18 calls: 14
// fixed commands, one accept for each of the two addresses, and two drops.
// IptablesFailureIsReported fails the fifth command, the first jump insertion, so it stops after
// five. The nft report shows "<script>" in place of the file path, with nft's newline escaped.
INSTANTIATE_TEST_SUITE_P(
    Table, IsolationReapplyCases,
    ::testing::Values(ReapplyCase{.name = "Nft", .url = "https://backend.example", .resolved = kTwo, .scripts = 1},
                      ReapplyCase{.name = "IptablesWithoutNft",
                                  .url = "https://backend.example",
                                  .nft_works = false,
                                  .resolved = kTwo,
                                  .iptables_calls = 18},
                      ReapplyCase{.name = "NoHostEndsTheRun", .url = "file:///x", .error = "api_base_url has no host"},
                      ReapplyCase{.name = "LookupFailureEndsTheRun",
                                  .url = "https://backend.example",
                                  .resolve_error = "failed to lookup address information: Name or service not known",
                                  .error = "failed to lookup address information: Name or service not known"},
                      ReapplyCase{.name = "NoAddressIsSkipped",
                                  .url = "https://backend.example",
                                  .err_lines = {"Startup isolation re-apply skipped: no backend IPs resolved"}},
                      ReapplyCase{
                          .name = "NftLoadFailureIsReported",
                          .url = "https://backend.example",
                          .nft_load_fails = true,
                          .resolved = kTwo,
                          .err_lines = {"Failed to re-apply nft isolation: nft [\"-f\", \"<script>\"] failed: Error: "
                                        "syntax error\\n"},
                          .scripts = 1},
                      ReapplyCase{.name = "IptablesFailureIsReported",
                                  .url = "https://backend.example",
                                  .nft_works = false,
                                  .failing = {{"iptables", "-I", "OUTPUT", "1", "-j", "QUILLMARCH_OUT"}},
                                  .resolved = kTwo,
                                  .err_lines = {"Failed to re-apply iptables isolation: iptables failed"},
                                  .iptables_calls = 5}),
    [](const auto& info) { return info.param.name; });

// ---- the real firewall, only inside the test sandbox ---------------------------------------------------------

// Inside tests/sandbox/run: the marker is set and the network namespace holds nothing but loopback, so rules
// changed here never reach the machine.
bool in_private_network_sandbox() {
  // The marker variable must be exactly "1".
  if (process_env("QM_SANDBOX") != "1") return false;
  // /proc/net/dev lists one interface per line as "name: counters"; its two header lines have no
  // colon and are skipped.
  std::ifstream dev("/proc/net/dev");
  std::string line;
  int interfaces = 0;
  bool only_lo = true;
  while (std::getline(dev, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // The stream drops the padding in front of the interface name.
    std::istringstream name(line.substr(0, colon));
    std::string n;
    name >> n;
    ++interfaces;
    if (n != "lo") only_lo = false;
  }
  // Exactly one interface, and it is lo.
  return interfaces == 1 && only_lo;
}

TEST(IsolationStatusFirewall, ReadsTheFirewallOfAPrivateNetworkNamespace) {
  if (!in_private_network_sandbox()) GTEST_SKIP() << "runs only inside tests/sandbox/run";
  // The same detection that other tests ran through a fake runner, here run against the real
  // tools.
  if (!nft_supported()) GTEST_SKIP() << "nft does not work here";
  EXPECT_EQ(get_network_isolation_status(), (NetworkIsolationStatus{false, "none"}));

  // A bare table with no rules is enough for the status to report nft.
  ASSERT_TRUE(run_cmd("nft", {"add", "table", "inet", "quillmarch_isolation"}));
  EXPECT_EQ(get_network_isolation_status(), (NetworkIsolationStatus{true, "nft"}));
  ASSERT_TRUE(run_cmd("nft", {"delete", "table", "inet", "quillmarch_isolation"}));

  // nft works but has no table: the iptables chain is found.
  if (run_cmd("iptables", {"-N", "QUILLMARCH_OUT"})) {
    EXPECT_EQ(get_network_isolation_status(), (NetworkIsolationStatus{true, "iptables"}));
    EXPECT_TRUE(run_cmd("iptables", {"-X", "QUILLMARCH_OUT"}));
  }
  // Once both are gone, detection reports none again.
  EXPECT_EQ(get_network_isolation_status(), (NetworkIsolationStatus{false, "none"}));

  // A failing nft command's text.
  auto r = run_cmd("nft", {"list", "table", "inet", "quillmarch_isolation"});
  ASSERT_FALSE(r);
  // The error names the program, then its arguments as a quoted bracketed list, then " failed: "
  // and the tool's output.
  EXPECT_TRUE(r.error().display().starts_with(R"(nft ["list", "table", "inet", "quillmarch_isolation"] failed: )"))
      << r.error().display();
}

}  // namespace
}  // namespace qm

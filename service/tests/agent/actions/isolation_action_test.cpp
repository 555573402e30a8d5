/*
 * Tests the network-isolation action through an IsolationFixture. The fixture fakes address
 * lookup, records nft scripts and iptables calls, and keeps a flag file. isolation_wanted decides
 * from the params whether to switch on or off. Switching on resolves the host of the configured
 * base URL, installs an nft rule set, or iptables chains when nft does not work, and only then
 * sets the flag. A failure leaves the flag as it was. Switching off runs the whole teardown even
 * when commands fail, then clears the flag.
 */
#include "agent/actions/isolation_action.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/support/fake_isolation.hpp"

namespace qm {
namespace {

using test::ips;
using test::IsolationFixture;

// A JSON null is treated like no params at all. A parse failure is flagged but still returns the
// action without params.
AgentAction isolate(std::optional<std::string> params_json) {
  AgentAction a{.id = "n1", .type = "network_isolate"};
  if (params_json) {
    auto params = json::RawValue::parse(*params_json);
    EXPECT_TRUE(params) << *params_json;
    if (params && !params->is_null()) a.params = *params;
  }
  return a;
}

// Only a JSON boolean false switches isolation off.
TEST(NetworkIsolateAction, DirectionFromParams) {
  struct Case {
    std::optional<std::string> params;
    bool on;
  };
  // A string "false", 0, null, a bare false and [false] all leave isolation on. With a duplicated
  // key the later false wins.
  for (const Case& c : {Case{std::nullopt, true}, Case{"{}", true}, Case{R"({"enabled":true})", true},
                        Case{R"({"enabled":false})", false}, Case{R"({"enabled":"false"})", true},
                        Case{R"({"enabled":0})", true}, Case{R"({"enabled":null})", true}, Case{"false", true},
                        Case{"[false]", true}, Case{R"({"enabled":true,"enabled":false})", false}}) {
    EXPECT_EQ(isolation_wanted(isolate(c.params).params), c.on) << c.params.value_or("(none)");
  }
}

TEST(NetworkIsolateAction, OnInstallsTheRuleSetForTheBackendThenSetsTheFlag) {
  // The lookup returns a repeated IPv4 address and an IPv6 one.
  IsolationFixture f(ips({"192.0.2.9", "192.0.2.9", "2001:db8::5"}));
  ASSERT_TRUE(perform_network_isolate_action(isolate(std::nullopt), f.config("https://Backend.Example:8443/"), f.host));
  // Only the lowercased host name is looked up; scheme, port and path are dropped.
  EXPECT_EQ(f.hosts, (std::vector<std::string>{"backend.example"}));
  ASSERT_EQ(f.rec.scripts.size(), 1u);
  // The repeated address is listed once, and the backend's own port is the one kept open.
  EXPECT_NE(f.rec.scripts[0].find("allowed_backend { 192.0.2.9 }\n"), std::string::npos) << f.rec.scripts[0];
  EXPECT_NE(f.rec.scripts[0].find("ip daddr @allowed_backend tcp dport 8443 accept\n"), std::string::npos);
  EXPECT_TRUE(f.rec.calls_of("iptables").empty());
  EXPECT_TRUE(f.flag());

  // Without nft: the iptables chains, never a second attempt with nft.
  IsolationFixture g;
  // With nft marked as not working, the string "false" still means on, and isolation falls back to
  // exactly 18 iptables calls with no nft script.
  g.rec.nft_works = false;
  ASSERT_TRUE(perform_network_isolate_action(isolate(R"({"enabled":"false"})"), g.config(), g.host));
  EXPECT_TRUE(g.rec.scripts.empty());
  EXPECT_EQ(g.rec.calls_of("iptables").size(), 18u);
  EXPECT_TRUE(g.flag());
}

TEST(NetworkIsolateAction, FailuresLeaveTheFlagAsItWas) {
  struct Case {
    std::string name;
    std::string url;
    std::vector<IpAddress> resolved;
    std::optional<std::string> resolve_error;
    bool nft_load_fails = false;
    std::string error;  // a prefix of the error's text
  };
  // Each case fails before anything is installed. In the nft case the load itself is refused, and
  // that does not send the action to the iptables path.
  for (const Case& c : {
           Case{"no host", "file:///x", ips({"192.0.2.9"}), std::nullopt, false, "api_base_url has no host"},
           Case{"lookup",
                "https://backend.example",
                {},
                "failed to lookup address information: x",
                false,
                "failed to lookup address information: x"},
           Case{
               "no address", "https://backend.example", {}, std::nullopt, false, "no IPs resolved for backend.example"},
           Case{"nft refuses", "https://backend.example", ips({"192.0.2.9"}), std::nullopt, true,
                R"(nft ["-f", "<script>"] failed: Error: syntax error)"},
       }) {
    IsolationFixture f(c.resolved);
    f.resolve_error = c.resolve_error;
    f.rec.nft_load_fails = c.nft_load_fails;
    auto r = perform_network_isolate_action(isolate(std::nullopt), f.config(c.url), f.host);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().display().starts_with(c.error)) << c.name << ": " << r.error().display();
    EXPECT_FALSE(f.flag()) << c.name;
    EXPECT_TRUE(f.rec.calls_of("iptables").empty()) << c.name;
  }
}

TEST(NetworkIsolateAction, OffReleasesEverythingAndAlwaysSucceeds) {
  IsolationFixture f;
  ASSERT_TRUE(set_isolation_flag(true, f.host.flag_path));
  // Two teardown commands are set to fail; the rest of the sequence still runs and the action
  // succeeds.
  f.rec.failing = {{"nft", "delete", "table", "inet", "quillmarch_isolation"}, {"iptables", "-X", "QUILLMARCH_IN"}};
  // The base URL plays no part when switching off.
  ASSERT_TRUE(perform_network_isolate_action(isolate(R"({"enabled":false})"), f.config("file:///x"), f.host));
  // The nft table is deleted first. Then the jumps are removed from OUTPUT and INPUT, and only
  // after that are the chains flushed and deleted.
  EXPECT_EQ(f.rec.calls, (std::vector<std::vector<std::string>>{
                             {"nft", "delete", "table", "inet", "quillmarch_isolation"},
                             {"iptables", "-D", "OUTPUT", "-j", "QUILLMARCH_OUT"},
                             {"iptables", "-D", "INPUT", "-j", "QUILLMARCH_IN"},
                             {"iptables", "-F", "QUILLMARCH_OUT"},
                             {"iptables", "-F", "QUILLMARCH_IN"},
                             {"iptables", "-X", "QUILLMARCH_OUT"},
                             {"iptables", "-X", "QUILLMARCH_IN"},
                         }));
  EXPECT_FALSE(f.flag());
  // Switching off never looks up the backend.
  EXPECT_TRUE(f.hosts.empty());
  // Nothing installed and no flag: still success.
  EXPECT_TRUE(perform_network_isolate_action(isolate(R"({"enabled":false})"), f.config(), f.host));
}

}  // namespace
}  // namespace qm

#include "agent/isolation.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "qm/json.hpp"

namespace qm {
namespace {

// ---- status ------------------------------------------------------------------------------------------------

// A runner that succeeds for the listed command lines and records every call.
struct FakeRunner {
  std::set<std::vector<std::string>> succeeding;
  std::vector<std::vector<std::string>> calls;

  CommandRunner runner() {
    return [this](const std::string& program, const std::vector<std::string>& args) -> Status {
      std::vector<std::string> line{program};
      line.insert(line.end(), args.begin(), args.end());
      calls.push_back(line);
      if (succeeding.count(line)) return {};
      return fail(program + " failed");
    };
  }
};

const std::vector<std::string> kNftVersion = {"nft", "--version"};
const std::vector<std::string> kNftList = {"nft", "list", "table", "inet", "quillmarch_isolation"};
const std::vector<std::string> kIptablesList = {"iptables", "-S", "QUILLMARCH_OUT"};

TEST(NftSupported, FollowsTheVersionCommand) {
  FakeRunner with{{kNftVersion}, {}};
  EXPECT_TRUE(nft_supported(with.runner()));
  FakeRunner without;
  EXPECT_FALSE(nft_supported(without.runner()));
  EXPECT_EQ(without.calls, (std::vector<std::vector<std::string>>{kNftVersion}));
}

struct StatusCase {
  std::string name;
  std::set<std::vector<std::string>> succeeding;
  NetworkIsolationStatus expected;
  std::vector<std::vector<std::string>> calls;
};

class IsolationStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(IsolationStatus, ListsTheFirewallInOrder) {
  FakeRunner fake{GetParam().succeeding, {}};
  EXPECT_EQ(get_network_isolation_status(fake.runner()), GetParam().expected);
  EXPECT_EQ(fake.calls, GetParam().calls);
}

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

TEST(IsolationStatusJson, KeysInReportOrder) {
  EXPECT_EQ(to_compact(to_json(NetworkIsolationStatus{true, "nft"})), R"({"enabled":true,"mode":"nft"})");
  EXPECT_EQ(to_compact(to_json(NetworkIsolationStatus{})), R"({"enabled":false,"mode":"none"})");
}

// ---- the real firewall, only inside the test sandbox ---------------------------------------------------------

// Inside tests/sandbox/run: the marker is set and the network namespace holds nothing but loopback, so rules
// changed here never reach the machine.
bool in_private_network_sandbox() {
  const char* marker = std::getenv("QM_SANDBOX");
  if (marker == nullptr || std::string(marker) != "1") return false;
  std::ifstream dev("/proc/net/dev");
  std::string line;
  int interfaces = 0;
  bool only_lo = true;
  while (std::getline(dev, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream name(line.substr(0, colon));
    std::string n;
    name >> n;
    ++interfaces;
    if (n != "lo") only_lo = false;
  }
  return interfaces == 1 && only_lo;
}

TEST(IsolationStatusFirewall, ReadsTheFirewallOfAPrivateNetworkNamespace) {
  if (!in_private_network_sandbox()) GTEST_SKIP() << "runs only inside tests/sandbox/run";
  if (!nft_supported()) GTEST_SKIP() << "nft does not work here";
  EXPECT_EQ(get_network_isolation_status(), (NetworkIsolationStatus{false, "none"}));

  ASSERT_TRUE(run_cmd("nft", {"add", "table", "inet", "quillmarch_isolation"}));
  EXPECT_EQ(get_network_isolation_status(), (NetworkIsolationStatus{true, "nft"}));
  ASSERT_TRUE(run_cmd("nft", {"delete", "table", "inet", "quillmarch_isolation"}));

  // nft works but has no table: the iptables chain is found.
  if (run_cmd("iptables", {"-N", "QUILLMARCH_OUT"})) {
    EXPECT_EQ(get_network_isolation_status(), (NetworkIsolationStatus{true, "iptables"}));
    EXPECT_TRUE(run_cmd("iptables", {"-X", "QUILLMARCH_OUT"}));
  }
  EXPECT_EQ(get_network_isolation_status(), (NetworkIsolationStatus{false, "none"}));

  // A failing nft command's text.
  auto r = run_cmd("nft", {"list", "table", "inet", "quillmarch_isolation"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().starts_with(R"(nft ["list", "table", "inet", "quillmarch_isolation"] failed: )"))
      << r.error().display();
}

}  // namespace
}  // namespace qm

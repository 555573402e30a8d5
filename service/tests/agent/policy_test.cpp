/*
 * Checks how the agent policy document is read and how it is fetched and polled from the backend.
 * Reader tests derive each JSON variant from fixed fragments by a single text substitution. They
 * compare the result with a hand-built AgentPolicy, or compare the error message with its position
 * stripped. Fetch tests run a loopback HTTP server with scripted replies and call
 * fetch_agent_policy_once with one client, policy state and health record shared across calls.
 * They check the request sent, the stored policy and ETag, and whether the contact time was set.
 * Poller tests run the polling loop on its own thread and end it through a stop token or a task
 * group.
 */
#include "agent/policy.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include "support/http_server.hpp"
#include "support/loopback.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qm {
namespace {

using namespace std::chrono_literals;

// ---- documents -------------------------------------------------------------------------------------------------

const std::string kRuntime =
    R"({"performance":{"skipIfCpuAbovePct":80,"skipIfOnBattery":true},)"
    R"("scans":{"quickScanEnabled":true,"quickScanIntervalSeconds":600,"startupQuickScanEnabled":true,)"
    R"("startupQuickScanDelaySeconds":30,"deepScanEnabled":false,"maxFilesPerQuickScan":500,"maxDepthQuickScan":4},)"
    R"("telemetry":{"includeProcessList":true,"includeProcessHashes":false,"includeSignatures":true,)"
    R"("ingestIntervalSeconds":120},)"
    R"("updates":{"autoUpdateEnabled":true,"updateCheckIntervalSeconds":3600}})";
// The networkOut record, the top-level fields, and below the combined documents.
const std::string kNetOut = R"({"enabled":true,"mediumKbPerSec":100,"highKbPerSec":1000,"extremeKbPerSec":5000,)"
                            R"("requireSuspiciousContext":false})";
const std::string kTop =
    R"("autoQuarantineEnabled":true,"quarantineMinConfidencePct":90,"allowUnsigned":false,"allowInvalid":true,)"
    R"("trustedPublishers":["Acme","Beta Ltd"])";
// kFull orders the five top-level fields, then networkOut, then agent; kMinimal leaves out both
// optional records.
const std::string kFull = "{" + kTop + R"(,"networkOut":)" + kNetOut + R"(,"agent":)" + kRuntime + "}";
const std::string kMinimal = "{" + kTop + "}";

// The values mirror kFull field for field. The positional initialisers follow the key order of
// kNetOut and kRuntime: scans {true, 600, true, 30, false, 500, 4} is quickScanEnabled through
// maxDepthQuickScan.
AgentPolicy full_policy() {
  AgentPolicy p;
  p.auto_quarantine_enabled = true;
  p.quarantine_min_confidence_pct = 90;
  p.allow_unsigned = false;
  p.allow_invalid = true;
  p.trusted_publishers = {"Acme", "Beta Ltd"};
  p.network_out = NetworkOutPolicy{true, 100, 1000, 5000, false};
  AgentRuntimePolicy r;
  r.performance = {80, true};
  r.scans = {true, 600, true, 30, false, 500, 4};
  r.telemetry = {true, false, true, 120};
  r.updates = {true, 3600};
  p.agent = r;
  return p;
}

// The same top-level values as kMinimal, with both optional records empty.
AgentPolicy minimal_policy() {
  AgentPolicy p = full_policy();
  p.network_out.reset();
  p.agent.reset();
  return p;
}

// `text` with the first occurrence of `from` replaced by `to`.
std::string with(std::string text, const std::string& from, const std::string& to) {
  // A table entry whose search text no longer occurs aborts the run instead of silently testing
  // the unchanged document.
  const auto at = text.find(from);
  if (at == std::string::npos) std::abort();
  return text.replace(at, from.size(), to);
}

// The reader's message without its " at line L column C" suffix.
std::string without_position(const std::string& message) {
  // rfind takes the last occurrence, so only the appended position is cut even if the message
  // itself contains the phrase.
  const auto at = message.rfind(" at line ");
  return at == std::string::npos ? message : message.substr(0, at);
}

// ---- the record reader -----------------------------------------------------------------------------------------

struct GoodCase {
  std::string name;
  std::string text;
  AgentPolicy expected;
};

class ParsePolicyGood : public ::testing::TestWithParam<GoodCase> {};

// Each good case must read without error and equal its expected policy exactly.
TEST_P(ParsePolicyGood, Reads) {
  auto p = parse_agent_policy(GetParam().text);
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(*p, GetParam().expected);
}

// Confidence is a signed field, so -5 is read as-is.
AgentPolicy negative_confidence() {
  AgentPolicy p = minimal_policy();
  p.quarantine_min_confidence_pct = -5;
  return p;
}
AgentPolicy only_net_out() {
  AgentPolicy p = full_policy();
  p.agent.reset();
  return p;
}

// Traced cases: a null for networkOut or agent reads the same as leaving it out. Unknown keys are
// skipped whatever their value, including nested objects and arrays. Surrounding whitespace is
// allowed. The array form gives all seven fields in declaration order: the five top-level values,
// then null for networkOut and agent.
INSTANTIATE_TEST_SUITE_P(
    Table, ParsePolicyGood,
    ::testing::Values(GoodCase{"Full", kFull, full_policy()},
                      GoodCase{"WithoutNetworkOutAndAgent", kMinimal, minimal_policy()},
                      GoodCase{"NullOptionalRecords", "{" + kTop + R"(,"networkOut":null,"agent":null})",
                               minimal_policy()},
                      GoodCase{"OnlyNetworkOut", "{" + kTop + R"(,"networkOut":)" + kNetOut + "}", only_net_out()},
                      GoodCase{"UnknownKeysSkipped",
                               with(with(kFull, R"("allowUnsigned")", R"("x":{"y":[1,2]},"allowUnsigned")"),
                                    R"("skipIfOnBattery")", R"("future":null,"skipIfOnBattery")"),
                               full_policy()},
                      GoodCase{"NegativeConfidenceAccepted", with(kMinimal, ":90,", ":-5,"), negative_confidence()},
                      GoodCase{"WhiteSpaceAround", "\n  " + kFull + " \r\n", full_policy()},
                      GoodCase{"ArrayForm", R"([true,90,false,true,["Acme","Beta Ltd"],null,null])", minimal_policy()}),
    [](const auto& info) { return info.param.name; });

struct BadCase {
  std::string name;
  std::string text;
  std::string message;  // without the position
};

class ParsePolicyBad : public ::testing::TestWithParam<BadCase> {};

// Checks both that the stripped message matches and that a position suffix was actually present.
TEST_P(ParsePolicyBad, FailsWithTheReaderMessage) {
  auto p = parse_agent_policy(GetParam().text);
  ASSERT_FALSE(p);
  EXPECT_EQ(without_position(p.error().display()), GetParam().message) << p.error().display();
  EXPECT_NE(p.error().display().find(" at line "), std::string::npos) << p.error().display();
}

// Missing fields are reported one at a time, the first in declaration order: FirstMissingInOrder
// names allowInvalid although trustedPublishers is missing too. BooleanAsScans and the cases like
// it keep the document valid by turning the original object into an unknown key "x". Range errors
// name the target type, such as u8 for 300 or i32 for 2147483648, one past the i32 maximum. An
// array form of the wrong length states how many elements the record has.
INSTANTIATE_TEST_SUITE_P(
    Table, ParsePolicyBad,
    ::testing::Values(
        BadCase{"Empty", "{}", "missing field `autoQuarantineEnabled`"},
        BadCase{"FirstMissingInOrder",
                R"({"autoQuarantineEnabled":true,"quarantineMinConfidencePct":1,"allowUnsigned":true})",
                "missing field `allowInvalid`"},
        BadCase{"MissingPublishers", with(kFull, R"(,"trustedPublishers":["Acme","Beta Ltd"])", ""),
                "missing field `trustedPublishers`"},
        BadCase{"UpdatesWithoutAutoUpdate", with(kFull, R"("autoUpdateEnabled":true,)", ""),
                "missing field `autoUpdateEnabled`"},
        BadCase{"AgentWithoutTelemetry",
                with(kFull,
                     R"("telemetry":{"includeProcessList":true,"includeProcessHashes":false,)"
                     R"("includeSignatures":true,"ingestIntervalSeconds":120},)",
                     ""),
                "missing field `telemetry`"},
        BadCase{"NetworkOutWithoutSuspiciousContext", with(kFull, R"(,"requireSuspiciousContext":false)", ""),
                "missing field `requireSuspiciousContext`"},
        BadCase{"DuplicateTopLevelKey",
                with(kFull, R"("allowUnsigned":false,)", R"("allowUnsigned":false,"allowUnsigned":true,)"),
                "duplicate field `allowUnsigned`"},
        BadCase{"DuplicateNestedKey",
                with(kFull, R"("skipIfOnBattery":true)", R"("skipIfOnBattery":true,"skipIfOnBattery":true)"),
                "duplicate field `skipIfOnBattery`"},
        BadCase{"CpuThresholdAbove255", with(kFull, R"("skipIfCpuAbovePct":80)", R"("skipIfCpuAbovePct":300)"),
                "invalid value: integer `300`, expected u8"},
        BadCase{"NegativeInterval",
                with(kFull, R"("quickScanIntervalSeconds":600)", R"("quickScanIntervalSeconds":-1)"),
                "invalid value: integer `-1`, expected u64"},
        BadCase{"FractionalFileLimit", with(kFull, R"("maxFilesPerQuickScan":500)", R"("maxFilesPerQuickScan":1.5)"),
                "invalid type: floating point `1.5`, expected usize"},
        BadCase{"NegativeDepth", with(kFull, R"("maxDepthQuickScan":4)", R"("maxDepthQuickScan":-2)"),
                "invalid value: integer `-2`, expected usize"},
        BadCase{"ConfidenceBeyondI32", with(kFull, ":90,", ":2147483648,"),
                "invalid value: integer `2147483648`, expected i32"},
        BadCase{"NullPublishers", with(kFull, R"(["Acme","Beta Ltd"])", "null"),
                "invalid type: null, expected a sequence"},
        BadCase{"NumberAsPublisher", with(kFull, R"(["Acme","Beta Ltd"])", "[1]"),
                "invalid type: integer `1`, expected a string"},
        BadCase{"TextAsBoolean", with(kFull, R"("allowUnsigned":false)", R"("allowUnsigned":"yes")"),
                R"(invalid type: string "yes", expected a boolean)"},
        BadCase{"NumberAsNetworkOut", with(kFull, kNetOut, "5"),
                "invalid type: integer `5`, expected struct NetworkOutPolicy"},
        BadCase{"TextAsAgent", with(kFull, kRuntime, R"("x")"),
                R"(invalid type: string "x", expected struct AgentRuntimePolicy)"},
        BadCase{"EmptyArrayAsPerformance", with(kFull, R"({"skipIfCpuAbovePct":80,"skipIfOnBattery":true})", "[]"),
                "invalid length 0, expected struct AgentPerformancePolicy with 2 elements"},
        BadCase{"BooleanAsScans", with(kFull, R"("scans":{)", R"("scans":true,"x":{)"),
                "invalid type: boolean `true`, expected struct AgentScansPolicy"},
        BadCase{"NumberAsTelemetry", with(kFull, R"("telemetry":{)", R"("telemetry":7,"x":{)"),
                "invalid type: integer `7`, expected struct AgentTelemetryPolicy"},
        BadCase{"NullUpdates", with(kFull, R"("updates":{)", R"("updates":null,"x":{)"),
                "invalid type: null, expected struct AgentUpdatesPolicy"},
        BadCase{"TextAsPolicy", R"("x")", R"(invalid type: string "x", expected struct AgentPolicy)"},
        BadCase{"EmptyArrayAsPolicy", "[]", "invalid length 0, expected struct AgentPolicy with 7 elements"},
        BadCase{"Html", "<html><body>Bad gateway</body></html>", "expected value"},
        BadCase{"TrailingText", kFull + "x", "trailing characters"},
        BadCase{"EmptyBody", "", "EOF while parsing a value"}),
    [](const auto& info) { return info.param.name; });

TEST(ParsePolicy, MessagesCarryTheirPosition) {
  EXPECT_EQ(parse_agent_policy("{}").error().display(), "missing field `autoQuarantineEnabled` at line 1 column 2");
  EXPECT_EQ(parse_agent_policy(R"({"autoQuarantineEnabled":true,"autoQuarantineEnabled":true})").error().display(),
            "duplicate field `autoQuarantineEnabled` at line 1 column 53");
  EXPECT_EQ(parse_agent_policy("\n<html>").error().display(), "expected value at line 2 column 1");
}

// ---- a local backend -------------------------------------------------------------------------------------------

struct PolicyReply {
  // A reply defaults to 200 OK; etag, when set, is sent as the ETag header.
  int status = 200;
  std::string body;
  std::optional<std::string> etag;
};

// Headers absent from the request are left empty.
struct Seen {
  std::string target;
  std::optional<std::string> agent_key;
  std::optional<std::string> if_none_match;
};

// A backend on 127.0.0.1 that answers the policy path with scripted replies (the last one repeats).
struct PolicyBackend {
  // A body that starts with "<" is served as text/html and any other body as JSON; rfind from
  // position 0 works as a starts-with test.
  explicit PolicyBackend(const std::vector<PolicyReply>& replies) {
    std::vector<test::Reply> script;
    for (const PolicyReply& r : replies) {
      test::Reply& answer = script.emplace_back(
          test::Reply{r.status, r.body, r.body.rfind("<", 0) == 0 ? "text/html" : "application/json"});
      if (r.etag) answer.headers.emplace("ETag", *r.etag);
    }
    server.script("GET", "/api/agent/policy", std::move(script));
  }
  std::string base_url() const { return server.url(); }
  std::vector<Seen> seen() const {
    std::vector<Seen> out;
    for (const test::SeenRequest& r : server.seen())
      out.push_back({r.target, r.header("X-Agent-Key"), r.header("If-None-Match")});
    return out;
  }
  bool wait_for_requests(std::size_t n) const { return server.wait_for_requests(n); }
  test::LoopbackServer server;
};

class PolicyFetch : public ::testing::Test {
 protected:
  // Clearing the proxy variables keeps environment proxy settings from redirecting the loopback
  // requests.
  void SetUp() override { test::unset_proxy_variables(); }
  Config config_for(const std::string& base_url) {
    Config c;
    c.api_base_url = base_url;
    c.device_id = "dev-1";
    c.agent_key = "key-123";
    return c;
  }
  // The one client, state and health are used by every call in a test, so the tag stored by one
  // fetch is sent by the next.
  Status fetch(const Config& config) { return fetch_agent_policy_once(client, config, state, health); }
  // Puts a policy and tag into the state and clears the health's contact time.
  void preset(AgentPolicy policy, std::string etag) { state.set(AgentPolicyState{std::move(policy), std::move(etag)}); }

  HttpClient client{HttpClientOptions{}};
  // The stored policy and its ETag.
  RwLocked<AgentPolicyState> state;
  // Records when the backend was last reached successfully (last_ok).
  RwLocked<ConnectivityHealth> health;
};

// The first request sends the device id as a query parameter and the key in X-Agent-Key, with no
// If-None-Match. The tag is stored verbatim, quotes included, and the contact is recorded.
TEST_F(PolicyFetch, FirstFetchStoresThePolicyAndItsTag) {
  PolicyBackend backend({{200, kFull, "\"v1\""}});
  ASSERT_TRUE(fetch(config_for(backend.base_url())));
  const auto seen = backend.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/agent/policy?deviceId=dev-1");
  EXPECT_EQ(seen[0].agent_key, "key-123");
  EXPECT_EQ(seen[0].if_none_match, std::nullopt);
  EXPECT_EQ(state.get(), (AgentPolicyState{full_policy(), "\"v1\""}));
  EXPECT_TRUE(health.get().last_ok.has_value());
}

// A 304 changes nothing in the state but still sets the contact time, and the request carried the
// stored tag.
TEST_F(PolicyFetch, NotModifiedKeepsThePolicyAndCountsAsContact) {
  PolicyBackend backend({{304, "", std::nullopt}});
  preset(minimal_policy(), "\"v1\"");
  ASSERT_TRUE(fetch(config_for(backend.base_url())));
  ASSERT_EQ(backend.seen().size(), 1u);
  EXPECT_EQ(backend.seen()[0].if_none_match, "\"v1\"");
  EXPECT_EQ(state.get(), (AgentPolicyState{minimal_policy(), "\"v1\""}));
  EXPECT_TRUE(health.get().last_ok.has_value());
}

// A 304 with nothing stored leaves the state at its default instead of failing.
TEST_F(PolicyFetch, NotModifiedWithoutAStoredPolicyStillCountsAsContact) {
  PolicyBackend backend({{304, "", std::nullopt}});
  ASSERT_TRUE(fetch(config_for(backend.base_url())));
  EXPECT_EQ(state.get(), AgentPolicyState{});
  EXPECT_TRUE(health.get().last_ok.has_value());
}

// Weak tags are kept with their W/ prefix, and policy and tag are replaced together.
TEST_F(PolicyFetch, NewBodyReplacesPolicyAndTagTogether) {
  PolicyBackend backend({{200, kFull, "W/\"v2\""}});
  preset(minimal_policy(), "\"v1\"");
  ASSERT_TRUE(fetch(config_for(backend.base_url())));
  EXPECT_EQ(backend.seen()[0].if_none_match, "\"v1\"");
  EXPECT_EQ(state.get(), (AgentPolicyState{full_policy(), "W/\"v2\""}));
}

// A 200 without ETag stores no tag, so the following request sends no If-None-Match.
TEST_F(PolicyFetch, AnswerWithoutTagClearsTheStoredTag) {
  PolicyBackend backend({{200, kMinimal, std::nullopt}, {200, kMinimal, std::nullopt}});
  preset(full_policy(), "\"v1\"");
  const Config config = config_for(backend.base_url());
  ASSERT_TRUE(fetch(config));
  EXPECT_EQ(state.get(), (AgentPolicyState{minimal_policy(), std::nullopt}));
  ASSERT_TRUE(fetch(config));
  const auto seen = backend.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].if_none_match, "\"v1\"");
  EXPECT_EQ(seen[1].if_none_match, std::nullopt);
}

// A tag with non-ASCII bytes is dropped, but the policy from the same reply is still applied.
TEST_F(PolicyFetch, TagWithBytesOutsideVisibleAsciiIsNotKept) {
  PolicyBackend backend({{200, kMinimal, "\"caf\xc3\xa9\""}});
  preset(full_policy(), "\"v1\"");
  ASSERT_TRUE(fetch(config_for(backend.base_url())));
  EXPECT_EQ(state.get(), (AgentPolicyState{minimal_policy(), std::nullopt}));
}

TEST_F(PolicyFetch, TrailingSlashesOfTheBaseUrlAreRemoved) {
  PolicyBackend backend({{200, kMinimal, std::nullopt}});
  // Three extra slashes still give a single slash before the policy path.
  ASSERT_TRUE(fetch(config_for(backend.base_url() + "///")));
  EXPECT_EQ(backend.seen().at(0).target, "/api/agent/policy?deviceId=dev-1");
}

// Traced cases: trailing slashes are trimmed even after a base path. "+", "/", "&", "=" and a "%"
// that starts a hex pair pass unchanged. A space becomes %20, "#" %23, a lone "%" %25, a tab %09,
// and é its two UTF-8 bytes %C3%A9.
TEST(PolicyUrl, DeviceIdIsInsertedAsAUrlCarriesIt) {
  struct Case {
    std::string base, device_id, url;
  } cases[] = {
      {"https://api.example/", "Dev_1", "https://api.example/api/agent/policy?deviceId=Dev_1"},
      {"https://api.example/base//", "Dev_1", "https://api.example/base/api/agent/policy?deviceId=Dev_1"},
      {"https://api.example", "a+b/c&d=%41", "https://api.example/api/agent/policy?deviceId=a+b/c&d=%41"},
      {"https://api.example", "my dev#1 %\u00e9\t",
       "https://api.example/api/agent/policy?deviceId=my%20dev%231%20%25%C3%A9%09"},
  };
  for (const auto& c : cases) {
    Config config;
    config.api_base_url = c.base;
    config.device_id = c.device_id;
    EXPECT_EQ(policy_url(config), c.url) << c.device_id;
  }
}

TEST_F(PolicyFetch, DeviceIdWithABlankIsSentEncodedAndThePolicyApplied) {
  PolicyBackend backend({{200, kFull, "\"v1\""}});
  Config config = config_for(backend.base_url());
  config.device_id = "my dev|\"1\"";
  ASSERT_TRUE(fetch(config));
  // Only the space is escaped on the wire; "|" and the quotes go out raw, and the backend still
  // answers normally.
  EXPECT_EQ(backend.seen().at(0).target, "/api/agent/policy?deviceId=my%20dev|\"1\"");
  EXPECT_EQ(state.get(), (AgentPolicyState{full_policy(), "\"v1\""}));
}

struct FailCase {
  std::string name;
  PolicyReply reply;
  std::vector<std::string> chain;  // the error's texts, outermost first
};

class PolicyFetchFailure : public PolicyFetch, public ::testing::WithParamInterface<FailCase> {};

// Each failure leaves the preset policy and tag untouched and leaves the contact time unset.
TEST_P(PolicyFetchFailure, KeepsTheLastGoodPolicy) {
  PolicyBackend backend({GetParam().reply});
  preset(full_policy(), "\"v1\"");
  auto r = fetch(config_for(backend.base_url()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), GetParam().chain) << r.error().debug();
  EXPECT_EQ(state.get(), (AgentPolicyState{full_policy(), "\"v1\""}));
  EXPECT_FALSE(health.get().last_ok.has_value());
}

// HTTP errors give one message, "policy: HTTP <code> <reason> - <body>", with an empty body after
// the dash and "<unknown status code>" for 599. Bodies that do not read give a two-message chain:
// the outer decode error, then the reader's message with its position. In WrongTypeInAgent, the
// index of "300" plus 3 is the 1-based column of its last digit. A tag on a reply whose body fails
// is not stored.
INSTANTIATE_TEST_SUITE_P(
    Table, PolicyFetchFailure,
    ::testing::Values(
        FailCase{"ServerError", {500, "boom", std::nullopt}, {"policy: HTTP 500 Internal Server Error - boom"}},
        FailCase{"NotFoundEmptyBody", {404, "", std::nullopt}, {"policy: HTTP 404 Not Found - "}},
        FailCase{"UnknownStatus", {599, "x", std::nullopt}, {"policy: HTTP 599 <unknown status code> - x"}},
        FailCase{"HtmlBody",
                 {200, "<html><body>proxy login</body></html>", "\"v9\""},
                 {"error decoding response body", "expected value at line 1 column 1"}},
        FailCase{"BadRecord",
                 {200,
                  R"({"autoQuarantineEnabled":true,"quarantineMinConfidencePct":1,"allowUnsigned":true,)"
                  R"("allowInvalid":true})",
                  "\"v9\""},
                 {"error decoding response body", "missing field `trustedPublishers` at line 1 column 102"}},
        FailCase{"WrongTypeInAgent",
                 {200, with(kFull, R"("skipIfCpuAbovePct":80)", R"("skipIfCpuAbovePct":300)"), "\"v9\""},
                 {"error decoding response body",
                  "invalid value: integer `300`, expected u8 at line 1 column " +
                      std::to_string(
                          with(kFull, R"("skipIfCpuAbovePct":80)", R"("skipIfCpuAbovePct":300)").find("300") + 3)}},
        FailCase{"EmptyBody",
                 {200, "", std::nullopt},
                 {"error decoding response body", "EOF while parsing a value at line 1 column 0"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(PolicyFetch, ConnectionResetKeepsTheLastGoodPolicy) {
  // The raw server sends nothing and resets the connection.
  test::RawServer server("", test::RawServer::Then::reset);
  preset(full_policy(), "\"v1\"");
  auto r = fetch(config_for(server.url()));
  ASSERT_FALSE(r);
  // The error names the URL without its query string, and the debug form does not hold the device
  // id either.
  EXPECT_EQ(r.error().display(), "error sending request for url (" + server.url() + "/api/agent/policy)");
  EXPECT_EQ(r.error().debug().find("deviceId"), std::string::npos) << r.error().debug();
  EXPECT_EQ(state.get(), (AgentPolicyState{full_policy(), "\"v1\""}));
  EXPECT_FALSE(health.get().last_ok.has_value());
}

TEST_F(PolicyFetch, BodyCutOffByAResetKeepsTheLastGoodPolicy) {
  // The headers promise 1000 bytes but only a fragment arrives before the reset, so the body fails
  // to decode and the "v9" tag is not kept.
  test::RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nETag: \"v9\"\r\n\r\n{\"autoQuarantine",
                         test::RawServer::Then::reset);
  preset(full_policy(), "\"v1\"");
  auto r = fetch(config_for(server.url()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "error decoding response body") << r.error().debug();
  EXPECT_EQ(state.get(), (AgentPolicyState{full_policy(), "\"v1\""}));
  EXPECT_FALSE(health.get().last_ok.has_value());
}

// ---- the poller ------------------------------------------------------------------------------------------------

TEST_F(PolicyFetch, PollerKeepsGoingAfterAFailureAndSendsTheTagItGot) {
  // The 500 comes first, then a 200 with tag v1, then a 304 that repeats for every later request.
  PolicyBackend backend({{500, "down", std::nullopt}, {200, kFull, "\"v1\""}, {304, "", std::nullopt}});
  const Config config = config_for(backend.base_url());
  {
    std::jthread poller([&](std::stop_token stop) {
      // A 50 ms interval lets four requests arrive quickly.
      run_policy_poller(client, config, state, health, std::chrono::milliseconds(50), stop);
    });
    // Waits for the fourth request; by then the state has been written by the second fetch.
    ASSERT_TRUE(backend.wait_for_requests(4));
  }  // the jthread asks the poller to stop and joins it
  const auto seen = backend.seen();
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[0].if_none_match, std::nullopt);
  EXPECT_EQ(seen[1].if_none_match, std::nullopt);  // the first fetch failed: still no tag
  // From the third request on, the tag from the 200 is sent, and the 304 keeps the stored policy.
  EXPECT_EQ(seen[2].if_none_match, "\"v1\"");
  EXPECT_EQ(seen[3].if_none_match, "\"v1\"");
  EXPECT_EQ(state.get(), (AgentPolicyState{full_policy(), "\"v1\""}));
  EXPECT_TRUE(health.get().last_ok.has_value());
}

TEST_F(PolicyFetch, PollerStopsWhenAskedBeforeItStarts) {
  PolicyBackend backend({{200, kFull, "\"v1\""}});
  std::stop_source stop;
  stop.request_stop();
  // With the stop already requested, the call returns without making a single request.
  run_policy_poller(client, config_for(backend.base_url()), state, health, std::chrono::milliseconds(50),
                    stop.get_token());
  EXPECT_TRUE(backend.seen().empty());
}

TEST_F(PolicyFetch, SpawnedPollerFetchesTwiceAtStartAndEndsWithItsGroup) {
  PolicyBackend backend({{200, kFull, "\"v1\""}, {304, "", std::nullopt}});
  // The spawned poller uses the shared-pointer versions of state and health, since it outlives
  // this call.
  auto shared_state = make_shared_policy_state();
  auto shared_health = make_shared_health();
  TaskGroup tasks;
  spawn_policy_poller(tasks, client, config_for(backend.base_url()), shared_state, shared_health);
  // Two requests arrive at start-up without waiting for the interval.
  ASSERT_TRUE(backend.wait_for_requests(2));
  // The poller now waits 50 s for its next tick; the group's stop ends that wait and the join returns.
  tasks.stop_and_join();
  const auto seen = backend.seen();
  // Exactly two: the stop ended the wait before a third fetch could go out.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].if_none_match, std::nullopt);
  // The second request carried the tag from the first answer.
  EXPECT_EQ(seen[1].if_none_match, "\"v1\"");
  // The first answer was stored before the second request went out.
  EXPECT_EQ(shared_state->get().last, full_policy());
}

}  // namespace
}  // namespace qm

/*
 * Tests the action poller against a loopback backend: the period and back-off arithmetic, the
 * environment override of the base delay, and how fetch and completion URLs are built. It also
 * covers fetching and decoding the pending list, one pass that handles and reports each action in
 * list order, the outbox path for refused or unsendable reports, and the escaping and key masking
 * of printed lines. Finally it runs the loop with its sleep replaced by a hook. PollerFixture
 * wires fresh handles to the server, the outbox and a temporary directory, and pass() runs one
 * handle_agent_actions. The loop tests drive pauses and stopping from inside the sleep hook.
 */
#include "agent/actions/action_poller.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/actions/action_report.hpp"
#include "core/support/fake_outbox.hpp"
#include "qm/base/text.hpp"
#include "support/capture.hpp"
#include "support/env.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;
using test::capture;
using test::FakeOutbox;
using test::Reply;

// Sent as X-Agent-Key. The tests also put it into backend replies and errors to check that printed
// lines show "***" in its place, while reported bodies and queued headers keep it whole.
const std::string kKey = "k-secret-1";
// Matches the completion path of any id that forms one path segment.
const std::string kCompletePattern = R"(/api/agent/actions/[^/]+/complete)";

// A backend on 127.0.0.1, an outbox stand-in and the poller's handles pointing at both.
struct PollerFixture {
  explicit PollerFixture(FakeOutbox::Answers answers = {}) : outbox(std::move(answers)) {
    handles.config.api_base_url = server.url();
    handles.config.device_id = "dev-1";
    handles.config.agent_key = kKey;
    handles.policy_state = make_shared_policy_state();
    handles.protection_paused = std::make_shared<std::atomic<bool>>(false);
    handles.poller_state = std::make_shared<ActionPollerState>();
    handles.outbox = outbox.handle();
    handles.health = make_shared_health();
    handles.deep_scan_state = make_shared_deep_scan_state();
    handles.deep_cache = make_shared_state<DeepScanCache>();
    handles.sig_cache = make_shared_sig_cache();
    handles.bloom = make_bloom_holder();
    handles.stats = make_shared_state<ScanStats>();
    handles.agent_state_dir = tmp / "agent-state";
  }

  Status pass() {
    ActionPollerState& s = *handles.poller_state;
    ActionContext ctx{handles, s.quick_scan_cache, s.net_state, s.process_hash_cache, {}};
    return handle_agent_actions(ctx);
  }

  // A quick-scan action looks only at an empty home of the test's own.
  test::TempDir tmp;
  test::EnvGuard home{"HOME", (tmp / "home").string()};
  test::LoopbackServer server;
  FakeOutbox outbox;
  ActionHandles handles;
};

std::string actions_json(const std::string& list) { return R"({"actions":[)" + list + "]}"; }

// The telemetry interval in seconds is clamped to 5..30: 0 and 5 give 5, 6 stays 6, and 31, 300 or
// a whole day give 30.
TEST(ActionPoller, PollPeriodFollowsTheTelemetryIntervalWithinFiveToThirtySeconds) {
  const std::vector<std::pair<std::uint64_t, long>> cases = {{0, 5},   {5, 5},   {6, 6},    {10, 10},
                                                             {30, 30}, {31, 30}, {300, 30}, {86400, 30}};
  for (auto [interval, period] : cases) EXPECT_EQ(action_poll_period(interval).count(), period) << interval;
}

// After n failures in a row the wait is 10·2^(n−1) seconds, capped at 300: 10, 20, 40, 80, 160,
// then 320 is cut to 300. One success returns the wait to the given period, and a single failure
// gives 10 s even when the period is shorter.
TEST(ActionPoller, BackoffDoublesToThreeHundredSecondsAndASuccessReturnsToThePeriod) {
  ActionPollBackoff backoff;
  std::vector<long> waits;
  for (int i = 0; i < 8; ++i) {
    backoff.record(false);
    waits.push_back(backoff.next_wait(30s).count());
  }
  EXPECT_EQ(waits, (std::vector<long>{10, 20, 40, 80, 160, 300, 300, 300}));
  backoff.record(true);
  EXPECT_EQ(backoff.next_wait(30s).count(), 30);
  EXPECT_EQ(backoff.next_wait(5s).count(), 5);
  backoff.record(false);  // after a first failure the wait is 10 s, also with a 5 s period
  EXPECT_EQ(backoff.next_wait(5s).count(), 10);
}

// Only an integer from 1 to 300 is used. Unset, 0, 301, non-digit, empty and negative values all
// fall back to 5 seconds.
TEST(ActionPoller, BaseDelayComesFromTheEnvironmentOnlyWhenUsable) {
  const std::vector<std::pair<std::optional<std::string>, long>> cases = {
      {std::nullopt, 5}, {"1", 1}, {"300", 300}, {"0", 5}, {"301", 5}, {"x", 5}, {"", 5}, {"-2", 5}};
  for (const auto& [setting, seconds] : cases) {
    const std::optional<std::string> value = setting;  // captured by the lookup (a structured binding cannot be)
    const EnvLookup env = [&value](const char* name) -> std::optional<std::string> {
      return std::string(name) == kActionPollBaseDelayVar ? value : std::nullopt;
    };
    EXPECT_EQ(action_poll_base_delay(env).count(), seconds) << value.value_or("<unset>");
  }
}

// The fetch URL appends its path to the base as configured, so a trailing slash yields "//". In
// the device id only the space and "#" are percent-encoded, while "+", "/", "&" and "%" pass
// through unchanged. backend_url joins with a single slash, and the completion endpoint encodes
// "/" inside the id as %2F.
TEST(ActionPoller, FetchUrlKeepsTheBaseAddressAsConfigured) {
  Config config;
  config.api_base_url = "https://h.example/";
  config.device_id = "d 1#x+/&%41";  // URL-safe bytes stay as given, unlike the update query's encoding
  EXPECT_EQ(actions_fetch_url(config), "https://h.example//api/agent/actions?deviceId=d%201%23x+/&%41");
  EXPECT_EQ(backend_url(config.api_base_url, action_complete_endpoint("a/b")),
            "https://h.example/api/agent/actions/a%2Fb/complete");
}

// Whatever the identifier holds, the report goes to exactly its own completion path, and a report that is queued
// is queued under that path.
TEST(ActionPoller, TheIdentifierIsOneSegmentOfTheCompletionPath) {
  // "?", "#", "/" and the space are percent-encoded, and a bare ".." becomes %2E%2E so it is not a
  // dot segment. "%" is itself encoded as %25, so an id that already looks encoded is encoded
  // again.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"65f1c0a2b3d4e5f6a7b8c9d0", "65f1c0a2b3d4e5f6a7b8c9d0"},
      {"x?y", "x%3Fy"},
      {"p#q", "p%23q"},
      {"../../../ingest", "..%2F..%2F..%2Fingest"},
      {"a b", "a%20b"},
      {"..", "%2E%2E"},
      {"%2e%2e", "%252e%252e"},
  };
  PollerFixture f;
  f.server.script("POST", ".*", {{500, "no"}});
  for (const auto& c : cases) {
    (void)capture([&] {
      (void)report_action_result(f.handles.client, f.handles.config, *f.handles.outbox, c.first, kActionCompleted,
                                 std::nullopt);
    });
  }
  const auto seen = f.server.seen();
  const auto queued = f.outbox.queued();
  ASSERT_EQ(seen.size(), cases.size());
  ASSERT_EQ(queued.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string path = "/api/agent/actions/" + cases[i].second + "/complete";
    EXPECT_EQ(seen[i].target, path) << cases[i].first;
    EXPECT_EQ(queued[i][1], path) << cases[i].first;
  }
}

// The numeric _id makes decoding fail, yet last_ok is set: contact counts from the HTTP exchange,
// not from the body.
TEST(ActionPoller, FetchSendsTheKeyAndRecordsContactEvenForABadBody) {
  PollerFixture f;
  f.server.script("GET", "/api/agent/actions", {{200, R"({"actions":[{"_id":1}]})", "application/json"}});
  auto actions = fetch_pending_actions(f.handles.client, f.handles.config, *f.handles.health);
  ASSERT_FALSE(actions);
  EXPECT_EQ(actions.error().message(), "error decoding response body");
  EXPECT_TRUE(f.handles.health->get().last_ok);
  const auto seen = f.server.seen_at("/api/agent/actions");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/agent/actions?deviceId=dev-1");
  EXPECT_EQ(seen[0].get("X-Agent-Key"), kKey);
}

TEST(ActionPoller, FailedFetchesEndThePassWithTheirCauseInside) {
  struct Case {
    Reply reply;
    std::string cause;
  };
  // The pass error's top message is kFetchPendingActionsFailed, with the cause at chain index 1.
  // An HTTP cause holds the status text and the body with the key masked; a 404 with an empty body
  // leaves the trailing "- ". A 200 without the list, or with text after it, is a decode error.
  const std::vector<Case> cases = {
      {{500, "boom " + kKey}, "fetch_pending_actions: HTTP 500 Internal Server Error - boom ***"},
      {{404, ""}, "fetch_pending_actions: HTTP 404 Not Found - "},
      {{200, "{}"}, "error decoding response body"},
      {{200, R"({"actions":[]}x)"}, "error decoding response body"},
  };
  for (const Case& c : cases) {
    PollerFixture f;
    f.server.script("GET", "/api/agent/actions", {c.reply});
    Status pass;
    const auto printed = capture([&] { pass = f.pass(); });
    ASSERT_FALSE(pass);
    EXPECT_EQ(pass.error().message(), kFetchPendingActionsFailed);
    ASSERT_GE(pass.error().chain().size(), 2u);
    EXPECT_EQ(pass.error().chain()[1], c.cause);
    EXPECT_EQ(printed.all(), "");
    EXPECT_EQ(f.server.seen().size(), 1u);  // nothing posted
    // Contact is recorded for every 200 reply, including the two whose bodies fail to decode.
    EXPECT_EQ(f.handles.health->get().last_ok.has_value(), c.reply.status == 200);
  }
}

// An empty list prints no Received line and posts nothing.
TEST(ActionPoller, AnEmptyListIsSilent) {
  PollerFixture f;
  f.server.script("GET", "/api/agent/actions", {{200, R"({"actions":[]})"}});
  Status pass;
  const auto printed = capture([&] { pass = f.pass(); });
  EXPECT_TRUE(pass);
  EXPECT_EQ(printed.all(), "");
  EXPECT_EQ(f.server.seen().size(), 1u);
}

// Each action is handled and reported before the next one starts, in list order, with the texts of its outcome.
TEST(ActionPoller, HandlesActionsInOrderAndReportsEachOnce) {
  // Traced: a1 has no scope, so kill_process fails on the missing pid. a2's type differs only in
  // case and gets a failed "Unknown action type" report, but no FAILED line. a3 scans the
  // fixture's empty home and completes. a4 names pid "0", which is not found. Request 0 is the
  // GET, hence the i + 1 offset; every POST is answered 200, so nothing is queued.
  PollerFixture f;
  f.server.script("GET", "/api/agent/actions",
                  {{200, actions_json(R"({"_id":"a1","type":"kill_process"},)"
                                      R"({"_id":"a2","type":"Kill_process"},)"
                                      R"({"_id":"a3","type":"quick_scan"},)"
                                      R"({"_id":"a4","type":"kill_process","scope":{"kind":"process","pid":"0"}})")}});
  f.server.script("POST", kCompletePattern, {{200, "{}"}});
  Status pass;
  const auto printed = capture([&] { pass = f.pass(); });
  ASSERT_TRUE(pass);
  EXPECT_EQ(printed.out, "Received 4 agent action(s)\nAction a3 (quick_scan) completed OK\n");
  EXPECT_EQ(printed.err,
            "Action a1 (kill_process) FAILED: kill_process missing scope.pid\n"
            "Action a4 (kill_process) FAILED: pid not found: 0\n");
  const auto seen = f.server.seen();
  ASSERT_EQ(seen.size(), 5u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"/api/agent/actions/a1/complete", R"({"status":"failed","errorMessage":"kill_process missing scope.pid"})"},
      {"/api/agent/actions/a2/complete", R"({"status":"failed","errorMessage":"Unknown action type: Kill_process"})"},
      {"/api/agent/actions/a3/complete", R"({"status":"completed"})"},
      {"/api/agent/actions/a4/complete", R"({"status":"failed","errorMessage":"pid not found: 0"})"},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(seen[i + 1].method, "POST");
    EXPECT_EQ(seen[i + 1].target, expected[i].first);
    EXPECT_EQ(seen[i + 1].body, expected[i].second);
    EXPECT_EQ(seen[i + 1].get("X-Agent-Key"), kKey);
    EXPECT_EQ(seen[i + 1].get("Content-Type"), "application/json");
  }
  EXPECT_TRUE(f.outbox.queued().empty());
}

// A refused report does not fail the pass. The queued entry has four fields: its kind, the
// completion path, the body, and the headers as JSON with the key unmasked, while the printed line
// shows "***". The path is posted once, so the pass does not retry.
TEST(ActionPoller, ARefusedReportIsQueuedOnceAndNotRunAgain) {
  PollerFixture f;
  f.server.script("GET", "/api/agent/actions",
                  {{200, actions_json(R"({"_id":"x9","type":"quick_scan"})")}, {200, actions_json("")}});
  f.server.script("POST", "/api/agent/actions/x9/complete", {{500, "down " + kKey}});
  Status pass;
  const auto printed = capture([&] { pass = f.pass(); });
  ASSERT_TRUE(pass);  // the action counts as handled
  EXPECT_EQ(printed.err, "Action result failed HTTP 500 Internal Server Error (queued). Body: down ***\n");
  const auto queued = f.outbox.queued();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0], (std::vector<std::string>{"action_result", "/api/agent/actions/x9/complete",
                                                 R"({"status":"completed"})", R"({"X-Agent-Key":")" + kKey + R"("})"}));
  EXPECT_EQ(f.server.seen_at("/api/agent/actions/x9/complete").size(), 1u);
}

TEST(ActionPoller, AReportThatCanNeitherBeSentNorQueuedIsDroppedAfterItsLines) {
  // Port 1 on loopback makes the send fail to connect and the outbox refuses the entry, so the
  // report is Dropped. The enqueue failure line is printed first. The send line is checked only by
  // its prefix because the rest is the connection error's text.
  PollerFixture f({.enqueues = fail("outbox actor channel closed")});
  f.handles.config.api_base_url = "http://127.0.0.1:1";
  const AgentAction action{.id = "z", .type = "t"};
  BackendDelivery delivery{};
  const auto printed = capture([&] {
    delivery = report_action_result(f.handles.client, f.handles.config, *f.handles.outbox, action.id, kActionCompleted,
                                    std::nullopt);
  });
  EXPECT_EQ(delivery, BackendDelivery::Dropped);
  const auto lines = test::lines_of(printed.err);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Outbox enqueue failed (dropping report action result): outbox actor channel closed");
  EXPECT_EQ(lines[1].rfind("Action result send error (queued): error sending request for url (", 0), 0u) << lines[1];
}

// Printed lines escape control characters and mask the agent key; the report carries the texts unchanged.
TEST(ActionPoller, PrintedTextsAreEscapedAndMaskedButReportedUnchanged) {
  PollerFixture f;
  f.server.script("POST", kCompletePattern, {{200, "{}"}});
  const AgentAction action{.id = "id-1", .type = "t\x1b\n"};
  const Status outcome = fail("bad " + kKey + "\nAction forged");
  const auto printed =
      capture([&] { (void)report_result(f.handles.client, f.handles.config, *f.handles.outbox, action, outcome); });
  EXPECT_EQ(printed.err, "Action id-1 (t\\u{1b}\\n) FAILED: bad ***\\nAction forged\n");
  const auto seen = f.server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, R"({"status":"failed","errorMessage":"bad )" + kKey + R"(\nAction forged"})");

  const auto ok =
      capture([&] { (void)report_result(f.handles.client, f.handles.config, *f.handles.outbox, action, Status{}); });
  EXPECT_EQ(ok.out, "Action id-1 (t\\u{1b}\\n) completed OK\n");
  EXPECT_EQ(f.server.seen().back().body, R"({"status":"completed"})");
}

// The loop with its waits recorded instead of slept: the back-off sequence, the return to the period, and no
// request while paused.
TEST(ActionPoller, LoopWaitsBackOffAfterFailuresAndStopsRequestsWhilePaused) {
  // Traced: three refused fetches wait 10, 20 and 40 s, and the next two passes succeed and wait
  // the 7 s period. At the fifth sleep protection is paused, so two rounds make no request yet
  // still wait 7 s. The seventh sleep resumes, and one more fetch succeeds. The eighth stops the
  // loop because sleep returns false: six fetches in all. A refused request prints only the top
  // message.
  PollerFixture f;
  f.server.script("GET", "/api/agent/actions",
                  {{500, "a"}, {500, "b"}, {500, "c"}, {200, actions_json("")}, {200, actions_json("")}});
  std::vector<long> waits;
  std::stop_source stop;
  ActionPollerTiming timing;
  timing.period = [] { return std::chrono::seconds(7); };
  timing.sleep = [&](std::chrono::milliseconds wait, std::stop_token) {
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(wait).count());
    if (waits.size() == 5) f.handles.protection_paused->store(true);
    if (waits.size() == 7) f.handles.protection_paused->store(false);
    if (waits.size() == 8) stop.request_stop();
    return !stop.stop_requested();
  };
  const auto printed = capture([&] { run_action_poller(f.handles, timing, stop.get_token()); });
  // passes: fail, fail, fail, ok, ok, (paused, paused), ok
  EXPECT_EQ(waits, (std::vector<long>{10, 20, 40, 7, 7, 7, 7, 7}));
  EXPECT_EQ(f.server.seen_at("/api/agent/actions").size(), 6u);
  EXPECT_EQ(test::lines_of(printed.err),
            std::vector<std::string>(3, "action poller: handle_agent_actions error: fetch_pending_actions failed"));
}

// One bad action in the list refuses the whole list, and the printed line says what the reader found: which
// action and which field. The backend's texts in it are masked and escaped; a refused request keeps its cause
// inside the error.
TEST(ActionPoller, AListTheReaderRefusesIsPrintedWithTheReadersMessage) {
  struct Case {
    const char* name;
    Reply reply;
    bool with_reader_message;
  };
  std::string many;
  for (int i = 0; i < 500; ++i) many += R"({"_id":"k)" + std::to_string(i) + R"(","type":"kill_process"},)";
  // The 500 good actions put the fault far into the body, and the whole list is still refused. In
  // "late", pid is a number. The forged case hides a newline and the key in a scope string that
  // the reader's message quotes, so the printed line must be masked and escaped.
  const std::vector<Case> cases = {
      {"one bad action",
       {200, R"({"actions":[{"_id":"a1","type":"quick_scan"},{"_id":7,"type":"kill_process"}]})"},
       true},
      {"a bad action after many good ones",
       {200, actions_json(many + R"({"_id":"late","type":"kill_process","scope":{"kind":"process","pid":1}})")},
       true},
      {"a missing type", {200, R"({"actions":[{"_id":"a1"}]})"}, true},
      {"a forged line and the key",
       {200, R"({"actions":[{"_id":"a1","type":"quick_scan","scope":"\nAction x completed OK )" + kKey + R"("}]})"},
       true},
      {"a refused request", {500, "boom"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PollerFixture f;
    f.server.script("GET", "/api/agent/actions", {c.reply});
    std::stop_source stop;
    ActionPollerTiming timing;
    timing.period = [] { return std::chrono::seconds(5); };
    // Stops after the first pass, so each case prints a single line.
    timing.sleep = [&](std::chrono::milliseconds, std::stop_token) {
      stop.request_stop();
      return false;
    };
    const auto printed = capture([&] { run_action_poller(f.handles, timing, stop.get_token()); });
    const auto lines = test::lines_of(printed.err);
    ASSERT_EQ(lines.size(), 1u) << printed.err;
    const std::string prefix = "action poller: handle_agent_actions error: fetch_pending_actions failed";
    if (!c.with_reader_message) {
      EXPECT_EQ(lines[0], prefix);
      continue;
    }
    Result<std::vector<AgentAction>> read = parse_actions_response(c.reply.body);
    ASSERT_FALSE(read);
    const std::string reader = read.error().message();
    EXPECT_NE(reader.find(" at line 1 column "), std::string::npos) << reader;
    // The expected line is masked first and escaped after, in that order.
    EXPECT_EQ(lines[0],
              escape_for_log(shown_backend_text(prefix + ": error decoding response body: " + reader, {kKey})));
    EXPECT_EQ(printed.err.find(kKey), std::string::npos);
    EXPECT_EQ(f.server.seen().size(), 1u);  // nothing in the list was handled
  }
}

// Paused from the start, three rounds of waiting send no request at all.
TEST(ActionPoller, APausedPollerSendsNothing) {
  PollerFixture f;
  f.handles.protection_paused->store(true);
  f.server.script("GET", "/api/agent/actions", {{200, actions_json("")}});
  int ticks = 0;
  std::stop_source stop;
  ActionPollerTiming timing;
  timing.period = [] { return std::chrono::seconds(5); };
  timing.sleep = [&](std::chrono::milliseconds, std::stop_token) {
    if (++ticks == 3) stop.request_stop();
    return !stop.stop_requested();
  };
  run_action_poller(f.handles, timing, stop.get_token());
  EXPECT_TRUE(f.server.seen().empty());
}

// With the default timing the first fetch comes before any wait, and the group's stop ends that
// wait, so exactly one fetch is made.
TEST(ActionPoller, SpawnedPollerMakesItsFirstPassAtOnceAndStopsWithItsGroup) {
  PollerFixture f;
  f.server.script("GET", "/api/agent/actions", {{200, actions_json("")}});
  {
    TaskGroup tasks;
    spawn_action_poller(tasks, f.handles, ActionPollerTiming{});
    ASSERT_TRUE(f.server.wait_for_requests(1));
  }  // the group asks the poller to stop during its 5 s wait and joins it
  EXPECT_EQ(f.server.seen_at("/api/agent/actions").size(), 1u);
}

}  // namespace
}  // namespace qm

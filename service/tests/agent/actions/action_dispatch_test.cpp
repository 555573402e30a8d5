/*
 * Checks the action dispatch layer: the built-in handler list with its exact-match lookup, and
 * dispatch_action run over a small local table against a loopback backend. The fixture's backend
 * refuses every completion POST with HTTP 500 "no", so each report that is made also lands in the
 * outbox. The tests count handler runs through g_runs, the requests the server saw, the queued
 * entries and the captured stderr lines. A queued report for an id is what makes later dispatches
 * of that id skip.
 */
#include "agent/actions/action_dispatch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "agent/actions/action_report.hpp"
#include "agent/actions/isolation_action.hpp"
#include "agent/actions/self_restart_action.hpp"
#include "core/support/fake_outbox.hpp"
#include "support/capture.hpp"
#include "support/http_server.hpp"

namespace qm {
namespace {

// The listed order is compared as a whole, so a new type must go in here at its place in the list.
// Lookup needs the full string in the same case: a missing letter, a capital, an extra underscore,
// an empty string or a trailing space all give nullptr.
TEST(ActionDispatch, ListsEveryTypeOnceAndMatchesExactly) {
  const std::vector<std::string> expected = {
      "quick_scan", "deep_scan",       "ioc_sweep",    "quarantine",   "process_quarantine", "kill_process",
      "restore",    "network_isolate", "agent_update", "self_restart", "telemetry_checkin"};
  std::vector<std::string> listed;
  for (const ActionHandlerEntry& entry : action_handlers()) listed.emplace_back(entry.type);
  EXPECT_EQ(listed, expected);
  for (const std::string& type : expected) {
    const ActionHandlerEntry* entry = find_action_handler(type);
    ASSERT_NE(entry, nullptr) << type;
    EXPECT_EQ(entry->type, type);
  }
  for (const char* near : {"kill_proces", "Kill_process", "telemetry_check_in", "", "restore "})
    EXPECT_EQ(find_action_handler(near), nullptr) << near;
}

// A handler run counter for the table below.
std::atomic<int> g_runs{0};

// Reports "completed" itself and then returns a failure. Its entries are marked ByHandler, so the
// dispatcher must neither report that failure nor print a FAILED line for it; the tests see one
// completed body for s1 and only its refused-report line.
Status self_reporting(const AgentAction& action, ActionContext& ctx) {
  ++g_runs;
  ctx.report_status(action.id, kActionCompleted, std::nullopt);
  return fail("not reported again");
}

// The dispatcher's report and its FAILED line carry the outer context, "outer text", rather than
// the root cause.
Status failing(const AgentAction&, ActionContext&) {
  ++g_runs;
  return fail(Error("root cause").context("outer text"));
}

// "plain" gives no reporting value, and the first test shows such an entry is reported by the
// dispatcher. "ending" runs the same handler as "mine" under another type, so the skip test can
// compare a fresh id against an id whose report is queued.
constexpr std::array kTable = {
    ActionHandlerEntry{"mine", self_reporting, ActionReporting::ByHandler},
    ActionHandlerEntry{"plain", failing},
    ActionHandlerEntry{"ending", self_reporting, ActionReporting::ByHandler},
};

// Each test gets its own backend, outbox and handles. dispatch builds a fresh ActionContext over
// the poller state's caches on every call and passes kTable instead of the built-in list.
struct Fixture {
  Fixture() {
    handles.config.api_base_url = server.url();
    handles.config.agent_key = "key-9";
    handles.poller_state = std::make_shared<ActionPollerState>();
    handles.outbox = outbox.handle();
    server.script("POST", R"(/api/agent/actions/[^/]+/complete)", {{500, "no"}});
  }
  void dispatch(const AgentAction& action) {
    ActionPollerState& s = *handles.poller_state;
    ActionContext ctx{handles, s.quick_scan_cache, s.net_state, s.process_hash_cache, {}};
    dispatch_action(action, ctx, kTable);
  }

  test::LoopbackServer server;
  test::FakeOutbox outbox;
  ActionHandles handles;
};

// Each action runs once and is reported once, whoever reports it; a refused report is queued, never retried by
// running the action again.
TEST(ActionDispatch, RunsEachActionOnceAndReportsItOnce) {
  Fixture f;
  g_runs = 0;
  const auto printed = test::capture([&] {
    f.dispatch(AgentAction{.id = "s1", .type = "mine"});
    f.dispatch(AgentAction{.id = "p1", .type = "plain"});
  });
  EXPECT_EQ(g_runs, 2);
  const auto seen = f.server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/api/agent/actions/s1/complete");
  EXPECT_EQ(seen[0].body, R"({"status":"completed"})");
  EXPECT_EQ(seen[1].target, "/api/agent/actions/p1/complete");
  EXPECT_EQ(seen[1].body, R"({"status":"failed","errorMessage":"outer text"})");
  const auto queued = f.outbox.queued();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0][1], "/api/agent/actions/s1/complete");
  EXPECT_EQ(queued[1][1], "/api/agent/actions/p1/complete");
  EXPECT_EQ(printed.out, "");
  // The p1 FAILED line comes before its refused-report line, so the outcome is printed before it
  // is posted.
  EXPECT_EQ(test::lines_of(printed.err), (std::vector<std::string>{
                                             "Action result failed HTTP 500 Internal Server Error (queued). Body: no",
                                             "Action p1 (plain) FAILED: outer text",
                                             "Action result failed HTTP 500 Internal Server Error (queued). Body: no",
                                         }));
}

// An action whose completion report still waits in the outbox is not carried out again, whatever its type and
// whoever reports it (an unknown type is not reported again either); other ids are.
TEST(ActionDispatch, AnActionWithAQueuedReportIsSkippedWhateverItsType) {
  Fixture f;
  g_runs = 0;
  const auto printed = test::capture([&] {
    for (int round = 0; round < 3; ++round) {
      f.dispatch(AgentAction{.id = "r1", .type = "ending"});  // refused report: queued, then skipped
      f.dispatch(AgentAction{.id = "s1", .type = "mine"});
      f.dispatch(AgentAction{.id = "p1", .type = "plain"});
      f.dispatch(AgentAction{.id = "u1", .type = "no_such_type"});
    }
    f.dispatch(AgentAction{.id = "r2", .type = "ending"});
  });
  // Traced: round one runs r1, s1 and p1 (three runs) and reports u1 as an unknown type without
  // running anything, and all four reports are queued. Rounds two and three skip all four ids,
  // giving two skipped lines each. r2 is a new id, so it runs (the fourth run) and adds the fifth
  // request and fifth queued entry: the skip is keyed on the id, not the type.
  EXPECT_EQ(g_runs, 4);
  std::vector<std::string> targets;
  for (const auto& r : f.server.seen()) targets.push_back(r.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/api/agent/actions/r1/complete", "/api/agent/actions/s1/complete",
                                               "/api/agent/actions/p1/complete", "/api/agent/actions/u1/complete",
                                               "/api/agent/actions/r2/complete"}));
  EXPECT_EQ(f.outbox.queued().size(), 5u);
  const auto err = test::lines_of(printed.err);
  for (const char* skipped : {"Action r1 (ending) skipped: completion report still queued",
                              "Action s1 (mine) skipped: completion report still queued",
                              "Action p1 (plain) skipped: completion report still queued",
                              "Action u1 (no_such_type) skipped: completion report still queued"}) {
    EXPECT_EQ(std::count(err.begin(), err.end(), skipped), 2) << skipped;
  }
  EXPECT_EQ(std::count(err.begin(), err.end(), "Action p1 (plain) FAILED: outer text"), 1);
  EXPECT_EQ(printed.err.find("Action r2 (ending) skipped"), std::string::npos);
}

// Checks the built-in list, not kTable: both types report by themselves, and the entries point at
// the named handler functions.
TEST(ActionDispatch, RestartAndUpdateReportByThemselves) {
  for (const char* type : {"self_restart", "agent_update"}) {
    const ActionHandlerEntry* entry = find_action_handler(type);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->reporting, ActionReporting::ByHandler) << type;
  }
  const ActionHandlerEntry* restart = find_action_handler("self_restart");
  EXPECT_EQ(restart->run, handle_self_restart);
  EXPECT_EQ(find_action_handler("network_isolate")->run, handle_network_isolate);
}

// "completed" is sent (or queued) before the process is ended with status 0; nothing is printed.
TEST(SelfRestartAction, ReportsCompletedThenExitsWithZero) {
  Fixture f;
  std::vector<std::string> events;
  ActionPollerState& s = *f.handles.poller_state;
  ActionContext ctx{f.handles, s.quick_scan_cache, s.net_state, s.process_hash_cache, {}};
  const auto printed = test::capture([&] {
    // The callback records the outbox size at the moment it is called, so "exit 0 after 1 queued"
    // shows the refused report was queued before the exit. Because the callback returns, the
    // action itself returns success.
    Status outcome = self_restart_action(AgentAction{.id = "x1", .type = "self_restart"}, ctx, [&](int code) {
      events.push_back("exit " + std::to_string(code) + " after " + std::to_string(f.outbox.queued().size()) +
                       " queued");
    });
    EXPECT_TRUE(outcome);
  });
  EXPECT_EQ(events, (std::vector<std::string>{"exit 0 after 1 queued"}));
  const auto seen = f.server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/agent/actions/x1/complete");
  EXPECT_EQ(seen[0].body, R"({"status":"completed"})");
  EXPECT_EQ(printed.out, "");
  EXPECT_EQ(test::lines_of(printed.err),
            (std::vector<std::string>{"Action result failed HTTP 500 Internal Server Error (queued). Body: no"}));
}

}  // namespace
}  // namespace qm

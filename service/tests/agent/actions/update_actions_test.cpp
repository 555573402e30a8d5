/*
 * Tests the agent_update and telemetry_checkin action handlers, and the handler table rows that
 * say which of them reports its own completion. UpdateActionsFixture points the handles at a
 * loopback backend that answers every completion POST with 200. Its run() drives
 * agent_update_action with an UpdateRunner whose callbacks record what the action did: whether the
 * update flag was set during the check, how many reports had arrived before the exit step, and
 * which directory was staged. The exit step always returns an error, so the tests can see how a
 * failed exit is reported. bodies() collects each completion body in arrival order.
 */
#include "agent/actions/update_actions.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/support/fake_outbox.hpp"
#include "support/capture.hpp"
#include "support/http_server.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

// Each test builds a fresh fixture, so the server log, outbox and flag start empty.
struct UpdateActionsFixture {
  UpdateActionsFixture() {
    handles.config.api_base_url = server.url();
    handles.config.agent_key = "key-9";
    handles.poller_state = std::make_shared<ActionPollerState>();
    handles.outbox = outbox.handle();
    handles.update_in_progress = std::make_shared<std::atomic<bool>>(false);
    // Any action id matches the pattern, so each completion report for a1 gets 200 "{}".
    server.script("POST", R"(/api/agent/actions/[^/]+/complete)", {{200, "{}"}});
  }
  // Runs "agent_update" with a check giving `outcome`; the exit records the directory and returns an error.
  test::Printed run(UpdateCheckResult outcome) {
    UpdateRunner runner;
    runner.check = [&] {
      // Records whether the action had set the shared flag before calling the check.
      flag_held = handles.update_in_progress->load();
      return outcome;
    };
    runner.stage_and_exit = [&](const fs::path& dir) -> Status {
      // Counts the completion reports the backend already holds when the exit step begins.
      reports_before_exit = server.seen().size();
      exits.push_back(dir);
      // The exit comes back with an error that has two levels, so the test can check that the
      // whole chain reaches the failure report.
      return fail(Error("No such file or directory (os error 2)").context("write READY"));
    };
    runner.log = [&](std::string_view text) { logged.emplace_back(text); };
    ActionPollerState& s = *handles.poller_state;
    // The context borrows the poller state's caches, so they must outlive the call.
    ActionContext ctx{handles, s.quick_scan_cache, s.net_state, s.process_hash_cache, {}};
    return test::capture(
        [&] { EXPECT_TRUE(agent_update_action(AgentAction{.id = "a1", .type = "agent_update"}, ctx, runner)); });
  }
  std::vector<std::string> bodies() const {
    std::vector<std::string> out;
    for (const auto& r : server.seen()) {
      // Every request the fixture expects is a completion of action a1, so any other target fails
      // the test.
      EXPECT_EQ(r.target, "/api/agent/actions/a1/complete");
      out.push_back(r.body);
    }
    return out;
  }

  test::LoopbackServer server;
  test::FakeOutbox outbox;
  ActionHandles handles;
  bool flag_held = false;
  std::size_t reports_before_exit = 0;
  std::vector<fs::path> exits;
  std::vector<std::string> logged;
};

TEST(AgentUpdateAction, ReportsEachOutcome) {
  {
    UpdateActionsFixture f;
    // No staged path means nothing to install: one "completed" report, a line on stdout, no exit,
    // and the flag released afterwards.
    const auto printed = f.run(std::optional<fs::path>());
    EXPECT_TRUE(f.flag_held);
    EXPECT_FALSE(f.handles.update_in_progress->load());
    EXPECT_EQ(f.bodies(), std::vector<std::string>{R"({"status":"completed"})"});
    EXPECT_EQ(printed.out, "Action a1 (agent_update) completed OK\n");
    EXPECT_TRUE(f.exits.empty());
  }
  {
    UpdateActionsFixture f;
    // A failed check reports only the outermost text ("outer"), not the inner cause, and prints
    // nothing.
    const auto printed = f.run(fail(Error("inner").context("outer")));
    EXPECT_EQ(f.bodies(), std::vector<std::string>{R"({"status":"failed","errorMessage":"outer"})"});
    EXPECT_EQ(printed.out + printed.err, "");
  }
  {
    // Staged: "completed" reaches the backend before the process would end; an exit that comes back is reported.
    UpdateActionsFixture f;
    // A staged path leads to two reports in order: "completed" before the exit runs, then "failed"
    // carrying the full error chain once the exit comes back.
    const auto printed = f.run(std::optional<fs::path>("/s/1.3.0"));
    ASSERT_EQ(f.exits, std::vector<fs::path>{"/s/1.3.0"});
    EXPECT_EQ(f.reports_before_exit, 1u);
    EXPECT_EQ(
        f.bodies(),
        (std::vector<std::string>{
            R"({"status":"completed"})",
            R"x({"status":"failed","errorMessage":"spawn updater failed: write READY\n\nCaused by:\n    No such file or directory (os error 2)"})x"}));
    EXPECT_EQ(printed.out + printed.err, "");
    EXPECT_FALSE(f.handles.update_in_progress->load());
  }
  {
    // Another check holds the flag: refused, and the flag stays with its holder.
    UpdateActionsFixture f;
    // The flag is set before the run, so the action refuses without calling the check or the exit,
    // and it does not clear a flag it never took.
    f.handles.update_in_progress->store(true);
    const auto printed = f.run(std::optional<fs::path>("/never"));
    EXPECT_EQ(f.bodies(),
              std::vector<std::string>{R"({"status":"failed","errorMessage":"update already in progress"})"});
    EXPECT_TRUE(f.exits.empty());
    EXPECT_TRUE(f.handles.update_in_progress->load());
  }
}

// "telemetry_checkin" sends one report at once with the poller's own sample, which it keeps for the next one;
// a refused report is queued and the action still succeeds.
TEST(TelemetryCheckinAction, SendsAtOnceWithThePollersOwnSample) {
  UpdateActionsFixture f;
  // The checkin builds a full telemetry report, so it needs these shared states on top of the
  // fixture's.
  f.handles.sig_cache = make_shared_sig_cache();
  f.handles.stats = make_shared_state<ScanStats>();
  f.handles.policy_state = make_shared_policy_state();
  f.handles.health = make_shared_health();
  // The 500 answer makes the report undelivered, so it is queued in the fake outbox instead of
  // failing the action.
  f.server.script("POST", "/api/ingest", {{500, "down"}});
  ActionPollerState& s = *f.handles.poller_state;
  ActionContext ctx{f.handles, s.quick_scan_cache, s.net_state, s.process_hash_cache, {}};
  Status outcome;
  (void)test::capture(
      [&] { outcome = handle_telemetry_checkin(AgentAction{.id = "t1", .type = "telemetry_checkin"}, ctx); });
  EXPECT_TRUE(outcome);
  ASSERT_EQ(f.server.seen_at("/api/ingest").size(), 1u);
  EXPECT_EQ(f.server.seen_at("/api/ingest")[0].get("X-Agent-Key"), "key-9");
  // The network sample taken for this report is stored in the poller state for use by the next
  // one.
  EXPECT_TRUE(s.net_state.has_value());
  EXPECT_EQ(f.outbox.queued().size(), 1u);
}

TEST(AgentUpdateAction, TableRowsReportTheirOwnWay) {
  const ActionHandlerEntry* update = find_action_handler("agent_update");
  ASSERT_NE(update, nullptr);
  // agent_update posts its own completion reports, so the dispatcher must not post one as well;
  // telemetry_checkin leaves reporting to the dispatcher.
  EXPECT_EQ(update->run, handle_agent_update);
  EXPECT_EQ(update->reporting, ActionReporting::ByHandler);
  const ActionHandlerEntry* telemetry = find_action_handler("telemetry_checkin");
  ASSERT_NE(telemetry, nullptr);
  EXPECT_EQ(telemetry->run, handle_telemetry_checkin);
  EXPECT_EQ(telemetry->reporting, ActionReporting::ByDispatcher);
}

}  // namespace
}  // namespace qm

/*
 * Tests the deep-scan and quick-scan action handlers. The ScanActions fixture connects an
 * ActionHandles to a loopback HTTP server, a fake outbox and fresh shared states under a temporary
 * folder. The server answers completion posts and hash-check posts, and completions() returns the
 * bodies posted for action a1 in order. The deep-scan handler reports its own outcome (a refusal,
 * a failed start or an acceptance) before a gate lets the background task go on. The quick-scan
 * handler counts runs and caches hash results but posts no completion.
 */
#include "agent/actions/scan_actions.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "core/support/fake_outbox.hpp"
#include "detection/scan/deep_scan.hpp"
#include "support/capture.hpp"
#include "support/env.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::put_file;

struct ScanActions : ::testing::Test {
  test::TempDir tmp;
  test::LoopbackServer server;
  test::FakeOutbox outbox;
  ActionHandles handles;

  ScanActions() {
    handles.config.api_base_url = server.url();
    handles.config.agent_key = "key-9";
    handles.config.device_id = "dev-9";
    handles.policy_state = make_shared_policy_state();
    handles.poller_state = std::make_shared<ActionPollerState>();
    handles.outbox = outbox.handle();
    handles.deep_scan_state = make_shared_deep_scan_state();
    handles.deep_cache = make_shared_state<DeepScanCache>();
    handles.sig_cache = make_shared_sig_cache();
    handles.bloom = make_bloom_holder();
    handles.stats = make_shared_state<ScanStats>();
    handles.health = make_shared_health();
    handles.agent_state_dir = tmp / "agent-state";
    // Every completion post gets 200, and each hash check reports no hits.
    server.script("POST", R"(/api/agent/actions/[^/]+/complete)", {{200, "{}"}});
    server.script("POST", "/api/agent/intel/check-hashes", {{200, R"({"hits":[]})", "application/json"}});
  }

  Status run(ActionHandler handler, const std::string& type) {
    ActionPollerState& s = *handles.poller_state;
    // The context uses the poller state's caches, so repeated runs share them; the quick-scan
    // cache test depends on this.
    ActionContext ctx{handles, s.quick_scan_cache, s.net_state, s.process_hash_cache, {}};
    Status outcome;
    // The action id is fixed at a1, which is the path completions() reads.
    test::capture([&] { outcome = handler(AgentAction{.id = "a1", .type = type}, ctx); });
    return outcome;
  }

  std::vector<std::string> completions() {
    std::vector<std::string> out;
    for (const auto& r : server.seen_at("/api/agent/actions/a1/complete")) out.push_back(r.body);
    return out;
  }
};

TEST_F(ScanActions, DeepScanRefusalsLeaveTheStateAlone) {
  AgentPolicy off;
  AgentRuntimePolicy runtime;
  runtime.scans.deep_scan_enabled = false;
  off.agent = runtime;
  // A policy with deep scanning disabled is refused with the setting's name.
  handles.policy_state->set(AgentPolicyState{off, std::nullopt});
  EXPECT_EQ(run(handle_deep_scan, "deep_scan").error().display(), "deepScanEnabled=false");

  handles.policy_state->set(AgentPolicyState{});
  // A scan already marked running is refused, and the state must match the earlier snapshot
  // exactly.
  handles.deep_scan_state->write([](DeepScanState& s) { s.running = true; });
  const DeepScanState before = handles.deep_scan_state->get();
  EXPECT_EQ(run(handle_deep_scan, "deep_scan").error().display(), "deep scan already running");
  EXPECT_EQ(handles.deep_scan_state->get(), before);
  // Each refusal posts a failed completion carrying the error text.
  EXPECT_EQ(completions(),
            (std::vector<std::string>{R"({"status":"failed","errorMessage":"deepScanEnabled=false"})",
                                      R"({"status":"failed","errorMessage":"deep scan already running"})"}));
}

// A deep-scan task that cannot be made leaves no scan marked running, and the action is reported failed; the
// next deep scan is accepted.
TEST_F(ScanActions, ADeepScanTaskThatCannotStartIsReportedAndNotLeftRunning) {
  ActionPollerState& s = *handles.poller_state;
  ActionContext ctx{handles, s.quick_scan_cache, s.net_state, s.process_hash_cache, {}};
  const AgentAction action{.id = "a1", .type = "deep_scan"};
  Status outcome;
  test::capture([&] {
    // The real task start, with a thread that cannot be made.
    outcome = deep_scan_action(action, ctx, [](RunHandles h, std::shared_future<void> gate) {
      return spawn_deep_scan_task(std::move(h), std::move(gate),
                                  [](std::string, std::function<void()>) -> Status { return fail_os(EAGAIN); });
    });
  });
  ASSERT_FALSE(outcome);
  // The failed start must not leave the scan marked running.
  EXPECT_FALSE(handles.deep_scan_state->get().running);
  bool gate_open_after_report = false;
  test::capture([&] {
    // This starter succeeds. Inside it, exactly one completion (the earlier failure) has been
    // posted, and the gate is still closed.
    outcome = deep_scan_action(action, ctx, [&](RunHandles, std::shared_future<void> gate) -> Status {
      // The report has not been sent when the task is made; the gate opens once it has.
      gate_open_after_report =
          completions().size() == 1 && gate.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
      return {};
    });
  });
  EXPECT_TRUE(outcome);
  EXPECT_TRUE(gate_open_after_report);
  // The failed start's message includes the OS error text, and the accepted run posts "completed".
  EXPECT_EQ(
      completions(),
      (std::vector<std::string>{
          R"json({"status":"failed","errorMessage":"deep scan task could not be started: Resource temporarily unavailable (os error 11)"})json",
          R"({"status":"completed"})"}));
}

TEST_F(ScanActions, AcceptedDeepScanIsReportedThenRunsInTheBackground) {
  const fs::path root = tmp / "scan-root";
  fs::create_directories(root);
  put_file(root / "one", "1");
  put_file(root / "two", "2");
  handles.detection.deep_scan_roots = std::vector<std::string>{root.string()};
  ASSERT_TRUE(run(handle_deep_scan, "deep_scan").has_value());
  EXPECT_EQ(completions(), std::vector<std::string>{R"({"status":"completed"})"});
  // The background scan ends by itself; wait for its saved counters (saved just after the counters change).
  for (int i = 0; i < 600 && load_stats(handles.agent_state_dir).deep_scans_completed == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const ScanStats stats = handles.stats->get();
  EXPECT_EQ(stats.deep_scans_started, 1U);
  EXPECT_EQ(stats.deep_scans_completed, 1U);
  EXPECT_TRUE(stats.last_deep_scan_at.has_value());
  // The completion is counted last: by now the state is finished and the cache saved.
  const DeepScanState done = handles.deep_scan_state->get();
  EXPECT_FALSE(done.running);
  EXPECT_EQ(done.scanned, 2U);
  EXPECT_EQ(done.percent, 100);
  EXPECT_EQ(load_stats(handles.agent_state_dir), stats);
  // Both files in the scan root are in the saved deep-scan cache.
  EXPECT_EQ(load_deep_cache(handles.agent_state_dir).size(), 2U);
}

TEST_F(ScanActions, QuickScanUsesThePollersCacheAndCounts) {
  const fs::path home = tmp / "home";
  fs::create_directories(home / "Downloads");
  put_file(home / "Downloads" / "tool.exe", "tool");
  // HOME points at a temporary home whose Downloads folder holds one executable for the quick scan
  // to find.
  test::EnvGuard env("HOME", home.string());
  ASSERT_TRUE(run(handle_quick_scan, "quick_scan").has_value());
  ASSERT_TRUE(run(handle_quick_scan, "quick_scan").has_value());
  // Only one hash check reaches the server across the two runs.
  EXPECT_EQ(server.seen_at("/api/agent/intel/check-hashes").size(), 1U);  // the second run takes the cache
  EXPECT_EQ(handles.poller_state->quick_scan_cache.size(), 1U);
  const ScanStats stats = handles.stats->get();
  EXPECT_EQ(stats.quick_scans_started, 2U);
  EXPECT_EQ(stats.quick_scans_completed, 2U);
  EXPECT_EQ(load_stats(handles.agent_state_dir), stats);
  // The dispatcher reports the outcome; the handler itself sends nothing.
  EXPECT_TRUE(completions().empty());
}

}  // namespace
}  // namespace qm

/*
 * Tests the quick-scan scheduling rules and the steps that act on them. scheduled_quick_scan_due
 * checks pause, the enabled flag and the elapsed interval before any gate, then asks the CPU gate,
 * and asks the battery gate only when the policy skips on battery. run_scheduled_quick_scan moves
 * the last-scan instant only when it actually runs the scan, and prints a failure to stderr. The
 * startup tests carry one StartupScanState across successive passes to check when a delayed
 * startup scan waits, stays pending, runs once or is abandoned. FakeGates records every gate
 * consulted, so the tests also pin the order of the checks and which checks short-circuit.
 */
#include "agent/quick_scan_schedule.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/capture.hpp"

namespace qm {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// A fixed instant far from the clock's epoch, so subtracting up to 600 seconds still gives a valid
// time point and no result depends on the real clock.
const Clock::time_point kNow = Clock::time_point(seconds(1'000'000));

// Gates that answer as told and record which were consulted.
struct FakeGates {
  bool cpu = false;
  bool battery = false;
  std::vector<std::string> asked;
  // The lambdas capture this and read cpu and battery when they are called, so the FakeGates
  // object must outlive the returned gates, and a field changed later is seen by the next call.
  ScanGates gates() {
    return ScanGates{[this](const EffectivePolicy&) {
                       asked.emplace_back("cpu");
                       return cpu;
                     },
                     [this] {
                       asked.emplace_back("battery");
                       return battery;
                     }};
  }
};

// Only these three fields are set; every other policy field keeps its default.
EffectivePolicy policy_with(bool quick_enabled, std::uint64_t interval, bool skip_battery) {
  EffectivePolicy p;
  p.quick_scan_enabled = quick_enabled;
  p.quick_scan_interval_seconds = interval;
  p.skip_if_on_battery = skip_battery;
  return p;
}

TEST(ScheduledQuickScan, ConditionsInTheirOrder) {
  struct Case {
    const char* name;
    bool paused;
    bool enabled;
    std::int64_t since_last;  // seconds before now
    bool cpu;
    bool skip_battery;
    bool battery;
    bool due;
    std::vector<std::string> asked;  // gates consulted, in order
  };
  // Exactly 60 seconds against the 60-second interval is due, and 59 is not, with no gate asked,
  // so the interval is checked before any gate. A true CPU gate stops the check before the battery
  // gate, even with skipIfOnBattery on.
  const std::vector<Case> cases = {
      {"interval passed", false, true, 60, false, false, false, true, {"cpu"}},
      {"well past the interval", false, true, 500, false, false, false, true, {"cpu"}},
      {"interval not passed", false, true, 59, false, false, false, false, {}},
      {"paused", true, true, 600, false, false, false, false, {}},
      {"quick scans disabled", false, false, 600, false, false, false, false, {}},
      {"cpu gate", false, true, 60, true, true, true, false, {"cpu"}},
      {"on battery, skipIfOnBattery", false, true, 60, false, true, true, false, {"cpu", "battery"}},
      {"on mains, skipIfOnBattery", false, true, 60, false, true, false, true, {"cpu", "battery"}},
      {"on battery, not asked to skip", false, true, 60, false, false, true, true, {"cpu"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh FakeGates for each case, so asked starts empty.
    FakeGates gates{c.cpu, c.battery, {}};
    const EffectivePolicy policy = policy_with(c.enabled, 60, c.skip_battery);
    EXPECT_EQ(scheduled_quick_scan_due(c.paused, policy, kNow - seconds(c.since_last), kNow, gates.gates()), c.due);
    EXPECT_EQ(gates.asked, c.asked);
  }
}

TEST(ScheduledQuickScan, StepMovesTheInstantOnlyWhenItRunsAndPrintsTheError) {
  FakeGates gates;
  const EffectivePolicy policy = policy_with(true, 60, false);
  int scans = 0;
  const auto failing = [&]() -> Status {
    ++scans;
    return fail(Error("walk failed").context("quick scan"));
  };

  // Only 30 of the 60 seconds have passed, so the scan is not due: failing is never called and
  // last stays as it was.
  Clock::time_point last = kNow - seconds(30);
  const Clock::time_point before = last;
  run_scheduled_quick_scan(last, false, policy, kNow, gates.gates(), failing);
  EXPECT_EQ(scans, 0);
  EXPECT_EQ(last, before);

  last = kNow - seconds(60);
  const test::Printed printed =
      test::capture([&] { run_scheduled_quick_scan(last, false, policy, kNow, gates.gates(), failing); });
  EXPECT_EQ(scans, 1);
  EXPECT_EQ(last, kNow);  // the next interval runs from the failed attempt's start
  // Only the outermost context "quick scan" is printed, not the "walk failed" cause beneath it.
  EXPECT_EQ(printed.err, "Quick scan error: quick scan\n");
  EXPECT_EQ(printed.out, "");

  // A gate hit leaves the instant, so the scan is tried again in the next pass.
  last = kNow - seconds(60);
  gates.cpu = true;
  run_scheduled_quick_scan(last, false, policy, kNow, gates.gates(), failing);
  EXPECT_EQ(scans, 1);
  EXPECT_EQ(last, kNow - seconds(60));
}

TEST(StartupQuickScan, DecisionsOverPasses) {
  // Each case is a run of passes at the given offsets from the first one, with the policy and gates of that pass.
  struct Pass {
    std::int64_t at;  // seconds after the first pass
    bool startup_enabled;
    bool paused;
    bool quick_enabled;
    bool cpu;
    bool battery;  // with skipIfOnBattery on
    StartupScanDecision decision;
  };
  using D = StartupScanDecision;
  struct Case {
    const char* name;
    std::uint64_t delay;
    std::vector<Pass> passes;
  };
  // The due instant is the first enabled pass plus the delay: enabled at 100 with a delay of 30
  // gives 130, so 129 waits and 130 runs. Paused or disabled quick scans give Pending without
  // settling anything, and a gate hit gives Abandon, after which later passes give Off.
  const std::vector<Case> cases = {
      {"delay 0 runs in the first pass", 0, {{0, true, false, true, false, false, D::Run}}},
      {"before and after the delay",
       30,
       {{0, true, false, true, false, false, D::Waiting},
        {29, true, false, true, false, false, D::Waiting},
        {30, true, false, true, false, false, D::Run}}},
      {"disabled: the due instant is fixed only once enabled",
       30,
       {{0, false, false, true, false, false, D::Off},
        {100, true, false, true, false, false, D::Waiting},
        {129, true, false, true, false, false, D::Waiting},
        {130, true, false, true, false, false, D::Run}}},
      {"paused stays pending until resumed",
       0,
       {{0, true, true, true, false, false, D::Pending},
        {5000, true, true, true, false, false, D::Pending},
        {5005, true, false, true, false, false, D::Run}}},
      {"quick scans disabled stays pending",
       0,
       {{0, true, false, false, false, false, D::Pending}, {10, true, false, true, false, false, D::Run}}},
      {"cpu gate abandons for the run",
       0,
       {{0, true, false, true, true, false, D::Abandon}, {10, true, false, true, false, false, D::Off}}},
      {"battery gate abandons for the run",
       0,
       {{0, true, false, true, false, true, D::Abandon}, {10, true, false, true, false, false, D::Off}}},
      {"a delay beyond the clock never comes", UINT64_MAX, {{0, true, false, true, false, false, D::Waiting}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One state for the whole case, because each decision depends on what earlier passes fixed.
    StartupScanState state;
    for (const Pass& p : c.passes) {
      SCOPED_TRACE(p.at);
      // skipIfOnBattery is on, so the battery column is consulted whenever the CPU gate passes.
      EffectivePolicy policy = policy_with(p.quick_enabled, 60, true);
      policy.startup_quick_scan_enabled = p.startup_enabled;
      policy.startup_quick_scan_delay_seconds = c.delay;
      FakeGates gates{p.cpu, p.battery, {}};
      EXPECT_EQ(startup_quick_scan_decision(state, p.paused, policy, kNow + seconds(p.at), gates.gates()), p.decision);
      // The decision marks done on Abandon, but not on Run; the run step sets it instead. Off
      // counts as done only once a due instant was fixed, not when the startup scan was disabled
      // from the first pass.
      EXPECT_EQ(state.done, p.decision == D::Abandon || (p.decision == D::Off && state.due.has_value()));
    }
  }
}

// The battery reads as on battery, yet the scan runs and the battery gate is never asked, because
// skip_if_on_battery is false.
TEST(StartupQuickScan, BatteryReadOnlyWhenThePolicyAsks) {
  EffectivePolicy policy = policy_with(true, 60, false);
  policy.startup_quick_scan_enabled = true;
  FakeGates gates{false, true, {}};
  StartupScanState state;
  EXPECT_EQ(startup_quick_scan_decision(state, false, policy, kNow, gates.gates()), StartupScanDecision::Run);
  EXPECT_EQ(gates.asked, std::vector<std::string>{"cpu"});
}

TEST(StartupQuickScan, StepRunsOnceAndPrintsTheError) {
  EffectivePolicy policy = policy_with(true, 60, false);
  policy.startup_quick_scan_enabled = true;
  policy.startup_quick_scan_delay_seconds = 10;
  FakeGates gates;
  StartupScanState state;
  int scans = 0;
  const auto failing = [&]() -> Status {
    ++scans;
    return fail(Error("cause").context("startup scan"));
  };
  // The first call fixes the due instant at kNow + 10 and does not scan.
  run_startup_quick_scan(state, false, policy, kNow, gates.gates(), failing);
  EXPECT_EQ(scans, 0);
  const test::Printed printed =
      test::capture([&] { run_startup_quick_scan(state, false, policy, kNow + seconds(10), gates.gates(), failing); });
  EXPECT_EQ(scans, 1);
  // done is set even though the scan failed, so the call at +20 does not scan again.
  EXPECT_TRUE(state.done);
  EXPECT_EQ(printed.err, "Startup quick scan error: startup scan\n");
  run_startup_quick_scan(state, false, policy, kNow + seconds(20), gates.gates(), failing);
  EXPECT_EQ(scans, 1);
}

TEST(QuickScanAge, BoundedForLargeIntervals) {
  EXPECT_EQ(quick_scan_age(60), seconds(60));
  // A small interval passes through unchanged, while UINT64_MAX comes back capped at 1'000'000'000
  // seconds.
  EXPECT_EQ(quick_scan_age(UINT64_MAX), seconds(1'000'000'000));
}

}  // namespace
}  // namespace qm

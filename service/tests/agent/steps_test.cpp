#include "agent/steps.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "agent/effective_policy.hpp"
#include "agent/quick_scan_schedule.hpp"
#include "agent/update_checks.hpp"
#include "core/paths.hpp"
#include "support/temp_dir.hpp"

namespace qm {
namespace {

// A run's context made for one step: the supervisor's inputs over a temp directory, no step run yet.
struct StepContext {
  TempDir tmp;
  AgentOptions options;
  AgentContext ctx;

  explicit StepContext(Config config)
      : ctx(std::move(config), std::make_shared<const QuillMarchDirs>(quillmarch_dirs_under(tmp.path())),
            make_shared_enrol_state(), std::make_shared<std::atomic<bool>>(false), make_shared_health(),
            make_shared_deep_scan_state(), service_event_channel().second, options) {}
};

// Judged by the predicates the pass uses: the first scheduled update check and quick scan are due in the first
// pass, and an interval longer than the start age is not due yet. On a clock younger than a start age (a machine
// up for less than that), the instant starts at now instead, so that first check waits one interval.
TEST(StartupSteps, ScheduleInstantsMakeTheFirstUpdateCheckAndQuickScanDueAtOnce) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::seconds;
  Config config;
  config.quick_scan_interval_seconds = 600;
  StepContext step(config);
  const auto before = Clock::now();
  ASSERT_TRUE(startup::set_schedule_instants(step.ctx).has_value());
  const auto after = Clock::now();

  const std::uint64_t update_interval = kInitialUpdateCheckAge.count();
  const auto update_due = [&](std::uint64_t interval, Clock::time_point at) {
    return scheduled_update_due(true, interval, step.ctx.last_update_check, at);
  };
  const ScanGates no_gate{[](const EffectivePolicy&) { return false; }, [] { return false; }};
  const auto quick_due = [&](std::uint64_t interval, Clock::time_point at) {
    EffectivePolicy policy;
    policy.quick_scan_interval_seconds = interval;
    return scheduled_quick_scan_due(false, policy, step.ctx.last_quick_scan, at, no_gate);
  };

  // `due` at the first pass when the clock was older than `age`; else (the clock too young all through the step)
  // not before one interval has passed.
  const auto first_due = [&](seconds age, const std::function<bool(Clock::time_point)>& due) {
    if (before.time_since_epoch() >= age) {
      EXPECT_TRUE(due(after));
    } else if (after.time_since_epoch() < age) {
      EXPECT_FALSE(due(after));
      EXPECT_TRUE(due(after + age));
    }
  };
  first_due(kInitialUpdateCheckAge, [&](Clock::time_point at) { return update_due(update_interval, at); });
  first_due(seconds(600), [&](Clock::time_point at) { return quick_due(600, at); });
  EXPECT_FALSE(update_due(update_interval + 3600, after));
  EXPECT_FALSE(quick_due(1200, after));
}

}  // namespace
}  // namespace qm

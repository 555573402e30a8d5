#include "agent/steps.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <utility>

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

TEST(StartupSteps, ScheduleInstantsMakeTheFirstUpdateCheckAndQuickScanDueAtOnce) {
  Config config;
  config.quick_scan_interval_seconds = 600;
  StepContext step(config);
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(startup::set_schedule_instants(step.ctx).has_value());
  const auto after = std::chrono::steady_clock::now();
  EXPECT_GE(step.ctx.last_update_check, instant_before(before, kInitialUpdateCheckAge));
  EXPECT_LE(step.ctx.last_update_check, instant_before(after, kInitialUpdateCheckAge));
  EXPECT_GE(step.ctx.last_quick_scan, instant_before(before, quick_scan_age(600)));
  EXPECT_LE(step.ctx.last_quick_scan, instant_before(after, quick_scan_age(600)));
}

}  // namespace
}  // namespace qm

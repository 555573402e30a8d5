#include "agent/update_checks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// A runner whose check gives `outcome` (while recording whether the flag was held), whose exit returns an error
// (as a failed marker write does), and whose log is kept.
struct FakeUpdateRunner {
  FakeUpdateRunner(std::atomic<bool>* f, UpdateCheckResult o = std::optional<fs::path>())
      : outcome(std::move(o)), flag(f) {}
  UpdateCheckResult outcome;
  std::atomic<bool>* flag;
  int checks = 0;
  bool flag_held_during_check = false;
  std::vector<fs::path> exits;
  std::vector<std::string> log;

  UpdateRunner runner() {
    UpdateRunner r;
    r.check = [this] {
      ++checks;
      flag_held_during_check = flag != nullptr && flag->load();
      return outcome;
    };
    r.stage_and_exit = [this](const fs::path& dir) -> Status {
      exits.push_back(dir);
      return fail(Error::os(2));
    };
    r.log = [this](std::string_view text) { log.emplace_back(text); };
    return r;
  }
};

TEST(UpdateChecks, ManualAndScheduledRecords) {
  const std::string staged_error = "manual: spawn updater FAILED: No such file or directory (os error 2)";
  struct Case {
    UpdateCheckResult outcome;
    std::vector<std::string> manual;
    std::vector<std::string> scheduled;
    bool exits;
  };
  const std::vector<Case> cases = {
      {std::optional<fs::path>(), {"manual: no update available"}, {"tick", "no update available"}, false},
      {fail(Error("inner").context("outer")),
       {"manual: update check FAILED: outer\n\nCaused by:\n    inner"},
       {"tick", "FAILED: outer\n\nCaused by:\n    inner"},
       false},
      {std::optional<fs::path>("/s/1.3.0"),
       {"manual: STAGED at /s/1.3.0", staged_error},
       {"tick", "STAGED at /s/1.3.0", "Failed to spawn updater: No such file or directory (os error 2)"},
       true},
  };
  for (const Case& c : cases) {
    std::atomic<bool> flag{false};
    FakeUpdateRunner manual(&flag, c.outcome);
    bool requested = true;
    run_manual_update_check(requested, flag, manual.runner());
    EXPECT_FALSE(requested);
    EXPECT_FALSE(flag.load());
    EXPECT_TRUE(manual.flag_held_during_check);
    EXPECT_EQ(manual.log, c.manual);
    EXPECT_EQ(manual.exits.size(), c.exits ? 1u : 0u);

    FakeUpdateRunner scheduled(&flag, c.outcome);
    run_scheduled_update_check("tick", flag, scheduled.runner());
    EXPECT_FALSE(flag.load());
    EXPECT_TRUE(scheduled.flag_held_during_check);
    EXPECT_EQ(scheduled.log, c.scheduled);
    EXPECT_EQ(scheduled.exits.size(), c.exits ? 1u : 0u);
  }
}

// A check held elsewhere: the manual request waits for the next pass, the scheduled one is skipped, the action's
// step fails; none of them gives back a flag it does not hold.
TEST(UpdateChecks, OneCheckAtATime) {
  std::atomic<bool> flag{true};
  FakeUpdateRunner fake(&flag);
  bool requested = true;
  for (int pass = 0; pass < 2; ++pass) {
    run_manual_update_check(requested, flag, fake.runner());
    EXPECT_TRUE(requested);
  }
  run_scheduled_update_check("tick", flag, fake.runner());
  UpdateCheckResult step = perform_agent_update_action_no_exit(flag, fake.runner());
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error().debug(), "update already in progress");
  EXPECT_TRUE(flag.load());
  EXPECT_EQ(fake.checks, 0);
  EXPECT_EQ(fake.log, (std::vector<std::string>{"manual: update already in progress (skipping)",
                                                "manual: update already in progress (skipping)", "tick",
                                                "scheduled: update already in progress (skipping)"}));

  flag = false;  // the other check ended
  run_manual_update_check(requested, flag, fake.runner());
  EXPECT_FALSE(requested);
  EXPECT_EQ(fake.checks, 1);
  EXPECT_EQ(fake.log.back(), "manual: no update available");

  // Not requested: nothing at all.
  run_manual_update_check(requested, flag, fake.runner());
  EXPECT_EQ(fake.checks, 1);

  UpdateCheckResult own = perform_agent_update_action_no_exit(flag, fake.runner());
  ASSERT_TRUE(own);
  EXPECT_TRUE(fake.flag_held_during_check);
  EXPECT_FALSE(flag.load());
}

TEST(UpdateChecks, ScheduledCheckIsDueAfterTheIntervalWithAutoUpdateOn) {
  const Clock::time_point last = Clock::time_point(seconds(100'000));
  struct Case {
    bool auto_update;
    std::uint64_t interval;
    Clock::duration since;
    bool due;
  };
  const std::vector<Case> cases = {
      {true, 60, seconds(60), true},       {true, 60, seconds(59) + std::chrono::milliseconds(999), false},
      {true, 3600, seconds(3599), false},  {true, 3600, seconds(3600), true},
      {false, 60, seconds(21'600), false}, {true, 60, -seconds(5), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(scheduled_update_due(c.auto_update, c.interval, last, last + c.since), c.due)
        << c.auto_update << " " << c.interval;
}

TEST(UpdateChecks, FirstCheckInstantNeverBeforeTheClockOrigin) {
  const Clock::time_point late = Clock::time_point(seconds(30'000));
  EXPECT_EQ(instant_before(late, kInitialUpdateCheckAge), Clock::time_point(seconds(8'400)));
  const Clock::time_point early = Clock::time_point(seconds(600));
  EXPECT_EQ(instant_before(early, kInitialUpdateCheckAge), early);
}

TEST(UpdateChecks, TickLineAndLogRecords) {
  Config config;
  config.api_base_url = "https://user:pw@b.example/?t=1";
  config.device_id = "dev\n1";
  config.agent_key = "secret-key";
  EXPECT_EQ(update_tick_line(config, 77),
            "tick: base=https://user:***@b.example/ device=dev\\n1 current=1.2.12 interval_secs=77");

  test::TempDir tmp;
  QuillMarchDirs dirs;
  dirs.logs_dir = tmp.path();
  UpdateRunner runner = production_update_runner(config, dirs);
  runner.log("FAILED: body secret-key\n\nCaused by:\n    x");
  const std::string text = test::file_text(tmp / "update.log");
  EXPECT_TRUE(text.starts_with("[")) << text;
  EXPECT_TRUE(text.ends_with("] FAILED: body ***\n\nCaused by:\n    x\n")) << text;
}

}  // namespace
}  // namespace qm

#include "agent/steps.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/effective_policy.hpp"
#include "agent/isolation.hpp"
#include "agent/quick_scan_schedule.hpp"
#include "agent/update_checks.hpp"
#include "core/paths.hpp"
#include "qm/sys/files.hpp"
#include "support/capture.hpp"
#include "support/temp_dir.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::capture;
using test::Printed;
using ::testing::MatchesRegex;

AgentOptions step_options(const fs::path& root) {
  AgentOptions options;
  options.agent_state_dir = root / "agent-state";
  return options;
}

// A run's context made for one step: the supervisor's inputs over a temp directory (its folders not created, the
// agent's state folder "agent-state" in it), no step run yet.
struct StepContext {
  TempDir tmp;
  AgentOptions options = step_options(tmp.path());
  AgentContext ctx;

  explicit StepContext(Config config)
      : ctx(std::move(config), std::make_shared<const QuillMarchDirs>(quillmarch_dirs_under(tmp.path())),
            make_shared_enrol_state(), std::make_shared<std::atomic<bool>>(false), make_shared_health(),
            make_shared_deep_scan_state(), service_event_channel().second, options) {}
};

Config config_with(std::string device_id, std::string api_base_url = "https://backend.example") {
  Config config;
  config.device_id = std::move(device_id);
  config.api_base_url = std::move(api_base_url);
  return config;
}

TEST(StepTables, RowsCarryTheNumbersOfTheStepsTheyImplement) {
  ASSERT_EQ(startup_steps().size(), 21u);
  ASSERT_EQ(pass_steps().size(), 12u);
  EXPECT_EQ(startup_steps()[1].name, "ensure_device_id");
  EXPECT_EQ(startup_steps()[1].number, 2);
  EXPECT_EQ(startup_steps()[14].name, "open_outbox");
  EXPECT_EQ(startup_steps()[14].number, 15);
  EXPECT_EQ(pass_steps()[11].name, "sleep_interval");
  EXPECT_EQ(pass_steps()[11].number, 12);
}

// A blank identifier (white space counts as blank) is replaced by a new version-4 UUID, printed and saved; a set
// one is kept and nothing is written; a save that fails ends the run with its context over the cause.
TEST(StartupSteps, EnsureDeviceIdGeneratesAndSavesOnlyABlankIdentifier) {
  struct Case {
    const char* name;
    std::string device_id;
    bool config_dir_exists;
    bool generates;
    bool fails;
  };
  for (const Case& c : {
           Case{"set", "dev-7", true, false, false},
           Case{"empty", "", true, true, false},
           Case{"blanks", " \t ", true, true, false},
           Case{"blank, folder missing", "", false, true, true},
       }) {
    StepContext step(config_with(c.device_id));
    if (c.config_dir_exists) {
      ASSERT_TRUE(create_dir_all(step.ctx.dirs->config_dir).has_value());
    }
    Status status;
    const Printed io = capture([&] { status = startup::ensure_device_id(step.ctx); });
    EXPECT_EQ(status.has_value(), !c.fails) << c.name;
    if (c.fails) {
      EXPECT_EQ(status.error().message(), "Failed to save updated config with device_id") << c.name;
      EXPECT_EQ(status.error().chain().size(), 2u) << c.name;
    }
    if (!c.generates) {
      EXPECT_EQ(step.ctx.config.device_id, c.device_id) << c.name;
      EXPECT_EQ(io.out, "") << c.name;
      EXPECT_FALSE(fs::exists(step.ctx.config_path)) << c.name;
      continue;
    }
    const std::string& id = step.ctx.config.device_id;
    EXPECT_THAT(id, MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")) << c.name;
    EXPECT_EQ(io.out, "No device_id found in config; generating new one: " + id + "\n") << c.name;
    if (!c.fails) {
      Result<Config> saved = load_or_create_config(step.ctx.config_path);
      ASSERT_TRUE(saved.has_value()) << c.name << ": " << saved.error().debug();
      EXPECT_EQ(saved->device_id, id) << c.name;
    }
  }
}

// The outbox opens on outbox.sqlite in state_dir, whose missing folders are created first; a state folder that
// cannot be made ends the run.
TEST(StartupSteps, OpenOutboxCreatesItsFolderOrEndsTheRun) {
  {
    StepContext step(Config{});
    ASSERT_FALSE(fs::exists(step.ctx.dirs->state_dir));
    const Status status = startup::open_outbox(step.ctx);
    ASSERT_TRUE(status.has_value()) << status.error().debug();
    ASSERT_TRUE(step.ctx.outbox.has_value());
    // The actor opens the file on its own thread; an answered fetch shows it open.
    const Result<std::vector<OutboxRow>> rows = step.ctx.outbox->fetch_batch(1);
    ASSERT_TRUE(rows.has_value()) << rows.error().debug();
    EXPECT_TRUE(rows->empty());
    EXPECT_TRUE(fs::is_regular_file(step.ctx.dirs->state_dir / kOutboxFileName));
  }
  {
    StepContext step(Config{});
    ASSERT_TRUE(create_dir_all(step.ctx.dirs->state_dir.parent_path()).has_value());
    ASSERT_TRUE(write_file(step.ctx.dirs->state_dir, "a file in the way").has_value());
    EXPECT_FALSE(startup::open_outbox(step.ctx).has_value());
    EXPECT_FALSE(step.ctx.outbox.has_value());
  }
}

// The bloom holder is made afresh and takes the filter of state_dir/intel when one loads (printing its line); a
// missing or broken filter leaves it empty without a word. The step records which, for the first health reading.
TEST(StartupSteps, LoadBloomFillsTheHolderOnlyFromAFilterThatLoads) {
  BloomManifestSigned manifest{"qm", "sha256", "v3", "2024-01-01T00:00:00Z", 1000, 3, 1, "00", 0, "u", "s"};
  struct Case {
    const char* name;
    std::optional<std::string> manifest;
    bool loads;
  };
  for (const Case& c : {
           Case{"no intel folder", std::nullopt, false},
           Case{"a filter", render_bloom_manifest(manifest), true},
           Case{"a manifest that does not parse", std::string("{\"product\": "), false},
       }) {
    StepContext step(Config{});
    const fs::path intel = step.ctx.dirs->state_dir / kIntelDirName;
    if (c.manifest) {
      ASSERT_TRUE(create_dir_all(intel).has_value());
      ASSERT_TRUE(write_file(intel / kBloomManifestFileName, *c.manifest).has_value());
      ASSERT_TRUE(write_file(intel / bloom_bitset_file_name("v3"), std::string(125, '\0')).has_value());
    }
    Status status;
    const Printed io = capture([&] { status = startup::load_bloom(step.ctx); });
    ASSERT_TRUE(status.has_value()) << c.name;
    ASSERT_NE(step.ctx.bloom, nullptr) << c.name;
    EXPECT_EQ(step.ctx.bloom->get().has_value(), c.loads) << c.name;
    EXPECT_EQ(step.ctx.bloom_loaded_on_startup, c.loads) << c.name;
    EXPECT_EQ(io.out, c.loads ? "Loaded local bloom on startup\n" : "") << c.name;
    EXPECT_EQ(io.err, "") << c.name;
  }
}

// Only isolation.flag in the agent's own state folder makes the step re-apply isolation. The backend address here
// has no host, so a re-apply ends at its first check, before any command or lookup: without the flag (or with
// one elsewhere) the step does nothing, with it the error ends the run.
TEST(StartupSteps, ReapplyIsolationActsOnlyOnTheAgentsFlag) {
  struct Case {
    const char* name;
    std::optional<fs::path> flag_dir;  // relative to the temp folder
    bool reapplies;
  };
  for (const Case& c : {
           Case{"no flag", std::nullopt, false},
           Case{"a flag in state_dir", fs::path(), false},
           Case{"a flag in the agent's state folder", fs::path("agent-state"), true},
       }) {
    StepContext step(config_with("dev-1", "file:///var/lib/x"));
    if (c.flag_dir) {
      const fs::path dir = c.flag_dir->empty() ? step.ctx.dirs->state_dir : step.tmp.path() / *c.flag_dir;
      ASSERT_TRUE(create_dir_all(dir).has_value());
      ASSERT_TRUE(write_file(dir / kIsolationFlagFileName, "").has_value());
    }
    Status status;
    const Printed io = capture([&] { status = startup::reapply_isolation(step.ctx); });
    EXPECT_EQ(io.out, "") << c.name;
    if (!c.reapplies) {
      EXPECT_TRUE(status.has_value()) << c.name;
      EXPECT_EQ(io.err, "") << c.name;
      continue;
    }
    ASSERT_FALSE(status.has_value()) << c.name;
    EXPECT_EQ(status.error().display(), "api_base_url has no host");
    EXPECT_EQ(io.err, "Isolation flag present on startup; re-applying Linux isolation...\n");
  }
}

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

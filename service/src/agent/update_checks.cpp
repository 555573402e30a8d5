/*
 * Runs the agent's update checks through an UpdateRunner, whose check, stage_and_exit and log
 * functions hold every outside effect. Each entry point takes the shared update_in_progress flag
 * through UpdateFlag before calling check, and gives it back when it returns. A caller that finds
 * the flag taken skips or fails at once instead of waiting. The manual and scheduled checks share
 * check_and_record and differ only in their record texts.
 */
#include "agent/update_checks.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/update.hpp"
#include "qm/base/text.hpp"
#include "qm/net/http.hpp"
#include "qm/version.hpp"

namespace qm {

namespace fs = std::filesystem;

namespace {

// Takes the flag for one check and gives it back when the check has ended, whatever its outcome. Only the holder
// gives it back.
class UpdateFlag {
 public:
  // exchange(true) returns the earlier value, so held_ is true only for the one caller that found
  // the flag clear; a refused caller changes nothing, since the flag was already set.
  explicit UpdateFlag(std::atomic<bool>& flag) : flag_(flag), held_(!flag.exchange(true)) {}
  ~UpdateFlag() {
    // A refused UpdateFlag must not clear the flag that another check holds.
    if (held_) flag_.store(false);
  }
  UpdateFlag(const UpdateFlag&) = delete;
  UpdateFlag& operator=(const UpdateFlag&) = delete;
  bool held() const { return held_; }

 private:
  std::atomic<bool>& flag_;
  bool held_;
};

// The outcome of one check of the loop, written with the record prefixes of its caller.
struct RecordTexts {
  const char* no_update;
  const char* failed;
  const char* staged;
  const char* spawn_failed;
};

constexpr RecordTexts kManualTexts{"manual: no update available", "manual: update check FAILED: ", "manual: STAGED at ",
                                   "manual: spawn updater FAILED: "};
constexpr RecordTexts kScheduledTexts{"no update available", "FAILED: ", "STAGED at ", "Failed to spawn updater: "};

// Three outcomes: an error, an empty optional (no update), or a staged directory. The directory is
// logged before stage_and_exit, so the record exists even when that call ends the process; a
// return from it is logged only when it carries an error.
void check_and_record(const UpdateRunner& runner, const RecordTexts& texts) {
  UpdateCheckResult result = runner.check();
  if (!result) {
    runner.log(std::string(texts.failed) + result.error().debug());
    return;
  }
  if (!*result) {
    runner.log(texts.no_update);
    return;
  }
  const fs::path& dir = **result;
  runner.log(std::string(texts.staged) + dir.string());
  Status spawned = runner.stage_and_exit(dir);
  if (!spawned) runner.log(std::string(texts.spawn_failed) + spawned.error().debug());
}

}  // namespace

UpdateRunner production_update_runner(const Config& config, const QuillMarchDirs& dirs) {
  UpdateRunner runner;
  // The query is built once, when the runner is made, so later changes to config do not reach it.
  runner.check = [query = agent_update_query(config.api_base_url, config.device_id, config.agent_key)] {
    return check_and_stage_update(query);
  };
  runner.stage_and_exit = [](const fs::path& dir) { return spawn_updater_and_exit(dir); };
  // A record never shows the agent key, and an error quoting outside bytes is cut to a bounded size.
  runner.log = [logs_dir = dirs.logs_dir, key = config.agent_key](std::string_view text) {
    QuillMarchDirs sink;
    sink.logs_dir = logs_dir;
    append_log(sink, kUpdateLogName, cut_text(mask_secrets(std::string(text), {key})));
  };
  return runner;
}

UpdateCheckResult perform_agent_update_action_no_exit(std::atomic<bool>& update_in_progress,
                                                      const UpdateRunner& runner) {
  UpdateFlag flag(update_in_progress);
  if (!flag.held()) return fail("update already in progress");
  // Nothing is logged or staged here; the flag is released on return, before the caller acts on a
  // staged directory.
  return runner.check();
}

void run_manual_update_check(bool& manual_update_requested, std::atomic<bool>& update_in_progress,
                             const UpdateRunner& runner) {
  if (!manual_update_requested) return;
  // Cleared first and set back only when the flag is busy, so one request leads to at most one
  // check.
  manual_update_requested = false;
  UpdateFlag flag(update_in_progress);
  if (!flag.held()) {
    runner.log("manual: update already in progress (skipping)");
    manual_update_requested = true;  // tried again in the next pass
    return;
  }
  check_and_record(runner, kManualTexts);
}

bool scheduled_update_due(bool auto_update_enabled, std::uint64_t interval_seconds,
                          std::chrono::steady_clock::time_point last, std::chrono::steady_clock::time_point now) {
  if (!auto_update_enabled) return false;
  // If last lies after now, elapsed is negative and the check is not due, instead of wrapping to a
  // huge unsigned count. For example, with an interval of 3600 and 3599.9 s elapsed, the count
  // truncates to 3599, so the check is not due.
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - last).count();
  return elapsed >= 0 && static_cast<std::uint64_t>(elapsed) >= interval_seconds;
}

std::string update_tick_line(const Config& config, std::uint64_t configured_interval_seconds) {
  return fmt::format("tick: base={} device={} current={} interval_secs={}",
                     escape_for_log(redact_url(config.api_base_url)), escape_for_log(config.device_id), kAgentVersion,
                     configured_interval_seconds);
}

void run_scheduled_update_check(std::string_view tick_line, std::atomic<bool>& update_in_progress,
                                const UpdateRunner& runner) {
  runner.log(tick_line);
  UpdateFlag flag(update_in_progress);
  if (!flag.held()) {
    runner.log("scheduled: update already in progress (skipping)");
    return;
  }
  check_and_record(runner, kScheduledTexts);
}

std::chrono::steady_clock::time_point instant_before(std::chrono::steady_clock::time_point now,
                                                     std::chrono::seconds age) {
  // Subtracting more than the time since the clock's origin would give an instant before that
  // origin. For example, 100 s since the origin with an age of 21,600 s returns now.
  if (now.time_since_epoch() < age) return now;
  return now - age;
}

}  // namespace qm

// The agent's update checks: the manual check the tray asks for, the scheduled check of the main loop, and the
// update step of the "agent_update" action. Each takes the process-wide `update_in_progress` flag by an atomic
// swap, so one check runs at a time, and gives it back when its check has ended. The loop's checks write their
// outcome to update.log; a staged update ends the process through spawn_updater_and_exit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/agent_config.hpp"
#include "core/paths.hpp"
#include "qm/base/error.hpp"

namespace qm {

inline constexpr const char* kUpdateLogName = "update.log";
// How far before start-up the last scheduled check counts, so the first one comes in the first pass.
inline constexpr std::chrono::seconds kInitialUpdateCheckAge{21'600};

using UpdateCheckResult = Result<std::optional<std::filesystem::path>>;

// What an update check does outside itself; the service's own: production_update_runner.
struct UpdateRunner {
  std::function<UpdateCheckResult()> check;                            // check_and_stage_update with the agent's query
  std::function<Status(const std::filesystem::path&)> stage_and_exit;  // spawn_updater_and_exit
  std::function<void(std::string_view)> log;                           // one record of update.log
};

// check_and_stage_update with the configuration's api_base_url, device_id and agent_key (taken now) and the fixed
// query; spawn_updater_and_exit; append_log to update.log in the set's logs_dir.
UpdateRunner production_update_runner(const Config& config, const QuillMarchDirs& dirs);

// The update step of "agent_update": takes the flag ("update already in progress" when another check holds it,
// leaving it set), runs the check and gives the flag back.
UpdateCheckResult perform_agent_update_action_no_exit(std::atomic<bool>& update_in_progress,
                                                      const UpdateRunner& runner);

// The manual check, when `manual_update_requested` is set: clears it; with the flag taken elsewhere logs
// "manual: update already in progress (skipping)" and sets the request again for the next pass; otherwise runs the
// check and logs "manual: no update available", "manual: update check FAILED: {debug}" or "manual: STAGED at {dir}"
// followed by stage_and_exit (and "manual: spawn updater FAILED: {debug}" when that returns). Does not depend on
// autoUpdateEnabled.
void run_manual_update_check(bool& manual_update_requested, std::atomic<bool>& update_in_progress,
                             const UpdateRunner& runner);

// Whether the scheduled check is due: auto-update on and at least `interval_seconds` whole seconds since `last`.
bool scheduled_update_due(bool auto_update_enabled, std::uint64_t interval_seconds,
                          std::chrono::steady_clock::time_point last, std::chrono::steady_clock::time_point now);

// "tick: base={api_base_url} device={device_id} current={version} interval_secs={configured}", the address without
// password or query and control characters escaped.
std::string update_tick_line(const Config& config, std::uint64_t configured_interval_seconds);

// The scheduled check once it is due (the caller has moved its last-check instant): logs `tick_line`; with the flag
// taken elsewhere logs "scheduled: update already in progress (skipping)"; otherwise runs the check and logs "no
// update available", "FAILED: {debug}" or "STAGED at {dir}" followed by stage_and_exit ("Failed to spawn
// updater: {debug}" when that returns).
void run_scheduled_update_check(std::string_view tick_line, std::atomic<bool>& update_in_progress,
                                const UpdateRunner& runner);

// The instant `age` before `now`, or `now` when that would lie before the clock's origin.
std::chrono::steady_clock::time_point instant_before(std::chrono::steady_clock::time_point now,
                                                     std::chrono::seconds age);

}  // namespace qm

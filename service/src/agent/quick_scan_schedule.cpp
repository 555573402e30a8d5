/*
 * Decides when the main loop runs a quick scan and runs it. The scheduled scan compares the time
 * since `last` with the policy interval. The start-up scan fixes its due instant once, then keeps
 * StartupScanState until it has run or been abandoned. Both test pause and enablement before the
 * gates, and both report a scan's error on standard error without stopping the loop.
 */
#include "agent/quick_scan_schedule.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "qm/base/console.hpp"

namespace qm {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// Example: an interval of 2'000'000'000 s becomes 1'000'000'000 s. The bound also keeps the cast
// to a signed count from overflowing.
std::chrono::seconds quick_scan_age(std::uint64_t interval_seconds) {
  constexpr std::uint64_t kMaxAgeSeconds = 1'000'000'000;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(interval_seconds, kMaxAgeSeconds)));
}

bool scheduled_quick_scan_due(bool protection_paused, const EffectivePolicy& policy, Clock::time_point last,
                              Clock::time_point now, const ScanGates& gates) {
  if (protection_paused || !policy.quick_scan_enabled) return false;
  // A last instant after now (it cannot be, on a steady clock) counts as no time passed.
  const auto since = now > last ? std::chrono::duration_cast<std::chrono::seconds>(now - last).count() : 0;
  // The duration is truncated to whole seconds. Example: with a 300 s interval, 299.9 s counts as
  // 299 and waits, while 300.0 s goes on to the gates.
  if (static_cast<std::uint64_t>(since) < policy.quick_scan_interval_seconds) return false;
  // The gates come last because measuring the processor blocks briefly.
  return !scan_gate_hit(policy, gates);
}

StartupScanDecision startup_quick_scan_decision(StartupScanState& state, bool protection_paused,
                                                const EffectivePolicy& policy, Clock::time_point now,
                                                const ScanGates& gates) {
  if (state.done || !policy.startup_quick_scan_enabled) return StartupScanDecision::Off;
  // The due instant is fixed once per run, so later changes to the policy's delay do not move it.
  if (!state.due) {
    // A delay beyond what the clock can hold never comes.
    const auto max_delay = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
    const auto delay = policy.startup_quick_scan_delay_seconds;
    state.due = delay >= static_cast<std::uint64_t>(max_delay.count())
                    ? Clock::time_point::max()
                    : now + std::chrono::seconds(static_cast<std::int64_t>(delay));
  }
  if (now < *state.due) return StartupScanDecision::Waiting;
  // Unlike Abandon, this leaves `done` false, so each later pass asks again.
  if (protection_paused || !policy.quick_scan_enabled) return StartupScanDecision::Pending;
  if (scan_gate_hit(policy, gates)) {
    // A hit gate gives up the start-up scan for the whole run instead of retrying.
    state.done = true;
    return StartupScanDecision::Abandon;
  }
  return StartupScanDecision::Run;
}

void run_scheduled_quick_scan(Clock::time_point& last, bool protection_paused, const EffectivePolicy& policy,
                              Clock::time_point now, const ScanGates& gates, const std::function<Status()>& scan) {
  if (!scheduled_quick_scan_due(protection_paused, policy, last, now, gates)) return;
  // `last` moves before the scan runs. A failed scan therefore also waits a full interval, and the
  // scan's own duration counts toward that interval.
  last = now;
  if (Status done = scan(); !done) err_line(Severity::failure, fmt::format("Quick scan error: {}", done.error()));
}

void run_startup_quick_scan(StartupScanState& state, bool protection_paused, const EffectivePolicy& policy,
                            Clock::time_point now, const ScanGates& gates, const std::function<Status()>& scan) {
  if (startup_quick_scan_decision(state, protection_paused, policy, now, gates) != StartupScanDecision::Run) return;
  if (Status done = scan(); !done)
    err_line(Severity::failure, fmt::format("Startup quick scan error: {}", done.error()));
  // The scan is marked done even when it failed, so the start-up scan is tried at most once per
  // run.
  state.done = true;
}

}  // namespace qm

// The action poller: a task of the agent run that fetches the device's pending remote actions on the poll
// period, handles them strictly one after another through the dispatcher and reports each outcome; after failed
// fetches it backs off (10, 20, 40 ... 300 s). While protection is paused it sends no request at all.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "agent/actions/action_dispatch.hpp"
#include "agent/actions/action_records.hpp"
#include "core/agent_config.hpp"
#include "qm/base/error.hpp"
#include "qm/net/http.hpp"
#include "qm/run/task.hpp"
#include "shared/health.hpp"

namespace qm {

// The delay the poller starts with and returns to after a successful pass, and the longest back-off.
inline constexpr std::chrono::seconds kActionPollBaseDelay{5};
inline constexpr std::chrono::seconds kActionPollMaxDelay{300};
// Meant for tests: a base delay in whole seconds (1 to 300, read by env_u64) in place of the 5 s above, so the
// back-off doubles from there. Production leaves it unset.
inline constexpr const char* kActionPollBaseDelayVar = "QM_ACTION_POLL_BASE_DELAY_SECS";
inline constexpr const char* kFetchPendingActionsFailed = "fetch_pending_actions failed";

// The base delay of the environment: kActionPollBaseDelayVar when it holds a number of seconds from 1 to
// 300, else kActionPollBaseDelay.
std::chrono::seconds action_poll_base_delay(const EnvLookup& env);

// The poll period for an effective telemetry interval (seconds): below 6 gives 5 s, above 30 gives 30 s.
std::chrono::seconds action_poll_period(std::uint64_t telemetry_interval_seconds);

// The back-off: starts at the base delay; a failed pass doubles it (at most the maximum), a successful one sets
// it back to the base. The wait after a pass is the delay while it is above the base, else the poll period.
class ActionPollBackoff {
 public:
  explicit ActionPollBackoff(std::chrono::seconds base = kActionPollBaseDelay,
                             std::chrono::seconds max = kActionPollMaxDelay)
      : base_(base), max_(max), current_(base) {}

  void record(bool pass_succeeded);
  std::chrono::seconds current() const { return current_; }
  std::chrono::seconds next_wait(std::chrono::seconds poll_period) const {
    return current_ > base_ ? current_ : poll_period;
  }

 private:
  std::chrono::seconds base_, max_, current_;
};

// "{api_base_url}/api/agent/actions?deviceId={device_id}": the base address exactly as configured (a trailing
// '/' stays), the device id as encode_query_value gives it.
std::string actions_fetch_url(const Config& config);

// GET actions_fetch_url with X-Agent-Key. A transport failure is the client's error; a 2xx first records a
// backend contact, then its body must be a list of actions, checked whole (PendingActions::read; "error decoding
// response body" over the reader's message, the body's texts shown masked and cut); any other status fails with
// "fetch_pending_actions: HTTP {status} - {body}".
Result<PendingActions> fetch_pending_actions(const HttpClient& client, const Config& config,
                                             RwLocked<ConnectivityHealth>& health);

// One pass: fetches (a failure comes back as "fetch_pending_actions failed" over its cause, and nothing is
// handled); an empty list ends silently; otherwise prints "Received {n} agent action(s)" and dispatches every
// action in list order, each read from the body, finished and reported before the next starts.
Status handle_agent_actions(ActionContext& ctx);

// The text of the line a failed pass prints: the error's outermost text ("fetch_pending_actions failed"); when the
// backend's answer could not be read as a list of actions, followed by ": error decoding response body: " and the
// reader's message (which names the action and the field), cut and escaped. Other causes (a refused request, a
// transport error) stay inside the error.
std::string action_pass_error_text(const Error& error);

// How the poller waits and what it waits for; the defaults are the service's.
struct ActionPollerTiming {
  std::chrono::seconds base_delay = kActionPollBaseDelay;
  std::chrono::seconds max_delay = kActionPollMaxDelay;
  // The poll period, computed again at each re-arm; empty: from read_effective_policy's telemetry interval.
  std::function<std::chrono::seconds()> period;
  // Waits for the given time unless the stop comes first (false then); empty: sleep_for.
  std::function<bool(std::chrono::milliseconds, std::stop_token)> sleep;
};

// The poller loop on the calling thread: a first pass at once, then each pass one wait after the previous one
// ended. A tick while protection_paused is set makes no request and waits one poll period. A failed pass prints
// "action poller: handle_agent_actions error: {action_pass_error_text}" to standard error. The three members of
// ActionPollerState are locked, in member order, for each whole pass. Returns when `stop` is requested.
void run_action_poller(const ActionHandles& handles, const ActionPollerTiming& timing, std::stop_token stop);

// Starts run_action_poller on a thread of `tasks` and returns at once.
void spawn_action_poller(TaskGroup& tasks, ActionHandles handles, ActionPollerTiming timing);

}  // namespace qm

#include "agent/actions/action_poller.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "agent/actions/action_report.hpp"
#include "agent/effective_policy.hpp"
#include "core/backend.hpp"
#include "qm/base/console.hpp"
#include "qm/base/text.hpp"
#include "qm/net/http_json.hpp"

namespace qm {

namespace {

std::chrono::seconds base_delay_of(std::optional<std::uint64_t> seconds) {
  if (!seconds || *seconds < 1 || *seconds > static_cast<std::uint64_t>(kActionPollMaxDelay.count()))
    return kActionPollBaseDelay;
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(*seconds));
}

}  // namespace

std::chrono::seconds action_poll_base_delay(const EnvLookup& env) {
  return base_delay_of(env_u64(kActionPollBaseDelayVar, env));
}

std::chrono::seconds action_poll_period(std::uint64_t telemetry_interval_seconds) {
  if (telemetry_interval_seconds < 6) return std::chrono::seconds(5);
  if (telemetry_interval_seconds > 30) return std::chrono::seconds(30);
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(telemetry_interval_seconds));
}

void ActionPollBackoff::record(bool pass_succeeded) {
  current_ = pass_succeeded ? base_ : std::min(current_ * 2, max_);
}

std::string actions_fetch_url(const Config& config) {
  return config.api_base_url + "/api/agent/actions?deviceId=" + encode_query_value(config.device_id);
}

Result<PendingActions> fetch_pending_actions(const HttpClient& client, const Config& config,
                                             RwLocked<ConnectivityHealth>& health) {
  QM_TRY_ASSIGN(HttpResponse response, client.get(actions_fetch_url(config), {{"X-Agent-Key", config.agent_key}}));
  if (!response.is_success()) return fail(http_error("fetch_pending_actions", response, {config.agent_key}));
  // The backend answered: that counts as contact even when the body turns out to be unusable.
  record_backend_contact(health);
  return decode_body_with(response, {config.agent_key},
                          [](std::string&& body) { return PendingActions::read(std::move(body)); });
}

Status handle_agent_actions(ActionContext& ctx) {
  QM_TRY_ASSIGN_CTX(PendingActions actions, fetch_pending_actions(ctx.client(), ctx.config(), *ctx.handles.health),
                    kFetchPendingActionsFailed);
  if (actions.empty()) return {};
  out_line(fmt::format("Received {} agent action(s)", actions.size()));
  actions.for_each([&ctx](AgentAction&& action) { dispatch_action(action, ctx); });
  return {};
}

std::string action_pass_error_text(const Error& error) {
  const std::vector<std::string>& chain = error.chain();
  if (chain.size() < 3 || chain[1] != kDecodeBodyError) return error.message();
  // The backend answered, but its list could not be read: the reader says which action and why. Its texts are
  // the backend's (already masked and cut by the body decoding), so they are escaped for the line.
  return escape_for_log(fmt::format("{}: {}: {}", chain[0], chain[1], chain[2]));
}

namespace {

std::chrono::seconds current_poll_period(const ActionHandles& handles) {
  const EffectivePolicy policy = read_effective_policy(*handles.policy_state, handles.config);
  return action_poll_period(policy.ingest_interval_seconds);
}

}  // namespace

void run_action_poller(const ActionHandles& handles, const ActionPollerTiming& timing, std::stop_token stop) {
  const auto period = [&] { return timing.period ? timing.period() : current_poll_period(handles); };
  const auto sleep = [&](std::chrono::milliseconds wait) {
    return timing.sleep ? timing.sleep(wait, stop) : sleep_for(wait, stop);
  };
  ActionPollerState& state = *handles.poller_state;
  ActionPollBackoff backoff(timing.base_delay, timing.max_delay);

  // The first tick is due at once; each later one a full wait after the previous pass ended.
  std::chrono::milliseconds wait{0};
  while (!stop.stop_requested()) {
    if (wait.count() > 0 && !sleep(wait)) return;
    if (handles.protection_paused->load()) {
      // No request while protection is paused; the backend keeps the actions pending.
      wait = period();
      continue;
    }
    // Locked in member order for the whole pass, released in reverse order at the end of the block.
    std::unique_lock quick_scan_lock(state.quick_scan_cache_mutex);
    std::unique_lock net_state_lock(state.net_state_mutex);
    std::unique_lock process_hash_lock(state.process_hash_cache_mutex);
    ActionContext ctx{handles, state.quick_scan_cache, state.net_state, state.process_hash_cache, stop};
    const Status pass = handle_agent_actions(ctx);
    if (!pass)
      err_line(Severity::failure, "action poller: handle_agent_actions error: " + action_pass_error_text(pass.error()));
    backoff.record(static_cast<bool>(pass));
    wait = backoff.next_wait(period());
  }
}

void spawn_action_poller(TaskGroup& tasks, ActionHandles handles, ActionPollerTiming timing) {
  tasks.spawn("action_poller", [handles = std::move(handles), timing = std::move(timing)](std::stop_token stop) {
    run_action_poller(handles, timing, std::move(stop));
  });
}

}  // namespace qm

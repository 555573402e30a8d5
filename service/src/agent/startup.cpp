// The agent's start-up steps, in the order they run, so the order is visible in one table.
#include <fmt/format.h>

#include <array>
#include <optional>
#include <utility>

#include "agent/actions/action_poller.hpp"
#include "agent/context.hpp"
#include "agent/enrol.hpp"
#include "agent/isolation.hpp"
#include "agent/steps.hpp"
#include "agent/update_checks.hpp"
#include "core/paths.hpp"
#include "qm/base/console.hpp"
#include "qm/base/text.hpp"
#include "qm/base/uuid.hpp"
#include "qm/sys/files.hpp"

namespace qm {

namespace startup {

Status print_starting(const AgentContext&) {
  out_line("QuillMarch Service starting...");
  return {};
}

Status ensure_device_id(AgentContext& ctx) {
  if (!trim_unicode_whitespace(ctx.config.device_id).empty()) return {};
  ctx.config.device_id = uuid_v4();
  out_line(fmt::format("No device_id found in config; generating new one: {}", ctx.config.device_id));
  QM_TRY_CTX(save_config(ctx.config_path, ctx.config), "Failed to save updated config with device_id");
  return {};
}

Status print_identity(const AgentContext& ctx) {
  // The backend address is shown without a password or query it may carry; control characters are escaped so a
  // configured value cannot forge a line of its own.
  out_line(fmt::format("Device ID: {}", escape_for_log(ctx.config.device_id)));
  out_line(fmt::format("Backend: {}", escape_for_log(redact_url(ctx.config.api_base_url))));
  out_line(fmt::format("Interval: {} seconds", ctx.config.interval_seconds));
  return {};
}

Status build_http_client(AgentContext& ctx) {
  HttpClientOptions client_options;
  client_options.timeout = kAgentHttpTimeout;
  ctx.client = HttpClient(client_options);
  return {};
}

Status create_update_flag(AgentContext& ctx) {
  ctx.update_in_progress = std::make_shared<std::atomic<bool>>(false);
  return {};
}

Status enrol(AgentContext& ctx) {
  return enrol_if_needed(ctx.client, ctx.config, ctx.config_path, ctx.enrol_state, ctx.options.enrol_poll_interval,
                         ctx.options.stop);
}

Status register_device(const AgentContext& ctx) {
  register_and_report(ctx.client, ctx.config);
  return {};
}

// When isolation.flag exists in the agent's state folder, installs the isolation rule set again (the firewall
// does not keep it across a reboot); failing to find or resolve the backend host ends the agent, other outcomes
// are printed and start-up goes on.
Status reapply_isolation(const AgentContext& ctx) {
  return reapply_isolation_on_startup(ctx.config, production_isolation_host(ctx.agent_state_dir));
}

Status start_policy_poller(AgentContext& ctx) {
  ctx.policy_state = make_shared_policy_state();
  spawn_policy_poller(ctx.tasks, ctx.client, ctx.config, ctx.policy_state, ctx.health);
  return {};
}

// net_state starts absent, process_hash_cache and the quick scan's file-hash cache empty.
Status reset_loop_caches(AgentContext& ctx) {
  ctx.quick_scan_cache.clear();
  return {};
}

// last_update_check starts 21,600 s in the past (never before the clock's origin), so the first scheduled check
// comes in the first pass; last_quick_scan starts one configured quick-scan interval in the past (the same bound),
// so the first scheduled quick scan comes in the first pass unless the policy sets a longer interval.
Status set_schedule_instants(AgentContext& ctx) {
  const auto now = std::chrono::steady_clock::now();
  ctx.last_update_check = instant_before(now, kInitialUpdateCheckAge);
  ctx.last_quick_scan = instant_before(now, quick_scan_age(ctx.config.quick_scan_interval_seconds));
  return {};
}

Status load_deep_scan_cache(AgentContext& ctx) {
  ctx.deep_cache = make_shared_state<DeepScanCache>(load_deep_cache(ctx.agent_state_dir));
  return {};
}

// One signature cache for telemetry and the findings reports: 20,000 entries, each kept 1,800 s.
Status create_sig_cache(AgentContext& ctx) {
  ctx.sig_cache = make_shared_sig_cache(kSigCacheMaxEntries, kSigCacheTtl);
  return {};
}

// The configured update interval as it is now; the scheduled checks write it into update.log.
Status record_update_interval(AgentContext& ctx) {
  ctx.configured_update_interval = ctx.config.qm_update_interval_secs;
  return {};
}

Status open_outbox(AgentContext& ctx) {
  const std::filesystem::path outbox_path = ctx.dirs->state_dir / kOutboxFileName;
  if (std::optional<std::filesystem::path> parent = parent_path(outbox_path); parent && !parent->empty())
    QM_TRY(create_dir_all(*parent));
  QM_TRY_ASSIGN(OutboxHandle outbox, OutboxHandle::start(outbox_path));
  ctx.outbox.emplace(std::move(outbox));
  return {};
}

// The bloom holder starts empty and takes the filter stored in the intel folder, if one loads; the scheduled update
// check's bloom refresh replaces it later.
Status load_bloom(AgentContext& ctx) {
  ctx.bloom = make_bloom_holder();
  ctx.bloom_loaded_on_startup = load_bloom_on_startup(ctx.dirs->state_dir / kIntelDirName, *ctx.bloom);
  return {};
}

// The first health reading only records a candidate; its result is not printed.
Status first_health_reading(AgentContext& ctx) {
  ctx.health->write([&](ConnectivityHealth& h) {
    (void)h.tick(ctx.bloom_loaded_on_startup, kHealthMaxAge, std::chrono::seconds(0));
  });
  return {};
}

Status load_counters(AgentContext& ctx) {
  ctx.stats = make_shared_state<ScanStats>(load_stats(ctx.agent_state_dir));
  return {};
}

// The start-up quick scan is not done and its due instant absent, so the first pass fixes it.
Status reset_loop_flags(AgentContext& ctx) {
  ctx.manual_update_requested = false;
  ctx.startup_scan = StartupScanState{};
  return {};
}

// The action poller runs on the run's task group with its own copy of the run's handles and its own
// ActionPollerState; its first pass comes at once.
Status start_action_poller(AgentContext& ctx) {
  ActionHandles handles{ctx.run_handles(), std::make_shared<ActionPollerState>()};
  ActionPollerTiming timing;
  timing.base_delay = ctx.options.action_poll_base_delay;
  spawn_action_poller(ctx.tasks, std::move(handles), std::move(timing));
  return {};
}

Status create_pass_timer(AgentContext& ctx) {
  ctx.pass_timer.emplace(kPassTimerPeriod);
  return {};
}

}  // namespace startup

namespace {

constexpr std::array kStartupSteps = {
    StartupStep{1, "print_starting", reads_context<startup::print_starting>},
    StartupStep{2, "ensure_device_id", startup::ensure_device_id},
    StartupStep{3, "print_identity", reads_context<startup::print_identity>},
    StartupStep{4, "build_http_client", startup::build_http_client},
    StartupStep{5, "create_update_flag", startup::create_update_flag},
    StartupStep{6, "enrol", startup::enrol},
    StartupStep{7, "register_device", reads_context<startup::register_device>},
    StartupStep{8, "reapply_isolation", reads_context<startup::reapply_isolation>},
    StartupStep{9, "start_policy_poller", startup::start_policy_poller},
    StartupStep{10, "reset_loop_caches", startup::reset_loop_caches},
    StartupStep{11, "set_schedule_instants", startup::set_schedule_instants},
    StartupStep{12, "load_deep_scan_cache", startup::load_deep_scan_cache},
    StartupStep{13, "create_sig_cache", startup::create_sig_cache},
    StartupStep{14, "record_update_interval", startup::record_update_interval},
    StartupStep{15, "open_outbox", startup::open_outbox},
    StartupStep{16, "load_bloom", startup::load_bloom},
    StartupStep{17, "first_health_reading", startup::first_health_reading},
    StartupStep{18, "load_counters", startup::load_counters},
    StartupStep{19, "reset_loop_flags", startup::reset_loop_flags},
    StartupStep{20, "start_action_poller", startup::start_action_poller},
    StartupStep{21, "create_pass_timer", startup::create_pass_timer},
};
static_assert(numbered_in_order(kStartupSteps));

}  // namespace

std::span<const StartupStep> startup_steps() { return kStartupSteps; }

}  // namespace qm

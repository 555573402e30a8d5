// The steps of one pass of the agent's main loop, in the order they run.
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <optional>

#include "agent/context.hpp"
#include "agent/quick_scan_schedule.hpp"
#include "agent/scans.hpp"
#include "agent/steps.hpp"
#include "agent/update_checks.hpp"
#include "detection/intel/bloom_refresh.hpp"
#include "detection/scan/quick_scan.hpp"
#include "qm/base/console.hpp"

namespace qm {

namespace {

// One quick-scan cycle with the loop's own file-hash cache.
Status loop_quick_scan(AgentContext& ctx) {
  return run_quick_scan_cycle(scan_services(ctx), ctx.quick_scan_cache, *ctx.deep_scan_state);
}

// The bloom refresh that follows every due scheduled update check that did not end the process: the download
// into the intel folder (its result dropped), then the reload of the holder.
void refresh_bloom_after_update_check(AgentContext& ctx) {
  refresh_bloom(ctx.client, ctx.config, ctx.dirs->state_dir / kIntelDirName, *ctx.bloom);
}

}  // namespace

namespace pass {

// The pass timer's tick is always already due after the previous pass's sleep, so passes follow each other
// separated by the sleep alone.
bool wait_for_tick(AgentContext& ctx) { return ctx.pass_timer->wait(ctx.options.stop); }

bool print_tick(const AgentContext&) {
  out_line("main loop tick");
  return true;
}

// The line is printed before the events are taken.
bool drain_events(AgentContext& ctx) {
  out_line("A: drained events");
  auto start_deep_scan = [&ctx] {
    if (Status started = spawn_deep_scan_task(ctx.run_handles()); !started) {
      err_line(Severity::failure, fmt::format("Deep scan failed: {}", started.error()));
    }
  };
  DrainContext drain{ctx, ctx.events, ctx.manual_update_requested, production_scan_gates<EffectivePolicy>(),
                     start_deep_scan};
  qm::drain_events(drain);
  return true;
}

bool build_pass_policy(AgentContext& ctx) {
  ctx.pass_policy = read_effective_policy(*ctx.policy_state, ctx.config);
  return true;
}

// The tray's update request, whatever autoUpdateEnabled says; a check held elsewhere makes it wait for the next
// pass.
bool manual_update_check(AgentContext& ctx) {
  if (!ctx.manual_update_requested) return true;
  run_manual_update_check(ctx.manual_update_requested, *ctx.update_in_progress,
                          production_update_runner(ctx.config, *ctx.dirs));
  return true;
}

bool flush_outbox(AgentContext& ctx) {
  out_line("B: flushed outbox start");
  qm::flush_outbox(ctx.client, *ctx.outbox, ctx.config.api_base_url, kOutboxFlushLimit, *ctx.health);
  out_line("C: flushed outbox done");
  return true;
}

bool telemetry(AgentContext& ctx) {
  out_line("D: telemetry start");
  send_telemetry_cycle(ctx.client, ctx.config, *ctx.outbox, ctx.net_state, ctx.process_hash_cache, *ctx.sig_cache,
                       *ctx.stats, *ctx.policy_state, *ctx.health, ctx.options.telemetry_host);
  out_line("E: telemetry done");
  return true;
}

// The scheduled quick scan, when its interval has passed and nothing holds it back.
bool scheduled_quick_scan(AgentContext& ctx) {
  run_scheduled_quick_scan(ctx.last_quick_scan, ctx.protection_paused->load(), ctx.pass_policy,
                           std::chrono::steady_clock::now(), production_scan_gates<EffectivePolicy>(),
                           [&ctx] { return loop_quick_scan(ctx); });
  return true;
}

// The start-up quick scan, once per run after its delay; it does not move the scheduled scan's instant.
bool startup_quick_scan(AgentContext& ctx) {
  run_startup_quick_scan(ctx.startup_scan, ctx.protection_paused->load(), ctx.pass_policy,
                         std::chrono::steady_clock::now(), production_scan_gates<EffectivePolicy>(),
                         [&ctx] { return loop_quick_scan(ctx); });
  return true;
}

// When auto-update is on and the effective update interval has passed since the last scheduled check: the check,
// then the bloom refresh.
bool scheduled_update_check(AgentContext& ctx) {
  const auto now = std::chrono::steady_clock::now();
  if (!scheduled_update_due(ctx.pass_policy.auto_update_enabled, ctx.pass_policy.update_check_interval_seconds,
                            ctx.last_update_check, now))
    return true;
  ctx.last_update_check = now;
  run_scheduled_update_check(update_tick_line(ctx.config, ctx.configured_update_interval), *ctx.update_in_progress,
                             production_update_runner(ctx.config, *ctx.dirs));
  refresh_bloom_after_update_check(ctx);
  return true;
}

// Whether a filter is held is read afresh each pass (a refresh may have stored one); the change line is printed
// after the health lock is released.
bool health_tick(AgentContext& ctx) {
  const bool bloom_held = ctx.bloom->read([](const std::optional<LocalBloom>& filter) { return filter.has_value(); });
  const std::optional<HealthChange> change =
      ctx.health->write([&](ConnectivityHealth& h) { return h.tick(bloom_held, kHealthMaxAge, kHealthStableTime); });
  if (change)
    out_line(fmt::format("Protection health changed: {} -> {}", protection_health_name(change->from),
                         protection_health_name(change->to)));
  return true;
}

bool sleep_interval(const AgentContext& ctx) {
  return sleep_for(std::chrono::seconds(ctx.pass_policy.ingest_interval_seconds), ctx.options.stop);
}

}  // namespace pass

namespace {

constexpr std::array kPassSteps = {
    PassStep{1, "wait_for_tick", pass::wait_for_tick},
    PassStep{2, "print_tick", reads_context<pass::print_tick>},
    PassStep{3, "drain_events", pass::drain_events},
    PassStep{4, "build_pass_policy", pass::build_pass_policy},
    PassStep{5, "manual_update_check", pass::manual_update_check},
    PassStep{6, "flush_outbox", pass::flush_outbox},
    PassStep{7, "telemetry", pass::telemetry},
    PassStep{8, "scheduled_quick_scan", pass::scheduled_quick_scan},
    PassStep{9, "startup_quick_scan", pass::startup_quick_scan},
    PassStep{10, "scheduled_update_check", pass::scheduled_update_check},
    PassStep{11, "health_tick", pass::health_tick},
    PassStep{12, "sleep_interval", reads_context<pass::sleep_interval>},
};
static_assert(numbered_in_order(kPassSteps));

}  // namespace

std::span<const PassStep> pass_steps() { return kPassSteps; }

}  // namespace qm

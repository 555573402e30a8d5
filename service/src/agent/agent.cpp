#include "agent/agent.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "agent/stats.hpp"
#include "core/battery.hpp"
#include "detection/scan/scan_state.hpp"
#include "core/paths.hpp"
#include "qm/base/console.hpp"
#include "qm/sys/files.hpp"
#include "qm/json.hpp"
#include "qm/run/task.hpp"
#include "qm/base/text.hpp"
#include "qm/base/uuid.hpp"

namespace qm {

namespace {


// What the policy and the CPU and battery gates say of a deep-scan request.
enum class DeepScanGateVerdict { Disabled, GateHit, Passed };

// Builds a fresh effective policy and asks its gates; the battery is read only when the policy asks for the
// battery gate, and not when the CPU gate already holds.
DeepScanGateVerdict evaluate_deep_scan_gates(const DrainContext& context) {
  const EffectivePolicy policy = read_effective_policy(context.policy_state, context.config);
  if (!policy.deep_scan_enabled) return DeepScanGateVerdict::Disabled;
  const bool cpu_busy = context.gates.cpu_busy ? context.gates.cpu_busy(policy) : should_skip_for_cpu(policy);
  if (cpu_busy) return DeepScanGateVerdict::GateHit;
  if (policy.skip_if_on_battery && (context.gates.on_battery ? context.gates.on_battery() : is_on_battery()))
    return DeepScanGateVerdict::GateHit;
  return DeepScanGateVerdict::Passed;
}

// A DeepScanRequested event: the three refusals, each ending the handling with its line. `verdict` is the gate
// verdict of this drain: the first request evaluates it (the CPU gate costs a 150 ms sample), later requests of
// the same drain take it as it is.
void handle_deep_scan_request(DrainContext& context, std::optional<DeepScanGateVerdict>& verdict) {
  if (!verdict) verdict = evaluate_deep_scan_gates(context);
  switch (*verdict) {
    case DeepScanGateVerdict::Disabled:
      err_line("Deep scan request ignored: deepScanEnabled=false");
      return;
    case DeepScanGateVerdict::GateHit:
      err_line("Deep scan request ignored: skip gate hit (cpu/battery)");
      return;
    case DeepScanGateVerdict::Passed:
      break;
  }
  const bool already_running = context.deep_scan_state.read([](const DeepScanState& s) { return s.running; });
  if (already_running) {
    err_line("Deep scan request ignored: already running");
    return;
  }
  // Not wired yet: the deep scan itself. When it lands, the running test above and reset_for_start() become one
  // step under one write lock, and a detached task runs run_deep_scan with copies of the configuration, the HTTP
  // client, the deep-scan state, the signature cache, the outbox handle, the bloom holder, the scan counters, the
  // deep-scan cache, the policy state and the health, printing "Deep scan failed: {}" when it fails. Until then
  // the state is left alone, so nothing reports a scan that does not run.
}

// The pass timer: a periodic 5 s timer whose first tick is due at once; ticks that fell due during a pass are
// delivered at once, one per wait, without shifting the schedule.
class PassTimer {
 public:
  explicit PassTimer(std::chrono::steady_clock::duration period)
      : period_(period), next_(std::chrono::steady_clock::now()) {}

  // Waits for the next tick; false when a stop was requested first.
  bool wait(std::stop_token stop) {
    const auto now = std::chrono::steady_clock::now();
    if (next_ > now &&
        !sleep_for(std::chrono::ceil<std::chrono::milliseconds>(next_ - now), std::move(stop)))
      return false;
    next_ += period_;
    return true;
  }

 private:
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point next_;
};

}  // namespace

AgentOptions production_agent_options() {
  AgentOptions options;
  options.agent_state_dir = state_base_dir();
  return options;
}

bool load_bloom_on_startup(const std::filesystem::path& intel_dir, RwLocked<std::optional<LocalBloom>>& holder) {
  // The files are read before the lock is taken; a failed load is dropped and leaves the holder as it is.
  Result<std::optional<LocalBloom>> loaded = LocalBloom::load_from_dir(intel_dir);
  if (loaded && loaded->has_value()) {
    holder.set(std::move(*loaded));
    out_line("Loaded local bloom on startup");
  }
  return holder.read([](const std::optional<LocalBloom>& filter) { return filter.has_value(); });
}

HttpHeaders stored_request_headers(std::string_view headers_text) {
  HttpHeaders headers;
  Result<json::Value> doc = json::parse(headers_text);
  if (!doc || !doc->is_object()) return headers;
  for (const json::Member& member : doc->members()) {
    if (!member.value.is_string()) continue;
    bool replaced = false;
    for (auto& [name, value] : headers) {
      if (name == member.key) {
        value = member.value.as_string();
        replaced = true;
        break;
      }
    }
    if (!replaced) headers.emplace_back(member.key, member.value.as_string());
  }
  return headers;
}

void flush_outbox(const HttpClient& client, const OutboxHandle& outbox, std::string_view api_base_url,
                  std::int64_t limit, RwLocked<ConnectivityHealth>& health) {
  Result<std::vector<OutboxRow>> rows = outbox.fetch_batch(limit);
  if (!rows) {
    err_line(fmt::format("Outbox fetch failed: {}", rows.error()));
    return;
  }
  const std::string base(trim_trailing_slashes(api_base_url));
  for (const OutboxRow& row : *rows) {
    HttpRequest request;
    request.method = HttpMethod::Post;
    request.url = base + row.endpoint;
    request.headers = stored_request_headers(row.headers);
    request.body = row.payload;
    Result<HttpResponse> response = client.send(request);
    // A row that stays is tried again next pass. A failed mark_failure only loses one count of attempts; a failed
    // mark_success sends a delivered report again every pass, so it is said.
    if (!response) {
      (void)outbox.mark_failure(row.id, response.error().display());
    } else if (response->is_success()) {
      record_backend_contact(health);
      if (Status marked = outbox.mark_success(row.id); !marked) {
        err_line(fmt::format("Outbox mark_success failed for row {}: {}", row.id, marked.error()));
      }
    } else {
      (void)outbox.mark_failure(row.id, "HTTP " + response->status_text());
    }
  }
}

void drain_events(DrainContext& context) {
  std::optional<DeepScanGateVerdict> deep_scan_verdict;  // evaluated by the first DeepScanRequested
  while (std::optional<ServiceEvent> event = context.events.try_recv()) {
    switch (event->kind) {
      case ServiceEvent::Kind::PauseRequested:
        context.protection_paused.store(event->paused);
        out_line(fmt::format("Protection paused: {}", event->paused));
        break;
      case ServiceEvent::Kind::DeepScanRequested:
        handle_deep_scan_request(context, deep_scan_verdict);
        break;
      case ServiceEvent::Kind::DeepScanCancelRequested:
        context.deep_scan_state.write([](DeepScanState& s) { s.cancel_requested = true; });
        break;
      case ServiceEvent::Kind::UpdateCheckRequested:
        context.manual_update_requested = true;
        break;
    }
  }
}

Status run_agent_service(Config config, SharedDirs dirs, SharedEnrolState enrol_state,
                         ProtectionPaused protection_paused, SharedHealth health, SharedDeepScanState deep_scan_state,
                         ServiceEventReceiver events) {
  return run_agent_service(std::move(config), std::move(dirs), std::move(enrol_state), std::move(protection_paused),
                           std::move(health), std::move(deep_scan_state), std::move(events),
                           production_agent_options());
}

Status run_agent_service(Config config, SharedDirs dirs, SharedEnrolState enrol_state,
                         ProtectionPaused protection_paused, SharedHealth health, SharedDeepScanState deep_scan_state,
                         ServiceEventReceiver events, const AgentOptions& options) {
  const std::filesystem::path config_path = config_toml_path(*dirs);

  // ---- start-up
  out_line("QuillMarch Service starting...");

  if (trim_unicode_whitespace(config.device_id).empty()) {
    config.device_id = uuid_v4();
    out_line(fmt::format("No device_id found in config; generating new one: {}", config.device_id));
    QM_TRY_CTX(save_config(config_path, config), "Failed to save updated config with device_id");
  }

  // The backend address is shown without a password or query it may carry; control characters are escaped so a
  // configured value cannot forge a line of its own.
  out_line(fmt::format("Device ID: {}", escape_for_log(config.device_id)));
  out_line(fmt::format("Backend: {}", escape_for_log(redact_url(config.api_base_url))));
  out_line(fmt::format("Interval: {} seconds", config.interval_seconds));

  HttpClientOptions client_options;
  client_options.timeout = kAgentHttpTimeout;
  const HttpClient client(client_options);

  // Taken by every update check (scheduled, manual, action-started) once those exist.
  [[maybe_unused]] auto update_in_progress = std::make_shared<std::atomic<bool>>(false);

  QM_TRY(enrol_if_needed(client, config, config_path, enrol_state, options.enrol_poll_interval, options.stop));

  register_and_report(client, config);

  // Not wired yet: when isolation.flag exists in the agent's state folder, re-apply network isolation; failing to
  // find or resolve the backend host ends the agent, other outcomes are printed and start-up goes on.

  SharedPolicyState policy_state = make_shared_policy_state();
  spawn_policy_poller(client, config, policy_state, health);

  // The loop's own telemetry network sample (absent before the first cycle) and executable-hash cache.
  std::optional<NetState> net_state;
  ProcessHashCache process_hash_cache;

  // Not wired yet: the quick scan's file-hash cache, and last_quick_scan / last_update_check (now minus
  // quick_scan_interval_seconds, now minus 21,600 s, never before the clock's origin) for the scheduled quick scans
  // and update checks.

  [[maybe_unused]] SharedDeepScanCache deep_cache =
      make_shared_state<FileHashCache>(load_deep_cache(options.agent_state_dir));

  // One signature cache for telemetry and the findings reports: 20,000 entries, each kept 1,800 s.
  const SharedSigCache sig_cache = make_shared_sig_cache(kSigCacheMaxEntries, kSigCacheTtl);

  // Not wired yet: the configured update interval (qm_update_interval_secs as it is now) that the update checks
  // write into update.log.

  const std::filesystem::path outbox_path = dirs->state_dir / kOutboxFileName;
  if (std::optional<std::filesystem::path> parent = parent_path(outbox_path); parent && !parent->empty())
    QM_TRY(create_dir_all(*parent));
  QM_TRY_ASSIGN(const OutboxHandle outbox, OutboxHandle::start(outbox_path));

  // The bloom holder starts empty and takes the filter stored in the intel folder, if one loads. Not wired yet:
  // the refresh after scheduled update checks.
  const BloomHolder bloom = make_bloom_holder();
  const bool bloom_loaded = load_bloom_on_startup(dirs->state_dir / kIntelDirName, *bloom);

  // The first health reading only records a candidate; its result is not printed.
  health->write([&](ConnectivityHealth& h) { (void)h.tick(bloom_loaded, kHealthMaxAge, std::chrono::seconds(0)); });

  const SharedScanStats stats = make_shared_state<ScanStats>(load_stats(options.agent_state_dir));

  bool manual_update_requested = false;
  // Not wired yet: startup_scan_done (false) and startup_scan_due (absent) for the start-up quick scan, and the
  // action poller (spawn_action_poller with its own ActionPollerState and copies of the shared state above).

  // ---- the main loop
  PassTimer timer(kPassTimerPeriod);
  DrainContext drain{events, *protection_paused, *deep_scan_state, manual_update_requested, *policy_state, config,
                     ScanGates{}};
  for (;;) {
    if (!timer.wait(options.stop)) return {};
    out_line("main loop tick");

    out_line("A: drained events");
    drain_events(drain);

    const EffectivePolicy pass_policy = read_effective_policy(*policy_state, config);

    // Not wired yet: the manual update check when manual_update_requested is set (it clears the flag).

    out_line("B: flushed outbox start");
    flush_outbox(client, outbox, config.api_base_url, kOutboxFlushLimit, *health);
    out_line("C: flushed outbox done");

    out_line("D: telemetry start");
    send_telemetry_cycle(client, config, outbox, net_state, process_hash_cache, *sig_cache, *stats, *policy_state,
                         *health, options.telemetry_env);
    out_line("E: telemetry done");

    // Not wired yet: the scheduled quick scan and the start-up quick scan when due and allowed, then the
    // scheduled update check followed by the bloom refresh when auto-update is on and the check is due.

    // Whether a filter is held is read afresh each pass (a refresh may have stored one); the change line is
    // printed after the health lock is released.
    const bool bloom_held = bloom->read([](const std::optional<LocalBloom>& filter) { return filter.has_value(); });
    const std::optional<HealthChange> change =
        health->write([&](ConnectivityHealth& h) { return h.tick(bloom_held, kHealthMaxAge, kHealthStableTime); });
    if (change)
      out_line(fmt::format("Protection health changed: {} -> {}", protection_health_name(change->from),
                           protection_health_name(change->to)));

    if (!sleep_for(std::chrono::seconds(pass_policy.ingest_interval_seconds), options.stop)) return {};
  }
}

}  // namespace qm

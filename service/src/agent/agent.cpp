#include "agent/agent.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "agent/context.hpp"
#include "agent/scans.hpp"
#include "agent/stats.hpp"
#include "agent/steps.hpp"
#include "core/backend.hpp"
#include "core/paths.hpp"
#include "detection/scan/deep_scan.hpp"
#include "detection/scan/scan_state.hpp"
#include "qm/base/console.hpp"
#include "qm/base/text.hpp"
#include "qm/json.hpp"
#include "qm/run/task.hpp"

namespace qm {

namespace {

// Builds a fresh effective policy and asks its gates.
DeepScanGateVerdict evaluate_deep_scan_gates(const DrainContext& context) {
  return deep_scan_gate_verdict(read_effective_policy(*context.handles.policy_state, context.handles.config),
                                context.gates);
}

// A DeepScanRequested event: the three refusals, each ending the handling with its line. `verdict` is the gate
// verdict of this drain: the first request evaluates it (the CPU gate costs a 150 ms sample), later requests of
// the same drain take it as it is.
void handle_deep_scan_request(DrainContext& context, std::optional<DeepScanGateVerdict>& verdict) {
  if (!verdict) verdict = evaluate_deep_scan_gates(context);
  switch (*verdict) {
    case DeepScanGateVerdict::Disabled:
      err_line(Severity::warning, "Deep scan request ignored: deepScanEnabled=false");
      return;
    case DeepScanGateVerdict::GateHit:
      err_line(Severity::warning, "Deep scan request ignored: skip gate hit (cpu/battery)");
      return;
    case DeepScanGateVerdict::Passed:
      break;
  }
  // The test and the reset are one step under one lock, so a deep-scan action at the same moment cannot start a
  // second scan.
  if (!try_mark_deep_scan_running(*context.handles.deep_scan_state)) {
    err_line(Severity::warning, "Deep scan request ignored: already running");
    return;
  }
  if (context.start_deep_scan) context.start_deep_scan();
}

// The run's handles as the supervisor hands them over; start-up creates the others.
RunHandles supervisor_handles(Config config, SharedDirs dirs, const AgentOptions& options,
                              ProtectionPaused protection_paused, SharedHealth health,
                              SharedDeepScanState deep_scan_state) {
  RunHandles handles;
  handles.config = std::move(config);
  handles.dirs = std::move(dirs);
  handles.agent_state_dir = options.agent_state_dir;
  handles.detection = options.detection;
  handles.protection_paused = std::move(protection_paused);
  handles.health = std::move(health);
  handles.deep_scan_state = std::move(deep_scan_state);
  return handles;
}

}  // namespace

AgentOptions production_agent_options() {
  AgentOptions options;
  options.agent_state_dir = state_base_dir();
  options.action_poll_base_delay = action_poll_base_delay(process_env);
  options.detection.deep_scan_roots = deep_scan_roots_setting(process_env);
  options.detection.quarantine_kill_pause = quarantine_kill_pause(process_env);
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
    err_line(Severity::failure, fmt::format("Outbox fetch failed: {}", rows.error()));
    return;
  }
  for (const OutboxRow& row : *rows) {
    HttpRequest request;
    request.method = HttpMethod::Post;
    request.url = backend_url(api_base_url, row.endpoint);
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
        err_line(Severity::failure, fmt::format("Outbox mark_success failed for row {}: {}", row.id, marked.error()));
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
        context.handles.protection_paused->store(event->paused);
        out_line(fmt::format("Protection paused: {}", event->paused));
        break;
      case ServiceEvent::Kind::DeepScanRequested:
        handle_deep_scan_request(context, deep_scan_verdict);
        break;
      case ServiceEvent::Kind::DeepScanCancelRequested:
        context.handles.deep_scan_state->write([](DeepScanState& s) { s.cancel_requested = true; });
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
  // When the run ends, the context's task group stops and joins the threads the run started.
  AgentContext ctx(std::move(config), std::move(dirs), std::move(enrol_state), std::move(protection_paused),
                   std::move(health), std::move(deep_scan_state), std::move(events), options);
  for (const StartupStep& step : startup_steps()) QM_TRY(step.run(ctx));
  for (;;) {
    for (const PassStep& step : pass_steps()) {
      if (!step.run(ctx)) return {};
    }
  }
}

AgentContext::AgentContext(Config config_in, SharedDirs dirs_in, SharedEnrolState enrol_state_in,
                           ProtectionPaused protection_paused_in, SharedHealth health_in,
                           SharedDeepScanState deep_scan_state_in, ServiceEventReceiver events_in,
                           const AgentOptions& options_in)
    : RunHandles(supervisor_handles(std::move(config_in), std::move(dirs_in), options_in,
                                    std::move(protection_paused_in), std::move(health_in),
                                    std::move(deep_scan_state_in))),
      enrol_state(std::move(enrol_state_in)),
      events(std::move(events_in)),
      options(options_in),
      config_path(config_toml_path(*dirs)),
      tasks(options_in.stop) {}

}  // namespace qm

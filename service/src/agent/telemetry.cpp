#include "agent/telemetry.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include "agent/enrol.hpp"
#include "core/backend.hpp"
#include "detection/scan/findings.hpp"
#include "qm/base/console.hpp"
#include "qm/base/text.hpp"
#include "qm/base/time.hpp"
#include "qm/json.hpp"
#include "qm/sys/sha256.hpp"
#include "qm/version.hpp"

namespace qm {

namespace {

using ordered_json = nlohmann::ordered_json;

ordered_json process_json(const ProcessEntry& p, const EffectivePolicy& policy, ProcessHashCache& cache,
                          GuardedSigCache& sig_cache) {
  ordered_json j = ordered_json::object();
  j["pid"] = std::to_string(p.pid);
  j["name"] = lossy_utf8(p.name);
  if (p.parent_pid) j["parentPid"] = std::to_string(*p.parent_pid);
  if (p.exe) {
    const std::string text = lossy_utf8(*p.exe);
    if (!text.empty()) j["path"] = text;
    if (policy.include_process_hashes) {
      // Hashed by the real path bytes: the lossy text may name another file.
      if (auto hash = cache.hash(*p.exe)) j["hash"] = *hash;
    }
    if (policy.include_signatures) {
      if (auto info = sig_cache.get(text)) {
        auto [status, publisher] = sig_to_strings(*info);
        j["sigStatus"] = std::move(status);
        if (publisher) j["publisher"] = std::move(*publisher);
      }
    }
  }
  j["cpuPercent"] = f32_json(p.cpu_percent);
  j["memoryRssMb"] = p.memory_bytes / 1024;
  return j;
}

// The executable paths of a process table (raw bytes, as the hash cache keys them).
std::set<std::string> running_executables(const std::vector<ProcessEntry>& processes) {
  std::set<std::string> paths;
  for (const ProcessEntry& p : processes)
    if (p.exe) paths.insert(*p.exe);
  return paths;
}

ProcessHashCache::Clock monotonic_clock(const TelemetryHost& host) {
  if (host.now) return host.now;
  return [] { return std::chrono::steady_clock::now(); };
}

ordered_json scan_stats_json(const ScanStats& s) {
  ordered_json j = ordered_json::object();
  j["quickScansStarted"] = s.quick_scans_started;
  j["quickScansCompleted"] = s.quick_scans_completed;
  j["deepScansStarted"] = s.deep_scans_started;
  j["deepScansCompleted"] = s.deep_scans_completed;
  j["lastQuickScanAt"] = value_or_null(s.last_quick_scan_at);
  j["lastDeepScanAt"] = value_or_null(s.last_deep_scan_at);
  return j;
}

}  // namespace

// ---- network throughput ------------------------------------------------------------------------------------

std::optional<NetRates> update_net_state(std::optional<NetState>& state, const NetCounters& counters,
                                         std::chrono::steady_clock::time_point now) {
  const NetState sample{counters.rx_bytes, counters.tx_bytes, now};
  if (!state) {
    state = sample;
    return std::nullopt;
  }
  const float elapsed = std::chrono::duration<float>(now - state->sampled_at).count();
  if (!(elapsed > 0)) {
    state = sample;
    return std::nullopt;
  }
  const auto rate = [elapsed](std::uint64_t now_total, std::uint64_t before) {
    const std::uint64_t diff = now_total > before ? now_total - before : 0;
    return static_cast<float>(static_cast<double>(diff) / 1024.0) / elapsed;
  };
  NetRates rates{rate(counters.rx_bytes, state->rx_total), rate(counters.tx_bytes, state->tx_total)};
  state = sample;
  return rates;
}

std::string_view net_out_level_name(NetOutLevel level) {
  switch (level) {
    case NetOutLevel::Low:
      return "Low";
    case NetOutLevel::Medium:
      return "Medium";
    case NetOutLevel::High:
      return "High";
    case NetOutLevel::Extreme:
      return "Extreme";
  }
  return "Low";
}

NetOutLevel classify_net_out(float out_kb_per_sec, const EffectivePolicy& policy) {
  if (out_kb_per_sec >= static_cast<float>(policy.extreme_kb_per_sec)) return NetOutLevel::Extreme;
  if (out_kb_per_sec >= static_cast<float>(policy.high_kb_per_sec)) return NetOutLevel::High;
  return NetOutLevel::Low;
}

// ---- executable hashes -------------------------------------------------------------------------------------

std::optional<ProcessHashCache::Stamp> ProcessHashCache::stamp_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Stamp{static_cast<std::uint64_t>(st.st_size),
               static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

void ProcessHashCache::begin_pass(const ExeHashLimits& limits, Clock clock) {
  limits_ = limits;
  clock_ = std::move(clock);
  deadline_ = clock_() + limits_.pass_budget;
}

bool ProcessHashCache::budget_spent() const { return deadline_ && clock_() >= *deadline_; }

std::optional<std::string> ProcessHashCache::hash_file(const std::string& path) {
  ++files_hashed_;
  return compute_file_sha256(path, limits_.max_file_bytes);
}

std::optional<std::string> ProcessHashCache::hash(const std::string& path) {
  const auto stamp = stamp_of(path);
  if (const auto it = entries_.find(path); it != entries_.end() && it->second.stamp == stamp) {
    return it->second.hash;
  }
  // Not remembered: a later pass, with a budget of its own, tries again.
  if (budget_spent()) return std::nullopt;
  auto hash = hash_file(path);
  entries_[path] = Entry{stamp, hash};
  return hash;
}

void ProcessHashCache::retain_only(const std::set<std::string>& running) {
  std::erase_if(entries_, [&running](const auto& entry) { return !running.contains(entry.first); });
}

// ---- the report --------------------------------------------------------------------------------------------

ordered_json f32_json(float value) {
  if (!std::isfinite(value)) return 0.0;
  // fmt writes the shortest text that reads back as this float; the double nearest to that text prints the same.
  const std::string text = fmt::format("{}", value);
  return std::strtod(text.c_str(), nullptr);
}

TelemetryHost production_telemetry_host() {
  TelemetryHost host;
  host.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  host.run_command = run_cmd;
  host.os_version = [] { return os_version_text(); };
  host.now = [] { return std::chrono::steady_clock::now(); };
  return host;
}

TelemetryReport build_telemetry_report(const Config& config, const EffectivePolicy& policy,
                                       std::optional<NetState>& net_state, ProcessHashCache& process_hash_cache,
                                       GuardedSigCache& sig_cache, const ScanStats& scan_stats,
                                       const TelemetryHost& host) {
  // Two readings 200 ms apart, so CPU shares cover that window.
  SystemInfo sys(host.proc_root, host.page_size);
  sys.refresh_all();
  if (host.sleep) host.sleep(kTelemetryCpuWindow);
  sys.refresh_processes_and_cpu();

  ordered_json processes = ordered_json::array();
  if (!policy.include_process_list) {
    process_hash_cache.clear();
  } else {
    process_hash_cache.begin_pass(host.exe_hash_limits, monotonic_clock(host));
    for (const ProcessEntry& p : sys.processes()) {
      processes.push_back(process_json(p, policy, process_hash_cache, sig_cache));
    }
    process_hash_cache.retain_only(running_executables(sys.processes()));
  }

  const MemoryInfo& mem = sys.memory();
  const std::uint64_t used = mem.total_bytes > mem.available_bytes ? mem.total_bytes - mem.available_bytes : 0;
  const float used_percent =
      mem.total_bytes == 0
          ? 0.0F
          : static_cast<float>(static_cast<double>(used) / static_cast<double>(mem.total_bytes) * 100.0);

  const auto now = monotonic_clock(host)();
  const std::optional<NetRates> rates = update_net_state(net_state, read_net_counters(host.proc_root), now);
  if (rates && policy.net_out_enabled) {
    const NetOutLevel level = classify_net_out(rates->out_kb_per_sec, policy);
    if (level == NetOutLevel::High || level == NetOutLevel::Extreme) {
      out_line(fmt::format("Network out level {}: {:.1f} KB/s", net_out_level_name(level), rates->out_kb_per_sec));
    }
  }

  ordered_json resources = ordered_json::object();
  resources["cpuTotal"] = f32_json(sys.cpu_total());
  resources["logicalCpuCount"] = sys.logical_cpu_count();
  if (auto physical = sys.physical_cpu_count()) resources["physicalCpuCount"] = *physical;
  resources["memoryUsedMb"] = used / 1024;
  resources["memoryTotalMb"] = mem.total_bytes / 1024;
  resources["memoryUsedPercent"] = f32_json(used_percent);
  if (rates) {
    resources["networkOutKbPerSec"] = f32_json(rates->out_kb_per_sec);
    resources["networkInKbPerSec"] = f32_json(rates->in_kb_per_sec);
  }

  const NetworkIsolationStatus isolation =
      host.run_command ? get_network_isolation_status(host.run_command) : get_network_isolation_status();

  ordered_json request = ordered_json::object();
  request["deviceId"] = config.device_id;
  request["agentVersion"] = agent_version();
  request["os"] = "linux";
  request["osVersion"] = host.os_version ? host.os_version() : os_version_text();
  request["timestamp"] = rfc3339_now();
  request["processes"] = std::move(processes);
  request["resources"] = std::move(resources);
  request["scanStats"] = scan_stats_json(scan_stats);
  request["networkIsolation"] = to_json(isolation);
  return {std::move(request), rates};
}

void send_telemetry_cycle(const HttpClient& client, const Config& config, const OutboxHandle& outbox,
                          std::optional<NetState>& net_state, ProcessHashCache& process_hash_cache,
                          GuardedSigCache& sig_cache, const RwLocked<ScanStats>& scan_stats,
                          const RwLocked<AgentPolicyState>& policy_state, RwLocked<ConnectivityHealth>& health) {
  send_telemetry_cycle(client, config, outbox, net_state, process_hash_cache, sig_cache, scan_stats, policy_state,
                       health, production_telemetry_host());
}

void send_telemetry_cycle(const HttpClient& client, const Config& config, const OutboxHandle& outbox,
                          std::optional<NetState>& net_state, ProcessHashCache& process_hash_cache,
                          GuardedSigCache& sig_cache, const RwLocked<ScanStats>& scan_stats,
                          const RwLocked<AgentPolicyState>& policy_state, RwLocked<ConnectivityHealth>& health,
                          const TelemetryHost& host) {
  const EffectivePolicy policy = read_effective_policy(policy_state, config);
  const ScanStats stats = scan_stats.get();
  const TelemetryReport report =
      build_telemetry_report(config, policy, net_state, process_hash_cache, sig_cache, stats, host);

  const BackendReport backend_report{"Telemetry", "telemetry", kTelemetryOutboxKind, kTelemetryEndpoint,
                                     report.request};
  if (post_or_queue(client, outbox, config, backend_report) == BackendDelivery::Delivered) {
    record_backend_contact(health);
    out_line("Sent telemetry successfully");
  }
}

}  // namespace qm

/*
 * Builds the policy the agent works with by folding the stored backend policy over configuration
 * values and built-in defaults, clamping the intervals, then laying outbound-network overrides
 * from the environment on top. read_effective_policy copies the stored policy under the read lock,
 * hands it to fold_policy, then applies env_u64 and env_text overrides. The scan gates pair a CPU
 * check with a battery check. The CPU check samples /proc/stat twice across a window, parses each
 * first line with parse_proc_stat_cpu and turns the difference into a percentage with
 * cpu_usage_between.
 */
#include "agent/effective_policy.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <thread>

#include "core/battery.hpp"
#include "qm/base/text.hpp"
#include "qm/sys/files.hpp"

namespace qm {

namespace {

// std::clamp needs lo <= hi, which each bound pair used below keeps; e.g. a quick-scan interval of
// 2 becomes 5 and 100,000 becomes 86,400.
std::uint64_t clamp_u64(std::uint64_t v, std::uint64_t lo, std::uint64_t hi) { return std::clamp(v, lo, hi); }

// The value of a set variable when it is valid UTF-8.
std::optional<std::string> env_text(const char* name, const EnvLookup& env) {
  auto v = env(name);
  // A value that is not valid UTF-8 counts as unset, so the caller keeps its earlier value.
  if (!v || !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

}  // namespace

// Configuration values go in first; fields with no configuration source start at the struct's
// defaults.
EffectivePolicy fold_policy(const std::optional<AgentPolicy>& policy, const Config& config) {
  EffectivePolicy p;
  p.quick_scan_interval_seconds = config.quick_scan_interval_seconds;
  p.max_files_per_quick_scan = config.quick_scan_max_files_per_cycle;
  p.ingest_interval_seconds = config.interval_seconds;
  p.update_check_interval_seconds = config.qm_update_interval_secs;

  // Without a stored policy the result is the configuration plus defaults, still clamped below.
  if (policy) {
    p.auto_quarantine_enabled = policy->auto_quarantine_enabled;
    p.quarantine_min_confidence_pct = policy->quarantine_min_confidence_pct;
    p.allow_unsigned = policy->allow_unsigned;
    p.allow_invalid = policy->allow_invalid;
    p.trusted_publishers = policy->trusted_publishers;
    // A policy without networkOut keeps the defaults (enabled, 1000, 5000).
    if (const auto& net = policy->network_out) {
      p.net_out_enabled = net->enabled;
      p.high_kb_per_sec = net->high_kb_per_sec;
      p.extreme_kb_per_sec = net->extreme_kb_per_sec;
    }
    // When the agent group is present, its intervals replace the configuration's quick-scan,
    // ingest and update-check values.
    if (const auto& agent = policy->agent) {
      p.skip_if_cpu_above_pct = agent->performance.skip_if_cpu_above_pct;
      p.skip_if_on_battery = agent->performance.skip_if_on_battery;
      p.quick_scan_enabled = agent->scans.quick_scan_enabled;
      p.quick_scan_interval_seconds = agent->scans.quick_scan_interval_seconds;
      p.startup_quick_scan_enabled = agent->scans.startup_quick_scan_enabled;
      p.startup_quick_scan_delay_seconds = agent->scans.startup_quick_scan_delay_seconds;
      p.deep_scan_enabled = agent->scans.deep_scan_enabled;
      p.max_files_per_quick_scan = agent->scans.max_files_per_quick_scan;
      p.max_depth_quick_scan = agent->scans.max_depth_quick_scan;
      p.include_process_list = agent->telemetry.include_process_list;
      p.include_process_hashes = agent->telemetry.include_process_hashes;
      p.include_signatures = agent->telemetry.include_signatures;
      p.ingest_interval_seconds = agent->telemetry.ingest_interval_seconds;
      p.auto_update_enabled = agent->updates.auto_update_enabled;
      p.update_check_interval_seconds = agent->updates.update_check_interval_seconds;
    }
  }

  // Clamping runs after the fold, so values from the policy and the configuration are bounded
  // alike; e.g. ingest 0 becomes 5 and update check 30 becomes 60.
  p.quick_scan_interval_seconds =
      clamp_u64(p.quick_scan_interval_seconds, kMinQuickScanIntervalSecs, kMaxQuickScanIntervalSecs);
  p.ingest_interval_seconds = clamp_u64(p.ingest_interval_seconds, kMinIngestIntervalSecs, kMaxIngestIntervalSecs);
  p.update_check_interval_seconds =
      clamp_u64(p.update_check_interval_seconds, kMinUpdateCheckIntervalSecs, kMaxUpdateCheckIntervalSecs);
  // Zero files or depth would make a quick scan do nothing, so each is raised to at least 1.
  p.max_files_per_quick_scan = std::max<std::uint64_t>(p.max_files_per_quick_scan, 1);
  p.max_depth_quick_scan = std::max<std::uint64_t>(p.max_depth_quick_scan, 1);
  return p;
}

EffectivePolicy read_effective_policy(const RwLocked<AgentPolicyState>& state, const Config& config) {
  return read_effective_policy(state, config, process_env);
}

EffectivePolicy read_effective_policy(const RwLocked<AgentPolicyState>& state, const Config& config,
                                      const EnvLookup& env) {
  // Only the optional policy is copied inside the lambda, so the read lock is released before
  // folding.
  const std::optional<AgentPolicy> stored = state.read([](const AgentPolicyState& s) { return s.last; });
  EffectivePolicy p = fold_policy(stored, config);

  // An override of 0 is taken as given; "+0200" gives 200.
  if (auto v = env_u64("QM_NETOUT_HIGH_KBPS", env)) p.high_kb_per_sec = *v;
  if (auto v = env_u64("QM_NETOUT_EXTREME_KBPS", env)) p.extreme_kb_per_sec = *v;
  if (auto v = env_text("QM_NETOUT_ENABLED", env)) {
    const std::string lower = ascii_lower(*v);
    // The value is lowercased first, so "TRUE" or "On" enables, while a set value such as "no" or
    // "0" disables.
    p.net_out_enabled = lower == "1" || lower == "on" || lower == "yes" || lower == "true";
  }
  return p;
}

std::optional<std::uint64_t> env_u64(const char* name, const EnvLookup& env) {
  auto v = env_text(name, env);
  if (!v) return std::nullopt;
  return parse_decimal_plus<std::uint64_t>(*v);
}

AutoQuarantinePolicy auto_quarantine_policy(const EffectivePolicy& policy) {
  return {policy.auto_quarantine_enabled, policy.quarantine_min_confidence_pct, policy.allow_unsigned,
          policy.allow_invalid, policy.trusted_publishers};
}

bool should_skip_for_cpu(const EffectivePolicy& policy) {
  // The default measurement blocks the calling thread for the 150 ms window.
  return should_skip_for_cpu(policy, [] { return measure_global_cpu_usage(std::chrono::milliseconds(150)); });
}

bool should_skip_for_cpu(const EffectivePolicy& policy, const std::function<double()>& measure) {
  // A threshold of 0 turns the gate off without taking a measurement.
  if (policy.skip_if_cpu_above_pct == 0) return false;
  const double usage = measure();
  // A failed measurement never holds the gate.
  if (std::isnan(usage)) return false;
  // The comparison is inclusive: with a threshold of 80, a reading of 80.0 skips.
  return usage >= static_cast<double>(policy.skip_if_cpu_above_pct);
}

bool scan_gate_hit(const EffectivePolicy& policy, const ScanGates& gates) {
  // The battery state is read only when the CPU gate did not hold and skip_if_on_battery is on.
  if (gates.cpu_busy(policy)) return true;
  return policy.skip_if_on_battery && gates.on_battery();
}

DeepScanGateVerdict deep_scan_gate_verdict(const EffectivePolicy& policy, const ScanGates& gates) {
  // A disabled deep scan is reported before any gate is asked, so no CPU sample is taken.
  if (!policy.deep_scan_enabled) return DeepScanGateVerdict::Disabled;
  return scan_gate_hit(policy, gates) ? DeepScanGateVerdict::GateHit : DeepScanGateVerdict::Passed;
}

std::optional<CpuTimes> parse_proc_stat_cpu(std::string_view text) {
  const auto eol = text.find('\n');
  // Only the first line is read; with no newline the whole text is that line.
  std::string_view line = text.substr(0, eol);
  constexpr std::string_view kPrefix = "cpu ";
  // The trailing space in the prefix rejects per-core lines such as "cpu0".
  if (line.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  line.remove_prefix(kPrefix.size());

  CpuTimes t;
  // The pointer order follows the column order of the line, so each parsed number lands in its
  // field.
  std::uint64_t* const fields[] = {&t.user, &t.nice, &t.system, &t.idle, &t.iowait, &t.irq, &t.softirq, &t.steal};
  std::size_t read = 0;
  while (read < std::size(fields)) {
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    // Fewer than eight columns end the loop early; missing fields stay 0.
    if (line.empty()) break;
    const auto end = line.find(' ');
    auto v = parse_decimal_plus<std::uint64_t>(line.substr(0, end));
    // A single non-numeric token fails the whole parse.
    if (!v) return std::nullopt;
    *fields[read++] = *v;
    // The rest keeps its leading space, which the next pass strips.
    line = end == std::string_view::npos ? std::string_view() : line.substr(end);
  }
  // Kernels older than the steal column still give the first four.
  if (read < 4) return std::nullopt;
  return t;
}

double cpu_usage_between(const CpuTimes& a, const CpuTimes& b) {
  // Idle and iowait are left out of the busy time; long double keeps the sums of large tick counts
  // from overflowing.
  const auto work = [](const CpuTimes& t) {
    return static_cast<long double>(t.user) + t.nice + t.system + t.irq + t.softirq + t.steal;
  };
  const auto total = [&](const CpuTimes& t) { return work(t) + t.idle + t.iowait; };
  const long double d_total = total(b) - total(a);
  const long double d_work = work(b) - work(a);
  // Worked example: totals 1000 then 1200 and work 200 then 350 give 150 / 200 = 75 per cent; a
  // zero or NaN total delta, or work going backwards, gives NaN.
  if (!(d_total > 0) || d_work < 0) return std::numeric_limits<double>::quiet_NaN();
  // The ratio is capped at 1, so the result never passes 100.
  return static_cast<double>(std::min<long double>(d_work / d_total, 1.0L) * 100.0L);
}

double measure_global_cpu_usage(std::chrono::milliseconds window) {
  const auto sample = []() -> std::optional<CpuTimes> {
    auto text = read_file("/proc/stat");
    if (!text) return std::nullopt;
    return parse_proc_stat_cpu(*text);
  };
  const auto before = sample();
  std::this_thread::sleep_for(window);
  const auto after = sample();
  // A failed read of either sample yields NaN, which the CPU gate treats as not busy.
  if (!before || !after) return std::numeric_limits<double>::quiet_NaN();
  return cpu_usage_between(*before, *after);
}

}  // namespace qm

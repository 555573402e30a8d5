// The policy the whole agent works with: the stored backend policy folded with the configuration and
// built-in defaults, intervals clamped, outbound-network settings overridable from the environment. Built anew at
// every use; nothing is cached.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/policy.hpp"
#include "core/agent_config.hpp"
#include "core/battery.hpp"
#include "detection/scan/findings.hpp"
#include "shared/scan_gates.hpp"

namespace qm {

struct EffectivePolicy {
  bool auto_quarantine_enabled = true;
  std::int32_t quarantine_min_confidence_pct = 80;
  bool allow_unsigned = false;
  bool allow_invalid = false;
  TextList trusted_publishers;              // shares the stored policy's texts
  bool net_out_enabled = true;              // QM_NETOUT_ENABLED
  std::uint64_t high_kb_per_sec = 1000;     // QM_NETOUT_HIGH_KBPS
  std::uint64_t extreme_kb_per_sec = 5000;  // QM_NETOUT_EXTREME_KBPS
  std::uint8_t skip_if_cpu_above_pct = 0;
  bool skip_if_on_battery = false;
  bool quick_scan_enabled = true;
  std::uint64_t quick_scan_interval_seconds = 60;  // 5..86,400
  bool startup_quick_scan_enabled = false;
  std::uint64_t startup_quick_scan_delay_seconds = 0;
  bool deep_scan_enabled = true;
  std::uint64_t max_files_per_quick_scan = 400;  // at least 1
  std::uint64_t max_depth_quick_scan = 6;        // at least 1
  bool include_process_list = true;
  bool include_process_hashes = true;
  bool include_signatures = true;
  std::uint64_t ingest_interval_seconds = 300;  // 5..86,400
  bool auto_update_enabled = true;
  std::uint64_t update_check_interval_seconds = 60;  // 60..604,800

  bool operator==(const EffectivePolicy&) const = default;
};

// Interval bounds, in seconds.
inline constexpr std::uint64_t kMinQuickScanIntervalSecs = 5;
inline constexpr std::uint64_t kMaxQuickScanIntervalSecs = 86'400;
inline constexpr std::uint64_t kMinIngestIntervalSecs = 5;
inline constexpr std::uint64_t kMaxIngestIntervalSecs = 86'400;
inline constexpr std::uint64_t kMinUpdateCheckIntervalSecs = 60;
inline constexpr std::uint64_t kMaxUpdateCheckIntervalSecs = 604'800;

// Folds a policy (or none) with the configuration: each group of fields comes from the policy when the policy has
// that group (the top-level rules; networkOut; agent), else from the configuration or the defaults; then the
// clamps (0 files / depth become 1). The environment is not consulted.
EffectivePolicy fold_policy(const std::optional<AgentPolicy>& policy, const Config& config);

// Copies what it needs of the stored policy under the state's read lock, folds it, then lays the environment over
// it: QM_NETOUT_HIGH_KBPS and QM_NETOUT_EXTREME_KBPS (env_u64; 0 accepted), then QM_NETOUT_ENABLED ("1", "on",
// "yes", "true" in any case enable, any other set value disables; unset or not UTF-8 keeps). Never fails.
EffectivePolicy read_effective_policy(const RwLocked<AgentPolicyState>& state, const Config& config);
EffectivePolicy read_effective_policy(const RwLocked<AgentPolicyState>& state, const Config& config,
                                      const EnvLookup& env);

// An environment variable as an unsigned 64-bit number: the whole value an optional '+' and one or more decimal
// digits (leading zeros allowed) up to 18446744073709551615; nullopt when unset, not UTF-8, or anything else.
std::optional<std::uint64_t> env_u64(const char* name, const EnvLookup& env);

// The values the auto-quarantine decision of a findings report reads.
AutoQuarantinePolicy auto_quarantine_policy(const EffectivePolicy& policy);

// The CPU gate: false at once when skip_if_cpu_above_pct is 0 (nothing measured); otherwise true when the global
// CPU usage measured over 150 ms (blocking the calling thread) is at least the threshold. A reading that is not a
// number gives false. `measure` replaces the measurement (tests).
bool should_skip_for_cpu(const EffectivePolicy& policy);
bool should_skip_for_cpu(const EffectivePolicy& policy, const std::function<double()>& measure);

// The CPU and battery gates of the loop's quick scans and of deep-scan requests: production_scan_gates in the
// service, tests give their own.
using ScanGates = ScanGatesFor<EffectivePolicy>;

// The machine's gates, over any policy with a skip_if_cpu_above_pct threshold (the effective policy, the scans'
// policy): the CPU gate is should_skip_for_cpu on that threshold (a sample of 150 ms, never busy at 0), the battery
// gate is is_on_battery.
template <class Policy>
ScanGatesFor<Policy> production_scan_gates() {
  return ScanGatesFor<Policy>(
      [](const Policy& policy) {
        EffectivePolicy gate;
        gate.skip_if_cpu_above_pct = policy.skip_if_cpu_above_pct;
        return should_skip_for_cpu(gate);
      },
      [] { return is_on_battery(); });
}

// True when a gate holds: the CPU gate first, then being on battery, read only when skip_if_on_battery is on and
// the CPU gate did not hold.
bool scan_gate_hit(const EffectivePolicy& policy, const ScanGates& gates);

// What the policy and the gates say of a deep-scan request: Disabled when deepScanEnabled is off (no gate asked),
// GateHit when scan_gate_hit, else Passed.
enum class DeepScanGateVerdict { Disabled, GateHit, Passed };
DeepScanGateVerdict deep_scan_gate_verdict(const EffectivePolicy& policy, const ScanGates& gates);

// Cumulative CPU times of the whole machine, in clock ticks, from the first ("cpu ") line of /proc/stat.
struct CpuTimes {
  std::uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  bool operator==(const CpuTimes&) const = default;
};
std::optional<CpuTimes> parse_proc_stat_cpu(std::string_view proc_stat_text);
// Busy share between two readings in per cent (0..100); NaN when no time passed or the counters went backwards.
double cpu_usage_between(const CpuTimes& before, const CpuTimes& after);
// Reads /proc/stat, sleeps `window`, reads it again: the global CPU usage over the window in per cent; NaN when
// /proc/stat cannot be read.
double measure_global_cpu_usage(std::chrono::milliseconds window);

}  // namespace qm

// Telemetry: the agent's periodic report (processes with executable hashes, resource use, network throughput,
// scan counters, isolation state) sent to the backend's ingest endpoint, queued in the outbox when delivery fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/effective_policy.hpp"
#include "agent/isolation.hpp"
#include "agent/policy.hpp"
#include "agent/stats.hpp"
#include "agent/sysinfo.hpp"
#include "core/agent_config.hpp"
#include "core/outbox_actor.hpp"
#include "detection/intel/hashing.hpp"
#include "detection/intel/sig_cache.hpp"
#include "qm/net/http.hpp"
#include "shared/health.hpp"

namespace qm {

inline constexpr const char* kTelemetryEndpoint = "/api/ingest";
inline constexpr const char* kTelemetryOutboxKind = "telemetry";
// Time between the two readings whose difference gives the CPU shares.
inline constexpr std::chrono::milliseconds kTelemetryCpuWindow{200};

// ---- network throughput ------------------------------------------------------------------------------------

// The network sample a caller keeps between two cycles (as an optional, absent before the first).
struct NetState {
  std::uint64_t rx_total = 0;
  std::uint64_t tx_total = 0;
  std::chrono::steady_clock::time_point sampled_at;

  bool operator==(const NetState&) const = default;
};

// Kilobytes (1,024 bytes) per second.
struct NetRates {
  float in_kb_per_sec = 0;
  float out_kb_per_sec = 0;

  bool operator==(const NetRates&) const = default;
};

// Stores the new sample in `state` and returns the rates since the previous one: none without a previous sample
// or when no time has passed; a counter that went down counts as no traffic.
std::optional<NetRates> update_net_state(std::optional<NetState>& state, const NetCounters& counters,
                                         std::chrono::steady_clock::time_point now);

enum class NetOutLevel { Low, Medium, High, Extreme };

// "Low", "Medium", "High", "Extreme".
std::string_view net_out_level_name(NetOutLevel level);

// Extreme from extreme_kb_per_sec, else High from high_kb_per_sec (compared as 32-bit floats), else Low. The
// policy has no medium threshold the agent acts on.
NetOutLevel classify_net_out(float out_kb_per_sec, const EffectivePolicy& policy);

// ---- executable hashes -------------------------------------------------------------------------------------

// Executables larger than this get no hash: one report must not read a huge (or sparse) file whole.
inline constexpr std::uint64_t kExeHashMaxFileBytes = kPassHashMaxFileBytes;
// Hashing time of one telemetry pass; what is left over is hashed in later passes.
inline constexpr std::chrono::seconds kExeHashPassBudget = kPassHashBudget;

// Bounds of executable hashing in one pass.
struct ExeHashLimits {
  // Larger files get no hash, remembered like a failed hash while the file stays unchanged.
  std::uint64_t max_file_bytes = kExeHashMaxFileBytes;
  // Once this much time has passed since the pass began, executables that are not in the cache get no hash in
  // this pass and are not remembered, so a later pass tries them. A file begun within the budget is hashed to its
  // end (it is at most max_file_bytes long), so every pass makes progress.
  std::chrono::steady_clock::duration pass_budget = kExeHashPassBudget;
};

// SHA-256 of process executables by path, kept by the caller across cycles. An entry also holds the file's size
// and modification time when it was hashed, so a replaced executable is hashed again; a failed hash is remembered
// as absent while the file stays unchanged. Entries are keyed by the path's exact bytes, so a path that is not
// valid UTF-8 is remembered like any other. Each telemetry pass begins with begin_pass and ends with
// retain_only, so the cache holds only executables that still run.
class ProcessHashCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Starts a pass: `limits` hold for its hashes and its time budget starts at `clock()`, which is read again
  // before each file is hashed. Outside a pass there is no time budget.
  void begin_pass(const ExeHashLimits& limits, Clock clock);
  // The cached hash of the executable at `path` (raw bytes), or a fresh one; absent when hashing failed, the
  // file is over the size limit, or the pass's budget is spent.
  std::optional<std::string> hash(const std::string& path);
  // Forgets every entry whose path is not the executable of one of `processes` (this pass's process list).
  void retain_only(const std::vector<ProcessEntry>& processes);
  // Forgets every entry (the process list was switched off).
  void clear() { entries_.clear(); }

  std::size_t size() const { return entries_.size(); }
  // How many files this cache has hashed (or tried to) so far.
  std::uint64_t files_hashed() const { return files_hashed_; }

 private:
  struct Stamp {
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const Stamp&) const = default;
  };
  struct Entry {
    std::optional<Stamp> stamp;  // absent when the file could not be looked at
    std::optional<std::string> hash;
  };
  static std::optional<Stamp> stamp_of(const std::string& path);
  bool budget_spent() const;
  std::optional<std::string> hash_file(const std::string& path);

  std::map<std::string, Entry> entries_;
  std::uint64_t files_hashed_ = 0;
  ExeHashLimits limits_;
  Clock clock_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;  // absent outside a pass
};

// ---- the report --------------------------------------------------------------------------------------------

// A 32-bit float as a JSON number written in its shortest form as a 32-bit value (0.1F as 0.1); non-finite
// values as 0.
nlohmann::ordered_json f32_json(float value);
// The same number as a double (the one nearest to the float's shortest text), for writers of report text.
double f32_value(float value);

// What one cycle needs of the machine, so tests can give their own.
struct TelemetryHost {
  std::filesystem::path proc_root = kProcRoot;
  std::uint64_t page_size = 0;  // 0: the system's
  // Waits between the two CPU readings.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Runs the firewall listing commands.
  CommandRunner run_command;
  // The operating system's name and version.
  std::function<std::string()> os_version;
  // The monotonic clock of the network sample and of the hashing budget.
  std::function<std::chrono::steady_clock::time_point()> now;
  // Bounds of the executable hashing of each cycle.
  ExeHashLimits exe_hash_limits;
};

// The machine's own: /proc, a real 200 ms sleep, run_cmd, os_version_text, steady_clock.
TelemetryHost production_telemetry_host();

// One built report and the rates measured for it.
struct TelemetryReport {
  std::string body;  // TelemetryRequest as compact JSON text, keys in report order
  std::optional<NetRates> rates;
};

// Builds one report: readings of the system, the process list as `policy` asks (hashes through
// `process_hash_cache` within host.exe_hash_limits, which then keeps only the executables of this list; signatures
// through `sig_cache`, locked once per process), memory, network rates against
// `net_state` (updated), CPU figures, the scan counters, the OS version, the isolation status and the time stamp.
// Prints "Network out level {High|Extreme}: {rate:.1f} KB/s" when the classified rate is that high.
TelemetryReport build_telemetry_report(const Config& config, const EffectivePolicy& policy,
                                       std::optional<NetState>& net_state, ProcessHashCache& process_hash_cache,
                                       GuardedSigCache& sig_cache, const ScanStats& scan_stats,
                                       const TelemetryHost& host);

// One telemetry cycle: builds the report with a fresh effective policy and POSTs it to api_base_url (trailing
// '/' removed) + "/api/ingest" with X-Agent-Key. A 2xx answer records a backend contact and prints "Sent
// telemetry successfully"; another status or a failed request queues the report in the outbox (kind "telemetry",
// endpoint "/api/ingest", headers {"X-Agent-Key": key}) and prints the failure on standard error. Reports every
// failure itself.
void send_telemetry_cycle(const HttpClient& client, const Config& config, const OutboxHandle& outbox,
                          std::optional<NetState>& net_state, ProcessHashCache& process_hash_cache,
                          GuardedSigCache& sig_cache, const RwLocked<ScanStats>& scan_stats,
                          const RwLocked<AgentPolicyState>& policy_state, RwLocked<ConnectivityHealth>& health);
void send_telemetry_cycle(const HttpClient& client, const Config& config, const OutboxHandle& outbox,
                          std::optional<NetState>& net_state, ProcessHashCache& process_hash_cache,
                          GuardedSigCache& sig_cache, const RwLocked<ScanStats>& scan_stats,
                          const RwLocked<AgentPolicyState>& policy_state, RwLocked<ConnectivityHealth>& health,
                          const TelemetryHost& host);

}  // namespace qm

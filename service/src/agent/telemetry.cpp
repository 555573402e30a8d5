/*
 * Builds and sends the agent's periodic telemetry report. build_telemetry_report takes two
 * SystemInfo readings one CPU window apart, writes the process list as JSON text through
 * append_process (which asks ProcessHashCache and the signature cache), derives memory use, turns
 * the caller's NetState into rates, and writes the whole request straight as text with
 * json::ObjectText. ProcessHashCache needs begin_pass before the first hash of a pass and
 * retain_only after the list, so the time budget and the pruning hold per pass.
 * send_telemetry_cycle reads the policy and scan counters, builds the report and hands it to
 * post_or_queue.
 */
#include "agent/telemetry.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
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

// One ProcessInfo record, written straight into the report's text (keys in record order, optional ones left out).
void append_process(std::string& out, const ProcessEntry& p, const EffectivePolicy& policy, ProcessHashCache& cache,
                    GuardedSigCache& sig_cache) {
  json::ObjectText j(out);
  // The pid is written as a quoted string: the opening quote goes after the key, then format_to
  // appends the digits and the closing quote, so pid 42 becomes "42".
  j.key("pid") += '"';
  fmt::format_to(std::back_inserter(out), "{}\"", p.pid);
  j.string("name", p.name);  // invalid UTF-8 replaced by the writer
  if (p.parent_pid) {
    // Same quoted form as pid; the key is left out when there is no parent.
    j.key("parentPid") += '"';
    fmt::format_to(std::back_inserter(out), "{}\"", *p.parent_pid);
  }
  if (p.exe) {
    // An empty exe string writes no path key, but the hash and signature lookups below still run
    // with it.
    if (!p.exe->empty()) j.string("path", *p.exe);  // invalid UTF-8 replaced by the writer
    if (policy.include_process_hashes) {
      // Hashed by the real path bytes: the lossy text may name another file.
      if (auto hash = cache.hash(*p.exe)) j.string("hash", *hash);
    }
    if (policy.include_signatures) {
      // Unlike the hash cache, the signature cache is looked up by the lossy UTF-8 text of the
      // path.
      if (auto info = sig_cache.get(lossy_utf8(*p.exe))) {
        auto [status, publisher] = sig_to_strings(*info);
        j.string("sigStatus", status);
        if (publisher) j.string("publisher", *publisher);
      }
    }
  }
  // Going through f32_value writes the float's shortest text, e.g. 0.1F as 0.1 rather than the
  // longer double expansion.
  j.real("cpuPercent", f32_value(p.cpu_percent));
  // One integer division by 1024 of the byte count, truncating: 5,000,000 bytes give 4882.
  j.number("memoryRssMb", p.memory_bytes / 1024);
  j.close();
}

// Host's clock when set, else steady_clock; both the hashing budget and the network sample read
// this one clock, so tests can drive both.
ProcessHashCache::Clock monotonic_clock(const TelemetryHost& host) {
  if (host.now) return host.now;
  return [] { return std::chrono::steady_clock::now(); };
}

void append_scan_stats(std::string& out, const ScanStats& s) {
  json::ObjectText j(out);
  j.number("quickScansStarted", s.quick_scans_started);
  j.number("quickScansCompleted", s.quick_scans_completed);
  j.number("deepScansStarted", s.deep_scans_started);
  j.number("deepScansCompleted", s.deep_scans_completed);
  // These two times are written as null when the counters hold no value.
  j.string_or_null("lastQuickScanAt", s.last_quick_scan_at);
  j.string_or_null("lastDeepScanAt", s.last_deep_scan_at);
  j.close();
}

}  // namespace

// ---- network throughput ------------------------------------------------------------------------------------

std::optional<NetRates> update_net_state(std::optional<NetState>& state, const NetCounters& counters,
                                         std::chrono::steady_clock::time_point now) {
  const NetState sample{counters.rx_bytes, counters.tx_bytes, now};
  // First call: only a baseline is stored, so no rates exist yet.
  if (!state) {
    state = sample;
    return std::nullopt;
  }
  const float elapsed = std::chrono::duration<float>(now - state->sampled_at).count();
  // Written as !(elapsed > 0) so NaN falls in too; zero or backwards time resets the baseline
  // without rates.
  if (!(elapsed > 0)) {
    state = sample;
    return std::nullopt;
  }
  const auto rate = [elapsed](std::uint64_t now_total, std::uint64_t before) {
    // A counter that went down gives 0 instead of wrapping the unsigned difference.
    const std::uint64_t diff = now_total > before ? now_total - before : 0;
    // Bytes to KB then per second: 2,048,000 bytes over 2 s give 2000 / 2 = 1000 KB/s.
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
  // Reached only for a value outside the four enumerators.
  return "Low";
}

NetOutLevel classify_net_out(float out_kb_per_sec, const EffectivePolicy& policy) {
  // Extreme is tested first, so with high 500 and extreme 2000 a rate of 800 gives High and 2500
  // gives Extreme; Medium is never returned.
  if (out_kb_per_sec >= static_cast<float>(policy.extreme_kb_per_sec)) return NetOutLevel::Extreme;
  if (out_kb_per_sec >= static_cast<float>(policy.high_kb_per_sec)) return NetOutLevel::High;
  return NetOutLevel::Low;
}

// ---- executable hashes -------------------------------------------------------------------------------------

std::optional<ProcessHashCache::Stamp> ProcessHashCache::stamp_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Modification time in nanoseconds: 2 s and 5 ns give 2,000,000,005.
  return Stamp{static_cast<std::uint64_t>(st.st_size),
               static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

void ProcessHashCache::begin_pass(const ExeHashLimits& limits, Clock clock) {
  limits_ = limits;
  clock_ = std::move(clock);
  // The deadline is fixed once per pass; budget_spent compares the clock against it before each
  // new file.
  deadline_ = clock_() + limits_.pass_budget;
}

// Outside a pass there is no deadline, so the budget never counts as spent.
bool ProcessHashCache::budget_spent() const { return deadline_ && clock_() >= *deadline_; }

std::optional<std::string> ProcessHashCache::hash_file(const std::string& path) {
  // Counted before hashing, so failed or over-size attempts count too.
  ++files_hashed_;
  return compute_file_sha256(path, limits_.max_file_bytes);
}

std::optional<std::string> ProcessHashCache::hash(const std::string& path) {
  const auto stamp = stamp_of(path);
  // A hit needs equal stamps; two absent stamps also compare equal, so a file that cannot be
  // stat'ed keeps its remembered result.
  if (const auto it = entries_.find(path); it != entries_.end() && it->second.stamp == stamp) {
    return it->second.hash;
  }
  // Not remembered: a later pass, with a budget of its own, tries again.
  if (budget_spent()) return std::nullopt;
  auto hash = hash_file(path);
  // A failed hash is stored as an absent hash, so it is not retried while the stamp stays the
  // same.
  entries_[path] = Entry{stamp, hash};
  return hash;
}

void ProcessHashCache::retain_only(const std::vector<ProcessEntry>& processes) {
  // The entries and the sorted paths are both in byte order: one walk over each, no copy of a path.
  std::vector<std::string_view> running;
  running.reserve(processes.size());
  for (const ProcessEntry& p : processes)
    if (p.exe) running.emplace_back(*p.exe);
  std::sort(running.begin(), running.end());
  auto next = running.cbegin();
  std::erase_if(entries_, [&](const auto& entry) {
    while (next != running.cend() && *next < entry.first) ++next;
    return next == running.cend() || *next != entry.first;
  });
}

// ---- the report --------------------------------------------------------------------------------------------

double f32_value(float value) {
  // NaN and infinities become 0.
  if (!std::isfinite(value)) return 0.0;
  // fmt writes the shortest text that reads back as this float; the double nearest to that text prints the same.
  char text[32];
  // One byte is kept back for the terminator written next.
  const auto end = fmt::format_to_n(text, sizeof text - 1, "{}", value).out;
  *end = '\0';
  // E.g. 0.1F prints as "0.1", which reads back as the double 0.1.
  return std::strtod(text, nullptr);
}

ordered_json f32_json(float value) { return f32_value(value); }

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
  // Two readings 200 ms apart, so CPU shares cover that window. The first takes only the CPU ticks (and memory);
  // the table the report lists is the second.
  SystemInfo sys(host.proc_root, host.page_size);
  sys.refresh_cpu_ticks_and_memory();
  if (host.sleep) host.sleep(kTelemetryCpuWindow);
  sys.refresh_processes_and_cpu();

  std::string processes = "[";
  if (!policy.include_process_list) {
    // With the list off no hashes are taken, so every remembered entry is dropped.
    process_hash_cache.clear();
  } else {
    // Must precede the appends so the budget covers this list's hashing.
    process_hash_cache.begin_pass(host.exe_hash_limits, monotonic_clock(host));
    for (const ProcessEntry& p : sys.processes()) {
      // The text starts as "[", so a size above 1 means a record is already there and needs a
      // comma.
      if (processes.size() > 1) processes += ',';
      append_process(processes, p, policy, process_hash_cache, sig_cache);
    }
    // Runs after the list, so only executables hashed or seen in this pass stay.
    process_hash_cache.retain_only(sys.processes());
  }
  processes += ']';

  const MemoryInfo& mem = sys.memory();
  // Clamped at 0 when available exceeds total; total 8,000,000 and available 2,000,000 give used
  // 6,000,000 and 75 percent.
  const std::uint64_t used = mem.total_bytes > mem.available_bytes ? mem.total_bytes - mem.available_bytes : 0;
  const float used_percent =
      mem.total_bytes == 0
          ? 0.0F
          : static_cast<float>(static_cast<double>(used) / static_cast<double>(mem.total_bytes) * 100.0);

  const auto now = monotonic_clock(host)();
  // On the first cycle (or with no elapsed time) there are no rates, so no warning is printed and
  // the network keys are left out.
  const std::optional<NetRates> rates = update_net_state(net_state, read_net_counters(host.proc_root), now);
  if (rates && policy.net_out_enabled) {
    const NetOutLevel level = classify_net_out(rates->out_kb_per_sec, policy);
    if (level == NetOutLevel::High || level == NetOutLevel::Extreme) {
      out_line(fmt::format("Network out level {}: {:.1f} KB/s", net_out_level_name(level), rates->out_kb_per_sec));
    }
  }

  const NetworkIsolationStatus isolation =
      host.run_command ? get_network_isolation_status(host.run_command) : get_network_isolation_status();
  const std::string os_version = host.os_version ? host.os_version() : os_version_text();

  // The report's text is written straight from the readings, the process list included: no value tree.
  std::string body;
  body.reserve(processes.size() + 1024);
  json::ObjectText request(body);
  request.string("deviceId", config.device_id);
  request.string("agentVersion", agent_version());
  request.string("os", "linux");
  request.string("osVersion", os_version);
  request.string("timestamp", rfc3339_now());
  // The process list is already JSON text and is spliced in as it stands.
  request.key("processes") += processes;
  {
    json::ObjectText resources(request.key("resources"));
    resources.real("cpuTotal", f32_value(sys.cpu_total()));
    resources.number("logicalCpuCount", sys.logical_cpu_count());
    if (auto physical = sys.physical_cpu_count()) resources.number("physicalCpuCount", *physical);
    resources.number("memoryUsedMb", used / 1024);
    resources.number("memoryTotalMb", mem.total_bytes / 1024);
    resources.real("memoryUsedPercent", f32_value(used_percent));
    if (rates) {
      resources.real("networkOutKbPerSec", f32_value(rates->out_kb_per_sec));
      resources.real("networkInKbPerSec", f32_value(rates->in_kb_per_sec));
    }
    resources.close();
  }
  append_scan_stats(request.key("scanStats"), scan_stats);
  // Isolation goes through a value tree and then compact text, unlike the rest of the report.
  request.key("networkIsolation") += to_compact(to_json(isolation));
  request.close();
  return {std::move(body), rates};
}

void send_telemetry_cycle(const HttpClient& client, const Config& config, const OutboxHandle& outbox,
                          std::optional<NetState>& net_state, ProcessHashCache& process_hash_cache,
                          GuardedSigCache& sig_cache, const RwLocked<ScanStats>& scan_stats,
                          const RwLocked<AgentPolicyState>& policy_state, RwLocked<ConnectivityHealth>& health) {
  // Production host: real /proc, sleep, commands and clocks.
  send_telemetry_cycle(client, config, outbox, net_state, process_hash_cache, sig_cache, scan_stats, policy_state,
                       health, production_telemetry_host());
}

void send_telemetry_cycle(const HttpClient& client, const Config& config, const OutboxHandle& outbox,
                          std::optional<NetState>& net_state, ProcessHashCache& process_hash_cache,
                          GuardedSigCache& sig_cache, const RwLocked<ScanStats>& scan_stats,
                          const RwLocked<AgentPolicyState>& policy_state, RwLocked<ConnectivityHealth>& health,
                          const TelemetryHost& host) {
  // The policy is read again each cycle, so changes take effect on the next report.
  const EffectivePolicy policy = read_effective_policy(policy_state, config);
  // The counters are copied into a local value before the build, which waits through the CPU
  // window.
  const ScanStats stats = scan_stats.get();
  const TelemetryReport report =
      build_telemetry_report(config, policy, net_state, process_hash_cache, sig_cache, stats, host);

  const BackendReport backend_report{"Telemetry", "telemetry", kTelemetryOutboxKind, kTelemetryEndpoint, report.body};
  // Backend contact is recorded and success printed only on delivery; otherwise post_or_queue
  // handles the queueing and the error output.
  if (post_or_queue(client, outbox, config, backend_report) == BackendDelivery::Delivered) {
    record_backend_contact(health);
    out_line("Sent telemetry successfully");
  }
}

}  // namespace qm

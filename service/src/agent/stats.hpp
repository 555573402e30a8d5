// The agent's scan counters and their file stats.json in the agent's state folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "detection/scan/scan_services.hpp"
#include "qm/base/error.hpp"
#include "qm/run/sync.hpp"
#include "shared/service_events.hpp"

namespace qm {

inline constexpr const char* kStatsFileName = "stats.json";

// Members in the order of the file's keys.
struct ScanStats {
  std::uint64_t quick_scans_started = 0;
  std::uint64_t quick_scans_completed = 0;
  std::uint64_t deep_scans_started = 0;
  std::uint64_t deep_scans_completed = 0;
  std::optional<std::string> last_quick_scan_at;  // RFC 3339 UTC, as the scan wrote it
  std::optional<std::string> last_deep_scan_at;

  bool operator==(const ScanStats&) const = default;
};

// One per agent run; writers change it with count_scan.
using SharedScanStats = Shared<ScanStats>;

// The order of one counters holder's saves (see count_scan); one beside each holder, shared by its users.
struct ScanStatsSaveOrder {
  std::uint64_t last_change = 0;  // taken under the counters' write lock
  std::mutex saving;              // one save at a time
  std::uint64_t last_saved = 0;   // under `saving`
};
using SharedScanStatsSaveOrder = std::shared_ptr<ScanStatsSaveOrder>;

// Reads a stats document: an object with the four counters required (non-negative 64-bit integers) and the two
// times optional (missing or null: absent), other keys skipped, repeated keys refused; or the array of the six
// values. Only white space may follow.
Result<ScanStats> parse_stats_json(std::string_view text);
// One compact line: the six keys in member order, absent times as null.
std::string render_stats_json(const ScanStats& stats);

// stats.json in state_base_dir(), or in `state_dir`. Any failure (no file, not UTF-8, not a valid record) gives
// the default value, silently.
ScanStats load_stats();
ScanStats load_stats(const std::filesystem::path& state_dir);

// Writes stats.json (its folder created first, errors ignored) through a temporary sibling that is flushed and
// renamed over the file, so a crash never leaves a half-written file. Every failure is ignored.
void save_stats(const ScanStats& stats);
void save_stats(const ScanStats& stats, const std::filesystem::path& state_dir);

// The scan counters' change for one count: +1, and for a start the scan's last time set to now (RFC 3339 UTC).
void apply_scan_count(ScanStats& stats, ScanCount count);

// Applies one count under the counters' write lock and hands a copy to `save` after the lock is released, so
// readers of the counters (telemetry) never wait for the disk. Saves run one at a time, and a copy older than one
// already saved (by `order`, the holder's own) is not saved after it, so the file always ends with the newest
// counters.
void count_scan(RwLocked<ScanStats>& stats, ScanStatsSaveOrder& order, ScanCount count,
                const std::function<void(const ScanStats&)>& save);

}  // namespace qm

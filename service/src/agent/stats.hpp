// The agent's scan counters and their file stats.json in the agent's state folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qm/base/error.hpp"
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

// One per agent run; writers change it under the write lock and save it before releasing the lock.
using SharedScanStats = Shared<ScanStats>;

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

}  // namespace qm

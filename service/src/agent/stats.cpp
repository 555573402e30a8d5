/*
 * Keeps the scan counters and their stats.json file. One field table drives both parsing and
 * rendering, and loading falls back to zeroed counters on any failure. count_scan applies each
 * change under the counters' write lock, then saves a copy outside it, and uses the shared save
 * order so an older copy never overwrites a newer one.
 */
#include "agent/stats.hpp"

#include <nlohmann/json.hpp>

#include "core/paths.hpp"
#include "qm/base/text.hpp"
#include "qm/base/time.hpp"
#include "qm/json.hpp"
#include "qm/sys/files.hpp"

namespace qm {

namespace fs = std::filesystem;

namespace {

// Built once, on first use, as a function-local static; the key order here is the order
// render_stats_json writes.
const json::Fields<ScanStats>& stats_fields() {
  static const json::Fields<ScanStats> fields =
      json::Fields<ScanStats>("ScanStats")
          .required("quick_scans_started", &ScanStats::quick_scans_started)
          .required("quick_scans_completed", &ScanStats::quick_scans_completed)
          .required("deep_scans_started", &ScanStats::deep_scans_started)
          .required("deep_scans_completed", &ScanStats::deep_scans_completed)
          .optional("last_quick_scan_at", &ScanStats::last_quick_scan_at)
          .optional("last_deep_scan_at", &ScanStats::last_deep_scan_at);
  return fields;
}

}  // namespace

Result<ScanStats> parse_stats_json(std::string_view text) { return read_json(text, stats_fields().reader()); }

std::string render_stats_json(const ScanStats& stats) { return to_compact(stats_fields().write(stats)); }

ScanStats load_stats() { return load_stats(state_base_dir()); }

ScanStats load_stats(const fs::path& state_dir) {
  auto text = read_file(state_dir / kStatsFileName, kMaxStateFileBytes);
  if (!text || !is_valid_utf8(*text)) return {};
  auto stats = parse_stats_json(*text);
  if (!stats) return {};
  return std::move(*stats);
}

void save_stats(const ScanStats& stats) { save_stats(stats, state_base_dir()); }

void save_stats(const ScanStats& stats, const fs::path& state_dir) {
  (void)create_dir_all(state_dir);
  (void)write_file_atomic(state_dir / kStatsFileName, render_stats_json(stats));
}

// Only starts stamp a time; a completion leaves last_quick_scan_at and last_deep_scan_at
// unchanged.
void apply_scan_count(ScanStats& stats, ScanCount count) {
  switch (count) {
    case ScanCount::QuickStarted:
      ++stats.quick_scans_started;
      stats.last_quick_scan_at = rfc3339_now();
      break;
    case ScanCount::QuickCompleted:
      ++stats.quick_scans_completed;
      break;
    case ScanCount::DeepStarted:
      ++stats.deep_scans_started;
      stats.last_deep_scan_at = rfc3339_now();
      break;
    case ScanCount::DeepCompleted:
      ++stats.deep_scans_completed;
      break;
  }
}

void count_scan(RwLocked<ScanStats>& stats, ScanStatsSaveOrder& order, ScanCount count,
                const std::function<void(const ScanStats&)>& save) {
  // Generations follow the order of the changes, as they are taken under the write lock.
  ScanStats copy;
  std::uint64_t generation = 0;
  // The copy is taken inside the same lock as the increment, so it holds exactly the counters of
  // this generation.
  stats.write([&](ScanStats& s) {
    apply_scan_count(s, count);
    copy = s;
    generation = ++order.last_change;
  });
  const std::lock_guard lock(order.saving);
  // For example, changes 5 and 6 take their generations in that order, but 6 takes `saving` first
  // and saves. Change 5 then finds 5 < 6 and returns, so the file keeps change 6's counters.
  if (generation < order.last_saved) return;
  order.last_saved = generation;
  save(copy);
}

}  // namespace qm

#include "agent/stats.hpp"

#include <nlohmann/json.hpp>

#include "core/paths.hpp"
#include "qm/sys/files.hpp"
#include "qm/json.hpp"
#include "qm/base/text.hpp"

namespace qm {

namespace fs = std::filesystem;

namespace {

const json::Reader<ScanStats>& stats_reader() {
  static const json::Reader<ScanStats> reader = json::Record<ScanStats>("ScanStats")
                                                    .required("quick_scans_started", &ScanStats::quick_scans_started)
                                                    .required("quick_scans_completed", &ScanStats::quick_scans_completed)
                                                    .required("deep_scans_started", &ScanStats::deep_scans_started)
                                                    .required("deep_scans_completed", &ScanStats::deep_scans_completed)
                                                    .optional("last_quick_scan_at", &ScanStats::last_quick_scan_at)
                                                    .optional("last_deep_scan_at", &ScanStats::last_deep_scan_at)
                                                    .reader();
  return reader;
}

}  // namespace

Result<ScanStats> parse_stats_json(std::string_view text) { return read_json(text, stats_reader()); }

std::string render_stats_json(const ScanStats& stats) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["quick_scans_started"] = stats.quick_scans_started;
  j["quick_scans_completed"] = stats.quick_scans_completed;
  j["deep_scans_started"] = stats.deep_scans_started;
  j["deep_scans_completed"] = stats.deep_scans_completed;
  j["last_quick_scan_at"] = value_or_null(stats.last_quick_scan_at);
  j["last_deep_scan_at"] = value_or_null(stats.last_deep_scan_at);
  return to_compact(j);
}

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

}  // namespace qm

// What an IOC sweep finds (IocFinding, one per finding of the five host checks and of the reputation step) and
// the content of one sweep report (IocSweepReport).
//
// Kinds, severities and scores: "process_indicator" (the indicator's own), "deleted_proc_exe" (high, 70),
// "tmp_exec" (high 60 or medium 30), "cron_hit" (high, 70), "systemd_hit" (high, 80), "intel_hit" (high, the
// hit's confidence or 80).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm {

struct IocFinding {
  std::string kind;
  std::string severity;
  std::string title;
  std::string detail;  // blank-separated name=value pairs
  std::optional<std::string> path;
  std::optional<std::string> sha256;  // only on "intel_hit"
  std::optional<std::string> label;
  std::optional<std::int32_t> pid;
  std::optional<std::int32_t> confidence;
  std::int32_t score = 0;

  bool operator==(const IocFinding&) const = default;
};

struct IocSweepReport {
  std::string device_id;
  std::string pack_version;
  std::vector<IocFinding> findings;  // empty in the start report
};

}  // namespace qm

// The sweep report: the wire record of one IOC sweep report (IocSweepReportPost, with one IocHitPost per finding)
// and its delivery to "/api/agent/ioc-sweep/report", queued in the outbox (kind "ioc_sweep_report") when the
// backend refuses it or cannot be reached. Lines go to "ioc_sweep.log" only.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "core/agent_config.hpp"
#include "core/outbox_actor.hpp"
#include "core/paths.hpp"
#include "detection/ioc/findings.hpp"
#include "qm/net/http.hpp"

namespace qm {

inline constexpr std::string_view kIocSweepLogName = "ioc_sweep.log";
inline constexpr std::string_view kIocSweepReportEndpoint = "/api/agent/ioc-sweep/report";
inline constexpr std::string_view kIocSweepReportOutboxKind = "ioc_sweep_report";

// IocHitPost: {"type","value","path","sha256","meta"} with meta's seven keys in byte order (confidence, detail,
// label, pid, score, severity, title); absent values are null.
nlohmann::ordered_json finding_to_hit(const IocFinding& finding);

// IocSweepReportPost: deviceId, runId, packVersion, status, progressPct 100, stage "complete", message "IOC sweep
// finished", error null, hits.
nlohmann::ordered_json ioc_sweep_report_post(const IocSweepReport& report, std::string_view run_id,
                                             std::string_view status);

// POSTs the record with X-Agent-Key. A 2xx answer ends it. Otherwise the record is queued and ioc_sweep.log gets
// "ioc-sweep report failed HTTP {status} (queued): {body}" or "ioc-sweep report send error (queued): {error}"
// (the agent key masked in the body, control characters escaped), also when queueing failed. Never fails.
void post_ioc_sweep_report(const QuillMarchDirs& dirs, const HttpClient& client, const Config& config,
                           const OutboxHandle& outbox, std::string_view run_id, std::string_view status,
                           const IocSweepReport& report);

}  // namespace qm

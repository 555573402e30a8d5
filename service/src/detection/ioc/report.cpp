/*
 * Turns an IOC sweep into its JSON wire record and delivers it. finding_to_hit maps one finding to
 * a hit, ioc_sweep_report_post wraps the hits with the run fields, and post_ioc_sweep_report sends
 * the result. The outbox copy holds the same record as the direct POST, so a later resend carries
 * identical content.
 */
#include "detection/ioc/report.hpp"

#include "core/backend.hpp"
#include "qm/base/text.hpp"
#include "qm/json.hpp"

namespace qm {

using nlohmann::ordered_json;

nlohmann::ordered_json finding_to_hit(const IocFinding& finding) {
  // ordered_json keeps insertion order, so the keys are inserted alphabetically to come out in
  // that order on the wire.
  ordered_json meta = ordered_json::object();
  meta["confidence"] = value_or_null(finding.confidence);
  meta["detail"] = finding.detail;
  meta["label"] = value_or_null(finding.label);
  meta["pid"] = value_or_null(finding.pid);
  meta["score"] = finding.score;
  meta["severity"] = finding.severity;
  meta["title"] = finding.title;
  ordered_json hit = ordered_json::object();
  hit["type"] = finding.kind;
  // "value" carries the finding's title as well; the title also appears under meta.
  hit["value"] = finding.title;
  hit["path"] = value_or_null(finding.path);
  hit["sha256"] = value_or_null(finding.sha256);
  hit["meta"] = std::move(meta);
  return hit;
}

nlohmann::ordered_json ioc_sweep_report_post(const IocSweepReport& report, std::string_view run_id,
                                             std::string_view status) {
  ordered_json hits = ordered_json::array();
  for (const IocFinding& finding : report.findings) hits.push_back(finding_to_hit(finding));
  ordered_json post = ordered_json::object();
  post["deviceId"] = report.device_id;
  post["runId"] = std::string(run_id);
  post["packVersion"] = report.pack_version;
  post["status"] = std::string(status);
  post["progressPct"] = 100;
  post["stage"] = "complete";
  post["message"] = "IOC sweep finished";
  post["error"] = nullptr;
  post["hits"] = std::move(hits);
  return post;
}

void post_ioc_sweep_report(const QuillMarchDirs& dirs, const HttpClient& client, const Config& config,
                           const OutboxHandle& outbox, std::string_view run_id, std::string_view status,
                           const IocSweepReport& report) {
  const ordered_json post = ioc_sweep_report_post(report, run_id, status);
  // Only the two failure paths call this lambda. The enqueue result is discarded, so the log line
  // that follows is written whether queueing worked or not.
  auto queue = [&] {
    ordered_json headers = ordered_json::object();
    headers["X-Agent-Key"] = config.agent_key;
    (void)outbox.enqueue_json(std::string(kIocSweepReportOutboxKind), std::string(kIocSweepReportEndpoint), post,
                              headers);
  };
  Result<HttpResponse> response = client.post_json(backend_url(config.api_base_url, kIocSweepReportEndpoint),
                                                   to_compact(post), {{"X-Agent-Key", config.agent_key}});
  // A transport failure has no status or body, so the client's error text is logged instead.
  if (!response) {
    queue();
    append_log(dirs, kIocSweepLogName,
               "ioc-sweep report send error (queued): " + escape_for_log(response.error().display()));
    return;
  }
  if (response->is_success()) return;
  // The body is read with the agent key masked before queueing, and is only logged.
  const std::string body = shown_body(*response, {config.agent_key});
  queue();
  append_log(dirs, kIocSweepLogName,
             "ioc-sweep report failed HTTP " + response->status_text() + " (queued): " + escape_for_log(body));
}

}  // namespace qm

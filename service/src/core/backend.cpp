/*
 * Sends one backend report by HTTP POST and, on any failure, hands the same payload to the outbox
 * so a later flush can send it. post_or_queue picks Delivered, Queued or Dropped from the request
 * outcome and the enqueue result. queue_report stores the headers with the agent key that is
 * current when the report is queued.
 */
#include "core/backend.hpp"

#include <fmt/format.h>

#include "qm/base/console.hpp"
#include "qm/base/text.hpp"
#include "qm/json.hpp"

namespace qm {

namespace {

// Stores the report for the outbox flush, with the key that is current now; a failure is said and the report lost.
bool queue_report(const OutboxHandle& outbox, const Config& config, const BackendReport& report) {
  nlohmann::ordered_json headers = nlohmann::ordered_json::object();
  headers["X-Agent-Key"] = config.agent_key;
  Status queued =
      outbox.enqueue_text(std::string(report.kind), std::string(report.endpoint), std::string(report.payload), headers);
  if (!queued) {
    err_line(Severity::failure, fmt::format("Outbox enqueue failed (dropping {}): {}", report.dropping,
                                            escape_for_log(queued.error().display())));
    return false;
  }
  return true;
}

}  // namespace

std::string backend_url(std::string_view api_base_url, std::string_view endpoint) {
  std::string url(trim_trailing_slashes(api_base_url));
  url += endpoint;
  return url;
}

BackendDelivery post_or_queue(const HttpClient& client, const OutboxHandle& outbox, const Config& config,
                              const BackendReport& report) {
  Result<HttpResponse> response = client.post_json(backend_url(config.api_base_url, report.endpoint),
                                                   std::string(report.payload), {{"X-Agent-Key", config.agent_key}});
  if (!response) {
    const bool queued = queue_report(outbox, config, report);
    err_line(Severity::failure,
             fmt::format("{} send error (queued): {}", report.subject, escape_for_log(response.error().display())));
    // The send-error line says "(queued)" in both cases; only the return value tells queued and
    // dropped apart.
    return queued ? BackendDelivery::Queued : BackendDelivery::Dropped;
  }
  if (response->is_success()) return BackendDelivery::Delivered;
  // The body is read before the report is queued, as the answer arrived.
  const std::string body = shown_body(*response, {config.agent_key});
  const bool queued = queue_report(outbox, config, report);
  err_line(Severity::failure, fmt::format("{} failed HTTP {} (queued). Body: {}", report.subject,
                                          response->status_text(), escape_for_log(body)));
  return queued ? BackendDelivery::Queued : BackendDelivery::Dropped;
}

}  // namespace qm

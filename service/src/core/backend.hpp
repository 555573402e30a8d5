// Reports to the backend that are kept in the outbox when they cannot be delivered: one POST of a JSON record to
// the backend address with the agent key, and on any failure the same record queued for the outbox flush, with
// the failure line that names the report.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/agent_config.hpp"
#include "core/outbox_actor.hpp"
#include "qm/net/http.hpp"

namespace qm {

// `api_base_url` without its trailing '/' characters, followed directly by `endpoint`.
std::string backend_url(std::string_view api_base_url, std::string_view endpoint);

// One report and the words its lines use.
struct BackendReport {
  // Opens the failure lines: "{subject} failed HTTP {status} (queued). Body: {body}" and
  // "{subject} send error (queued): {error}".
  std::string_view subject;
  // Names the report when queueing fails: "Outbox enqueue failed (dropping {dropping}): {error}".
  std::string_view dropping;
  std::string_view kind;      // the outbox kind
  std::string_view endpoint;  // the path after the backend address, also stored as the row's endpoint
  std::string_view payload;   // the record's compact JSON text: the request body and the stored row's payload
};

enum class BackendDelivery {
  Delivered,  // a 2xx answer; nothing printed, the body not read
  Queued,     // not delivered, stored in the outbox
  Dropped,    // not delivered and not stored
};

// POSTs the report's payload (content type application/json) to backend_url(api_base_url, endpoint) with
// "X-Agent-Key" set to the configuration's key. On another status or a failed request, the payload is queued in
// the outbox under the report's kind and endpoint with the headers {"X-Agent-Key": key}, then one line goes to
// standard error: the HTTP line with the body as shown_body gives it (the agent key masked), or the send-error
// line with the client's error text. A failed enqueue prints its own line first; the outcome line still says
// "(queued)". Every printed text has its control characters escaped.
BackendDelivery post_or_queue(const HttpClient& client, const OutboxHandle& outbox, const Config& config,
                              const BackendReport& report);

}  // namespace qm

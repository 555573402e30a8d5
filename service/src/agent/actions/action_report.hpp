// Telling the backend the outcome of a remote action: one POST of the completion report, queued in the outbox
// (kind "action_result") when it cannot be delivered. Reporting never fails towards its caller and never runs
// an action again: a report is delivered, queued, or (when neither works) dropped after its lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/actions/action_records.hpp"
#include "core/agent_config.hpp"
#include "core/backend.hpp"
#include "core/outbox_actor.hpp"
#include "qm/base/error.hpp"
#include "qm/net/http.hpp"

namespace qm {

inline constexpr std::string_view kActionResultOutboxKind = "action_result";

// "/api/agent/actions/{id}/complete", the identifier as encode_path_segment gives it: always exactly that path,
// whatever bytes the backend put in the identifier.
std::string action_complete_endpoint(std::string_view action_id);

// POSTs action_complete_request(status, message) to api_base_url (trailing '/' removed) followed by
// action_complete_endpoint(id), with X-Agent-Key. A 2xx ends it silently. Otherwise the report is queued with
// kind "action_result", that endpoint, the same body and {"X-Agent-Key": key}, and standard error gets
// "Action result failed HTTP {status} (queued). Body: {body}" or "Action result send error (queued): {error}",
// preceded by "Outbox enqueue failed (dropping report action result): {error}" when queueing failed.
BackendDelivery report_action_result(const HttpClient& client, const Config& config, const OutboxHandle& outbox,
                                     std::string_view action_id, std::string_view status,
                                     std::optional<std::string_view> message);

// Whether a completion report for `action_id` still waits in the outbox (kind "action_result", that action's
// endpoint). An outbox that cannot answer counts as no.
bool action_result_queued(const OutboxHandle& outbox, std::string_view action_id);

// Prints the outcome and reports it: success writes "Action {id} ({type}) completed OK" to standard output and
// reports "completed"; a failure writes "Action {id} ({type}) FAILED: {text}" to standard error, the text being
// the error's outermost message, and reports "failed" with that text. Printed backend texts have their control
// characters escaped and the agent key masked; the report carries them unchanged.
BackendDelivery report_result(const HttpClient& client, const Config& config, const OutboxHandle& outbox,
                              const AgentAction& action, const Status& outcome);

// A backend text (an action's id, type, path, or an error quoting them) as a printed line shows it: the agent key
// masked, cut to the shown length, control characters escaped.
std::string shown_action_text(std::string_view text, const Config& config);

}  // namespace qm

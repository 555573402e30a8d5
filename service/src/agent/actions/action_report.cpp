/*
 * Turns an action's outcome into a completion report and hands it to post_or_queue under the
 * action-result outbox kind. The endpoint is built from the action id, so action_result_queued can
 * later find the same row that report_action_result queued. Before they are printed, ids, types
 * and error texts go through shown_action_text.
 */
#include "agent/actions/action_report.hpp"

#include <fmt/format.h>

#include "qm/base/console.hpp"
#include "qm/base/text.hpp"
#include "qm/json.hpp"

namespace qm {

std::string action_complete_endpoint(std::string_view action_id) {
  // Percent-encoding keeps an id that contains '/' or '?' inside one path segment. For example,
  // "a/b" cannot become two segments.
  return fmt::format("/api/agent/actions/{}/complete", encode_path_segment(action_id));
}

BackendDelivery report_action_result(const HttpClient& client, const Config& config, const OutboxHandle& outbox,
                                     std::string_view action_id, std::string_view status,
                                     std::optional<std::string_view> message) {
  const std::string endpoint = action_complete_endpoint(action_id);
  const std::string payload = to_compact(action_complete_request(status, message));
  return post_or_queue(client, outbox, config,
                       BackendReport{.subject = "Action result",
                                     .dropping = "report action result",
                                     .kind = kActionResultOutboxKind,
                                     .endpoint = endpoint,
                                     .payload = payload});
}

// Checks the same kind and endpoint as report_action_result, so an id matches only its own queued
// report.
bool action_result_queued(const OutboxHandle& outbox, std::string_view action_id) {
  Result<bool> queued = outbox.has_row(std::string(kActionResultOutboxKind), action_complete_endpoint(action_id));
  // If the outbox lookup itself fails, the action counts as not queued, so it is carried out
  // rather than skipped.
  return queued && *queued;
}

BackendDelivery report_result(const HttpClient& client, const Config& config, const OutboxHandle& outbox,
                              const AgentAction& action, const Status& outcome) {
  if (outcome) {
    out_line(fmt::format("Action {} ({}) completed OK", shown_action_text(action.id, config),
                         shown_action_text(action.type, config)));
    return report_action_result(client, config, outbox, action.id, kActionCompleted, std::nullopt);
  }
  // The error's outermost text goes to the backend unmasked. Only the printed copy passes through
  // shown_action_text.
  const std::string& text = outcome.error().message();
  err_line(Severity::failure, fmt::format("Action {} ({}) FAILED: {}", shown_action_text(action.id, config),
                                          shown_action_text(action.type, config), shown_action_text(text, config)));
  return report_action_result(client, config, outbox, action.id, kActionFailed, text);
}

// Applies shown_backend_text with the agent key first, then escapes the result for a single log
// line.
std::string shown_action_text(std::string_view text, const Config& config) {
  return escape_for_log(shown_backend_text(text, {config.agent_key}));
}

}  // namespace qm

#include "agent/actions/file_actions.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <thread>

#include "agent/actions/action_report.hpp"
#include "agent/actions/process_actions.hpp"
#include "detection/scan/scan_services.hpp"
#include "qm/base/console.hpp"
#include "qm/base/text.hpp"
#include "qm/sys/process.hpp"

namespace qm {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> file_path_of(const AgentAction& action) {
  if (action.path) return action.path;
  if (action.scope) return action.scope->path;
  return std::nullopt;
}

std::optional<std::string> expected_hash_of(const AgentAction& action) {
  if (action.hash) return action.hash;
  if (action.scope) return action.scope->hash;
  return std::nullopt;
}

std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// The quarantine host with the agent key masked in its lines.
QuarantineHost quarantine_host_of(const FileActionHost& host) {
  QuarantineHost quarantine = host.quarantine;
  quarantine.agent_key = host.config.agent_key;
  return quarantine;
}

// Whether the action was carried out before the service last stopped, its report lost: its file is stored under
// an entry that names it. A list that cannot be read counts as not done (the action then meets that error).
bool quarantined_already(const AgentAction& action, const FileActionHost& host) {
  const Result<bool> done = quarantined_by_action(get_quarantine_dir(host.quarantine.dirs), action.id);
  return done && *done;
}

// Prints "{prefix}{message}" on standard error and gives the failure back.
Status reported(Status outcome, std::string_view prefix, const FileActionHost& host) {
  if (!outcome)
    err_line(Severity::failure, fmt::format("{}{}", prefix, shown_action_text(outcome.error().message(), host.config)));
  return outcome;
}

Status process_quarantine_steps(const AgentAction& action, const FileActionHost& host) {
  if (quarantined_already(action, host)) return {};
  if (!action.scope) return fail("process_quarantine missing scope");
  const ActionScope& scope = *action.scope;
  if (scope.kind != "process")
    return fail(fmt::format("process_quarantine scope.kind must be 'process' (got {})", scope.kind));
  if (!scope.pid) return fail("process_quarantine missing scope.pid");
  std::string file;
  if (scope.path) {
    file = *scope.path;
  } else {
    QM_TRY_ASSIGN(file, exe_path_for_pid(*scope.pid, host.process));
  }
  // The service never kills itself: for its own process (or one of its threads) the kill step is skipped.
  if (!names_own_process(*scope.pid)) {
    QM_TRY(kill_process_by_pid_str(*scope.pid, host.process));
    std::this_thread::sleep_for(host.kill_wait);
  }
  const std::optional<std::string> reason = action.reason_str();
  return quarantine_file(quarantine_host_of(host), file, view_of(scope.hash), view_of(reason), action.id);
}

}  // namespace

FileActionHost file_action_host(const ActionContext& ctx) {
  FileActionHost host;
  host.quarantine = quarantine_host_for(ctx.handles.detection);
  host.quarantine.dirs = *ctx.handles.dirs;
  host.config = ctx.config();
  return host;
}

Status quarantine_action(const AgentAction& action, const FileActionHost& host) {
  const std::optional<std::string> path = file_path_of(action);
  if (!path) return fail("quarantine action missing file path");
  if (quarantined_already(action, host)) return {};
  const std::optional<std::string> hash = expected_hash_of(action);
  const std::optional<std::string> reason = action.reason_str();
  return reported(quarantine_file(quarantine_host_of(host), *path, view_of(hash), view_of(reason), action.id),
                  "Quarantine action error: ", host);
}

Status handle_quarantine(const AgentAction& action, ActionContext& ctx) {
  return quarantine_action(action, file_action_host(ctx));
}

Status process_quarantine_action(const AgentAction& action, const FileActionHost& host) {
  return reported(process_quarantine_steps(action, host), "Process quarantine action error: ", host);
}

Status handle_process_quarantine(const AgentAction& action, ActionContext& ctx) {
  return process_quarantine_action(action, file_action_host(ctx));
}

Status restore_action(const AgentAction& action, const FileActionHost& host) {
  const std::optional<std::string> path = file_path_of(action);
  if (!path) return fail("restore action missing file path");
  const std::optional<std::string> hash = expected_hash_of(action);
  out_line(fmt::format("Restore requested: path={}, hash={}", shown_action_text(*path, host.config),
                       shown_action_text(debug_option(hash), host.config)));
  const fs::path dir = get_quarantine_dir(host.quarantine.dirs);
  // Restored before the service last stopped, its report lost.
  if (const Result<bool> done = restored_by_action(dir, action.id); done && *done) return {};
  return restore_quarantined_file(dir, *path, view_of(hash), action.id);
}

Status handle_restore(const AgentAction& action, ActionContext& ctx) {
  return restore_action(action, file_action_host(ctx));
}

}  // namespace qm

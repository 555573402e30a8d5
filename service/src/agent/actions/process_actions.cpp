#include "agent/actions/process_actions.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <csignal>

#include <optional>
#include <string>

#include "qm/base/text.hpp"
#include "qm/sys/process.hpp"

namespace qm {

namespace {

struct FoundProcess {
  std::string pid;  // the trimmed text, as the messages hold it
  ProcessEntry entry;
};

// The process whose decimal pid equals the trimmed text exactly, in a fresh snapshot of the table.
Result<FoundProcess> find_process(std::string_view pid_text, const ProcessHost& host) {
  const std::string pid(trim_unicode_whitespace(pid_text));
  if (pid.empty()) return fail("missing pid");
  SystemInfo info(host.proc_root);
  info.refresh_processes_and_cpu();
  for (const ProcessEntry& entry : info.processes()) {
    if (entry.pid != 0 && std::to_string(entry.pid) == pid) return FoundProcess{pid, entry};
  }
  return fail(fmt::format("pid not found: {}", pid));
}

}  // namespace

bool names_own_process(std::string_view pid_text) {
  const std::string pid(trim_unicode_whitespace(pid_text));
  const auto value = parse_decimal<pid_t>(pid);
  // A thread of this process has its own id too; a signal sent to it ends the whole process.
  return value && std::to_string(*value) == pid && is_own_process(*value);
}

Result<std::string> exe_path_for_pid(std::string_view pid) { return exe_path_for_pid(pid, ProcessHost{}); }

Result<std::string> exe_path_for_pid(std::string_view pid, const ProcessHost& host) {
  QM_TRY_ASSIGN(FoundProcess found, find_process(pid, host));
  if (!found.entry.exe) return fail(fmt::format("no exe path available for pid={}", found.pid));
  return std::move(*found.entry.exe);
}

Status kill_process_by_pid_str(std::string_view pid) { return kill_process_by_pid_str(pid, ProcessHost{}); }

Status kill_process_by_pid_str(std::string_view pid, const ProcessHost& host) {
  // Killing the agent itself would lose the report, and the backend would send the action again at every start.
  if (names_own_process(pid))
    return fail(fmt::format("refusing to kill the agent's own process {}", trim_unicode_whitespace(pid)));
  QM_TRY_ASSIGN(FoundProcess found, find_process(pid, host));
  // The table never lists pid 0, and a pid_t above zero names one process only.
  const auto target = static_cast<pid_t>(found.entry.pid);
  if (target <= 0) return fail(fmt::format("pid not found: {}", found.pid));
  const int rc = host.send_signal ? host.send_signal(target, SIGKILL) : ::kill(target, SIGKILL);
  if (rc != 0) return fail(fmt::format("failed to kill pid={}", found.pid));
  return {};
}

Status kill_process_action(const AgentAction& action, const ProcessHost& host) {
  if (!action.scope || !action.scope->pid) return fail("kill_process missing scope.pid");
  return kill_process_by_pid_str(*action.scope->pid, host);
}

Status handle_kill_process(const AgentAction& action, ActionContext&) {
  return kill_process_action(action, ProcessHost{});
}

}  // namespace qm

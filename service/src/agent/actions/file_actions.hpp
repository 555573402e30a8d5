// The file actions: "quarantine" (a file into quarantine), "process_quarantine" (kill a process, then quarantine
// its executable) and "restore" (a quarantined file back where it came from). The quarantine itself lives in
// detection/quarantine; these handlers decide which file, hash, reason and process an action means.
//
// Resolution: the file path is the top-level `path`, else the scope's; the expected hash the top-level `hash`,
// else the scope's; the reason AgentAction::reason_str().
#pragma once

#include <chrono>
#include <filesystem>

#include "agent/actions/action_dispatch.hpp"
#include "agent/actions/action_records.hpp"
#include "agent/actions/process_actions.hpp"
#include "core/agent_config.hpp"
#include "detection/quarantine/quarantine.hpp"
#include "qm/base/error.hpp"

namespace qm {

// What the file actions work on, so tests can use a temporary tree and a fake process table.
struct FileActionHost {
  QuarantineHost quarantine;  // its dirs name the quarantine folder restore works on too; its agent_key unused
  ProcessHost process;
  // The wait of "process_quarantine" between the kill and the quarantine.
  std::chrono::milliseconds kill_wait{400};
  Config config;  // its agent key is masked in every printed line
};

// The host of a running agent: its directory set and configuration, HOME from the environment, /proc, kill(2).
FileActionHost file_action_host(const ActionContext& ctx);

// "quarantine": "quarantine action missing file path", or quarantine_file's error (after the line
// "Quarantine action error: {message}" on standard error). An action whose file is already stored under an entry
// with its id (carried out before a crash lost its report) succeeds at once; so does such a "process_quarantine",
// before anything is killed, and such a "restore" (its removal on record with its id), after its first line.
Status quarantine_action(const AgentAction& action, const FileActionHost& host);
Status handle_quarantine(const AgentAction& action, ActionContext& ctx);

// "process_quarantine", on the scope alone: "process_quarantine missing scope", "process_quarantine scope.kind
// must be 'process' (got {kind})", "process_quarantine missing scope.pid"; then the file is the scope's path or
// the process's executable (exe_path_for_pid), the process is killed (kill_process_by_pid_str), the wait passes
// and the file is quarantined with the scope's hash. Any failure ends it with "Process quarantine action error:
// {message}" on standard error, so a process that cannot be found or killed is not quarantined.
Status process_quarantine_action(const AgentAction& action, const FileActionHost& host);
Status handle_process_quarantine(const AgentAction& action, ActionContext& ctx);

// "restore": "restore action missing file path"; prints "Restore requested: path={path}, hash={Some(..)|None}"
// and runs restore_quarantined_file on the host's quarantine folder (its errors unchanged, nothing else printed).
Status restore_action(const AgentAction& action, const FileActionHost& host);
Status handle_restore(const AgentAction& action, ActionContext& ctx);

}  // namespace qm

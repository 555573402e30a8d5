// The process action "kill_process" and the two process helpers the process actions share: finding a process's
// executable and killing a process, each by a process identifier the backend sent as text.
//
// A pid names a process only when, trimmed of white space, it is exactly the decimal form of a process in a
// fresh snapshot of the process table: signs, leading zeros, "0" and anything that is not a running process
// match nothing, so no signal ever goes to a process group or to every process.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "agent/actions/action_dispatch.hpp"
#include "agent/actions/action_records.hpp"
#include "agent/sysinfo.hpp"
#include "qm/base/error.hpp"

namespace qm {

// Where the process table is read and how a signal is sent, so tests can use a fake table and record signals.
struct ProcessHost {
  std::filesystem::path proc_root = kProcRoot;
  // Sends `signal` to `pid` as kill(2) does: 0 on success, -1 with errno set on failure. Empty: kill(2).
  std::function<int(pid_t pid, int signal)> send_signal;
};

// The executable path of the process named by `pid`. Errors: "missing pid" (blank text), "pid not found: {pid}"
// (trimmed text), "no exe path available for pid={pid}".
Result<std::string> exe_path_for_pid(std::string_view pid);
Result<std::string> exe_path_for_pid(std::string_view pid, const ProcessHost& host);

// Whether `pid`, trimmed, is exactly the decimal id of this process or of one of its threads.
bool names_own_process(std::string_view pid);

// Sends SIGKILL to the process named by `pid` and returns without waiting for it to end. This process and its
// threads are never signalled. Errors: "refusing to kill the agent's own process {pid}", "missing pid",
// "pid not found: {pid}", "failed to kill pid={pid}" (trimmed text).
Status kill_process_by_pid_str(std::string_view pid);
Status kill_process_by_pid_str(std::string_view pid, const ProcessHost& host);

// "kill_process": the scope's pid killed by kill_process_by_pid_str; no scope or no pid fails with
// "kill_process missing scope.pid". The scope's kind plays no part; nothing is printed.
Status kill_process_action(const AgentAction& action, const ProcessHost& host);
Status handle_kill_process(const AgentAction& action, ActionContext& ctx);

}  // namespace qm

// The agent's side of the quick and deep scans: the ScanServices built from the agent's handles (its effective
// policy, CPU and battery gates and scan counters as functions), the test-and-mark that lets only one deep scan
// run, and the detached task that runs one.
#pragma once

#include <filesystem>
#include <functional>
#include <future>
#include <string>

#include "agent/effective_policy.hpp"
#include "agent/policy.hpp"
#include "agent/run_handles.hpp"
#include "agent/stats.hpp"
#include "core/agent_config.hpp"
#include "core/outbox_actor.hpp"
#include "detection/intel/local_bloom.hpp"
#include "detection/intel/sig_cache.hpp"
#include "detection/scan/scan_services.hpp"
#include "detection/scan/scan_state.hpp"
#include "qm/net/http.hpp"
#include "qm/run/task.hpp"
#include "shared/deep_scan_state.hpp"
#include "shared/health.hpp"

namespace qm {

// The scans' view of the handles. The policy values come from read_effective_policy at each call, the CPU gate
// is should_skip_for_cpu, and each count is made by count_scan with the handles' save order, saved with save_stats.
// `handles` must outlive the result.
ScanServices scan_services(const RunHandles& handles);

// Under one write lock: false when a deep scan runs; otherwise marks it running with its progress reset.
bool try_mark_deep_scan_running(RwLocked<DeepScanState>& state);

// Makes the detached task `fn` named `name` (try_spawn_task), or fails when it cannot be made.
using TaskSpawner = std::function<Status(std::string name, std::function<void()> fn)>;

// Starts a detached task (made by `spawn`) that runs run_deep_scan over the machine's roots with its own copy of the
// run's handles and prints "Deep scan failed: {error}" on standard error when it fails. The caller has marked the
// scan running. `start_gate`, when given, is waited for before the scan begins. A task that cannot be made fails
// with "deep scan task could not be started: {reason}"; nothing runs then, and the scan is no longer marked
// running (`running` and `cancel_requested` cleared).
Status spawn_deep_scan_task(RunHandles handles, std::shared_future<void> start_gate = {},
                            const TaskSpawner& spawn = try_spawn_task);

}  // namespace qm

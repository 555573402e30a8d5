// The remote action "ioc_sweep": reported "completed" at once, then one IOC sweep on a thread of its own that
// nothing waits for; a sweep that ends with an error appends "ioc sweep failed: {error}" to ioc_sweep.log. No gate:
// two actions run two sweeps side by side.
#pragma once

#include "agent/actions/action_dispatch.hpp"
#include "agent/actions/action_records.hpp"
#include "detection/ioc/checks.hpp"
#include "qm/base/error.hpp"

namespace qm {

// The host the sweeps of this agent look at: the process table read through SystemInfo at `proc_root`, and the
// fixed folders under "/".
IocHost agent_ioc_host(const std::filesystem::path& proc_root = "/proc");

// Starts the sweep in the background with its own copy of the run's handles and returns at once.
void start_ioc_sweep(const RunHandles& handles, IocHost host);

// The handler (reports by itself): "completed" through ActionContext::report_outcome, then start_ioc_sweep.
Status handle_ioc_sweep(const AgentAction& action, ActionContext& ctx);

}  // namespace qm

/*
 * Builds the view of the machine an IOC sweep inspects and starts the sweep as a named background
 * task. The handler reports the action before starting the sweep, so the report never waits on the
 * sweep.
 */
#include "agent/actions/ioc_actions.hpp"

#include <utility>

#include "agent/actions/action_report.hpp"
#include "agent/sysinfo.hpp"
#include "detection/ioc/report.hpp"
#include "detection/ioc/sweep.hpp"
#include "qm/base/text.hpp"
#include "qm/run/task.hpp"

namespace qm {

IocHost agent_ioc_host(const std::filesystem::path& proc_root) {
  IocHost host;
  host.proc_root = proc_root;
  // The lambda holds its own copy of proc_root, so it stays valid after this function returns, and
  // each call takes a fresh process snapshot; each pid is narrowed to a 32-bit value.
  host.list_processes = [proc_root] {
    SystemInfo info(proc_root);
    info.refresh_processes_and_cpu();
    std::vector<IocProcess> out;
    out.reserve(info.processes().size());
    for (const ProcessEntry& p : info.processes()) out.push_back({static_cast<std::int32_t>(p.pid), p.name, p.exe});
    return out;
  };
  return host;
}

void start_ioc_sweep(const RunHandles& handles, IocHost host) {
  // The task owns copies of the handles and the host, so it does not depend on the caller's
  // objects; an error's text has the agent key masked and is escaped before it is appended to the
  // log.
  spawn_task("ioc-sweep", [h = handles, host = std::move(host)] {
    Status done = run_ioc_sweep(*h.dirs, h.client, h.config, *h.outbox, h.bloom, h.health, host);
    if (!done) {
      append_log(*h.dirs, kIocSweepLogName,
                 "ioc sweep failed: " + escape_for_log(mask_secrets(done.error().display(), {h.config.agent_key})));
    }
  });
}

Status handle_ioc_sweep(const AgentAction& action, ActionContext& ctx) {
  ctx.report_outcome(action, Status{});
  start_ioc_sweep(ctx.handles, agent_ioc_host());
  return {};
}

}  // namespace qm

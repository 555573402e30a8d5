// quillmarch-service: the endpoint agent's service program.
#include "agent/agent.hpp"
#include "core/service.hpp"
#include "qm/sys/process.hpp"

#include <utility>

int main(int argc, char** argv) {
  const qm::AgentBody body = [](qm::Config config, qm::SharedDirs dirs, qm::SharedEnrolState enrol_state,
                                qm::ProtectionPaused protection_paused, qm::SharedHealth health,
                                qm::SharedDeepScanState deep_scan_state, qm::ServiceEventReceiver events) {
    return qm::run_agent_service(std::move(config), std::move(dirs), std::move(enrol_state),
                                 std::move(protection_paused), std::move(health), std::move(deep_scan_state),
                                 std::move(events));
  };
  // The IPC server's thread is still running at the end, so the process ends without static destructors.
  qm::exit_now(qm::service_main(argc, argv, body));
}

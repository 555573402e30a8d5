// Test support: an agent body for tests of run_console and of the service program's supervision.
#pragma once

#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "core/service.hpp"

namespace qm::test {

// Only waits, holding its inputs, until `stop` is requested (never, when the token has no stop source), and then
// returns success. The service keeps serving IPC meanwhile.
inline AgentBody waiting_agent_body(std::stop_token stop = {}) {
  return [stop](Config, SharedDirs, SharedEnrolState, ProtectionPaused, SharedHealth, SharedDeepScanState,
                ServiceEventReceiver) -> Status {
    // The inputs stay alive for the whole wait, as a real agent would hold them.
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    cv.wait(lock, stop, [] { return false; });
    return {};
  };
}

}  // namespace qm::test

// quillmarch-service-testbodies: the service program with an agent body chosen by QM_TEST_AGENT_BODY, so the
// black-box tests can drive every outcome of the service's supervision:
//   ok     prints the configuration it was given (one "config KEY=VALUE" line per key) and succeeds
//   error  fails with a chain of three texts
//   panic  panics on the main thread
//   wait   waits for ever, like the service's placeholder body
// Built for tests only; never installed.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/service.hpp"
#include "core/support/waiting_agent_body.hpp"
#include "qm/base/env.hpp"
#include "qm/run/task.hpp"
#include "qm/sys/process.hpp"

namespace {

qm::Status ok_body(qm::Config config, qm::SharedDirs, qm::SharedEnrolState, qm::ProtectionPaused, qm::SharedHealth,
                   qm::SharedDeepScanState, qm::ServiceEventReceiver) {
  std::string out;
  out += fmt::format("config api_base_url={}\n", config.api_base_url);
  out += fmt::format("config interval_seconds={}\n", config.interval_seconds);
  out += fmt::format("config device_id={}\n", config.device_id);
  out += fmt::format("config agent_key={}\n", config.agent_key);
  out += fmt::format("config qm_update_interval_secs={}\n", config.qm_update_interval_secs);
  out += fmt::format("config quick_scan_interval_seconds={}\n", config.quick_scan_interval_seconds);
  out += fmt::format("config quick_scan_max_files_per_cycle={}\n", config.quick_scan_max_files_per_cycle);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return {};
}

qm::Status error_body(qm::Config, qm::SharedDirs, qm::SharedEnrolState, qm::ProtectionPaused, qm::SharedHealth,
                      qm::SharedDeepScanState, qm::ServiceEventReceiver) {
  return qm::fail(
      qm::Error("connection refused by test backend").context("register device").context("agent start-up failed"));
}

qm::Status panic_body(qm::Config, qm::SharedDirs, qm::SharedEnrolState, qm::ProtectionPaused, qm::SharedHealth,
                      qm::SharedDeepScanState, qm::ServiceEventReceiver) {
  qm::panic("boom");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string name = qm::process_env("QM_TEST_AGENT_BODY").value_or("");
  qm::AgentBody body;
  if (name == "ok") {
    body = ok_body;
  } else if (name == "error") {
    body = error_body;
  } else if (name == "panic") {
    body = panic_body;
  } else if (name == "wait") {
    body = qm::test::waiting_agent_body();
  } else {
    std::fprintf(stderr, "QM_TEST_AGENT_BODY must be ok, error, panic or wait\n");
    return 64;
  }
  qm::exit_now(qm::service_main(argc, argv, body));
}

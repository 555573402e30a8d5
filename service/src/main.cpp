// quillmarch-service: the endpoint agent's service program.
#include "qm/process.hpp"
#include "service.hpp"

int main(int argc, char** argv) {
  // PLACEHOLDER agent body: until the agent exists, the service only waits (serving IPC) for its agent run.
  // Replace waiting_agent_body() with the real agent body when it lands.
  const qm::AgentBody body = qm::waiting_agent_body();
  // The IPC server's thread is still running at the end, so the process ends without static destructors.
  qm::exit_now(qm::service_main(argc, argv, body));
}

// The agent's version text, reported in registration, telemetry, the IPC reply and the update query.
#include <string>

namespace qm {
std::string agent_version() { return "1.2.12"; }
}  // namespace qm

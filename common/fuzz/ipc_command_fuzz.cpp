// Fuzzes the readers of IPC request and reply bodies with arbitrary bytes. A body that reads must survive a round
// trip: written again and read back, it gives the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qm/base/text.hpp"
#include "qm/ipc/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  if (auto command = qm::read_agent_command(body)) {
    auto again = qm::read_agent_command(qm::write_agent_command(*command));
    if (!again || !(*again == *command)) std::abort();
  } else if (command.error().message().empty()) {
    std::abort();
  }

  if (auto reply = qm::read_agent_reply(body)) {
    auto again = qm::read_agent_reply(qm::write_agent_reply(*reply));
    if (!again) std::abort();
    // Texts that are not valid UTF-8 are written with U+FFFD in their place, so only valid bodies must give the
    // same record back.
    if (!(*again == *reply) && qm::is_valid_utf8(body)) std::abort();
  }
  return 0;
}

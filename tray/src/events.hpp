// What the tray's worker threads post to its event loop.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "qm/ipc/protocol.hpp"

namespace qm::tray {

struct UserEvent {
  enum class Kind : std::uint8_t { Status, StatusError, CommandReply, CommandError };

  Kind kind = Kind::StatusError;
  AgentCommand command;  // CommandReply, CommandError
  AgentReply reply;      // Status, CommandReply
  std::string error;     // StatusError, CommandError: the error's text

  static UserEvent status(AgentReply reply) { return {Kind::Status, {}, std::move(reply), {}}; }
  static UserEvent status_error(std::string error) { return {Kind::StatusError, {}, {}, std::move(error)}; }
  static UserEvent command_reply(AgentCommand command, AgentReply reply) {
    return {Kind::CommandReply, command, std::move(reply), {}};
  }
  static UserEvent command_error(AgentCommand command, std::string error) {
    return {Kind::CommandError, command, {}, std::move(error)};
  }
};

}  // namespace qm::tray

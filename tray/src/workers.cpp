#include "tray/workers.hpp"

#include <thread>

#include "qm/base/text.hpp"
#include "qm/run/task.hpp"
#include "tray/ipc.hpp"
#include "tray/tray_log.hpp"

namespace qm::tray {

void poll_status(const WorkerHost& seams) {
  const AgentCommand get_status = AgentCommand::of(AgentCommand::Type::GetStatus);
  while (true) {
    auto reply = seams.send(get_status);
    if (reply) {
      (void)seams.post(UserEvent::status(std::move(*reply)));
    } else {
      std::string text = reply.error().debug();
      // The error can quote the service's reply (a JSON reader's message names the value it refused).
      seams.log("[tray] GetStatus error: " + escape_for_log(text));
      (void)seams.post(UserEvent::status_error(std::move(text)));
    }
    if (!seams.pause(kStatusPollPause)) return;
  }
}

void run_command(const WorkerHost& seams, const AgentCommand& command) {
  auto reply = seams.send(command);
  if (reply) {
    (void)seams.post(UserEvent::command_reply(command, std::move(*reply)));
  } else {
    (void)seams.post(UserEvent::command_error(command, reply.error().debug()));
  }
}

WorkerHost program_seams(std::function<bool(UserEvent)> post) {
  WorkerHost seams;
  seams.send = [](const AgentCommand& command) { return send_cmd(command); };
  seams.post = std::move(post);
  seams.log = [](const std::string& line) { log_line(line); };
  seams.pause = [](std::chrono::milliseconds pause) {
    std::this_thread::sleep_for(pause);
    return true;
  };
  return seams;
}

void spawn_status_poller(std::function<bool(UserEvent)> post) {
  spawn_task("tray-status", [seams = program_seams(std::move(post))] { poll_status(seams); });
}

void spawn_command(std::function<bool(UserEvent)> post, const AgentCommand& command) {
  spawn_task("tray-command", [seams = program_seams(std::move(post)), command] { run_command(seams, command); });
}

}  // namespace qm::tray

/*
 * Runs the blocking IPC work off the event loop and hands results back through a posting function.
 * Every dependency comes through WorkerHost (send, post, log, pause), so poll_status and
 * run_command can be driven without threads or sockets. The production host wires in send_cmd,
 * log_line and a plain sleep, and each spawn function gives its thread a host copy of its own. A
 * false return from post is ignored, so an event is dropped when the loop is gone.
 */
#include "tray/workers.hpp"

#include <thread>

#include "qm/base/text.hpp"
#include "qm/run/task.hpp"
#include "tray/ipc.hpp"
#include "tray/tray_log.hpp"

namespace qm::tray {

void poll_status(const WorkerHost& host) {
  const AgentCommand get_status = AgentCommand::of(AgentCommand::Type::GetStatus);
  while (true) {
    auto reply = host.send(get_status);
    if (reply) {
      (void)host.post(UserEvent::status(std::move(*reply)));
    } else {
      // The unescaped text goes to the loop; only the copy written to the log is escaped.
      std::string text = reply.error().debug();
      // The error can quote the service's reply (a JSON reader's message names the value it refused).
      host.log("[tray] GetStatus error: " + escape_for_log(text));
      (void)host.post(UserEvent::status_error(std::move(text)));
    }
    // Only the pause can end the loop; the production pause always returns true, so that poll
    // thread never returns.
    if (!host.pause(kStatusPollPause)) return;
  }
}

void run_command(const WorkerHost& host, const AgentCommand& command) {
  auto reply = host.send(command);
  if (reply) {
    (void)host.post(UserEvent::command_reply(command, std::move(*reply)));
  } else {
    (void)host.post(UserEvent::command_error(command, reply.error().debug()));
  }
}

WorkerHost production_worker_host(std::function<bool(UserEvent)> post) {
  WorkerHost host;
  // send_cmd blocks for up to several seconds of deadlines, which is why it runs only on these
  // threads.
  host.send = [](const AgentCommand& command) { return send_cmd(command); };
  host.post = std::move(post);
  host.log = [](const std::string& line) { log_line(line); };
  host.pause = [](std::chrono::milliseconds pause) {
    std::this_thread::sleep_for(pause);
    return true;
  };
  return host;
}

void spawn_status_poller(std::function<bool(UserEvent)> post) {
  // The host is moved into the lambda's capture, so the detached thread owns everything it calls.
  spawn_task("tray-status", [host = production_worker_host(std::move(post))] { poll_status(host); });
}

void spawn_command(std::function<bool(UserEvent)> post, const AgentCommand& command) {
  spawn_task("tray-command", [host = production_worker_host(std::move(post)), command] { run_command(host, command); });
}

}  // namespace qm::tray

// The threads that wait on the service for the event loop: the status poll thread, which asks for the status at
// once and then 2 s after each call ends, and one short-lived thread per menu command.
#pragma once

#include <chrono>
#include <functional>

#include "qm/base/error.hpp"
#include "qm/ipc/protocol.hpp"
#include "tray/events.hpp"

namespace qm::tray {

// The pause between the end of one status call and the start of the next.
inline constexpr std::chrono::milliseconds kStatusPollPause{2000};

// What the threads use: the IPC call, the loop's proxy (false when the loop is gone; the event is then dropped),
// the log, and the pause (false ends the loop; the program's pause always returns true).
struct WorkerHost {
  std::function<Result<AgentReply>(const AgentCommand&)> send;
  std::function<bool(UserEvent)> post;
  std::function<void(const std::string&)> log;
  std::function<bool(std::chrono::milliseconds)> pause;
};

// The status poll loop: GetStatus, post Status or (after the log line "[tray] GetStatus error: {error}")
// StatusError, pause 2 s, again; until the pause says stop.
void poll_status(const WorkerHost& host);

// One command: send it and post CommandReply or CommandError. Writes no log line.
void run_command(const WorkerHost& host, const AgentCommand& command);

// The program's host: send_cmd, the given proxy, log_line and a plain sleep.
WorkerHost production_worker_host(std::function<bool(UserEvent)> post);

// Starts the status poll thread and a command thread (detached); a thread that cannot be started is the panic
// "failed to spawn thread".
void spawn_status_poller(std::function<bool(UserEvent)> post);
void spawn_command(std::function<bool(UserEvent)> post, const AgentCommand& command);

}  // namespace qm::tray

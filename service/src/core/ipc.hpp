// The server of the local IPC protocol (records, frames and the client are in qm/ipc/). It listens on a Unix-domain
// socket, answers every request from the state the agent publishes, and turns the commands that need the agent
// into ServiceEvents.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <stop_token>
#include <thread>

#include "qm/base/error.hpp"
#include "qm/ipc/client.hpp"
#include "qm/ipc/frames.hpp"
#include "qm/ipc/protocol.hpp"
#include "qm/version.hpp"
#include "shared/deep_scan_state.hpp"
#include "shared/enrol_state.hpp"
#include "shared/health.hpp"
#include "shared/service_events.hpp"

namespace qm {

// ------------------------------------------------------------------------------------------------------ server

// The shared handles the server reads and the sender it queues events on.
struct IpcShared {
  ServiceEventSender events;
  SharedEnrolState enrol;
  SharedDeepScanState deep_scan;
  SharedHealth health;
};

// The socket path rule (ipc_socket_path_for) with /run/quillmarch and the process's data directory, looked at on
// every call.
std::filesystem::path ipc_socket_path();

// Builds the reply to one command from the shared state, queueing the command's event (sending never waits and
// its result is ignored). Takes each read lock on its own and for a moment only.
AgentReply handle_command(const AgentCommand& command, IpcShared& shared);

// The server's time limits: a whole request (its 4-byte header and its body) within `request` of the start of its
// conversation, so clients that trickle their bytes cannot hold a conversation for long; the reply written within
// `reply` of being built, so a client that never reads it cannot either.
struct IpcServerDeadlines {
  std::chrono::milliseconds request{2000};
  std::chrono::milliseconds reply{10000};
};
inline constexpr IpcServerDeadlines kIpcServerDeadlines{};

// Conversations in progress at once, and how many of them the connections of one peer user (SO_PEERCRED) may hold,
// so one local user cannot keep another user's tray from being answered.
inline constexpr std::size_t kMaxConversations = 32;
inline constexpr std::size_t kMaxConversationsPerPeer = 8;
// Accepted connections that wait for a conversation: per peer user, and in all. A connection past these bounds is
// closed unanswered, unless it comes from root or the server's own user: the server then stops accepting until
// one of that user's waiting connections starts its conversation (later clients wait in the listen queue).
inline constexpr std::size_t kMaxWaitingPerPeer = 24;
inline constexpr std::size_t kMaxWaiting = 128;

// Binds a listening socket at `path` (its parent created, whatever file is at the path removed first, mode 0660
// fixed at creation) and serves it on the calling thread: non-blocking sockets and one poll loop that accepts,
// reads each request, answers it from the shared state and writes the reply, with the limits above. A connection
// that must wait for a conversation starts its request time limit when its conversation starts. Conversation
// failures are printed "IPC handler error: {e}" on standard error (before the connection closes) and never stop
// the loop. Returns only with a start-up or accept error, or with success once `stop` is requested (tests and
// benchmarks); connections still open then are closed unanswered.
Status accept_loop_unix(const std::filesystem::path& path, IpcShared shared,
                        const IpcServerDeadlines& deadlines = kIpcServerDeadlines, std::stop_token stop = {});

// Starts the server on a detached thread of its own on ipc_socket_path() and returns at once. A loop that ends
// prints "IPC unix accept loop error: {e}" on standard error; the service goes on without IPC. A thread that
// cannot be created is a panic ("failed to spawn thread").
void spawn_ipc_server(ServiceEventSender events, SharedEnrolState enrol, SharedDeepScanState deep_scan,
                      SharedHealth health);

// The same server on `path`, on a joinable thread: destroying the thread stops the loop and joins it (tests,
// benchmarks, test programs).
std::jthread spawn_ipc_server_at(std::filesystem::path path, IpcShared shared,
                                 IpcServerDeadlines deadlines = kIpcServerDeadlines);

// ------------------------------------------------------------------------------------------------------ client

// client_get_status on ipc_socket_path().
Result<AgentReply> client_get_status();

}  // namespace qm

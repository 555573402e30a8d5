// The server of the local IPC protocol (records, frames and the client are in qm/ipc/). It listens on a Unix-domain
// socket, answers every request from the state the agent publishes, and turns the commands that need the agent
// into ServiceEvents.
#pragma once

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

// The server's time limits for a request: its 4-byte header within 2 s (what the tray itself allows for sending
// it), so clients that trickle their bytes cannot hold every conversation slot for long; the body within a further
// 10 s; the reply written within 10 s.
inline constexpr FrameDeadlines kIpcServerDeadlines{.header = std::chrono::milliseconds(2000),
                                                    .body = std::chrono::milliseconds(10000),
                                                    .reply = std::chrono::milliseconds(10000)};

// One conversation on an accepted connection: read the request frame, answer it, and return. The caller closes
// the connection. Any failure ends the conversation without (a complete) reply and is returned.
Status handle_conn_generic(int fd, IpcShared& shared, const FrameDeadlines& deadlines = kIpcServerDeadlines);

// Binds a listening socket at `path` (its parent created, whatever file is at the path removed first, mode 0660
// fixed at creation) and serves it: at most kMaxConversations conversations at once, each on a thread of its
// own; a further accepted connection waits until one ends, and no more are accepted meanwhile. Handler failures
// are printed "IPC handler error: {e}" on standard error and never stop the loop. Returns only with a start-up or
// accept error, or with success once `stop` is requested (tests and benchmarks).
inline constexpr std::size_t kMaxConversations = 32;
Status accept_loop_unix(const std::filesystem::path& path, IpcShared shared,
                        const FrameDeadlines& deadlines = kIpcServerDeadlines, std::stop_token stop = {});

// Starts the server on a detached thread of its own on ipc_socket_path() and returns at once. A loop that ends
// prints "IPC unix accept loop error: {e}" on standard error; the service goes on without IPC. A thread that
// cannot be created is a panic ("failed to spawn thread").
void spawn_ipc_server(ServiceEventSender events, SharedEnrolState enrol, SharedDeepScanState deep_scan,
                      SharedHealth health);

// The same server on `path`, on a joinable thread: destroying the thread stops the loop and joins it (tests,
// benchmarks, test programs).
std::jthread spawn_ipc_server_at(std::filesystem::path path, IpcShared shared,
                                 FrameDeadlines deadlines = kIpcServerDeadlines);

// ------------------------------------------------------------------------------------------------------ client

// client_get_status on ipc_socket_path().
Result<AgentReply> client_get_status();

}  // namespace qm

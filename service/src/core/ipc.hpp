// The local IPC protocol and its server. One connection carries one request and one reply, each a frame of a 4-byte
// little-endian length and a compact JSON body of at most 1 MiB. The server listens on a Unix-domain socket, answers
// every request from the state the agent publishes, and turns the commands that need the agent into ServiceEvents.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "shared/enrol_state.hpp"
#include "shared/health.hpp"
#include "shared/deep_scan_state.hpp"
#include "qm/base/error.hpp"
#include "qm/version.hpp"
#include "shared/service_events.hpp"

namespace qm {

// ------------------------------------------------------------------------------------------------------ records

// A request. Only PauseProtection carries a payload (`pause`: true pauses, false resumes).
struct AgentCommand {
  enum class Type : std::uint8_t { PauseProtection, DeepScan, CancelDeepScan, Ping, GetStatus, CheckForUpdates };

  Type type = Type::Ping;
  bool pause = false;

  static AgentCommand pause_protection(bool pause) { return {Type::PauseProtection, pause}; }
  static AgentCommand of(Type type) { return {type, false}; }

  bool operator==(const AgentCommand&) const = default;
};

// The variant name of a command type ("PauseProtection", ...).
std::string_view agent_command_name(AgentCommand::Type type);

// The reply; absent optional fields are written as null.
struct AgentReply {
  bool ok = false;
  std::string message;
  std::optional<bool> needs_enrol;
  std::optional<std::string> enrol_url;
  std::optional<std::string> enrol_code;
  std::optional<DeepScanStatus> deep_scan;
  std::optional<std::string> agent_version;
  std::optional<ProtectionHealth> protection_health;

  bool operator==(const AgentReply&) const = default;
};

// JSON forms, keys in their fixed order: {"type":...} plus "data" for PauseProtection only; the reply and the
// deep-scan status with every key present, null for an absent value; the health as its name.
nlohmann::ordered_json agent_command_json(const AgentCommand& command);
nlohmann::ordered_json agent_reply_json(const AgentReply& reply);
nlohmann::ordered_json deep_scan_status_json(const DeepScanStatus& status);
nlohmann::ordered_json protection_health_json(ProtectionHealth health);

// Compact JSON bodies of the records.
std::string write_agent_command(const AgentCommand& command);
std::string write_agent_reply(const AgentReply& reply);

// Readers of whole bodies (one JSON value, optionally surrounded by white space). Errors are the JSON reader's
// messages with the position of the fault, e.g. "missing field `type` at line 1 column 2".
Result<AgentCommand> read_agent_command(std::string_view body);
Result<AgentReply> read_agent_reply(std::string_view body);
Result<DeepScanStatus> read_deep_scan_status(std::string_view body);
Result<ProtectionHealth> read_protection_health(std::string_view body);

// -------------------------------------------------------------------------------------------------------- frames

// The largest body a reader accepts.
inline constexpr std::uint32_t kMaxFrameLen = 1048576;

// Time limits of read_frame (the whole 4-byte header, then a fresh limit for the whole body) and of the server's
// reply write (the whole frame), so a client that stops reading cannot hold a conversation for ever.
struct FrameDeadlines {
  std::chrono::milliseconds header{5000};
  std::chrono::milliseconds body{10000};
  std::chrono::milliseconds reply{10000};
};

// The time limit of write_frame when the caller names none.
inline constexpr std::chrono::milliseconds kFrameWriteLimit{10000};

// Reads one frame from a connected stream socket and returns its body. Errors: "deadline has elapsed",
// "early eof", "IPC frame too large: {N} bytes" (before any body byte is read), or the socket's own error.
Result<std::string> read_frame(int fd, const FrameDeadlines& deadlines = {});

// Writes a length header and `body` in full within `limit`, counted from now; a peer that does not take the bytes
// in time gives "deadline has elapsed", a closed peer the broken-pipe error (never a signal). A body longer than
// 4,294,967,295 bytes fails with "IPC frame too large to encode".
Status write_frame(int fd, std::string_view body, std::chrono::milliseconds limit = kFrameWriteLimit);

// The record's compact JSON as one frame.
Status write_frame_json(int fd, const AgentCommand& command, std::chrono::milliseconds limit = kFrameWriteLimit);
Status write_frame_json(int fd, const AgentReply& reply, std::chrono::milliseconds limit = kFrameWriteLimit);

// ------------------------------------------------------------------------------------------------------ server

// The shared handles the server reads and the sender it queues events on.
struct IpcShared {
  ServiceEventSender events;
  SharedEnrolState enrol;
  SharedDeepScanState deep_scan;
  SharedHealth health;
};

// The socket path: {run_dir}/quillmarch.sock when `run_dir` exists (any kind of file, links followed), else
// {data_dir}/quillmarch.sock. Creates nothing.
std::filesystem::path ipc_socket_path_for(const std::filesystem::path& run_dir,
                                          const std::filesystem::path& data_dir);
// The rule with /run/quillmarch and the process's data directory, looked at on every call.
std::filesystem::path ipc_socket_path();

// Builds the reply to one command from the shared state, queueing the command's event (sending never waits and
// its result is ignored). Takes each read lock on its own and for a moment only.
AgentReply handle_command(const AgentCommand& command, IpcShared& shared);

// One conversation on an accepted connection: read the request frame, answer it, and return. The caller closes
// the connection. Any failure ends the conversation without (a complete) reply and is returned.
Status handle_conn_generic(int fd, IpcShared& shared, const FrameDeadlines& deadlines = {});

// Binds a listening socket at `path` (its parent created, whatever file is at the path removed first, mode 0660
// fixed at creation) and serves it: at most kMaxConversations conversations at once, each on a thread of its
// own; a further accepted connection waits until one ends, and no more are accepted meanwhile. Handler failures
// are printed "IPC handler error: {e}" on standard error and never stop the loop. Returns only with a start-up or
// accept error, or with success once `stop` is requested (tests and benchmarks).
inline constexpr std::size_t kMaxConversations = 32;
Status accept_loop_unix(const std::filesystem::path& path, IpcShared shared, const FrameDeadlines& deadlines = {},
                        std::stop_token stop = {});

// Starts the server on a detached thread of its own on ipc_socket_path() and returns at once. A loop that ends
// prints "IPC unix accept loop error: {e}" on standard error; the service goes on without IPC. A thread that
// cannot be created is a panic ("failed to spawn thread").
void spawn_ipc_server(ServiceEventSender events, SharedEnrolState enrol, SharedDeepScanState deep_scan,
                      SharedHealth health);

// The same server on `path`, on a joinable thread: destroying the thread stops the loop and joins it (tests,
// benchmarks, test programs).
std::jthread spawn_ipc_server_at(std::filesystem::path path, IpcShared shared, FrameDeadlines deadlines = {});

// ------------------------------------------------------------------------------------------------------ client

// One GetStatus conversation with the service on ipc_socket_path() (or `path`): connect, send, read the reply.
// Errors are returned as they come: the connect/read/write error, "deadline has elapsed", "early eof", the frame
// errors and the JSON reader's message.
Result<AgentReply> client_get_status();
Result<AgentReply> client_get_status(const std::filesystem::path& path);

}  // namespace qm

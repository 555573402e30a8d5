// The tray's side of the local IPC protocol: where it looks for the service's socket, and one command per
// connection with bounded waits. Only a socket served by root or by the tray's own user is talked to.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "qm/base/error.hpp"
#include "qm/ipc/protocol.hpp"

namespace qm::tray {

// The socket path for the given inputs: {run_dir}/quillmarch.sock when the metadata of `run_dir` can be read (links
// followed, any kind of file); else {xdg_runtime_dir}/quillmarch.sock when that variable is set and valid UTF-8
// (unchanged: an empty value gives the relative name "quillmarch.sock"); else "/tmp/quillmarch.sock".
std::filesystem::path endpoint_path_for(const std::filesystem::path& run_dir,
                                        const std::optional<std::string>& xdg_runtime_dir);

// The same for this process: run dir "/run/quillmarch" and XDG_RUNTIME_DIR, read on every call.
std::filesystem::path endpoint_path();

// The text form of a command for log lines: "GetStatus", "DeepScan", "PauseProtection(true)", ...
std::string command_text(const AgentCommand& command);

// Whether a socket whose serving process runs as `peer_uid` may be talked to by a tray running as `own_uid`.
bool peer_allowed(uid_t peer_uid, uid_t own_uid);

// The client's fixed numbers; tests shorten the waits.
struct ClientLimits {
  int attempts = 5;
  std::chrono::milliseconds retry_pause{50};
  std::chrono::milliseconds header_write{2000};
  std::chrono::milliseconds body_write{2000};
  std::chrono::milliseconds reply_header{2000};
  std::chrono::milliseconds reply_body{4000};
};

// One command on a fresh connection to the socket that `endpoint` names (asked again before every attempt).
// Up to `attempts` connections are tried, each failure followed by the pause; the last failure is returned.
// Once connected, every failure ends the call: the peer check ("refusing the socket {path}: it is served by uid
// {uid}, neither root nor this user"), "deadline has elapsed", "early eof", "IPC frame too large: {n} bytes",
// the socket's own error, or the JSON reader's message. Errors carry one text and no context.
Result<AgentReply> send_cmd_with(const AgentCommand& command, const std::function<std::filesystem::path()>& endpoint,
                                 const ClientLimits& limits = {});

// The blocking entry of every caller: send_cmd_with(command, endpoint_path).
Result<AgentReply> send_cmd(const AgentCommand& command);

}  // namespace qm::tray

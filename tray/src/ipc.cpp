/*
 * Finds the service's socket, connects to it, checks who serves it, and exchanges one framed
 * command for one framed reply. send_cmd_with drives the whole path: it asks `endpoint` for a path
 * and calls connect_once, retrying up to the limit. Once connected, it runs check_peer on the same
 * descriptor, then write_frame, read_frame and read_agent_reply, in that order. No state is shared
 * between calls; each call makes its own connection.
 */
#include "tray/ipc.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "qm/base/env.hpp"
#include "qm/base/text.hpp"
#include "qm/ipc/client.hpp"
#include "qm/ipc/frames.hpp"
#include "qm/sys/files.hpp"

namespace qm::tray {

namespace fs = std::filesystem;

fs::path endpoint_path_for(const fs::path& run_dir, const std::optional<std::string>& xdg_runtime_dir) {
  struct stat st {};
  // stat succeeds for any kind of file and follows links, so an existing /run/quillmarch wins over
  // XDG_RUNTIME_DIR even when it is not a directory.
  if (::stat(run_dir.c_str(), &st) == 0) return run_dir / "quillmarch.sock";
  if (xdg_runtime_dir && is_valid_utf8(*xdg_runtime_dir)) {
    // An empty but valid value yields a relative name, resolved against the working directory at
    // connect time.
    if (xdg_runtime_dir->empty()) return "quillmarch.sock";
    return fs::path(*xdg_runtime_dir) / "quillmarch.sock";
  }
  // Reached when the run dir cannot be stat'ed and the variable is unset or not valid UTF-8.
  return "/tmp/quillmarch.sock";
}

fs::path endpoint_path() { return endpoint_path_for("/run/quillmarch", process_env("XDG_RUNTIME_DIR")); }

std::string command_text(const AgentCommand& command) {
  std::string text(agent_command_name(command.type));
  // Only PauseProtection carries an argument: pause=false gives "PauseProtection(false)".
  if (command.type == AgentCommand::Type::PauseProtection) text += command.pause ? "(true)" : "(false)";
  return text;
}

// uid 0 is root; any other uid must match the tray's effective uid.
bool peer_allowed(uid_t peer_uid, uid_t own_uid) { return peer_uid == 0 || peer_uid == own_uid; }

namespace {

Result<UniqueFd> connect_once(const fs::path& path) {
  QM_TRY_ASSIGN(sockaddr_un addr, unix_socket_address(path));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail_last_os();
  // Only EINTR repeats the connect; any other errno ends this attempt and lets the caller's retry
  // loop decide.
  while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINTR) return fail_last_os();
  }
  return fd;
}

// The credentials the kernel recorded for the process that serves the socket (taken when it called listen).
Status check_peer(int fd, const fs::path& path) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return fail_last_os();
  if (!peer_allowed(cred.uid, ::geteuid())) {
    return fail(fmt::format("refusing the socket {}: it is served by uid {}, neither root nor this user",
                            debug_path(path), cred.uid));
  }
  return {};
}

}  // namespace

Result<AgentReply> send_cmd_with(const AgentCommand& command, const std::function<fs::path()>& endpoint,
                                 const ClientLimits& limits) {
  std::optional<Error> last;
  UniqueFd conn;
  fs::path path;
  // With attempts set to 0 the loop never runs, `last` stays empty and the call fails with "no
  // connection attempt made".
  for (int attempt = 0; attempt < limits.attempts; ++attempt) {
    path = endpoint();
    auto fd = connect_once(path);
    if (fd) {
      conn = std::move(*fd);
      break;
    }
    last = std::move(fd.error());
    // The pause follows every failure, the last one included: with the defaults, five failures
    // cost about 5 × 50 = 250 ms of sleeping.
    std::this_thread::sleep_for(limits.retry_pause);
  }
  if (!conn) return fail(last ? std::move(*last) : Error("no connection attempt made"));

  // `path` still holds the name from the successful attempt, so a refusal message names the socket
  // actually connected to.
  QM_TRY(check_peer(conn.get(), path));
  QM_TRY(write_frame(conn.get(), write_agent_command(command), limits.header_write, limits.body_write));
  FrameDeadlines deadlines;
  deadlines.header = limits.reply_header;
  deadlines.body = limits.reply_body;
  QM_TRY_ASSIGN(std::string body, read_frame(conn.get(), deadlines));
  return read_agent_reply(body);
}

Result<AgentReply> send_cmd(const AgentCommand& command) {
  return send_cmd_with(command, [] { return endpoint_path(); });
}

}  // namespace qm::tray

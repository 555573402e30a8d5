/*
 * Locates the agent's Unix socket and makes one status request over it. It builds the address,
 * connects, sends a GetStatus command frame, then reads one reply frame and parses it.
 */
#include "qm/ipc/client.hpp"

#include <sys/socket.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "qm/ipc/frames.hpp"
#include "qm/sys/files.hpp"

namespace qm {

namespace fs = std::filesystem;

// ------------------------------------------------------------------------------------------------- socket path

fs::path ipc_socket_path_for(const fs::path& run_dir, const fs::path& data_dir) {
  struct stat st {};
  // The run directory wins whenever it exists; otherwise the socket path is placed in the data
  // directory.
  if (::stat(run_dir.c_str(), &st) == 0) return run_dir / "quillmarch.sock";
  return data_dir / "quillmarch.sock";
}

Result<sockaddr_un> unix_socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& bytes = path.native();
  if (bytes.find('\0') != std::string::npos) return fail("paths must not contain interior null bytes");
  // sun_path must keep room for the terminating null that the zeroed struct supplies, so a path of
  // exactly sizeof sun_path bytes is refused.
  if (bytes.size() >= sizeof addr.sun_path) return fail("path must be shorter than SUN_LEN");
  std::memcpy(addr.sun_path, bytes.data(), bytes.size());
  return addr;
}

// ----------------------------------------------------------------------------------------------------- client

Result<AgentReply> client_get_status(const fs::path& path) {
  QM_TRY_ASSIGN(sockaddr_un addr, unix_socket_address(path));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail_last_os();
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail_last_os();
  QM_TRY(write_frame_json(fd.get(), AgentCommand::of(AgentCommand::Type::GetStatus)));
  QM_TRY_ASSIGN(std::string body, read_frame(fd.get()));
  return read_agent_reply(body);
}

}  // namespace qm

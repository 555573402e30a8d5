// The client side of the local IPC protocol: where the service's socket is, and one status conversation with it.
#pragma once

#include <sys/un.h>

#include <filesystem>

#include "qm/base/error.hpp"
#include "qm/ipc/protocol.hpp"

namespace qm {

// The socket path: {run_dir}/quillmarch.sock when `run_dir` exists (any kind of file, links followed), else
// {data_dir}/quillmarch.sock. Creates nothing.
std::filesystem::path ipc_socket_path_for(const std::filesystem::path& run_dir, const std::filesystem::path& data_dir);

// The address of a Unix-domain socket at `path`. Errors: "paths must not contain interior null bytes",
// "path must be shorter than SUN_LEN".
Result<sockaddr_un> unix_socket_address(const std::filesystem::path& path);

// One GetStatus conversation with the service on `path`: connect, send, read the reply. Errors are returned as
// they come: the connect/read/write error, "deadline has elapsed", "early eof", the frame errors and the JSON
// reader's message.
Result<AgentReply> client_get_status(const std::filesystem::path& path);

}  // namespace qm

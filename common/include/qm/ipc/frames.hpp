// The frames of the local IPC protocol. One connection carries one request and one reply, each a frame of a 4-byte
// little-endian length and a compact JSON body of at most 1 MiB.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "qm/base/error.hpp"
#include "qm/ipc/protocol.hpp"

namespace qm {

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
// The same with one limit for the 4-byte header and a fresh one, counted once the header is out, for the body.
Status write_frame(int fd, std::string_view body, std::chrono::milliseconds header_limit,
                   std::chrono::milliseconds body_limit);

// The record's compact JSON as one frame.
Status write_frame_json(int fd, const AgentCommand& command, std::chrono::milliseconds limit = kFrameWriteLimit);
Status write_frame_json(int fd, const AgentReply& reply, std::chrono::milliseconds limit = kFrameWriteLimit);

}  // namespace qm

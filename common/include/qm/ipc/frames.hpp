// The frames of the local IPC protocol. One connection carries one request and one reply, each a frame of a 4-byte
// little-endian length and a compact JSON body of at most 1 MiB.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "qm/base/error.hpp"
#include "qm/ipc/protocol.hpp"

namespace qm {

// The largest body a reader accepts.
inline constexpr std::uint32_t kMaxFrameLen = 1048576;

// Time limits of read_frame: the whole 4-byte header, then a fresh limit for the whole body.
struct FrameDeadlines {
  std::chrono::milliseconds header{5000};
  std::chrono::milliseconds body{10000};
};

// The time limit of write_frame when the caller names none.
inline constexpr std::chrono::milliseconds kFrameWriteLimit{10000};

// The body length a frame's 4-byte header announces; "IPC frame too large: {N} bytes" above kMaxFrameLen.
Result<std::uint32_t> frame_body_length(const unsigned char (&header)[4]);

// The 4-byte header of a frame whose body is `size` bytes; "IPC frame too large to encode" past 4,294,967,295.
Result<std::array<char, 4>> frame_header(std::size_t size);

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

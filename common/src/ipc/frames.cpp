/*
 * Frames IPC messages as a 4-byte little-endian length followed by the body, and moves them over a
 * socket under deadlines. Reads and writes use non-blocking calls gated by ppoll in wait_ready, so
 * each frame part finishes within its own limit or fails with kDeadlineElapsed. A peer closing
 * mid-frame gives kEarlyEof. The header length is checked against kMaxFrameLen before the body
 * buffer is allocated.
 */
#include "qm/ipc/frames.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <limits>

#include <fmt/format.h>

namespace qm {

// ----------------------------------------------------------------------------------------------------- frames

namespace {

using SteadyClock = std::chrono::steady_clock;

// Waits until `fd` is ready for `events` or `deadline` has passed: true when ready (or an error is pending, which the
// next call reports), false at the deadline.
Result<bool> wait_ready(int fd, short events, SteadyClock::time_point deadline) {
  while (true) {
    // The remaining time is recomputed on each pass, so interruptions by signals do not stretch
    // the overall deadline.
    const auto now = SteadyClock::now();
    if (now >= deadline) return false;
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
    struct timespec ts {};
    ts.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
    struct pollfd pfd {};
    pfd.fd = fd;
    pfd.events = events;
    // ppoll takes a timespec, so the remaining time is passed with nanosecond precision.
    const int ready = ::ppoll(&pfd, 1, &ts, nullptr);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail_last_os();
    }
    // A timeout result of 0 loops back, and the deadline check at the top then returns false.
    if (ready > 0) return true;
  }
}

// Reads exactly `size` bytes into `buf` within `limit`, counted from now.
Status read_exact(int fd, char* buf, std::size_t size, std::chrono::milliseconds limit) {
  // The deadline covers the whole read, not each chunk, so a peer trickling bytes still fails once
  // limit has passed.
  const auto deadline = SteadyClock::now() + limit;
  std::size_t got = 0;
  while (got < size) {
    QM_TRY_ASSIGN(const bool ready, wait_ready(fd, POLLIN, deadline));
    if (!ready) return fail(kDeadlineElapsed);
    // MSG_DONTWAIT keeps recv from blocking past the deadline after a spurious wake-up; EAGAIN and
    // EINTR just return to waiting.
    const ssize_t n = ::recv(fd, buf + got, size - got, MSG_DONTWAIT);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return fail(kEarlyEof);
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return fail_last_os();
    }
  }
  return {};
}

// Sends every byte of `head` and then of `body` within `limit`, counted from now, never raising SIGPIPE.
Status send_all(int fd, std::string_view head, std::string_view body, std::chrono::milliseconds limit) {
  const auto deadline = SteadyClock::now() + limit;
  while (!head.empty() || !body.empty()) {
    QM_TRY_ASSIGN(const bool ready, wait_ready(fd, POLLOUT, deadline));
    if (!ready) return fail(kDeadlineElapsed);
    struct iovec iov[2];
    int count = 0;
    if (!head.empty()) {
      iov[count].iov_base = const_cast<char*>(head.data());
      iov[count].iov_len = head.size();
      ++count;
    }
    if (!body.empty()) {
      iov[count].iov_base = const_cast<char*>(body.data());
      iov[count].iov_len = body.size();
      ++count;
    }
    struct msghdr msg {};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE signal.
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return fail_last_os();
    }
    // A partial send is charged to head first and the rest to body; e.g. with a 4-byte head, a
    // 10-byte body and n = 6, head empties and 2 bytes leave body.
    auto sent = static_cast<std::size_t>(n);
    const std::size_t from_head = std::min(sent, head.size());
    head.remove_prefix(from_head);
    sent -= from_head;
    body.remove_prefix(std::min(sent, body.size()));
  }
  return {};
}

}  // namespace

Result<std::uint32_t> frame_body_length(const unsigned char (&header)[4]) {
  // Decodes little-endian; e.g. header bytes {0x10, 0x01, 0x00, 0x00} read as 16 + 256 = 272.
  const std::uint32_t size = static_cast<std::uint32_t>(header[0]) | (static_cast<std::uint32_t>(header[1]) << 8) |
                             (static_cast<std::uint32_t>(header[2]) << 16) |
                             (static_cast<std::uint32_t>(header[3]) << 24);
  if (size > kMaxFrameLen) return fail(fmt::format("IPC frame too large: {} bytes", size));
  return size;
}

Result<std::array<char, 4>> frame_header(std::size_t size) {
  // The length field is 32 bits, so a larger body cannot be encoded at all; the reader's
  // kMaxFrameLen limit is a separate check.
  if (size > std::numeric_limits<std::uint32_t>::max()) return fail("IPC frame too large to encode");
  const auto n = static_cast<std::uint32_t>(size);
  return std::array<char, 4>{static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                             static_cast<char>((n >> 16) & 0xff), static_cast<char>((n >> 24) & 0xff)};
}

Result<std::string> read_frame(int fd, const FrameDeadlines& deadlines) {
  unsigned char header[4];
  QM_TRY(read_exact(fd, reinterpret_cast<char*>(header), sizeof header, deadlines.header));
  QM_TRY_ASSIGN(const std::uint32_t size, frame_body_length(header));
  // The buffer is allocated only once the length passed the check.
  std::string body(size, '\0');
  // An empty body skips the read, so a zero-length frame costs only its header.
  if (size > 0) QM_TRY(read_exact(fd, body.data(), size, deadlines.body));
  return body;
}

Status write_frame(int fd, std::string_view body, std::chrono::milliseconds limit) {
  QM_TRY_ASSIGN(const auto header, frame_header(body.size()));
  return send_all(fd, std::string_view(header.data(), header.size()), body, limit);
}

// Header and body get separate limits, so the body's time starts only once the header is fully
// sent.
Status write_frame(int fd, std::string_view body, std::chrono::milliseconds header_limit,
                   std::chrono::milliseconds body_limit) {
  QM_TRY_ASSIGN(const auto header, frame_header(body.size()));
  QM_TRY(send_all(fd, std::string_view(header.data(), header.size()), {}, header_limit));
  return send_all(fd, {}, body, body_limit);
}

Status write_frame_json(int fd, const AgentCommand& command, std::chrono::milliseconds limit) {
  return write_frame(fd, write_agent_command(command), limit);
}
Status write_frame_json(int fd, const AgentReply& reply, std::chrono::milliseconds limit) {
  return write_frame(fd, write_agent_reply(reply), limit);
}

}  // namespace qm

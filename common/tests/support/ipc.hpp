// Test support for the local IPC protocol: raw frames, socket pairs, Unix-domain connections and waits that end as
// soon as their condition holds.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "qm/ipc/client.hpp"
#include "qm/ipc/frames.hpp"
#include "qm/ipc/protocol.hpp"
#include "qm/sys/files.hpp"

namespace qm::test {

// A connected pair of stream sockets: [0] plays the reader, [1] the peer.
struct SocketPair {
  UniqueFd a, b;
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    a.reset(fds[0]);
    b.reset(fds[1]);
  }
};

inline std::string bytes(std::initializer_list<unsigned char> list) { return std::string(list.begin(), list.end()); }

inline std::string frame(std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out = bytes({static_cast<unsigned char>(n & 0xff), static_cast<unsigned char>((n >> 8) & 0xff),
                           static_cast<unsigned char>((n >> 16) & 0xff), static_cast<unsigned char>(n >> 24)});
  out += body;
  return out;
}

inline void send_bytes(int fd, std::string_view data) { ASSERT_TRUE(write_all(fd, data)) << "send failed"; }

// Generous bound of a wait for something that happens promptly on an idle machine; a wait ends as soon as it
// happens, so a machine whose every core is busy still gets there.
inline constexpr std::chrono::milliseconds kWait{60000};

// Everything the peer sends until it closes (a reset counts as a close), waiting at most `limit`.
inline std::optional<std::string> read_until_eof(int fd, std::chrono::milliseconds limit = kWait) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) return std::nullopt;
    struct pollfd pfd {
      fd, POLLIN, 0
    };
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno == ECONNRESET) {
      return out;
    }
  }
}

// True when `fd` becomes readable within `limit`.
inline bool readable_within(int fd, std::chrono::milliseconds limit) {
  struct pollfd pfd {
    fd, POLLIN, 0
  };
  return ::poll(&pfd, 1, static_cast<int>(limit.count())) > 0;
}

inline UniqueFd connect_unix(const std::filesystem::path& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
  return fd;
}

inline std::size_t open_fd_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Waits (polling) until `pred` holds, at most `limit`.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = kWait) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A listening Unix socket whose one connection gets `reply` (raw bytes), `delay` after its request frame was read;
// a client gone by then is fine. The destructor waits for that one conversation.
class OneShotFrameServer {
 public:
  OneShotFrameServer(const std::filesystem::path& path, std::string reply,
                     std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto addr = unix_socket_address(path);
    if (!addr || ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
        ::listen(fd_.get(), 4) != 0) {
      throw std::runtime_error("one-shot server bind");
    }
    thread_ = std::thread([this, reply = std::move(reply), delay] {
      UniqueFd conn(::accept(fd_.get(), nullptr, nullptr));
      (void)read_frame(conn.get());
      std::this_thread::sleep_for(delay);
      (void)::send(conn.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
    });
  }
  ~OneShotFrameServer() { thread_.join(); }
  OneShotFrameServer(const OneShotFrameServer&) = delete;
  OneShotFrameServer& operator=(const OneShotFrameServer&) = delete;

 private:
  UniqueFd fd_;
  std::thread thread_;
};

// The variant names of a command, as the reader's "unknown variant" message lists them.
inline const std::string kSixNames =
    "expected one of `PauseProtection`, `DeepScan`, `CancelDeepScan`, `Ping`, `GetStatus`, `CheckForUpdates`";

// A reply with only its two required fields set.
inline AgentReply minimal_reply(bool ok, std::string message) {
  AgentReply r;
  r.ok = ok;
  r.message = std::move(message);
  return r;
}

}  // namespace qm::test

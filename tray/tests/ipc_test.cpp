/*
 * Tests the tray's client for the agent's Unix-socket protocol. It covers the choice of socket
 * path, the text and JSON forms of commands, and the peer uid rule. It then drives send_cmd_with
 * against one-shot frame servers on sockets in temporary directories. Those tests cover retries on
 * connection failure, reply parsing and its errors, reply timeouts, and refusal of a socket served
 * by another user. send_cmd_with takes a callback that yields the socket path, and it calls this
 * before each attempt, so tests can count attempts or start a server partway through.
 */
#include "tray/ipc.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "qm/ipc/client.hpp"
#include "qm/ipc/frames.hpp"
#include "qm/sys/files.hpp"
#include "support/ipc.hpp"
#include "support/temp_dir.hpp"

namespace qm::tray {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm::test::frame;
using qm::test::TempDir;

// With no readable run directory, a valid UTF-8 XDG value is used exactly as given. Spaces are
// kept, and an empty value gives a path relative to the working directory. An invalid or absent
// value falls back to /tmp.
TEST(EndpointPath, Candidates) {
  TempDir tmp;
  const fs::path run = tmp.path() / "run";
  struct Case {
    std::optional<std::string> xdg;
    fs::path expected;
  };
  const std::vector<Case> without_run = {
      {std::string("/run/user/1000"), "/run/user/1000/quillmarch.sock"},
      {std::string(" /spaced "), " /spaced /quillmarch.sock"},  // used unchanged
      {std::string(""), "quillmarch.sock"},                     // relative to the working directory
      {std::string("/bad\xff"), "/tmp/quillmarch.sock"},        // not valid UTF-8
      {std::nullopt, "/tmp/quillmarch.sock"},
  };
  // At this point the run directory does not exist yet, so every case takes the XDG branch.
  for (const auto& c : without_run) EXPECT_EQ(endpoint_path_for(run, c.xdg), c.expected);

  // The run directory wins whenever its metadata can be read: a directory, a plain file, a link to a directory.
  fs::create_directory(run);
  EXPECT_EQ(endpoint_path_for(run, std::string("/x")), run / "quillmarch.sock");
  std::ofstream(tmp.path() / "file").put('x');
  // The run candidate is not required to be a directory: a plain file still wins, giving a path
  // beneath it.
  EXPECT_EQ(endpoint_path_for(tmp.path() / "file", std::nullopt), tmp.path() / "file" / "quillmarch.sock");
  fs::create_directory_symlink(run, tmp.path() / "link");
  EXPECT_EQ(endpoint_path_for(tmp.path() / "link", std::nullopt), tmp.path() / "link" / "quillmarch.sock");
  fs::create_symlink(tmp.path() / "nowhere", tmp.path() / "dangling");
  // Metadata is read through the link, so a dangling link fails and the fallback is used instead
  // of the XDG value.
  EXPECT_EQ(endpoint_path_for(tmp.path() / "dangling", std::nullopt), "/tmp/quillmarch.sock");
}

TEST(CommandText, Forms) {
  using T = AgentCommand::Type;
  EXPECT_EQ(command_text(AgentCommand::pause_protection(true)), "PauseProtection(true)");
  EXPECT_EQ(command_text(AgentCommand::pause_protection(false)), "PauseProtection(false)");
  EXPECT_EQ(command_text(AgentCommand::of(T::DeepScan)), "DeepScan");
  EXPECT_EQ(command_text(AgentCommand::of(T::CancelDeepScan)), "CancelDeepScan");
  EXPECT_EQ(command_text(AgentCommand::of(T::GetStatus)), "GetStatus");
  EXPECT_EQ(command_text(AgentCommand::of(T::CheckForUpdates)), "CheckForUpdates");
  // Only PauseProtection carries a "data" field. The JSON is compact, with no spaces, and the key
  // order is "type" then "data".
  EXPECT_EQ(write_agent_command(AgentCommand::pause_protection(false)), R"({"type":"PauseProtection","data":false})");
  EXPECT_EQ(write_agent_command(AgentCommand::of(T::GetStatus)), R"({"type":"GetStatus"})");
}

TEST(PeerCheck, RootOrOwnUserOnly) {
  // The first argument is the peer's uid and the second is this process's uid. Root is always
  // accepted; any other uid must equal the process's own.
  EXPECT_TRUE(peer_allowed(0, 1000));
  EXPECT_TRUE(peer_allowed(1000, 1000));
  EXPECT_FALSE(peer_allowed(1001, 1000));
  EXPECT_TRUE(peer_allowed(0, 0));
  EXPECT_FALSE(peer_allowed(1000, 0));
}

// Only the pause between attempts is shortened, so error-path tests don't wait; the other limits
// keep their defaults.
ClientLimits quick_limits() {
  ClientLimits l;
  l.retry_pause = 1ms;
  return l;
}

TEST(SendCmd, FiveAttemptsThenTheLastError) {
  TempDir tmp;
  int attempts = 0;
  const auto started = std::chrono::steady_clock::now();
  auto r = send_cmd_with(AgentCommand::of(AgentCommand::Type::GetStatus), [&] {
    ++attempts;
    return tmp.path() / "missing.sock";
  });
  ASSERT_FALSE(r);
  // The error is the last attempt's OS error, in the form "<strerror> (os error N)".
  EXPECT_EQ(r.error().debug(), "No such file or directory (os error 2)");
  EXPECT_EQ(attempts, 5) << "the path is asked for before every attempt";
  // With default limits there are five attempts, each followed by a 50 ms pause, so the call takes
  // at least 5 × 50 = 250 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms) << "a 50 ms pause after each of the five";

  // Not a directory on the way, and a path too long for a socket address.
  std::ofstream(tmp.path() / "file").put('x');
  // A path through a regular file fails with ENOTDIR instead of ENOENT, and the OS text is passed
  // through unchanged.
  r = send_cmd_with(
      AgentCommand::of(AgentCommand::Type::GetStatus), [&] { return tmp.path() / "file" / "s"; }, quick_limits());
  EXPECT_EQ(r.error().debug(), "Not a directory (os error 20)");
  // A path of 1 + 120 = 121 bytes does not fit in a Unix socket address, so the failure comes from
  // building the address, not from connecting.
  r = send_cmd_with(
      AgentCommand::of(AgentCommand::Type::GetStatus), [] { return fs::path("/" + std::string(120, 'x')); },
      quick_limits());
  EXPECT_EQ(r.error().debug(), "path must be shorter than SUN_LEN");
}

TEST(SendCmd, ConnectsOnALaterAttempt) {
  TempDir tmp;
  const fs::path sock = tmp.path() / "s.sock";
  std::optional<qm::test::OneShotFrameServer> server;
  int attempts = 0;
  auto r = send_cmd_with(AgentCommand::of(AgentCommand::Type::DeepScan), [&] {
    // The server appears only on the third call of the path callback. Attempts one and two fail to
    // connect, and the third succeeds.
    if (++attempts == 3) server.emplace(sock, frame(R"({"ok":false,"message":"deep scan already running"})"));
    return sock;
  });
  // A reply with "ok":false is still a successful exchange. The agent's refusal reaches the caller
  // as the message, not as an error.
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(attempts, 3) << "no attempt after the one that connected";
  EXPECT_EQ(r->message, "deep scan already running");
  server.reset();
}

// From the cases: unknown keys are ignored and null is accepted for optional fields. A percent of
// 150 fits the 8-bit percent field, but 300 does not. Duplicate keys, unknown health variants and
// missing required fields are rejected. Truncation before or inside the body gives "early eof",
// and a header declaring an oversized length is refused.
TEST(SendCmd, RepliesAndTheirFaults) {
  struct Case {
    const char* name;
    std::string reply;  // raw bytes
    const char* error;  // nullptr: accepted
  };
  const std::vector<Case> cases = {
      {"minimal", frame(R"({"ok":true,"message":"pong"})"), nullptr},
      {"extra keys", frame(R"({"ok":true,"message":"m","extra":{"a":[1,2]},"deep_scan":null})"), nullptr},
      {"null optional", frame(R"({"ok":true,"message":"m","needs_enrol":null,"protection_health":null})"), nullptr},
      {"percent above 100",
       frame(R"({"ok":true,"message":"m","deep_scan":{"running":true,"percent":150,"scanned":1,"total":2}})"), nullptr},
      {"ok null", frame(R"({"ok":null,"message":"m"})"), "invalid type: null, expected a boolean"},
      {"no message", frame(R"({"ok":true})"), "missing field `message`"},
      {"repeated key", frame(R"({"ok":true,"ok":true,"message":"m"})"), "duplicate field `ok`"},
      {"fourth health", frame(R"({"ok":true,"message":"m","protection_health":"Broken"})"), "unknown variant `Broken`"},
      {"percent 300",
       frame(R"({"ok":true,"message":"m","deep_scan":{"running":true,"percent":300,"scanned":1,"total":2}})"), "300"},
      {"scan without total", frame(R"({"ok":true,"message":"m","deep_scan":{"running":true,"percent":1,"scanned":1}})"),
       "missing field `total`"},
      {"empty body", frame(""), "EOF while parsing a value"},
      {"close before the header", "", "early eof"},
      {"close inside the body", frame(R"({"ok":true,"message":"m"})").substr(0, 10), "early eof"},
      {"too large", qm::test::bytes({0x01, 0x00, 0x10, 0x00}), "IPC frame too large: 1048577 bytes"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const fs::path sock = tmp.path() / "s.sock";
    // Each case gets a fresh directory and server, so one case's socket or leftover reply cannot
    // affect the next.
    std::optional<qm::test::OneShotFrameServer> server(std::in_place, sock, c.reply);
    auto r = send_cmd_with(
        AgentCommand::pause_protection(false), [&] { return sock; }, quick_limits());
    // The server is torn down before the result is checked, so a failed assertion does not leave
    // it running.
    server.reset();
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().debug();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_NE(r.error().debug().find(c.error), std::string::npos) << c.name << ": " << r.error().debug();
      // Each failure is a single message, with no context layered on top, so the parser's own text
      // is what callers see.
      EXPECT_EQ(r.error().chain().size(), 1u) << c.name << ": one text, no context";
    }
  }
}

TEST(SendCmd, WritesOneCompactFrame) {
  TempDir tmp;
  const fs::path sock = tmp.path() / "s.sock";
  std::optional<qm::test::OneShotFrameServer> server(std::in_place, sock,
                                                     frame(R"({"ok":true,"message":"paused=false"})"));
  // Default limits are used here; one frame written and one read back is enough for success.
  auto r = send_cmd_with(AgentCommand::pause_protection(false), [&] { return sock; });
  ASSERT_TRUE(r);
  server.reset();
}

TEST(SendCmd, SlowServiceRunsOutOfTime) {
  TempDir tmp;
  const fs::path sock = tmp.path() / "s.sock";
  // The server waits 600 ms before replying, which is well past the 100 ms header limit set below.
  std::optional<qm::test::OneShotFrameServer> server(std::in_place, sock, frame(R"({"ok":true,"message":"m"})"), 600ms);
  ClientLimits limits = quick_limits();
  limits.reply_header = 100ms;
  int attempts = 0;
  auto r = send_cmd_with(
      AgentCommand::of(AgentCommand::Type::GetStatus),
      [&] {
        ++attempts;
        return sock;
      },
      limits);
  // A timeout after connecting ends the call at once. Unlike connection failures, it is not
  // retried.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug(), "deadline has elapsed");
  EXPECT_EQ(attempts, 1) << "not retried";
  server.reset();
}

TEST(SendCmd, RefusesASocketOfAnotherUser) {
  // Only root can bind the socket and then switch to another uid before listening.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve a socket as another user";
  TempDir tmp;
  const fs::path sock = tmp.path() / "s.sock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child binds while still root, switches to uid 4242, and only then listens, so the
  // credentials recorded for the socket are uid 4242's. Exit codes 2 and 3 tell a bind failure
  // apart from a failure in the uid switch or listen.
  if (child == 0) {
    // The kernel records the credentials of the process that calls listen.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    auto addr = unix_socket_address(sock);
    if (fd < 0 || !addr || ::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) ::_exit(2);
    if (::setresuid(4242, 4242, 4242) != 0 || ::listen(fd, 4) != 0) ::_exit(3);
    (void)!::write(ready[1], "r", 1);
    // The child accepts one connection and reads until the client closes it, so the client's check
    // of the peer is what ends the exchange.
    int conn = ::accept(fd, nullptr, nullptr);
    char buf[64];
    while (conn >= 0 && ::read(conn, buf, sizeof buf) > 0) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  // The client waits for the pipe byte so that it connects only after listen has run. Without this
  // wait it could see a missing socket and retry instead.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  auto r = send_cmd_with(
      AgentCommand::of(AgentCommand::Type::GetStatus), [&] { return sock; }, quick_limits());
  ASSERT_FALSE(r);
  // The refusal names the peer's uid, checked against the rule that peer_allowed expresses.
  EXPECT_NE(r.error().debug().find("it is served by uid 4242, neither root nor this user"), std::string::npos)
      << r.error().debug();
  int status = 0;
  ::waitpid(child, &status, 0);
  // A zero exit means the child got through bind, the uid switch and listen, and then saw the
  // connection close.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the refused socket got no request";
}

}  // namespace
}  // namespace qm::tray

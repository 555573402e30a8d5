/*
 * Tests the agent's IPC layer: first the replies of handle_command and the ServiceEvents it sends,
 * then the Unix-socket server started by spawn_ipc_server_at and accept_loop_unix. SharedFixture
 * owns the receiving end of the service event channel and the IpcShared state (sender, enrolment,
 * deep scan, health) that handlers read. A test sets that state, sends a command or framed bytes,
 * and compares the reply and the drained events. Server tests use one connection per request, each
 * frame a 4-byte little-endian length followed by JSON. They cover socket mode and umask,
 * malformed frames, deadlines, limits on conversations in total and per peer user, and descriptor
 * leaks counted with open_fd_count.
 */
#include "core/ipc.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qm/base/text.hpp"
#include "qm/sys/files.hpp"
#include "support/capture.hpp"
#include "support/ipc.hpp"
#include "support/temp_dir.hpp"
#include "support/version.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace qm::test;
using Type = AgentCommand::Type;

// ------------------------------------------------------------------------------------- replies by command

struct SharedFixture {
  // Kept so that events can be drained; destroying it closes the channel, as
  // ReplyBodiesWithoutAgent does.
  ServiceEventReceiver receiver;
  IpcShared shared;

  SharedFixture() : SharedFixture(service_event_channel()) {}
  // Splits the channel: the sender goes into shared for the handlers and the receiver stays here.
  // Untouched, the state reads as health Impaired and a deep scan at zero, as GetStatusInitial
  // shows.
  explicit SharedFixture(std::pair<ServiceEventSender, ServiceEventReceiver> channel)
      : receiver(std::move(channel.second)),
        shared{std::move(channel.first), make_shared_enrol_state(), make_shared_deep_scan_state(),
               make_shared_health()} {}

  // try_recv never waits, so this returns only the events already sent, in order; handle_command
  // has returned by the time it is called.
  std::vector<ServiceEvent> drain() {
    std::vector<ServiceEvent> out;
    while (auto e = receiver.try_recv()) out.push_back(*e);
    return out;
  }
};

struct ReplyCase {
  std::string name;
  AgentCommand command;
  std::function<void(IpcShared&)> setup;
  std::string body;
  std::vector<ServiceEvent> events;
};

void set_health(IpcShared& s, ProtectionHealth h) {
  s.health->write([h](ConnectivityHealth& c) { c.current = h; });
}

class ReplyBodies : public ::testing::TestWithParam<ReplyCase> {};

// Bytes are compared, so field order, the spelling of null and the version string are all pinned.
TEST_P(ReplyBodies, ByteForByte) {
  SharedFixture f;
  if (GetParam().setup) GetParam().setup(f.shared);
  const AgentReply reply = handle_command(GetParam().command, f.shared);
  EXPECT_EQ(write_agent_reply(reply), GetParam().body);
  EXPECT_EQ(f.drain(), GetParam().events);
}

// The four fields that every command except GetStatus and DeepScan leaves null.
const char* const kNulls = R"("needs_enrol":null,"enrol_url":null,"enrol_code":null,"deep_scan":null,)";

// Without setup, health reads Impaired. PauseProtection replies at once and only sends an event.
// DeepScan queues and sends an event unless a scan is running. CancelDeepScan sends its event even
// with no scan running. GetStatus sends nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, ReplyBodies,
    ::testing::Values(ReplyCase{"PingWhileNormal",
                                AgentCommand::of(Type::Ping),
                                [](IpcShared& s) { set_health(s, ProtectionHealth::Normal); },
                                R"({"ok":true,"message":"pong","needs_enrol":null,"enrol_url":null,"enrol_code":null,)"
                                R"("deep_scan":null,"agent_version":")" +
                                    kVersion + R"(","protection_health":"Normal"})",
                                {}},
                      ReplyCase{"PauseTrue",
                                AgentCommand::pause_protection(true),
                                nullptr,
                                std::string(R"({"ok":true,"message":"paused=true",)") + kNulls +
                                    R"("agent_version":")" + kVersion + R"(","protection_health":"Impaired"})",
                                {ServiceEvent::pause_requested(true)}},
                      ReplyCase{"PauseFalse",
                                AgentCommand::pause_protection(false),
                                [](IpcShared& s) { set_health(s, ProtectionHealth::Degraded); },
                                std::string(R"({"ok":true,"message":"paused=false",)") + kNulls +
                                    R"("agent_version":")" + kVersion + R"(","protection_health":"Degraded"})",
                                {ServiceEvent::pause_requested(false)}},
                      ReplyCase{"DeepScanQueuedWithPreviousCounters",
                                AgentCommand::of(Type::DeepScan),
                                [](IpcShared& s) {
                                  // Traced against the body: not running, percent 100, scanned 7,
                                  // total 9, then the last path; the second flag does not appear
                                  // in the reply.
                                  s.deep_scan->set(DeepScanState{false, true, 100, 7, 9, std::string("/srv/x")});
                                },
                                R"({"ok":true,"message":"deep scan queued","needs_enrol":null,"enrol_url":null,)"
                                R"("enrol_code":null,"deep_scan":{"running":false,"percent":100,"scanned":7,"total":9,)"
                                R"("last_path":"/srv/x"},"agent_version":")" +
                                    kVersion + R"(","protection_health":"Impaired"})",
                                {ServiceEvent::deep_scan_requested()}},
                      ReplyCase{
                          "DeepScanAlreadyRunning",
                          AgentCommand::of(Type::DeepScan),
                          [](IpcShared& s) {
                            // running is true, so the command is refused with ok false and no
                            // event, and the running counters are reported.
                            s.deep_scan->set(DeepScanState{true, false, 42, 42, 100, std::nullopt});
                          },
                          R"({"ok":false,"message":"deep scan already running","needs_enrol":null,"enrol_url":null,)"
                          R"("enrol_code":null,"deep_scan":{"running":true,"percent":42,"scanned":42,"total":100,)"
                          R"("last_path":null},"agent_version":")" +
                              kVersion + R"(","protection_health":"Impaired"})",
                          {}},
                      ReplyCase{"CancelWithoutScan",
                                AgentCommand::of(Type::CancelDeepScan),
                                nullptr,
                                std::string(R"({"ok":true,"message":"cancel requested",)") + kNulls +
                                    R"("agent_version":")" + kVersion + R"(","protection_health":"Impaired"})",
                                {ServiceEvent::deep_scan_cancel_requested()}},
                      ReplyCase{"GetStatusInitial",
                                AgentCommand::of(Type::GetStatus),
                                nullptr,
                                R"({"ok":true,"message":"ok","needs_enrol":false,"enrol_url":null,"enrol_code":null,)"
                                R"("deep_scan":{"running":false,"percent":0,"scanned":0,"total":0,"last_path":null},)"
                                R"("agent_version":")" +
                                    kVersion + R"(","protection_health":"Impaired"})",
                                {}},
                      ReplyCase{"GetStatusEnrolPending",
                                AgentCommand::of(Type::GetStatus),
                                [](IpcShared& s) {
                                  // A pending enrolment turns the GetStatus message into "needs
                                  // enrol" and echoes both the URL and the code.
                                  s.enrol->set(EnrolState{true, std::string("https://console.example/enrol?code=AB-12"),
                                                          std::string("AB-12")});
                                  set_health(s, ProtectionHealth::Normal);
                                },
                                R"({"ok":true,"message":"needs enrol","needs_enrol":true,)"
                                R"("enrol_url":"https://console.example/enrol?code=AB-12","enrol_code":"AB-12",)"
                                R"("deep_scan":{"running":false,"percent":0,"scanned":0,"total":0,"last_path":null},)"
                                R"("agent_version":")" +
                                    kVersion + R"(","protection_health":"Normal"})",
                                {}},
                      ReplyCase{"CheckForUpdates",
                                AgentCommand::of(Type::CheckForUpdates),
                                nullptr,
                                std::string(R"({"ok":true,"message":"update check started",)") + kNulls +
                                    R"("agent_version":")" + kVersion + R"(","protection_health":"Impaired"})",
                                {ServiceEvent::update_check_requested()}}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return info.param.name; });

// The receiver is destroyed first, so the pause event has nowhere to go and is dropped, while the
// reply must be the same as with an agent listening.
TEST(ReplyBodiesWithoutAgent, EventsAreDroppedAndRepliesUnchanged) {
  SharedFixture f;
  { auto gone = std::move(f.receiver); }
  const AgentReply reply = handle_command(AgentCommand::pause_protection(true), f.shared);
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.message, "paused=true");
}

// ---------------------------------------------------------------------------------------------------- server

// Makes unshare fail with EPERM on the calling thread and every thread it starts from now on (a seccomp filter;
// the rest of the process is not affected). True when unshare(CLONE_FS) now fails that way here.
bool deny_unshare_on_this_thread() {
  // Classic BPF: load the system call number; on unshare return EPERM, otherwise allow.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_unshare, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  // No-new-privileges must be set before an unprivileged thread may install a filter; if either
  // call fails, no filter is in place.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) return false;
  // Confirms that the filter is active on this thread before the test relies on it.
  return ::unshare(CLONE_FS) != 0 && errno == EPERM;
}

class ServerTest : public ::testing::Test {
 protected:
  // Runs the server in server_ and returns only after a Ping has been answered.
  void start(IpcServerDeadlines deadlines = kIpcServerDeadlines) {
    server_ = spawn_ipc_server_at(socket_, fixture_.shared, deadlines);
    wait_until_serving();
  }
  void wait_until_serving() {
    // The probe is a whole Ping conversation, so no handler of it is still running (or printing) afterwards.
    ASSERT_TRUE(eventually([&] {
      auto reply = converse(frame(R"({"type":"Ping"})"));
      return reply && !reply->empty();
    })) << "server did not start";
  }

  // One conversation with raw bytes; the reply's bytes up to the close (nullopt: the server kept it open).
  std::optional<std::string> converse(std::string_view raw) {
    // A failed connect, as before the socket exists, also gives nullopt, which wait_until_serving
    // retries on.
    UniqueFd fd = connect_unix(socket_);
    if (!fd) return std::nullopt;
    (void)write_all(fd.get(), raw);
    return read_until_eof(fd.get());
  }

  TempDir tmp_;
  // Two directories that do not exist yet, so the server must create the socket's parents.
  fs::path socket_ = tmp_.path() / "sub" / "dir" / "quillmarch.sock";
  SharedFixture fixture_;
  // Declared last so it is destroyed first: std::jthread's destructor requests a stop and joins
  // before the shared state and temporary directory it uses go away.
  std::jthread server_;
};

TEST_F(ServerTest, AnswersOneRequestPerConnectionAndCloses) {
  start();
  // Two pings in one connection still get exactly one framed reply before the close: one request
  // per connection.
  auto reply = converse(frame(R"({"type":"Ping"})") + frame(R"({"type":"Ping"})"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, frame(R"({"ok":true,"message":"pong","needs_enrol":null,"enrol_url":null,"enrol_code":null,)"
                          R"("deep_scan":null,"agent_version":")" +
                          kVersion + R"(","protection_health":"Impaired"})"));

  auto paused = converse(frame(R"({"type":"PauseProtection","data":true})"));
  ASSERT_TRUE(paused);
  // Skips the 4-byte length that heads the frame.
  auto parsed = read_agent_reply(paused->substr(4));
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->message, "paused=true");
  // The event is sent from the server's side, so the test polls for it.
  EXPECT_TRUE(eventually([&] { return fixture_.receiver.try_recv() == ServiceEvent::pause_requested(true); }));
}

TEST_F(ServerTest, SocketModeIsFixedAtCreationAndUmaskRestored) {
  // Reading the umask means setting it, so the old value is put back at once.
  const mode_t old = ::umask(0);
  ::umask(old);
  start();
  struct stat st {};
  ASSERT_EQ(::lstat(socket_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // 0660 whatever the process umask is, and the process umask is the same afterwards.
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  const mode_t now = ::umask(old);
  EXPECT_EQ(now, old);
}

TEST_F(ServerTest, WithoutAPrivateUmaskTheBindSetsTheProcessUmaskAroundIt) {
  // The server is started from a thread on which unshare fails, as do the threads it starts.
  const mode_t old = ::umask(0);
  ::umask(old);
  bool denied = false;
  std::thread([&] {
    denied = deny_unshare_on_this_thread();
    // Spawned inside the filtered thread, so the threads it starts inherit the filter and cannot
    // take a private umask with unshare.
    if (denied) server_ = spawn_ipc_server_at(socket_, fixture_.shared, IpcServerDeadlines{});
  }).join();
  // Skipped where the filter cannot be installed or does not take effect.
  if (!denied) GTEST_SKIP() << "unshare cannot be refused by a seccomp filter here";
  wait_until_serving();
  struct stat st {};
  ASSERT_EQ(::lstat(socket_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  const mode_t now = ::umask(old);
  EXPECT_EQ(now, old);
}

TEST_F(ServerTest, ReplacesAStaleFile) {
  fs::create_directories(socket_.parent_path());
  // The stale regular file must give way before the bind, and the new socket still gets 0660.
  std::ofstream(socket_) << "stale";
  start();
  struct stat st {};
  ASSERT_EQ(::lstat(socket_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0660u);
}

TEST(ServerStart, DirectoryAtThePathIsKeptAndTheBindFails) {
  TempDir tmp;
  const fs::path path = tmp.path() / "quillmarch.sock";
  fs::create_directory(path);
  SharedFixture f;
  auto result = accept_loop_unix(path, f.shared);
  ASSERT_FALSE(result);
  // The directory is not removed, so the bind meets an existing path and fails with EADDRINUSE,
  // printed with its OS number.
  EXPECT_EQ(result.error().message(), "Address already in use (os error 98)");
  EXPECT_TRUE(fs::is_directory(path));
}

TEST(ServerStart, PathTooLongForASocketAddress) {
  TempDir tmp;
  SharedFixture f;
  // 120 bytes of name alone exceed the sun_path field of a Unix socket address (108 bytes on
  // Linux), so the path is refused with its own message.
  auto result = accept_loop_unix(tmp.path() / std::string(120, 'a'), f.shared);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "path must be shorter than SUN_LEN");
}

TEST(ServerStart, ParentThatIsAFileFails) {
  TempDir tmp;
  std::ofstream(tmp.path() / "f") << "x";
  SharedFixture f;
  // Creating the missing parent fails with EEXIST, because a regular file holds its name.
  auto result = accept_loop_unix(tmp.path() / "f" / "quillmarch.sock", f.shared);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "File exists (os error 17)");
}

TEST_F(ServerTest, BadRequestsCloseOnlyTheirConnection) {
  // Short limits for the stalled case; long enough that a client sending at once never meets them.
  start(IpcServerDeadlines{1000ms});
  // The first header, read little-endian, is 0x00100001 = 1048577, the size in the message. The
  // second announces 16 bytes but sends 4, so only the 1000 ms deadline ends it. The rest are
  // frames whose JSON fails to parse, reported with the reader's column.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {bytes({1, 0, 0x10, 0}) + "xxxx", "IPC handler error: IPC frame too large: 1048577 bytes\n"},
      {bytes({0x10, 0, 0, 0}) + "{\"ty", ""},  // stalls in the body: deadline
      {frame("{\"type\":"), "IPC handler error: EOF while parsing a value at line 1 column 8\n"},
      {frame(R"({"type":"Ping","type":"Ping"})"), "IPC handler error: duplicate field `type` at line 1 column 21\n"},
      {frame(R"({"type":"Reboot"})"),
       "IPC handler error: unknown variant `Reboot`, " + kSixNames + " at line 1 column 16\n"},
      {frame(""), "IPC handler error: EOF while parsing a value at line 1 column 0\n"},
  };
  for (const auto& [raw, printed] : cases) {
    SCOPED_TRACE(raw);
    // A fresh capture per case, so each case's stderr is checked on its own.
    test::CapturedStderr captured;
    auto reply = converse(raw);
    const std::string err = captured.take();
    ASSERT_TRUE(reply) << "connection left open";
    // A rejected request gets no bytes back, only the close.
    EXPECT_EQ(*reply, "") << "no reply is written";
    if (!printed.empty())
      EXPECT_EQ(err, printed);
    else
      EXPECT_EQ(err, "IPC handler error: deadline has elapsed\n");
    // The next client is served normally.
    auto next = converse(frame(R"({"type":"Ping"})"));
    ASSERT_TRUE(next);
    EXPECT_THAT(*next, ::testing::HasSubstr("\"pong\""));
  }
}

TEST_F(ServerTest, HandlerErrorTextCannotStartALineOfItsOwn) {
  start();
  test::CapturedStderr captured;
  // The JSON escape puts a real line feed into the variant name; the logged line must write it
  // escaped so that the forged text stays on the same line.
  auto reply = converse(frame("{\"type\":\"x\\nQUICK SCAN HIT: forged\"}"));
  const std::string err = captured.take();
  ASSERT_TRUE(reply);
  // Exactly one line feed: the one that ends the line.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_THAT(err, ::testing::StartsWith("IPC handler error: unknown variant `x\\nQUICK SCAN HIT: forged`"));
}

TEST_F(ServerTest, HandlerErrorLineKeepsOnlyTheStartOfALongMessage) {
  // The reader's message quotes a variant name of a whole frame; the line keeps its start.
  start();
  test::CapturedStderr captured;
  // A million-byte variant name. The text after the "IPC handler error: " prefix is cut to
  // kMaxLoggedTextBytes, of which the quote "unknown variant `" takes 17, leaving
  // kMaxLoggedTextBytes minus 17 Vs before the marker.
  auto reply = converse(frame(R"({"type":")" + std::string(1'000'000, 'V') + R"("})"));
  const std::string err = captured.take();
  ASSERT_TRUE(reply);
  EXPECT_EQ(err,
            "IPC handler error: unknown variant `" + std::string(kMaxLoggedTextBytes - 17, 'V') + "... [truncated]\n");
}

// Connections of other users, for the limits per peer user: made by a thread whose effective user alone is
// changed (the raw system call changes the calling thread only), which the kernel records for the peer. Needs
// root; the socket is opened to every user for it.
class PeerServerTest : public ServerTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "connections of other users need root";
  }
  void start_open(IpcServerDeadlines deadlines) {
    start(deadlines);
    // Lets other users pass through the temporary directory and connect to the socket.
    fs::permissions(tmp_.path(), fs::perms(0755));
    fs::permissions(socket_, fs::perms(0666));
  }
  UniqueFd connect_as(uid_t uid) {
    UniqueFd fd;
    std::thread([&] {
      // The thread exists only to change its own effective user; if setresuid fails, fd stays
      // empty, which callers assert on.
      if (::syscall(SYS_setresuid, -1, uid, -1) == 0) fd = connect_unix(socket_);
    }).join();
    return fd;
  }
};

TEST_F(PeerServerTest, ThirtyThirdConversationWaitsForAPlace) {
  // Both limits are a minute, so silent conversations cannot time out while the test waits.
  start_open(IpcServerDeadlines{60000ms, 60000ms});
  // Taken after start, so the comparison counts only the descriptors that the connections add.
  const std::size_t baseline = open_fd_count();
  // Four users hold eight silent conversations each: all 32 places.
  std::vector<UniqueFd> silent;
  // Four users times kMaxConversationsPerPeer fill kMaxConversations: 4 × 8 = 32.
  for (uid_t user = 4001; user <= 4004; ++user) {
    for (std::size_t i = 0; i < kMaxConversationsPerPeer; ++i) {
      silent.push_back(connect_as(user));
      ASSERT_TRUE(silent.back()) << "user " << user;
    }
  }
  ASSERT_EQ(silent.size(), kMaxConversations);
  UniqueFd waiting = connect_as(4005);
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(write_all(waiting.get(), frame(R"({"type":"Ping"})")));
  EXPECT_FALSE(readable_within(waiting.get(), 300ms)) << "answered while 32 conversations were in progress";

  test::CapturedStderr captured;
  silent.front().reset();  // that conversation fails with early eof and frees its place
  // The waiting Ping is answered once that place is free.
  auto reply = read_until_eof(waiting.get());
  const std::string err = captured.take();
  ASSERT_TRUE(reply);
  EXPECT_THAT(*reply, ::testing::HasSubstr("\"pong\""));
  EXPECT_EQ(err, "IPC handler error: early eof\n");

  // Every failure is printed before its connection closes: with the descriptors back, all of them are done.
  silent.clear();
  waiting.reset();
  // Getting back to the baseline means the server closed every connection it accepted.
  EXPECT_TRUE(eventually([&] { return open_fd_count() == baseline; }));
}

// One user with 40 connections holds 8 conversations; 24 more of its connections wait their turn, the rest are
// closed unanswered at once; another user, root included, is answered meanwhile. The limits are long, so nothing
// here depends on the machine's speed.
TEST_F(PeerServerTest, OneUserHoldsAtMostEightConversations) {
  start_open(IpcServerDeadlines{60000ms, 60000ms});
  const std::size_t baseline = open_fd_count();
  constexpr uid_t kBusy = 4001;
  std::vector<UniqueFd> silent, queued, refused;
  // 8 silent connections, then 24 that send a Ping and wait, then 8 past both bounds: 40 from one
  // user.
  for (std::size_t i = 0; i < kMaxConversationsPerPeer; ++i) silent.push_back(connect_as(kBusy));
  for (std::size_t i = 0; i < kMaxWaitingPerPeer; ++i) {
    queued.push_back(connect_as(kBusy));
    ASSERT_TRUE(queued.back());
    ASSERT_TRUE(write_all(queued.back().get(), frame(R"({"type":"Ping"})")));
  }
  for (int i = 0; i < 8; ++i) refused.push_back(connect_as(kBusy));
  for (const UniqueFd& fd : silent) ASSERT_TRUE(fd);

  // Others are answered while the busy user holds all it may.
  for (const uid_t other : {uid_t{0}, uid_t{4002}}) {
    // Root connects from the test thread itself; user 4002 connects through connect_as.
    UniqueFd fd = other == 0 ? connect_unix(socket_) : connect_as(other);
    ASSERT_TRUE(fd) << "user " << other;
    ASSERT_TRUE(write_all(fd.get(), frame(R"({"type":"GetStatus"})")));
    auto reply = read_until_eof(fd.get());
    ASSERT_TRUE(reply) << "user " << other;
    EXPECT_THAT(*reply, ::testing::HasSubstr(R"("message":"ok")")) << "user " << other;
  }
  for (const UniqueFd& fd : refused) {
    ASSERT_TRUE(fd);
    // An empty string, not nullopt: the server closed the connection without writing.
    EXPECT_EQ(read_until_eof(fd.get()), std::optional<std::string>("")) << "a connection past the bounds is closed";
  }
  // A zero timeout only checks that no reply is already waiting.
  for (const UniqueFd& fd : queued) EXPECT_FALSE(readable_within(fd.get(), 0ms)) << "a waiting one was answered";

  // As the silent conversations end, the waiting ones are answered in turn.
  const std::size_t before_capture = open_fd_count();
  test::CapturedStderr captured;
  // The capture opens descriptors of its own, which the final count must allow for.
  const std::size_t capture_fds = open_fd_count() - before_capture;
  // Closing the eight silent connections frees places for the 24 waiting ones.
  silent.clear();
  for (const UniqueFd& fd : queued) {
    auto reply = read_until_eof(fd.get());
    ASSERT_TRUE(reply);
    EXPECT_THAT(*reply, ::testing::HasSubstr("\"pong\""));
  }
  // A freed place can serve every waiting connection in turn, so some silent ones may end only now; each prints
  // before its connection closes.
  queued.clear();
  refused.clear();
  EXPECT_TRUE(eventually([&] { return open_fd_count() == baseline + capture_fds; }));
  std::string expected;
  // One early-eof line per silent conversation, and nothing from the refused ones.
  for (std::size_t i = 0; i < kMaxConversationsPerPeer; ++i) expected += "IPC handler error: early eof\n";
  EXPECT_EQ(captured.take(), expected);
}

// The request time limit (2 s) covers the header and the body together: a client that trickles either, a byte
// every 50 ms, loses its conversation unanswered long before its last byte (20 s) would arrive, and well before
// a separate 10 s limit for the body alone would have ended it.
TEST_F(ServerTest, ARequestMustArriveWholeWithinItsLimit) {
  start();
  // A 425-byte body: trickled at one byte per 50 ms, its frame would take over 21 s.
  const std::string body = R"({"type":"Ping","pad":")" + std::string(400, 'x') + R"("})";
  // 200 bytes at 50 ms each take 10 s.
  constexpr std::size_t kBytesInTenSeconds = 200;
  struct Case {
    const char* name;
    std::string at_once;   // sent right after the connect
    std::string trickled;  // then one byte every 50 ms
  };
  const std::vector<Case> cases = {
      {"header trickled", "", frame(body)},
      {"body trickled", frame(body).substr(0, 4), body},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::CapturedStderr captured;
    UniqueFd fd = connect_unix(socket_);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(write_all(fd.get(), c.at_once));
    std::size_t sent = 0;
    // The loop stops as soon as the socket turns readable, which the server's close makes it.
    while (sent < c.trickled.size() && !readable_within(fd.get(), 50ms)) {
      if (::send(fd.get(), c.trickled.data() + sent, 1, MSG_NOSIGNAL) != 1) break;
      ++sent;
    }
    // Fewer than 200 bytes sent means the conversation ended before 10 s.
    EXPECT_LT(sent, kBytesInTenSeconds);
    EXPECT_EQ(read_until_eof(fd.get()), std::optional<std::string>(""));
    EXPECT_EQ(captured.take(), "IPC handler error: deadline has elapsed\n");
  }
}

TEST_F(ServerTest, ClientsThatNeverReadTheirReplyGiveTheirPermitsBack) {
  // A reply far larger than the socket buffers: a client that does not read it stalls the write until its
  // deadline, and then its permit is free again.
  fixture_.shared.enrol->set(EnrolState{true, std::string(1024 * 1024, 'u'), std::string("CODE")});
  // The request limit is long; the 200 ms second limit is the one that ends the stalled writes of
  // unread replies.
  start(IpcServerDeadlines{60000ms, 200ms});
  const std::size_t baseline = open_fd_count();
  test::CapturedStderr captured;
  std::vector<UniqueFd> stuck;
  // kMaxConversations clients each ask for the big reply and never read it.
  for (std::size_t i = 0; i < kMaxConversations; ++i) {
    stuck.push_back(connect_unix(socket_));
    ASSERT_TRUE(stuck.back());
    ASSERT_TRUE(write_all(stuck.back().get(), frame(R"({"type":"GetStatus"})")));
  }
  UniqueFd waiting = connect_unix(socket_);
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(write_all(waiting.get(), frame(R"({"type":"Ping"})")));
  // Up to 30 s, far beyond 200 ms, so a slow machine does not fail the test.
  const bool answered = readable_within(waiting.get(), 30s);
  auto reply = answered ? read_until_eof(waiting.get()) : std::nullopt;
  stuck.clear();
  const std::string err = captured.take();
  ASSERT_TRUE(answered) << "a client that never reads kept its permit";
  ASSERT_TRUE(reply);
  EXPECT_THAT(*reply, ::testing::HasSubstr("\"pong\""));
  EXPECT_THAT(err, ::testing::HasSubstr("IPC handler error: deadline has elapsed\n"));
  // The stalled handlers end at their deadline; none of them may still hold a descriptor when the next test counts.
  waiting.reset();
  EXPECT_TRUE(eventually([&] { return open_fd_count() == baseline; }));
}

TEST_F(ServerTest, APeerThatClosesMidReplyEndsOnlyItsConversation) {
  // A reply far larger than the socket buffers, so the server is still writing it when the peer goes.
  fixture_.shared.enrol->set(EnrolState{true, std::string(1024 * 1024, 'u'), std::string("CODE")});
  start();
  test::CapturedStderr captured;
  {
    UniqueFd fd = connect_unix(socket_);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(write_all(fd.get(), frame(R"({"type":"GetStatus"})")));
    char head[4];
    ASSERT_TRUE(readable_within(fd.get(), 30s));
    // Only the 4-byte length is read. Leaving the block closes the socket while the server is
    // still writing, which must end in EPIPE for that conversation alone; the next Ping shows the
    // server still serves.
    ASSERT_EQ(::recv(fd.get(), head, sizeof head, MSG_WAITALL), 4);
  }
  auto next = converse(frame(R"({"type":"Ping"})"));
  ASSERT_TRUE(next);
  EXPECT_THAT(*next, ::testing::HasSubstr("\"pong\""));
  EXPECT_EQ(captured.take(), "IPC handler error: Broken pipe (os error 32)\n");
}

TEST_F(ServerTest, ManyConcurrentClientsAllAnsweredAndNoDescriptorLeaks) {
  start();
  const std::size_t before = open_fd_count();
  // 200 clients at once, more than kMaxConversations, and all of them must get an ok reply.
  constexpr int kClients = 200;
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      auto reply = client_get_status(socket_);
      if (reply && reply->ok && reply->message == "ok") ++answered;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), kClients);
  // Every connection the server accepted must be closed again.
  EXPECT_TRUE(eventually([&] { return open_fd_count() == before; }))
      << "open descriptors: " << open_fd_count() << ", before: " << before;
}

TEST_F(ServerTest, ClientGetStatusReadsTheReply) {
  fixture_.shared.enrol->set(EnrolState{true, std::string("https://u"), std::string("CODE")});
  fixture_.shared.deep_scan->set(DeepScanState{false, false, 100, 3, 3, std::string("/last")});
  set_health(fixture_.shared, ProtectionHealth::Normal);
  start();
  // client_get_status does the framing and parsing; its result must equal a reply built field by
  // field.
  auto reply = client_get_status(socket_);
  ASSERT_TRUE(reply) << reply.error().message();
  AgentReply expected = minimal_reply(true, "needs enrol");
  expected.needs_enrol = true;
  expected.enrol_url = "https://u";
  expected.enrol_code = "CODE";
  expected.deep_scan = DeepScanStatus{false, 100, 3, 3, std::string("/last")};
  expected.agent_version = kVersion;
  expected.protection_health = ProtectionHealth::Normal;
  EXPECT_EQ(*reply, expected);
  EXPECT_TRUE(fixture_.drain().empty()) << "GetStatus queues nothing";
}

}  // namespace
}  // namespace qm

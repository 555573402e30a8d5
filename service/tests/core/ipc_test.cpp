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
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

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
#include "support/temp_dir.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Type = AgentCommand::Type;

// ------------------------------------------------------------------------------------------------- helpers

using test::TempDir;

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

std::string bytes(std::initializer_list<unsigned char> list) { return std::string(list.begin(), list.end()); }

std::string frame(std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out = bytes({static_cast<unsigned char>(n & 0xff), static_cast<unsigned char>((n >> 8) & 0xff),
                           static_cast<unsigned char>((n >> 16) & 0xff), static_cast<unsigned char>(n >> 24)});
  out += body;
  return out;
}

void send_bytes(int fd, std::string_view data) { ASSERT_TRUE(write_all(fd, data)) << "send failed"; }

// Generous bound of a wait for something that happens promptly on an idle machine; a wait ends as soon as it
// happens, so a machine whose every core is busy still gets there.
constexpr std::chrono::milliseconds kWait = 60000ms;

// Everything the peer sends until it closes (a reset counts as a close), waiting at most `limit`.
std::optional<std::string> read_until_eof(int fd, std::chrono::milliseconds limit = kWait) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    struct pollfd pfd {fd, POLLIN, 0};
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
bool readable_within(int fd, std::chrono::milliseconds limit) {
  struct pollfd pfd {fd, POLLIN, 0};
  return ::poll(&pfd, 1, static_cast<int>(limit.count())) > 0;
}

UniqueFd connect_unix(const fs::path& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
  return fd;
}

std::size_t open_fd_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Waits (polling) until `pred` holds, at most `limit`.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = kWait) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// ------------------------------------------------------------------------------------------------ writers

TEST(IpcWriters, CommandBodies) {
  const std::vector<std::pair<AgentCommand, std::string>> cases = {
      {AgentCommand::pause_protection(true), R"({"type":"PauseProtection","data":true})"},
      {AgentCommand::pause_protection(false), R"({"type":"PauseProtection","data":false})"},
      {AgentCommand::of(Type::DeepScan), R"({"type":"DeepScan"})"},
      {AgentCommand::of(Type::CancelDeepScan), R"({"type":"CancelDeepScan"})"},
      {AgentCommand::of(Type::Ping), R"({"type":"Ping"})"},
      {AgentCommand::of(Type::GetStatus), R"({"type":"GetStatus"})"},
      {AgentCommand::of(Type::CheckForUpdates), R"({"type":"CheckForUpdates"})"},
  };
  for (const auto& [command, body] : cases) {
    EXPECT_EQ(write_agent_command(command), body);
    auto back = read_agent_command(body);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, command);
  }
}

TEST(IpcWriters, ReplyWritesEveryKeyWithNullForAbsent) {
  AgentReply reply;
  reply.ok = false;
  reply.message = "m";
  EXPECT_EQ(write_agent_reply(reply),
            R"({"ok":false,"message":"m","needs_enrol":null,"enrol_url":null,"enrol_code":null,)"
            R"("deep_scan":null,"agent_version":null,"protection_health":null})");

  reply.deep_scan = DeepScanStatus{true, 255, 18446744073709551615ull, 0, "/tmp/\xc3\xa9\n\"q\"\x01"};
  reply.protection_health = ProtectionHealth::Degraded;
  EXPECT_EQ(write_agent_reply(reply),
            R"({"ok":false,"message":"m","needs_enrol":null,"enrol_url":null,"enrol_code":null,)"
            R"("deep_scan":{"running":true,"percent":255,"scanned":18446744073709551615,"total":0,)"
            "\"last_path\":\"/tmp/\xc3\xa9\\n\\\"q\\\"\\u0001\"},"
            R"("agent_version":null,"protection_health":"Degraded"})");
}

TEST(IpcWriters, AgentVersion) { EXPECT_EQ(agent_version(), "1.2.12"); }

// ------------------------------------------------------------------------------------- replies by command

struct SharedFixture {
  ServiceEventReceiver receiver;
  IpcShared shared;

  SharedFixture() : SharedFixture(service_event_channel()) {}
  explicit SharedFixture(std::pair<ServiceEventSender, ServiceEventReceiver> channel)
      : receiver(std::move(channel.second)),
        shared{std::move(channel.first), make_shared_enrol_state(), make_shared_deep_scan_state(),
               make_shared_health()} {}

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

TEST_P(ReplyBodies, ByteForByte) {
  SharedFixture f;
  if (GetParam().setup) GetParam().setup(f.shared);
  const AgentReply reply = handle_command(GetParam().command, f.shared);
  EXPECT_EQ(write_agent_reply(reply), GetParam().body);
  EXPECT_EQ(f.drain(), GetParam().events);
}

const char* const kNulls = R"("needs_enrol":null,"enrol_url":null,"enrol_code":null,"deep_scan":null,)";

INSTANTIATE_TEST_SUITE_P(
    Table, ReplyBodies,
    ::testing::Values(
        ReplyCase{"PingWhileNormal", AgentCommand::of(Type::Ping),
                  [](IpcShared& s) { set_health(s, ProtectionHealth::Normal); },
                  R"({"ok":true,"message":"pong","needs_enrol":null,"enrol_url":null,"enrol_code":null,)"
                  R"("deep_scan":null,"agent_version":"1.2.12","protection_health":"Normal"})",
                  {}},
        ReplyCase{"PauseTrue", AgentCommand::pause_protection(true), nullptr,
                  std::string(R"({"ok":true,"message":"paused=true",)") + kNulls +
                      R"("agent_version":"1.2.12","protection_health":"Impaired"})",
                  {ServiceEvent::pause_requested(true)}},
        ReplyCase{"PauseFalse", AgentCommand::pause_protection(false),
                  [](IpcShared& s) { set_health(s, ProtectionHealth::Degraded); },
                  std::string(R"({"ok":true,"message":"paused=false",)") + kNulls +
                      R"("agent_version":"1.2.12","protection_health":"Degraded"})",
                  {ServiceEvent::pause_requested(false)}},
        ReplyCase{"DeepScanQueuedWithPreviousCounters", AgentCommand::of(Type::DeepScan),
                  [](IpcShared& s) {
                    s.deep_scan->set(DeepScanState{false, true, 100, 7, 9, std::string("/srv/x")});
                  },
                  R"({"ok":true,"message":"deep scan queued","needs_enrol":null,"enrol_url":null,)"
                  R"("enrol_code":null,"deep_scan":{"running":false,"percent":100,"scanned":7,"total":9,)"
                  R"("last_path":"/srv/x"},"agent_version":"1.2.12","protection_health":"Impaired"})",
                  {ServiceEvent::deep_scan_requested()}},
        ReplyCase{"DeepScanAlreadyRunning", AgentCommand::of(Type::DeepScan),
                  [](IpcShared& s) { s.deep_scan->set(DeepScanState{true, false, 42, 42, 100, std::nullopt}); },
                  R"({"ok":false,"message":"deep scan already running","needs_enrol":null,"enrol_url":null,)"
                  R"("enrol_code":null,"deep_scan":{"running":true,"percent":42,"scanned":42,"total":100,)"
                  R"("last_path":null},"agent_version":"1.2.12","protection_health":"Impaired"})",
                  {}},
        ReplyCase{"CancelWithoutScan", AgentCommand::of(Type::CancelDeepScan), nullptr,
                  std::string(R"({"ok":true,"message":"cancel requested",)") + kNulls +
                      R"("agent_version":"1.2.12","protection_health":"Impaired"})",
                  {ServiceEvent::deep_scan_cancel_requested()}},
        ReplyCase{"GetStatusInitial", AgentCommand::of(Type::GetStatus), nullptr,
                  R"({"ok":true,"message":"ok","needs_enrol":false,"enrol_url":null,"enrol_code":null,)"
                  R"("deep_scan":{"running":false,"percent":0,"scanned":0,"total":0,"last_path":null},)"
                  R"("agent_version":"1.2.12","protection_health":"Impaired"})",
                  {}},
        ReplyCase{"GetStatusEnrolPending", AgentCommand::of(Type::GetStatus),
                  [](IpcShared& s) {
                    s.enrol->set(EnrolState{true, std::string("https://console.example/enrol?code=AB-12"),
                                            std::string("AB-12")});
                    set_health(s, ProtectionHealth::Normal);
                  },
                  R"({"ok":true,"message":"needs enrol","needs_enrol":true,)"
                  R"("enrol_url":"https://console.example/enrol?code=AB-12","enrol_code":"AB-12",)"
                  R"("deep_scan":{"running":false,"percent":0,"scanned":0,"total":0,"last_path":null},)"
                  R"("agent_version":"1.2.12","protection_health":"Normal"})",
                  {}},
        ReplyCase{"CheckForUpdates", AgentCommand::of(Type::CheckForUpdates), nullptr,
                  std::string(R"({"ok":true,"message":"update check started",)") + kNulls +
                      R"("agent_version":"1.2.12","protection_health":"Impaired"})",
                  {ServiceEvent::update_check_requested()}}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return info.param.name; });

TEST(ReplyBodiesWithoutAgent, EventsAreDroppedAndRepliesUnchanged) {
  SharedFixture f;
  { auto gone = std::move(f.receiver); }
  const AgentReply reply = handle_command(AgentCommand::pause_protection(true), f.shared);
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.message, "paused=true");
}

// ------------------------------------------------------------------------------------------------ readers

struct CommandCase {
  std::string body;
  std::optional<AgentCommand> command;  // expected command, or
  std::string error;                    // the expected message
};

class CommandReading : public ::testing::TestWithParam<CommandCase> {};

TEST_P(CommandReading, Table) {
  const auto& c = GetParam();
  auto result = read_agent_command(c.body);
  if (c.command) {
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, *c.command);
  } else {
    ASSERT_FALSE(result) << "read as type " << static_cast<int>(result->type);
    EXPECT_EQ(result.error().message(), c.error);
  }
}

const std::string kSixNames =
    "expected one of `PauseProtection`, `DeepScan`, `CancelDeepScan`, `Ping`, `GetStatus`, `CheckForUpdates`";

INSTANTIATE_TEST_SUITE_P(
    Table, CommandReading,
    ::testing::Values(
        CommandCase{R"({"data":true,"type":"PauseProtection"})", AgentCommand::pause_protection(true), ""},
        CommandCase{R"({"type":"PauseProtection","data":false})", AgentCommand::pause_protection(false), ""},
        CommandCase{" \n\t{\"type\":\"Ping\"}\r\n ", AgentCommand::of(Type::Ping), ""},
        CommandCase{R"({"type":"DeepScan","data":null})", AgentCommand::of(Type::DeepScan), ""},
        CommandCase{R"({"data":null,"type":"CancelDeepScan"})", AgentCommand::of(Type::CancelDeepScan), ""},
        CommandCase{R"({"type":"Ping","client":"x"})", AgentCommand::of(Type::Ping), ""},
        CommandCase{R"({"client":{"nested":[1,2]},"type":"GetStatus","x":null})", AgentCommand::of(Type::GetStatus),
                    ""},
        CommandCase{R"(["PauseProtection",true])", AgentCommand::pause_protection(true), ""},
        CommandCase{R"(["CheckForUpdates",null])", AgentCommand::of(Type::CheckForUpdates), ""},
        CommandCase{R"({"type":"DeepScan","data":false})", std::nullopt,
                    "invalid type: boolean `false`, expected unit variant AgentCommand::DeepScan at line 1 column 31"},
        CommandCase{R"({"type":"Ping","data":{"a":1}})", std::nullopt,
                    "invalid type: map, expected unit variant AgentCommand::Ping at line 1 column 23"},
        CommandCase{R"({"type":"PauseProtection"})", std::nullopt, "missing field `data` at line 1 column 26"},
        CommandCase{R"({"type":"PauseProtection","data":"yes"})", std::nullopt,
                    "invalid type: string \"yes\", expected a boolean at line 1 column 38"},
        CommandCase{R"({"type":"PauseProtection","data":null})", std::nullopt,
                    "invalid type: null, expected a boolean at line 1 column 37"},
        CommandCase{R"({"data":5,"type":"PauseProtection"})", std::nullopt,
                    "invalid type: integer `5`, expected a boolean at line 1 column 35"},
        CommandCase{R"({"type":"getstatus"})", std::nullopt,
                    "unknown variant `getstatus`, " + kSixNames + " at line 1 column 19"},
        CommandCase{R"({"type":5})", std::nullopt,
                    "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
        CommandCase{R"({"type":"Ping","type":"Ping"})", std::nullopt, "duplicate field `type` at line 1 column 21"},
        CommandCase{R"({"type":"Ping","data":null,"data":null})", std::nullopt,
                    "duplicate field `data` at line 1 column 33"},
        CommandCase{R"({"data":true,"data":true,"type":"PauseProtection"})", std::nullopt,
                    "duplicate field `data` at line 1 column 19"},
        CommandCase{R"({"type":"PauseProtection","data":true,"type":"Ping"})", std::nullopt,
                    "duplicate field `type` at line 1 column 44"},
        CommandCase{R"({})", std::nullopt, "missing field `type` at line 1 column 2"},
        CommandCase{R"({"data":true})", std::nullopt, "missing field `type` at line 1 column 13"},
        CommandCase{R"(["Ping"])", std::nullopt,
                    "invalid length 1, expected adjacently tagged enum AgentCommand at line 1 column 8"},
        CommandCase{R"([])", std::nullopt,
                    "invalid length 0, expected adjacently tagged enum AgentCommand at line 1 column 2"},
        CommandCase{R"("Ping")", std::nullopt,
                    "invalid type: string \"Ping\", expected adjacently tagged enum AgentCommand at line 1 column 6"},
        CommandCase{"true", std::nullopt,
                    "invalid type: boolean `true`, expected adjacently tagged enum AgentCommand at line 1 column 4"},
        CommandCase{"", std::nullopt, "EOF while parsing a value at line 1 column 0"},
        CommandCase{R"({"type":"Ping"} x)", std::nullopt, "trailing characters at line 1 column 17"},
        CommandCase{R"({"type":"Ping")", std::nullopt, "EOF while parsing an object at line 1 column 14"},
        CommandCase{"{\"type\":\n  \"Nope\"}", std::nullopt,
                    "unknown variant `Nope`, " + kSixNames + " at line 2 column 8"}));

struct ReplyReadCase {
  std::string body;
  std::optional<AgentReply> reply;
  std::string error;
};

AgentReply minimal_reply(bool ok, std::string message) {
  AgentReply r;
  r.ok = ok;
  r.message = std::move(message);
  return r;
}

class ReplyReading : public ::testing::TestWithParam<ReplyReadCase> {};

TEST_P(ReplyReading, Table) {
  const auto& c = GetParam();
  auto result = read_agent_reply(c.body);
  if (c.reply) {
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, *c.reply);
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
  }
}

AgentReply full_reply() {
  AgentReply r = minimal_reply(true, "ok");
  r.needs_enrol = true;
  r.enrol_url = "https://e/x";
  r.enrol_code = "C";
  r.deep_scan = DeepScanStatus{true, 5, 1, 20, std::string("/a")};
  r.agent_version = "1.2.12";
  r.protection_health = ProtectionHealth::Impaired;
  return r;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReplyReading,
    ::testing::Values(
        ReplyReadCase{R"({"ok":true,"message":"m"})", minimal_reply(true, "m"), ""},
        ReplyReadCase{R"({"message":"m","ok":false,"extra":[1,{"a":2}]})", minimal_reply(false, "m"), ""},
        ReplyReadCase{R"({"ok":true,"message":"ok","needs_enrol":true,"enrol_url":"https://e/x","enrol_code":"C",)"
                      R"("deep_scan":{"running":true,"percent":5,"scanned":1,"total":20,"last_path":"/a"},)"
                      R"("agent_version":"1.2.12","protection_health":"Impaired"})",
                      full_reply(), ""},
        ReplyReadCase{R"([true,"ok",true,"https://e/x","C",[true,5,1,20,"/a"],"1.2.12","Impaired"])", full_reply(),
                      ""},
        ReplyReadCase{R"({"ok":true,"message":"m","protection_health":null,"deep_scan":null})",
                      minimal_reply(true, "m"), ""},
        ReplyReadCase{R"({"ok":true})", std::nullopt, "missing field `message` at line 1 column 11"},
        ReplyReadCase{R"({})", std::nullopt, "missing field `ok` at line 1 column 2"},
        ReplyReadCase{R"({"ok":true,"message":"m","ok":false})", std::nullopt,
                      "duplicate field `ok` at line 1 column 29"},
        ReplyReadCase{R"({"ok":true,"message":"m","protection_health":"normal"})", std::nullopt,
                      "unknown variant `normal`, expected one of `Normal`, `Degraded`, `Impaired` at line 1 column 53"},
        ReplyReadCase{R"({"ok":"yes","message":"m"})", std::nullopt,
                      "invalid type: string \"yes\", expected a boolean at line 1 column 11"},
        ReplyReadCase{R"([true,"m"])", std::nullopt,
                      "invalid length 2, expected struct AgentReply with 8 elements at line 1 column 10"},
        ReplyReadCase{"5", std::nullopt, "invalid type: integer `5`, expected struct AgentReply at line 1 column 1"},
        ReplyReadCase{R"({"ok":true,"message":"m","deep_scan":{"running":true}})", std::nullopt,
                      "missing field `percent` at line 1 column 53"}));

struct StatusCase {
  std::string body;
  std::optional<DeepScanStatus> status;
  std::string error;
};

class DeepScanStatusReading : public ::testing::TestWithParam<StatusCase> {};

TEST_P(DeepScanStatusReading, Table) {
  const auto& c = GetParam();
  auto result = read_deep_scan_status(c.body);
  if (c.status) {
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, *c.status);
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DeepScanStatusReading,
    ::testing::Values(
        StatusCase{R"({"running":false,"percent":255,"scanned":18446744073709551615,"total":0})",
                   DeepScanStatus{false, 255, 18446744073709551615ull, 0, std::nullopt}, ""},
        StatusCase{R"({"total":2,"scanned":1,"percent":0,"running":true,"last_path":"/x"})",
                   DeepScanStatus{true, 0, 1, 2, std::string("/x")}, ""},
        StatusCase{R"([true,5,1,2,null])", DeepScanStatus{true, 5, 1, 2, std::nullopt}, ""},
        StatusCase{R"({"running":true,"percent":256,"scanned":1,"total":2})", std::nullopt,
                   "invalid value: integer `256`, expected u8 at line 1 column 29"},
        StatusCase{R"({"running":true,"percent":1,"scanned":-1,"total":2})", std::nullopt,
                   "invalid value: integer `-1`, expected u64 at line 1 column 40"},
        StatusCase{R"({"running":true,"percent":1,"scanned":1,"total":1.5})", std::nullopt,
                   "invalid type: floating point `1.5`, expected u64 at line 1 column 51"},
        StatusCase{R"({"percent":1})", std::nullopt, "missing field `running` at line 1 column 13"},
        StatusCase{R"({"running":true,"scanned":1})", std::nullopt, "missing field `percent` at line 1 column 28"},
        StatusCase{R"({"running":true,"percent":1,"scanned":1})", std::nullopt,
                   "missing field `total` at line 1 column 40"},
        StatusCase{R"([true,5,1,2])", std::nullopt,
                   "invalid length 4, expected struct DeepScanStatus with 5 elements at line 1 column 12"},
        StatusCase{"null", std::nullopt, "invalid type: null, expected struct DeepScanStatus at line 1 column 4"}));

TEST(ProtectionHealthReading, Table) {
  EXPECT_EQ(read_protection_health(R"("Normal")").value(), ProtectionHealth::Normal);
  EXPECT_EQ(read_protection_health(R"("Degraded")").value(), ProtectionHealth::Degraded);
  EXPECT_EQ(read_protection_health(R"("Impaired")").value(), ProtectionHealth::Impaired);
  EXPECT_EQ(read_protection_health(R"("normal")").error().message(),
            "unknown variant `normal`, expected one of `Normal`, `Degraded`, `Impaired` at line 1 column 8");
  EXPECT_EQ(read_protection_health("0").error().message(),
            "invalid type: integer `0`, expected variant identifier at line 1 column 1");
  EXPECT_EQ(protection_health_json(ProtectionHealth::Degraded).dump(), R"("Degraded")");
}

// ------------------------------------------------------------------------------------------------- frames

struct HeaderCase {
  std::string header;
  std::size_t body_size;  // bytes the peer sends after the header
  std::optional<std::size_t> accepted_size;
  std::string error;
};

class FrameHeaders : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(FrameHeaders, LengthRule) {
  const auto& c = GetParam();
  SocketPair p;
  const std::string body(c.body_size, 'x');
  // The peer writes from a thread of its own: a large body does not fit the socket buffer.
  std::thread writer([&] { (void)write_all(p.b.get(), c.header + body); });
  auto result = read_frame(p.a.get(), FrameDeadlines{kWait, kWait});
  if (c.accepted_size) {
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->size(), *c.accepted_size);
    EXPECT_EQ(*result, body.substr(0, *c.accepted_size));
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
    // Not a byte of the body was consumed.
    char first = 0;
    EXPECT_EQ(::recv(p.a.get(), &first, 1, 0), 1);
    EXPECT_EQ(first, 'x');
  }
  p.a.reset();  // lets a writer still blocked on a full buffer finish
  writer.join();
}

INSTANTIATE_TEST_SUITE_P(Table, FrameHeaders,
                         ::testing::Values(HeaderCase{bytes({0x10, 0, 0, 0}), 16, 16, ""},
                                           HeaderCase{bytes({0, 0, 0x10, 0}), 1048576, 1048576, ""},
                                           HeaderCase{bytes({0, 0, 0, 0}), 0, 0, ""},
                                           HeaderCase{bytes({1, 0, 0x10, 0}), 64, std::nullopt,
                                                      "IPC frame too large: 1048577 bytes"},
                                           HeaderCase{bytes({0xff, 0xff, 0xff, 0xff}), 8, std::nullopt,
                                                      "IPC frame too large: 4294967295 bytes"}));

TEST(Frames, EmptyBodyFailsAsRequest) {
  auto result = read_agent_command("");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "EOF while parsing a value at line 1 column 0");
}

TEST(Frames, EarlyEofInHeaderAndBody) {
  for (const std::string& sent : {bytes({0x10, 0}), bytes({0x10, 0, 0, 0}) + "half"}) {
    SocketPair p;
    send_bytes(p.b.get(), sent);
    p.b.reset();
    auto result = read_frame(p.a.get());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "early eof");
  }
}

TEST(Frames, SilentPeerTimesOutInHeaderAndBody) {
  struct Case {
    std::string sent;
    FrameDeadlines deadlines;
  };
  // Each case stalls in the part whose limit is short; the other limit is long enough never to matter.
  for (const Case& c : {Case{bytes({0x10, 0}), FrameDeadlines{100ms, 60000ms}},
                        Case{bytes({0x10, 0, 0, 0}) + "half", FrameDeadlines{60000ms, 100ms}}}) {
    SocketPair p;
    send_bytes(p.b.get(), c.sent);
    auto result = read_frame(p.a.get(), c.deadlines);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "deadline has elapsed");
  }
}

TEST(Frames, BodyLimitStartsWhenTheHeaderIsComplete) {
  // Header and body each arrive well within their own limit, but later than one limit after the start; the
  // margins of a second leave room for a busy machine's late wake-ups.
  SocketPair p;
  std::thread peer([&] {
    std::this_thread::sleep_for(2000ms);
    (void)write_all(p.b.get(), bytes({2, 0, 0, 0}));
    std::this_thread::sleep_for(2000ms);
    (void)write_all(p.b.get(), "{}");
  });
  auto result = read_frame(p.a.get(), FrameDeadlines{3000ms, 3000ms});
  peer.join();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, "{}");
}

TEST(Frames, WriteFrameHeaderAndBody) {
  SocketPair p;
  ASSERT_TRUE(write_frame_json(p.a.get(), AgentCommand::of(Type::GetStatus)));
  p.a.reset();
  auto all = read_until_eof(p.b.get());
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, frame(R"({"type":"GetStatus"})"));
}

TEST(Frames, WriterAppliesNoSizeLimitOfItsOwn) {
  SocketPair p;
  const std::string big(kMaxFrameLen + 1, 'y');
  std::thread writer([&] {
    EXPECT_TRUE(write_frame(p.a.get(), big));
    p.a.reset();
  });
  auto all = read_until_eof(p.b.get());
  writer.join();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->substr(0, 4), bytes({1, 0, 0x10, 0}));
  EXPECT_EQ(all->size(), 4 + big.size());
}

TEST(Frames, WriteToAPeerThatNeverReadsEndsAtItsDeadline) {
  SocketPair p;
  const std::string big(4 * 1024 * 1024, 'y');  // far more than the socket buffers hold
  auto result = write_frame(p.a.get(), big, 100ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "deadline has elapsed");
}

TEST(Frames, WriteToClosedPeerIsAnErrorNotASignal) {
  // SIGPIPE keeps its default action in this test program: a signal would end it.
  SocketPair p;
  p.b.reset();
  auto result = write_frame(p.a.get(), R"({"type":"Ping"})");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Broken pipe (os error 32)");
}

// ----------------------------------------------------------------------------------------------- socket path

TEST(SocketPath, Rule) {
  TempDir tmp;
  const fs::path data = tmp.path() / "data";
  const fs::path run = tmp.path() / "run";
  EXPECT_EQ(ipc_socket_path_for(run, data), data / "quillmarch.sock");
  fs::create_directory(run);
  EXPECT_EQ(ipc_socket_path_for(run, data), run / "quillmarch.sock");
  EXPECT_FALSE(fs::exists(data)) << "the rule creates nothing";

  // Any existing file counts, links followed; a dangling link does not.
  const fs::path file = tmp.path() / "file";
  std::ofstream(file).put('x');
  EXPECT_EQ(ipc_socket_path_for(file, data), file / "quillmarch.sock");
  fs::create_directory_symlink(run, tmp.path() / "link");
  EXPECT_EQ(ipc_socket_path_for(tmp.path() / "link", data), tmp.path() / "link" / "quillmarch.sock");
  fs::create_symlink(tmp.path() / "missing", tmp.path() / "dangling");
  EXPECT_EQ(ipc_socket_path_for(tmp.path() / "dangling", data), data / "quillmarch.sock");
}

// ---------------------------------------------------------------------------------------------------- server

// Makes unshare fail with EPERM on the calling thread and every thread it starts from now on (a seccomp filter;
// the rest of the process is not affected). True when unshare(CLONE_FS) now fails that way here.
bool deny_unshare_on_this_thread() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_unshare, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) return false;
  return ::unshare(CLONE_FS) != 0 && errno == EPERM;
}

class ServerTest : public ::testing::Test {
 protected:
  void start(FrameDeadlines deadlines = {}) {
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
    UniqueFd fd = connect_unix(socket_);
    if (!fd) return std::nullopt;
    (void)write_all(fd.get(), raw);
    return read_until_eof(fd.get());
  }

  TempDir tmp_;
  fs::path socket_ = tmp_.path() / "sub" / "dir" / "quillmarch.sock";
  SharedFixture fixture_;
  std::jthread server_;
};

TEST_F(ServerTest, AnswersOneRequestPerConnectionAndCloses) {
  start();
  auto reply = converse(frame(R"({"type":"Ping"})") + frame(R"({"type":"Ping"})"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, frame(R"({"ok":true,"message":"pong","needs_enrol":null,"enrol_url":null,"enrol_code":null,)"
                          R"("deep_scan":null,"agent_version":"1.2.12","protection_health":"Impaired"})"));

  auto paused = converse(frame(R"({"type":"PauseProtection","data":true})"));
  ASSERT_TRUE(paused);
  auto parsed = read_agent_reply(paused->substr(4));
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->message, "paused=true");
  EXPECT_TRUE(eventually([&] { return fixture_.receiver.try_recv() == ServiceEvent::pause_requested(true); }));
}

TEST_F(ServerTest, SocketModeIsFixedAtCreationAndUmaskRestored) {
  const mode_t old = ::umask(0);
  ::umask(old);
  start();
  struct stat st {};
  ASSERT_EQ(::lstat(socket_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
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
    if (denied) server_ = spawn_ipc_server_at(socket_, fixture_.shared, FrameDeadlines{});
  }).join();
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
  EXPECT_EQ(result.error().message(), "Address already in use (os error 98)");
  EXPECT_TRUE(fs::is_directory(path));
}

TEST(ServerStart, PathTooLongForASocketAddress) {
  TempDir tmp;
  SharedFixture f;
  auto result = accept_loop_unix(tmp.path() / std::string(120, 'a'), f.shared);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "path must be shorter than SUN_LEN");
}

TEST(ServerStart, ParentThatIsAFileFails) {
  TempDir tmp;
  std::ofstream(tmp.path() / "f") << "x";
  SharedFixture f;
  auto result = accept_loop_unix(tmp.path() / "f" / "quillmarch.sock", f.shared);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "File exists (os error 17)");
}

TEST_F(ServerTest, BadRequestsCloseOnlyTheirConnection) {
  // Short limits for the stalled case; long enough that a client sending at once never meets them.
  start(FrameDeadlines{1000ms, 1000ms});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {bytes({1, 0, 0x10, 0}) + "xxxx", "IPC handler error: IPC frame too large: 1048577 bytes\n"},
      {bytes({0x10, 0, 0, 0}) + "{\"ty", ""},  // stalls in the body: deadline
      {frame("{\"type\":"), "IPC handler error: EOF while parsing a value at line 1 column 8\n"},
      {frame(R"({"type":"Ping","type":"Ping"})"), "IPC handler error: duplicate field `type` at line 1 column 21\n"},
      {frame(R"({"type":"Reboot"})"), "IPC handler error: unknown variant `Reboot`, " + kSixNames +
                                          " at line 1 column 16\n"},
      {frame(""), "IPC handler error: EOF while parsing a value at line 1 column 0\n"},
  };
  for (const auto& [raw, printed] : cases) {
    SCOPED_TRACE(raw);
    ::testing::internal::CaptureStderr();
    auto reply = converse(raw);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(reply) << "connection left open";
    EXPECT_EQ(*reply, "") << "no reply is written";
    if (!printed.empty()) EXPECT_EQ(err, printed);
    else EXPECT_EQ(err, "IPC handler error: deadline has elapsed\n");
    // The next client is served normally.
    auto next = converse(frame(R"({"type":"Ping"})"));
    ASSERT_TRUE(next);
    EXPECT_THAT(*next, ::testing::HasSubstr("\"pong\""));
  }
}

TEST_F(ServerTest, HandlerErrorTextCannotStartALineOfItsOwn) {
  start();
  ::testing::internal::CaptureStderr();
  auto reply = converse(frame("{\"type\":\"x\\nQUICK SCAN HIT: forged\"}"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(reply);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_THAT(err, ::testing::StartsWith("IPC handler error: unknown variant `x\\nQUICK SCAN HIT: forged`"));
}

TEST_F(ServerTest, HandlerErrorLineKeepsOnlyTheStartOfALongMessage) {
  // The reader's message quotes a variant name of a whole frame; the line keeps its start.
  start();
  ::testing::internal::CaptureStderr();
  auto reply = converse(frame(R"({"type":")" + std::string(1'000'000, 'V') + R"("})"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(reply);
  EXPECT_EQ(err, "IPC handler error: unknown variant `" + std::string(kMaxLoggedTextBytes - 17, 'V') +
                     "... [truncated]\n");
}

TEST_F(ServerTest, ThirtyThirdConversationWaitsForAPermit) {
  start(FrameDeadlines{60000ms, 60000ms});
  const std::size_t baseline = open_fd_count();
  std::vector<UniqueFd> silent;
  for (std::size_t i = 0; i < kMaxConversations; ++i) {
    silent.push_back(connect_unix(socket_));
    ASSERT_TRUE(silent.back());
  }
  UniqueFd waiting = connect_unix(socket_);
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(write_all(waiting.get(), frame(R"({"type":"Ping"})")));
  EXPECT_FALSE(readable_within(waiting.get(), 300ms)) << "answered while 32 conversations were in progress";

  ::testing::internal::CaptureStderr();
  silent.front().reset();  // that handler fails with early eof and frees its permit
  auto reply = read_until_eof(waiting.get());
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(reply);
  EXPECT_THAT(*reply, ::testing::HasSubstr("\"pong\""));
  EXPECT_EQ(err, "IPC handler error: early eof\n");

  // Every handler prints before it closes its connection: with the descriptors back, all of them are done.
  silent.clear();
  waiting.reset();
  EXPECT_TRUE(eventually([&] { return open_fd_count() == baseline; }));
}

TEST_F(ServerTest, ClientsThatNeverReadTheirReplyGiveTheirPermitsBack) {
  // A reply far larger than the socket buffers: a client that does not read it stalls the write until its
  // deadline, and then its permit is free again.
  fixture_.shared.enrol->set(EnrolState{true, std::string(1024 * 1024, 'u'), std::string("CODE")});
  start(FrameDeadlines{60000ms, 60000ms, 200ms});
  ::testing::internal::CaptureStderr();
  std::vector<UniqueFd> stuck;
  for (std::size_t i = 0; i < kMaxConversations; ++i) {
    stuck.push_back(connect_unix(socket_));
    ASSERT_TRUE(stuck.back());
    ASSERT_TRUE(write_all(stuck.back().get(), frame(R"({"type":"GetStatus"})")));
  }
  UniqueFd waiting = connect_unix(socket_);
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(write_all(waiting.get(), frame(R"({"type":"Ping"})")));
  const bool answered = readable_within(waiting.get(), 30s);
  auto reply = answered ? read_until_eof(waiting.get()) : std::nullopt;
  stuck.clear();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(answered) << "a client that never reads kept its permit";
  ASSERT_TRUE(reply);
  EXPECT_THAT(*reply, ::testing::HasSubstr("\"pong\""));
  EXPECT_THAT(err, ::testing::HasSubstr("IPC handler error: deadline has elapsed\n"));
}

TEST_F(ServerTest, ManyConcurrentClientsAllAnsweredAndNoDescriptorLeaks) {
  start();
  const std::size_t before = open_fd_count();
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
  EXPECT_TRUE(eventually([&] { return open_fd_count() == before; }))
      << "open descriptors: " << open_fd_count() << ", before: " << before;
}

TEST_F(ServerTest, ClientGetStatusReadsTheReply) {
  fixture_.shared.enrol->set(EnrolState{true, std::string("https://u"), std::string("CODE")});
  fixture_.shared.deep_scan->set(DeepScanState{false, false, 100, 3, 3, std::string("/last")});
  set_health(fixture_.shared, ProtectionHealth::Normal);
  start();
  auto reply = client_get_status(socket_);
  ASSERT_TRUE(reply) << reply.error().message();
  AgentReply expected = minimal_reply(true, "needs enrol");
  expected.needs_enrol = true;
  expected.enrol_url = "https://u";
  expected.enrol_code = "CODE";
  expected.deep_scan = DeepScanStatus{false, 100, 3, 3, std::string("/last")};
  expected.agent_version = "1.2.12";
  expected.protection_health = ProtectionHealth::Normal;
  EXPECT_EQ(*reply, expected);
  EXPECT_TRUE(fixture_.drain().empty()) << "GetStatus queues nothing";
}

// A one-shot server of raw bytes for the client's error paths.
class RawServer {
 public:
  RawServer(fs::path path, std::string reply) : path_(std::move(path)) {
    fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_.get(), 4) != 0) {
      throw std::runtime_error("raw server bind");
    }
    thread_ = std::thread([this, reply = std::move(reply)] {
      UniqueFd conn(::accept(fd_.get(), nullptr, nullptr));
      auto request = read_frame(conn.get());
      request_ = request ? *request : "<" + request.error().message() + ">";
      (void)write_all(conn.get(), reply);
    });
  }
  ~RawServer() { thread_.join(); }
  const std::string& request() const { return request_; }

 private:
  fs::path path_;
  UniqueFd fd_;
  std::thread thread_;
  std::string request_;
};

TEST(ClientGetStatus, Errors) {
  TempDir tmp;
  const fs::path path = tmp.path() / "s.sock";
  auto none = client_get_status(path);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "No such file or directory (os error 2)");

  struct Case {
    std::string reply;
    std::string error;
  };
  for (const Case& c : {Case{"", "early eof"}, Case{bytes({1, 0, 0x10, 0}), "IPC frame too large: 1048577 bytes"},
                        Case{frame(R"({"ok":true})"), "missing field `message` at line 1 column 11"}}) {
    std::optional<RawServer> server;
    server.emplace(path, c.reply);
    auto result = client_get_status(path);
    server.reset();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
    fs::remove(path);
  }

  RawServer server(path, frame(R"({"ok":false,"message":"x","agent_version":null})"));
  auto result = client_get_status(path);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, minimal_reply(false, "x"));
}

}  // namespace
}  // namespace qm

#include "qm/ipc/frames.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "qm/sys/files.hpp"
#include "support/ipc.hpp"

namespace qm {
namespace {

using namespace qm::test;
using namespace std::chrono_literals;
using Type = AgentCommand::Type;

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

}  // namespace
}  // namespace qm

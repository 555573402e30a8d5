/*
 * Tests the status poller and the one-shot command runner through a WorkerHost whose four
 * callbacks (send, post, log, pause) all append to one Recorder timeline, so the exact order of
 * calls is checked as a list of strings. Send answers come from a scripted queue, post can report
 * that the event loop is gone, and pause returns false once its budget runs out, which is what
 * ends poll_status in these tests.
 */
#include "tray/workers.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "tray/ipc.hpp"

namespace qm::tray {
namespace {

using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

// Renders an event as its kind plus the text that kind carries, so timelines compare as plain
// strings.
std::string describe(const UserEvent& e) {
  switch (e.kind) {
    case UserEvent::Kind::Status:
      return "Status " + e.reply.message;
    case UserEvent::Kind::StatusError:
      return "StatusError " + e.error;
    case UserEvent::Kind::CommandReply:
      return "CommandReply " + command_text(e.command) + " " + e.reply.message;
    case UserEvent::Kind::CommandError:
      return "CommandError " + command_text(e.command) + " " + e.error;
  }
  // Reached only for a kind value outside the four enumerators.
  return "?";
}

// Every seam recorded in one timeline; the send answers come from a script.
struct Recorder {
  // One answer per expected send, taken front first; each test queues exactly as many answers as
  // the sends it expects.
  std::deque<Result<AgentReply>> answers;
  Lines timeline;
  // When set, post reports failure and the timeline marks the event "(dropped)".
  bool loop_gone = false;
  int pauses_left = 0;

  WorkerHost host() {
    WorkerHost host;
    host.send = [this](const AgentCommand& c) -> Result<AgentReply> {
      timeline.push_back("send " + command_text(c));
      auto a = std::move(answers.front());
      answers.pop_front();
      return a;
    };
    host.post = [this](UserEvent e) {
      timeline.push_back("post " + describe(e) + (loop_gone ? " (dropped)" : ""));
      return !loop_gone;
    };
    host.log = [this](const std::string& line) { timeline.push_back("log " + line); };
    host.pause = [this](std::chrono::milliseconds d) {
      timeline.push_back("pause " + std::to_string(d.count()) + "ms");
      // Decrements before testing: with pauses_left = 4, the pauses return true, true, true,
      // false, so four pauses are recorded and the fourth stops the poller.
      return --pauses_left > 0;
    };
    return host;
  }
};

AgentReply reply(std::string message) {
  AgentReply r;
  r.ok = true;
  r.message = std::move(message);
  return r;
}

// Each error is logged and posted, while each reply is only posted. Every pause is the same 2000
// ms and follows each send, including the one that fails.
TEST(StatusPoller, CallsAtOnceThenTwoSecondsAfterEachEnd) {
  Recorder r;
  r.answers.emplace_back(fail("No such file or directory (os error 2)"));
  r.answers.emplace_back(fail("No such file or directory (os error 2)"));
  r.answers.emplace_back(reply("ok"));
  r.answers.emplace_back(reply("needs enrol"));
  r.pauses_left = 4;
  poll_status(r.host());
  EXPECT_EQ(r.timeline, Lines({
                            "send GetStatus",
                            "log [tray] GetStatus error: No such file or directory (os error 2)",
                            "post StatusError No such file or directory (os error 2)",
                            "pause 2000ms",
                            "send GetStatus",
                            "log [tray] GetStatus error: No such file or directory (os error 2)",
                            "post StatusError No such file or directory (os error 2)",
                            "pause 2000ms",
                            "send GetStatus",
                            "post Status ok",
                            "pause 2000ms",
                            "send GetStatus",
                            "post Status needs enrol",
                            "pause 2000ms",
                        }))
      << "no back-off, the service coming back needs no restart, a reply logs nothing";
}

// An error that quotes the service's reply stays one log line; the event keeps the text as it was.
TEST(StatusPoller, TheErrorLineIsEscaped) {
  Recorder r;
  // The error text carries a raw line feed and carriage return that could start a second log
  // record.
  r.answers.emplace_back(fail("unknown variant `X\n[tray] forged\r`"));
  r.pauses_left = 1;
  poll_status(r.host());
  // The log line holds the escaped \n and \r, while the posted event keeps the raw characters.
  EXPECT_EQ(r.timeline, Lines({"send GetStatus", "log [tray] GetStatus error: unknown variant `X\\n[tray] forged\\r`",
                               "post StatusError unknown variant `X\n[tray] forged\r`", "pause 2000ms"}));
}

TEST(StatusPoller, KeepsPollingWhenTheLoopIsGone) {
  Recorder r;
  // Every post returns false, yet polling goes on until pause ends it.
  r.loop_gone = true;
  r.answers.emplace_back(reply("ok"));
  r.answers.emplace_back(reply("ok"));
  r.pauses_left = 2;
  poll_status(r.host());
  EXPECT_EQ(r.timeline, Lines({"send GetStatus", "post Status ok (dropped)", "pause 2000ms", "send GetStatus",
                               "post Status ok (dropped)", "pause 2000ms"}));
}

TEST(CommandThread, PostsTheOutcomeAndLogsNothing) {
  struct Case {
    AgentCommand command;
    Result<AgentReply> answer;
    Lines timeline;
  };
  // Each case gets a fresh Recorder with one answer. run_command sends once and posts once, with
  // no log line and no pause, whether the answer is a reply or a failure.
  const std::vector<Case> cases = {
      {AgentCommand::of(AgentCommand::Type::DeepScan),
       reply("deep scan queued"),
       {"send DeepScan", "post CommandReply DeepScan deep scan queued"}},
      {AgentCommand::pause_protection(false),
       reply("paused=false"),
       {"send PauseProtection(false)", "post CommandReply PauseProtection(false) paused=false"}},
      {AgentCommand::of(AgentCommand::Type::CheckForUpdates),
       fail("early eof"),
       {"send CheckForUpdates", "post CommandError CheckForUpdates early eof"}},
  };
  for (const auto& c : cases) {
    Recorder r;
    r.answers.push_back(c.answer);
    run_command(r.host(), c.command);
    EXPECT_EQ(r.timeline, c.timeline);
  }
}

}  // namespace
}  // namespace qm::tray

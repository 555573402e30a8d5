/*
 * Tests the task runtime. panic_description turns an exception_ptr into text of the form "panicked
 * at file:line:col", and spawn_task and spawn_joinable run bodies on threads of their own, sending
 * failures to the panic hook or, with no hook, to one line on standard error. TaskGroup owns
 * threads and stops and joins them. sleep_for and PeriodicTimer wait in ways a stop_token can cut
 * short. A collecting hook stores descriptions in mutex-guarded globals, and a one-shot promise
 * pointer lets a test wait until a report from another thread has arrived.
 */
#include "qm/run/task.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/capture.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;

// Runs fn and returns what it threw, or null if nothing was thrown, so tests get exception_ptr
// values thrown from real locations.
std::exception_ptr capture(const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

TEST(PanicDescription, NamesTheLocationAndTheMessage) {
  // Refers to the next line, where panic is called, so it matches the location panic captures.
  const unsigned line = __LINE__ + 1;
  auto raised = capture([] { panic("ipc runtime: cannot start"); });
  auto location = fmt::format("{}:{}:", __FILE__, line);

  auto text = panic_description(raised);
  EXPECT_EQ(text.rfind("panicked at " + location, 0), 0u) << text;
  EXPECT_TRUE(text.ends_with(":\nipc runtime: cannot start")) << text;
  // Only the column sits between the line and the message.
  auto column = text.substr(12 + location.size(), text.size() - 12 - location.size() - 27);
  EXPECT_FALSE(column.empty());
  EXPECT_EQ(column.find_first_not_of("0123456789"), std::string::npos) << column;
}

TEST(PanicDescription, Forms) {
  struct Case {
    std::exception_ptr error;
    std::string text;
  };
  // An empty message drops the ":\n" part, and a multi-line message is kept whole. A
  // std::exception gives its what() text at <unknown>, any other thrown type gives "unknown
  // exception", and null has no message part at all.
  const Case cases[] = {
      {capture([] {
         throw Panic("", {"a.cpp", 3, 9});
       }),
       "panicked at a.cpp:3:9"},
      {capture([] {
         throw Panic("two\nlines", {"b.cpp", 1, 1});
       }),
       "panicked at b.cpp:1:1:\ntwo\nlines"},
      {capture([] { throw std::runtime_error("boom"); }), "panicked at <unknown>:\nboom"},
      {capture([] { throw 42; }), "panicked at <unknown>:\nunknown exception"},
      {nullptr, "panicked at <unknown>"},
  };
  for (const auto& c : cases) EXPECT_EQ(panic_description(c.error), c.text);
}

// The panic hook is a plain function; tests collect what it receives here.
std::mutex g_seen_mutex;
std::vector<std::string> g_seen;
// One-shot signal: the hook fulfils it once and clears it, so a later report cannot set the same
// promise twice.
std::promise<void>* g_seen_signal = nullptr;

void collecting_hook(const std::string& description) {
  std::lock_guard lock(g_seen_mutex);
  g_seen.push_back(description);
  if (g_seen_signal) g_seen_signal->set_value();
  g_seen_signal = nullptr;
}

class TaskTest : public ::testing::Test {
 protected:
  // Clearing here keeps one test from seeing another test's reports.
  void SetUp() override {
    std::lock_guard lock(g_seen_mutex);
    g_seen.clear();
  }
  // Resetting the hook to null makes later tests fall back to the standard-error report.
  void TearDown() override { set_panic_hook(nullptr); }
};

TEST_F(TaskTest, SpawnTaskRunsTheBodyOnAThreadOfItsOwn) {
  std::promise<std::thread::id> ran;
  auto id = ran.get_future();
  spawn_task("worker", [&ran] { ran.set_value(std::this_thread::get_id()); });
  ASSERT_EQ(id.wait_for(10s), std::future_status::ready);
  EXPECT_NE(id.get(), std::this_thread::get_id());
}

TEST_F(TaskTest, ExceptionsInATaskGoToThePanicHookAndEndOnlyThatTask) {
  set_panic_hook(&collecting_hook);
  struct Case {
    std::function<void()> body;
    std::string expected_end;
  };
  const Case cases[] = {
      {[] { panic("deep scan walker died"); }, ":\ndeep scan walker died"},
      {[] { throw std::runtime_error("bad state"); }, "<unknown>:\nbad state"},
      {[] { throw 7; }, "<unknown>:\nunknown exception"},
  };
  for (const auto& c : cases) {
    std::promise<void> reported;
    auto done = reported.get_future();
    {
      std::lock_guard lock(g_seen_mutex);
      // The signal is set under the mutex before spawning, so the hook on the task thread cannot
      // miss it.
      g_seen_signal = &reported;
    }
    spawn_task("failing", c.body);
    // The ten-second bound keeps a lost report from hanging the test.
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    std::lock_guard lock(g_seen_mutex);
    ASSERT_FALSE(g_seen.empty());
    EXPECT_EQ(g_seen.back().rfind("panicked at ", 0), 0u);
    EXPECT_TRUE(g_seen.back().ends_with(c.expected_end)) << g_seen.back();
  }
  // The process and this thread go on; the next task runs normally.
  std::promise<int> ok;
  auto got = ok.get_future();
  spawn_task("after", [&ok] { ok.set_value(1); });
  EXPECT_EQ(got.get(), 1);
}

TEST_F(TaskTest, WithoutAHookAFailureIsOneLineOnStandardError) {
  // With no hook, each failure prints "task <name> failed: <message>" with no location. Because
  // each task is joined at the end of its scope, the two lines come in a fixed order.
  const std::string err = test::capture_stderr([] {
    {
      auto t = spawn_joinable("policy poller", [](std::stop_token) { throw std::runtime_error("lost the policy"); });
    }  // joined here
    {
      auto t = spawn_joinable("ipc", [](std::stop_token) { panic("ipc runtime"); });
    }
  });
  EXPECT_EQ(err, "task policy poller failed: lost the policy\ntask ipc failed: ipc runtime\n");
}

TEST_F(TaskTest, ReportPanicSendsTheDescriptionToTheHook) {
  set_panic_hook(&collecting_hook);
  // Only the description reaches the hook; the name "main" does not appear in it.
  report_panic("main", capture([] { throw Panic("x", {"m.cpp", 2, 5}); }));
  std::lock_guard lock(g_seen_mutex);
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0], "panicked at m.cpp:2:5:\nx");
}

TEST_F(TaskTest, JoinableTaskStopsWhenItsThreadIsDestroyed) {
  std::atomic<int> rounds{0};
  std::promise<void> started;
  auto first_round = started.get_future();
  bool ended_by_stop = false;
  {
    auto t = spawn_joinable("poller", [&](std::stop_token stop) {
      bool first = true;
      // sleep_for returns true when the full time passes, so the loop runs until the thread's
      // destruction requests a stop.
      while (sleep_for(1ms, stop)) {
        if (first) started.set_value();
        first = false;
        ++rounds;
      }
      // This is written on the task thread and read only after destruction has joined it, so it
      // needs no atomic.
      ended_by_stop = stop.stop_requested();
    });
    ASSERT_EQ(first_round.wait_for(10s), std::future_status::ready);
  }
  EXPECT_TRUE(ended_by_stop);
  EXPECT_GE(rounds.load(), 1);
}

// Threads that sleep until stopped, the way pollers wait between rounds; each records that it saw the stop.
TEST(TaskGroup, StopsAndJoinsEveryThreadItOwnsWhenItEnds) {
  std::atomic<int> ended_by_stop{0};
  std::atomic<int> running{0};
  {
    TaskGroup group;
    for (const char* name : {"policy_poller", "action_poller", "scan"}) {
      group.spawn(name, [&](std::stop_token stop) {
        ++running;
        // An hour-long sleep can only end early through the group's stop.
        while (sleep_for(1h, stop)) {
        }
        if (stop.stop_requested()) ++ended_by_stop;
      });
    }
    EXPECT_EQ(group.size(), 3u);
    while (running.load() < 3) std::this_thread::sleep_for(1ms);
  }  // every thread is stopped and joined here: none sleeps for its hour
  EXPECT_EQ(ended_by_stop.load(), 3);
}

TEST(TaskGroup, PassesOnAStopOfTheRunThatOwnsIt) {
  std::stop_source run;
  // The group follows the run's token, so stopping the run reaches the group's threads.
  TaskGroup group(run.get_token());
  std::promise<bool> seen;
  auto ended = seen.get_future();
  group.spawn("poller", [&](std::stop_token stop) {
    while (sleep_for(1h, stop)) {
    }
    seen.set_value(stop.stop_requested());
  });
  EXPECT_EQ(ended.wait_for(50ms), std::future_status::timeout);
  run.request_stop();
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(ended.get());
  EXPECT_TRUE(group.stop_token().stop_requested());

  // A group made for a run that is already stopping hands its threads a stopped token.
  TaskGroup late(run.get_token());
  EXPECT_TRUE(late.stop_token().stop_requested());
}

TEST(TaskGroup, AFailingThreadIsReportedAndTheOthersStillJoin) {
  std::atomic<bool> other_stopped{false};
  const std::string err = test::capture_stderr([&] {
    TaskGroup group;
    group.spawn("broken", [](std::stop_token) { throw std::runtime_error("bad answer"); });
    group.spawn("fine", [&](std::stop_token stop) {
      while (sleep_for(1h, stop)) {
      }
      other_stopped = true;
    });
    // The failure of "broken" is reported once and does not keep "fine" from being stopped. The
    // group then holds no threads.
    group.stop_and_join();
    EXPECT_EQ(group.size(), 0u);
    EXPECT_TRUE(other_stopped.load());
  });
  EXPECT_EQ(err, "task broken failed: bad answer\n");
}

TEST(PeriodicTimer, FirstTickIsDueAtOnceAndLaterOnesWaitTheirTurn) {
  std::stop_source stopped;
  stopped.request_stop();
  PeriodicTimer timer(1h);
  // Due at once: delivered even though a stop is already requested (a sleep would have been cut short).
  EXPECT_TRUE(timer.wait(stopped.get_token()));
  // The next one is an hour away: the stop ends the wait.
  EXPECT_FALSE(timer.wait(stopped.get_token()));
  // While the token stays stopped, each later wait keeps returning false.
  EXPECT_FALSE(timer.wait(stopped.get_token()));
}

TEST(PeriodicTimer, TicksMissedWhileBusyComeAtOnceOnePerWait) {
  PeriodicTimer timer(1ms);
  // Busy for at least 30 periods: ticks 0 to 30 are all due when the waits come.
  std::this_thread::sleep_for(30ms);
  std::stop_source stopped;
  stopped.request_stop();
  // With a stopped token, any wait that had to sleep would return false, so thirty true results
  // show that all thirty ticks were already due.
  for (int tick = 0; tick < 30; ++tick) EXPECT_TRUE(timer.wait(stopped.get_token())) << tick;
}

TEST(SleepFor, ReturnsTrueWhenTheTimePassesAndFalseWhenStopped) {
  std::stop_source never;
  // A zero or negative duration returns true at once, and a default token never stops.
  EXPECT_TRUE(sleep_for(1ms, never.get_token()));
  EXPECT_TRUE(sleep_for(0ms, std::stop_token{}));
  EXPECT_TRUE(sleep_for(-5ms, never.get_token()));

  std::stop_source already;
  already.request_stop();
  // Already stopped: returns false without sleeping the hour.
  EXPECT_FALSE(sleep_for(1h, already.get_token()));

  std::stop_source later;
  auto sleeping = std::async(std::launch::async, [token = later.get_token()] { return sleep_for(1h, token); });
  EXPECT_EQ(sleeping.wait_for(50ms), std::future_status::timeout);
  later.request_stop();
  ASSERT_EQ(sleeping.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(sleeping.get());
}

TEST(IgnoreSigpipe, WritesToAClosedPipeFailWithEpipe) {
  // With SIGPIPE ignored, writing to a pipe whose read end is closed returns -1 with EPIPE instead
  // of ending the process.
  ignore_sigpipe();
  struct sigaction current {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &current), 0);
  EXPECT_EQ(current.sa_handler, SIG_IGN);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  // errno is reset so a value left over from earlier cannot make the check pass.
  errno = 0;
  EXPECT_EQ(write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  close(fds[1]);
}

}  // namespace
}  // namespace qm

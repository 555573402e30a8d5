/*
 * Tests the process actions kill_process_by_pid_str, exe_path_for_pid, kill_process_action and
 * names_own_process. Most tests use the FakeTable fixture, a fake proc tree with a signal sender
 * that only records; one test uses the real proc table and kill(2) on a forked child. Pid text is
 * trimmed but must otherwise match a listed pid exactly. The service's own process and threads are
 * refused before any lookup, and no signal is sent for any refusal.
 */
#include "agent/actions/process_actions.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

// A fake process table (pids 1, 42 with an executable, 77 without one) and a signal sender that only records.
class FakeTable : public testing::Test {
 protected:
  FakeTable() {
    write("stat", "cpu  1 0 0 1 0 0 0 0 0 0\ncpu0 0 0 0 0\n");
    add(1, "/sbin/init");
    // The newline inside the link target checks that the executable path comes back exactly as the
    // link reads.
    add(42, "/usr/bin/wor\nker");
    add(77, std::nullopt);
    fs::create_directories(root_ / "self");
    host_.proc_root = root_;
    // Each call is recorded, and the return value comes from result_, so a test can make delivery
    // fail.
    host_.send_signal = [this](pid_t pid, int signal) {
      sent_.emplace_back(pid, signal);
      return result_;
    };
  }
  void write(const fs::path& rel, const std::string& text) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << text;
  }
  void add(int pid, const std::optional<fs::path>& exe) {
    write(std::to_string(pid) + "/stat", std::to_string(pid) +
                                             " (p) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5 1000 10 "
                                             "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0\n");
    if (exe) fs::create_symlink(*exe, root_ / std::to_string(pid) / "exe");
  }

  test::TempDir tmp_{"qm_actions_proc_"};
  fs::path root_ = tmp_.path();
  ProcessHost host_;
  std::vector<std::pair<pid_t, int>> sent_;
  int result_ = 0;
};

TEST_F(FakeTable, KillsOnlyAPidWrittenExactlyAsARunningProcess) {
  struct Case {
    std::string pid;
    std::string error;  // empty: killed
  };
  // Pid 77 has no executable but can still be killed. Leading zeros, a sign, inner spaces,
  // trailing text, an overflowing value and "self" are all "not found", and the error quotes the
  // original text.
  const std::vector<Case> cases = {
      {"42", ""},
      {" 42 ", ""},
      {"\t42\n", ""},
      {"77", ""},
      {"", "missing pid"},
      {"   ", "missing pid"},
      {"-1", "pid not found: -1"},
      {"0", "pid not found: 0"},
      {"abc", "pid not found: abc"},
      {"+42", "pid not found: +42"},
      {"042", "pid not found: 042"},
      {"4 2", "pid not found: 4 2"},
      {"99", "pid not found: 99"},
      {"42abc", "pid not found: 42abc"},
      {"4294967338", "pid not found: 4294967338"},  // 42 + 2^32
      {"self", "pid not found: self"},
  };
  for (const Case& c : cases) {
    sent_.clear();
    Status killed = kill_process_by_pid_str(c.pid, host_);
    if (c.error.empty()) {
      EXPECT_TRUE(killed) << c.pid << ": " << killed.error().display();
      ASSERT_EQ(sent_.size(), 1u) << c.pid;
      // stoi skips the surrounding whitespace, so every accepted case expects pid 42 or 77.
      EXPECT_EQ(sent_[0].first, std::stoi(c.pid));
      EXPECT_EQ(sent_[0].second, SIGKILL);
    } else {
      ASSERT_FALSE(killed) << c.pid;
      EXPECT_EQ(killed.error().display(), c.error);
      EXPECT_TRUE(sent_.empty()) << c.pid;
    }
  }
}

TEST_F(FakeTable, AFailedSignalIsReported) {
  // A sender returning -1 turns into an error that names the trimmed pid.
  result_ = -1;
  Status killed = kill_process_by_pid_str(" 42", host_);
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().display(), "failed to kill pid=42");
}

TEST_F(FakeTable, FindsTheExecutableOfAProcess) {
  // The pid is trimmed, and the returned path keeps the newline in the link target.
  auto exe = exe_path_for_pid(" 42\n", host_);
  ASSERT_TRUE(exe) << exe.error().display();
  EXPECT_EQ(*exe, "/usr/bin/wor\nker");
  const std::vector<std::pair<std::string, std::string>> errors = {
      {"77", "no exe path available for pid=77"}, {" ", "missing pid"}, {"0042", "pid not found: 0042"}};
  for (const auto& [pid, error] : errors) {
    auto missing = exe_path_for_pid(pid, host_);
    ASSERT_FALSE(missing) << pid;
    EXPECT_EQ(missing.error().display(), error);
  }
  EXPECT_TRUE(sent_.empty());
}

TEST_F(FakeTable, KillProcessActionNeedsTheScopesPidAndIgnoresItsKind) {
  AgentAction action{.id = "a", .type = "kill_process"};
  // An action with no scope and a scope without a pid give the same error.
  Status no_scope = kill_process_action(action, host_);
  ASSERT_FALSE(no_scope);
  EXPECT_EQ(no_scope.error().display(), "kill_process missing scope.pid");

  action.scope = ActionScope{.kind = "process"};
  Status no_pid = kill_process_action(action, host_);
  ASSERT_FALSE(no_pid);
  EXPECT_EQ(no_pid.error().display(), "kill_process missing scope.pid");
  EXPECT_TRUE(sent_.empty());

  // A kind other than "process" is still accepted, because only the pid is read.
  action.scope = ActionScope{.kind = "file", .pid = "42"};
  EXPECT_TRUE(kill_process_action(action, host_));
  EXPECT_EQ(sent_, (std::vector<std::pair<pid_t, int>>{{42, SIGKILL}}));
}

// This process and its threads are refused before any table is read, whatever table lists them; nothing is sent.
TEST_F(FakeTable, NeverSignalsItsOwnProcessOrThreads) {
  const std::string self = std::to_string(::getpid());
  // The own pid is listed in the table, so the refusal cannot come from a failed lookup.
  add(::getpid(), "/usr/bin/quillmarch-service");
  pid_t thread_id = 0;
  bool done = false;
  std::mutex mutex;
  std::condition_variable changed;
  // The thread publishes its id under the mutex and then waits for done, so the id stays live
  // while the cases run.
  std::thread thread([&] {
    std::unique_lock lock(mutex);
    thread_id = ::gettid();
    changed.notify_all();
    changed.wait(lock, [&] { return done; });
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return thread_id != 0; });
  }
  const std::string thread_text = std::to_string(thread_id);
  add(thread_id, "/usr/bin/quillmarch-service");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {self, self}, {" " + self + "\n", self}, {thread_text, thread_text}};
  for (const auto& [pid, shown] : cases) {
    EXPECT_TRUE(names_own_process(pid)) << pid;
    Status killed = kill_process_by_pid_str(pid, host_);
    ASSERT_FALSE(killed) << pid;
    EXPECT_EQ(killed.error().display(), "refusing to kill the agent's own process " + shown);
    AgentAction action{.id = "a", .type = "kill_process", .scope = ActionScope{.kind = "process", .pid = pid}};
    Status reported = kill_process_action(action, host_);
    ASSERT_FALSE(reported) << pid;
    EXPECT_EQ(reported.error().display(), "refusing to kill the agent's own process " + shown);
  }
  EXPECT_TRUE(sent_.empty());
  // A zero-prefixed own pid and an unrelated pid do not count as the service's own process.
  EXPECT_FALSE(names_own_process("0" + self));
  EXPECT_FALSE(names_own_process("42"));
  {
    std::unique_lock lock(mutex);
    done = true;
  }
  changed.notify_all();
  thread.join();
}

// The real table and kill(2), on a child this test started.
TEST(ProcessActions, KillsAChildOfThisTest) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child only pauses, so it ends solely through a signal.
    for (;;) ::pause();
  }
  Status killed = kill_process_by_pid_str(" " + std::to_string(child) + " ");
  int status = 0;
  // The child is killed here only if the action failed; waitpid then reaps it in either case.
  if (!killed) ::kill(child, SIGKILL);  // never leave the child behind
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(killed) << killed.error().display();
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);

  // Its executable is this test program's, as the table reports it.
  auto self = exe_path_for_pid(std::to_string(::getpid()));
  ASSERT_TRUE(self) << self.error().display();
  EXPECT_EQ(*self, fs::read_symlink("/proc/self/exe").string());
}

}  // namespace
}  // namespace qm

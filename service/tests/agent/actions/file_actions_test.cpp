/*
 * Tests the quarantine, process-quarantine and restore action handlers against a temporary home
 * folder, a fake proc tree and signal senders that only record. The fixture builds the tree and
 * points both the quarantine and process parts of FileActionHost at it. It swaps signal delivery
 * for a lambda that notes each pid and whether run.bin still exists, so a test can tell whether a
 * kill came before the move. Each test calls a handler through run, which returns the Status
 * together with the captured output. It then checks the manifest through entries, the filesystem
 * and the recorded signals.
 */
#include "agent/actions/file_actions.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/capture.hpp"
#include "support/temp_dir.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

// A home folder with two files, a quarantine folder of its own and a fake process table: pid 42 runs
// home/run.bin, pid 77 has no executable. Signals are recorded with whether the file was still in place.
class FileActions : public testing::Test {
 protected:
  FileActions() {
    // The fake root gets a top-level stat file and a self directory next to the per-pid folders
    // that add creates.
    write(proc_ / "stat", "cpu  1 0 0 1 0 0 0 0 0 0\ncpu0 0 0 0 0\n");
    fs::create_directories(proc_ / "self");
    write(run_, "running");
    write(other_, "other");
    add(42, run_);
    add(77, std::nullopt);
    // The quarantine folders and their manifest sit under the temporary root, and entries() reads
    // that manifest back from quarantine_dir.
    host_.quarantine.dirs = quillmarch_dirs_under(tmp_ / "root");
    host_.quarantine.home = home_;
    host_.quarantine.proc_root = proc_;
    // Both pauses are zero, so a kill followed by a move runs without any real waiting.
    host_.quarantine.kill_pause = std::chrono::milliseconds(0);
    host_.process.proc_root = proc_;
    host_.kill_wait = std::chrono::milliseconds(0);
    // PrintedLinesMaskTheAgentKey relies on this exact text being replaced by *** in printed
    // lines.
    host_.config.agent_key = "the-key";
    // Any signal other than SIGKILL fails the test. The bool records whether run.bin still existed
    // when the signal was sent, and returning 0 reports delivery as successful.
    auto record = [this](pid_t pid, int signal) {
      EXPECT_EQ(signal, SIGKILL);
      signals_.emplace_back(pid, fs::exists(run_));
      return 0;
    };
    // The quarantine and process parts share one recorder, so signals from either path land in the
    // same signals_ list in call order.
    host_.process.send_signal = record;
    host_.quarantine.send_signal = record;
  }
  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // When no exe is given, no exe link is written; that is how pid 77 ends up with "no exe path
  // available".
  void add(int pid, const std::optional<fs::path>& exe) {
    write(proc_ / std::to_string(pid) / "stat", std::to_string(pid) +
                                                    " (p) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5 1000 10 "
                                                    "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0\n");
    if (exe) fs::create_symlink(*exe, proc_ / std::to_string(pid) / "exe");
  }
  // value() throws if the manifest cannot be loaded, which fails the calling test.
  std::vector<QuarantineEntry> entries() const { return load_manifest(host_.quarantine.dirs.quarantine_dir).value(); }
  template <class F>
  std::pair<Status, test::Printed> run(F handler, const AgentAction& action) {
    Status s;
    // The handler runs inside capture so that its stdout and stderr are returned next to the
    // Status.
    test::Printed p = test::capture([&] { s = handler(action, host_); });
    return {s, p};
  }

  test::TempDir tmp_{"qm_file_actions_"};
  fs::path home_ = tmp_ / "home";
  fs::path proc_ = tmp_ / "proc";
  fs::path run_ = home_ / "run.bin";
  fs::path other_ = home_ / "other.bin";
  FileActionHost host_;
  std::vector<std::pair<pid_t, bool>> signals_;  // pid, file still in place
};

TEST_F(FileActions, QuarantineResolvesPathHashAndReason) {
  struct Case {
    AgentAction action;
    std::optional<std::string> stored_hash;
    std::string printed;  // the Auto-quarantine line's tail after the path
  };
  const std::string hash_other = "F6D9B34F7B81FC5D2D7A4AE2D1D0A1AF1B5F0D1F8C1C5B9A6F1B7E1E5F4C2A10";
  std::vector<Case> cases;
  // Only the scope's path.
  cases.push_back(
      {AgentAction{.id = "1", .type = "quarantine", .scope = ActionScope{.kind = "file", .path = other_.string()}},
       std::nullopt, " expected_hash=None reason=None"});
  // The params' reason text.
  cases.push_back({AgentAction{.id = "2",
                               .type = "quarantine",
                               .params = json::RawValue::parse(R"({"reason":"why"})").value(),
                               .path = other_.string()},
                   std::nullopt, " expected_hash=None reason=Some(\"why\")"});
  // The file is rewritten on every round because each successful quarantine moved it out of home.
  for (const Case& c : cases) {
    write(other_, "other");
    auto [s, printed] = run(quarantine_action, c.action);
    ASSERT_TRUE(s) << s.error().display();
    // The first printed line shows the chosen path, expected hash and reason in Some(...)/None
    // form.
    EXPECT_EQ(test::lines_of(printed.out).at(0), "Auto-quarantine: path=" + other_.string() + c.printed);
  }
  // One manifest entry for each successful case.
  EXPECT_EQ(entries().size(), 2u);

  // The top-level hash goes before the scope's: here the top-level one is wrong, so the file stays.
  AgentAction both{.id = "3",
                   .type = "quarantine",
                   .scope = ActionScope{.kind = "file", .hash = std::string(64, 'a')},
                   .path = other_.string(),
                   .hash = hash_other};
  // The earlier cases moved other_ away, so it is put back before the mismatch attempt.
  write(other_, "other");
  auto [mismatch, printed] = run(quarantine_action, both);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().display(), "Hash mismatch, refusing quarantine");
  EXPECT_EQ(printed.err, "Quarantine action error: Hash mismatch, refusing quarantine\n");
  // The printed hash is the top-level one, not the scope's 64 'a' characters, which shows which
  // one was chosen.
  EXPECT_NE(printed.out.find("expected_hash=Some(\"" + hash_other + "\")"), std::string::npos);
  EXPECT_TRUE(fs::exists(other_));

  // With no path in the scope or the action, the handler fails before it prints anything.
  auto [missing, missing_printed] = run(quarantine_action, AgentAction{.id = "4", .type = "quarantine"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "quarantine action missing file path");
  EXPECT_EQ(missing_printed.all(), "");
}

TEST_F(FileActions, QuarantineKillsTheRunningProcessBeforeTheMove) {
  // run_ is the executable of pid 42, so quarantining it kills pid 42; the recorded true shows the
  // file was still there at that moment.
  auto [s, printed] = run(quarantine_action, AgentAction{.id = "1", .type = "quarantine", .path = run_.string()});
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(signals_, (std::vector<std::pair<pid_t, bool>>{{42, true}}));
  EXPECT_FALSE(fs::exists(run_));
}

TEST_F(FileActions, ProcessQuarantineRefusals) {
  struct Case {
    std::optional<ActionScope> scope;
    std::string error;
  };
  // The kind check is case-sensitive. "042" fails because the pid must be written exactly. A scope
  // path does not rescue a bad pid, and pid 77 has no exe link.
  const std::vector<Case> cases = {
      {std::nullopt, "process_quarantine missing scope"},
      {ActionScope{.kind = "Process", .pid = "42"}, "process_quarantine scope.kind must be 'process' (got Process)"},
      {ActionScope{.kind = "process"}, "process_quarantine missing scope.pid"},
      {ActionScope{.kind = "process", .pid = "042"}, "pid not found: 042"},
      {ActionScope{.kind = "process", .pid = "-1", .path = run_.string()}, "pid not found: -1"},
      {ActionScope{.kind = "process", .pid = "77"}, "no exe path available for pid=77"},
  };
  for (const Case& c : cases) {
    // The top-level path and hash play no part.
    AgentAction action{.id = "p", .type = "process_quarantine", .scope = c.scope, .path = run_.string()};
    auto [s, printed] = run(process_quarantine_action, action);
    ASSERT_FALSE(s) << c.error;
    EXPECT_EQ(s.error().display(), c.error);
    EXPECT_EQ(printed.err, "Process quarantine action error: " + c.error + "\n");
  }
  // No refusal reaches the kill step.
  EXPECT_TRUE(signals_.empty());
  EXPECT_TRUE(fs::exists(run_));
}

TEST_F(FileActions, ProcessQuarantineKillsWaitsThenQuarantines) {
  // The executable of the process.
  auto [s, printed] = run(process_quarantine_action, AgentAction{.id = "p",
                                                                 .type = "process_quarantine",
                                                                 .scope = ActionScope{.kind = "process", .pid = " 42 "},
                                                                 .reason = "r"});
  ASSERT_TRUE(s) << s.error().display();
  ASSERT_GE(signals_.size(), 1u);
  EXPECT_EQ(signals_[0], (std::pair<pid_t, bool>{42, true}));  // killed while the file was still in place
  EXPECT_FALSE(fs::exists(run_));
  EXPECT_EQ(test::lines_of(printed.out).at(0),
            "Auto-quarantine: path=" + run_.string() + " expected_hash=None reason=Some(\"r\")");

  // The scope's path, whatever the process runs, with the scope's hash.
  signals_.clear();
  // The scope path other_ is quarantined instead of pid 42's executable. Its hash "00" does not
  // match, so the kill happens but the move is refused.
  auto [t, printed2] =
      run(process_quarantine_action,
          AgentAction{.id = "q",
                      .type = "process_quarantine",
                      .scope = ActionScope{.kind = "process", .pid = "42", .path = other_.string(), .hash = "00"}});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().display(), "Hash mismatch, refusing quarantine");
  EXPECT_EQ(signals_.size(), 1u);  // the process was killed before the refusal
  EXPECT_TRUE(fs::exists(other_));
}

TEST_F(FileActions, RestorePrintsTheRequestAndBringsTheFileBack) {
  // The file is quarantined and its folder then deleted, so the restore must recreate home.
  auto [q, _] = run(quarantine_action,
                    AgentAction{.id = "1", .type = "quarantine", .path = other_.string(), .hash = std::nullopt});
  ASSERT_TRUE(q);
  fs::remove_all(home_);

  auto [none, none_printed] =
      run(restore_action, AgentAction{.id = "2", .type = "restore", .path = other_.string(), .hash = "x\"y"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "No matching quarantine entry found");
  EXPECT_EQ(none_printed.out, "Restore requested: path=" + other_.string() + ", hash=Some(\"x\\\"y\")\n");

  auto [r, printed] =
      run(restore_action,
          AgentAction{.id = "3", .type = "restore", .scope = ActionScope{.kind = "file", .path = other_.string()}});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(test::file_text(other_), "other");
  EXPECT_EQ(test::lines_of(printed.out).at(0), "Restore requested: path=" + other_.string() + ", hash=None");
  EXPECT_TRUE(entries().empty());

  // Without any path, restore fails before printing.
  auto [missing, missing_printed] = run(restore_action, AgentAction{.id = "4", .type = "restore"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "restore action missing file path");
  EXPECT_EQ(missing_printed.all(), "");
}

TEST_F(FileActions, PrintedLinesMaskTheAgentKey) {
  // The path contains the agent key: the error value keeps it, while both printed lines mask it.
  auto [s, printed] = run(quarantine_action, AgentAction{.id = "1", .type = "quarantine", .path = "/nope/the-key"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().display(), "File does not exist: /nope/the-key");  // the report carries it unchanged
  EXPECT_EQ(printed.err, "Quarantine action error: File does not exist: /nope/***\n");
  EXPECT_EQ(printed.out, "Auto-quarantine: path=/nope/*** expected_hash=None reason=None\n");
}

// The kill step never aims at the service itself (its process or one of its threads): the file is still taken.
TEST_F(FileActions, ProcessQuarantineSkipsTheKillOfTheServiceItself) {
  // The worker sends its thread id through a promise and then blocks on done, so that id stays a
  // live thread of this process for the whole loop.
  std::promise<pid_t> tid;
  std::promise<void> done;
  std::thread worker([&] {
    tid.set_value(static_cast<pid_t>(::gettid()));
    done.get_future().wait();
  });
  const pid_t thread_id = tid.get_future().get();
  // The fake table lists this process as running run_ and the worker thread as running other_, so
  // both look like normal targets.
  add(::getpid(), run_);
  add(thread_id, other_);
  for (const auto& [own, file] : {std::pair{::getpid(), run_}, std::pair{thread_id, other_}}) {
    const pid_t pid = own;
    signals_.clear();
    auto [s, printed] =
        run(process_quarantine_action,
            AgentAction{.id = "self-" + std::to_string(pid),  // one action per file: an id names one action
                        .type = "process_quarantine",
                        .scope = ActionScope{.kind = "process", .pid = " " + std::to_string(pid) + " "}});
    EXPECT_TRUE(s) << s.error().display();
    // No recorded signal may target the pid, yet its file must still have been quarantined.
    EXPECT_TRUE(std::none_of(signals_.begin(), signals_.end(), [&](const auto& sent) { return sent.first == pid; }))
        << pid;
    EXPECT_FALSE(fs::exists(file)) << pid;
  }
  // The worker is released before join; otherwise join would block forever.
  done.set_value();
  worker.join();
}

}  // namespace
}  // namespace qm

/*
 * Tests run_process, which starts a program from an argument vector, collects its standard output
 * and error, and reports how it ended; it also tests ProcessOutput's status text, exit_now and
 * run_cmd. Most tests use the ProcessTest fixture. Its temporary directory holds scripts and pid
 * files, and read_pid reads back a pid that a script wrote there. The cases fix exact strings for
 * exit statuses, signals and system errors. They also check what the started program gets: the
 * environment is inherited, but stray descriptors, ignored or blocked signals and terminal input
 * are not. The time-out tests check that the limit kills the program and also ends the wait on its
 * pipes.
 */
#include "qm/sys/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class ProcessTest : public ::testing::Test {
 protected:
  // Reads a pid that a test program wrote to a file, waiting for it to appear.
  pid_t read_pid(const fs::path& path) {
    // Polls up to 1000 times, 10 ms apart, so about ten seconds in all. A pid is taken only once
    // the trailing newline from echo is there, so a file caught half written is not parsed. If the
    // pid never appears it gives -1, and callers assert a positive pid.
    for (int i = 0; i < 1000; ++i) {
      std::string text = test::file_text(path);
      if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
      usleep(10000);
    }
    return -1;
  }

  // Declared before dir_, so it is built first; dir_ copies its path during member initialization.
  test::TempDir tmp_{"qm-process-test-"};
  const fs::path dir_ = tmp_.path();
};

TEST_F(ProcessTest, ReportsHowTheProgramEndedAndWhatItWrote) {
  // In each case only one of exit_code and signal is set; the other stays empty.
  struct Case {
    std::vector<std::string> argv;
    std::optional<int> exit_code;
    std::optional<int> signal;
    std::string out, err, status;
  };
  // The SIGKILL case checks that output written before the signal is still collected. The last
  // case uses an explicit length of 3 because the bytes include a NUL, and it checks that 0xff and
  // NUL pass through unchanged.
  const Case cases[] = {
      {{"true"}, 0, {}, "", "", "exit status: 0"},
      {{"false"}, 1, {}, "", "", "exit status: 1"},
      {{"sh", "-c", "printf out; printf err >&2; exit 7"}, 7, {}, "out", "err", "exit status: 7"},
      {{"sh", "-c", "printf 'a\\nb\\n'; kill -9 $$"}, {}, 9, "a\nb\n", "", "signal: 9 (SIGKILL)"},
      {{"sh", "-c", "kill -TERM $$"}, {}, 15, "", "", "signal: 15 (SIGTERM)"},
      {{"printf", "\\377\\000x"}, 0, {}, std::string("\xff\0x", 3), "", "exit status: 0"},
  };
  for (const auto& c : cases) {
    auto r = run_process(c.argv);
    // argv.back() labels each failure, since several cases share "sh" as the program.
    ASSERT_TRUE(r) << c.argv.back() << ": " << r.error().display();
    EXPECT_EQ(r->exit_code, c.exit_code) << c.argv.back();
    EXPECT_EQ(r->signal, c.signal) << c.argv.back();
    EXPECT_EQ(r->stdout_text, c.out) << c.argv.back();
    EXPECT_EQ(r->stderr_text, c.err) << c.argv.back();
    EXPECT_EQ(r->status_text(), c.status);
    // A case ended by a signal has an empty exit_code, which never equals 0, so success() is
    // expected to be false.
    EXPECT_EQ(r->success(), c.exit_code == 0);
  }
}

// Fills ProcessOutput by hand, so core dumps and signals that are hard to provoke can be checked
// without running anything. A known signal gets its name in parentheses, an unknown one such as 40
// shows only the number, and "(core dumped)" comes after the name.
TEST(ProcessOutput, StatusTextForms) {
  struct Case {
    std::optional<int> exit_code;
    std::optional<int> signal;
    bool core;
    std::string text;
    bool success;
  };
  const Case cases[] = {
      {0, {}, false, "exit status: 0", true},
      {255, {}, false, "exit status: 255", false},
      {{}, 9, false, "signal: 9 (SIGKILL)", false},
      {{}, 6, true, "signal: 6 (SIGABRT) (core dumped)", false},
      {{}, 11, true, "signal: 11 (SIGSEGV) (core dumped)", false},
      {{}, 13, false, "signal: 13 (SIGPIPE)", false},
      {{}, 29, false, "signal: 29 (SIGIO)", false},
      {{}, 40, false, "signal: 40", false},
  };
  for (const auto& c : cases) {
    ProcessOutput out;
    out.exit_code = c.exit_code;
    out.signal = c.signal;
    out.core_dumped = c.core;
    EXPECT_EQ(out.status_text(), c.text);
    EXPECT_EQ(out.success(), c.success);
  }
}

TEST_F(ProcessTest, ProgramsThatCannotStartGiveTheSystemError) {
  fs::path not_executable = dir_ / "plain.txt";
  // The temporary stream closes at the end of the statement, so the file is complete before chmod.
  // Mode 0644 makes the failure come from the permission, not from the script.
  std::ofstream(not_executable) << "#!/bin/sh\necho no\n";
  ::chmod(not_executable.c_str(), 0644);
  struct Case {
    std::vector<std::string> argv;
    std::string text;
  };
  // A directory given as the program also gives EACCES. An empty program name gives ENOENT, while
  // an empty vector gives EINVAL.
  const Case cases[] = {
      {{"qm-no-such-program-anywhere"}, "No such file or directory (os error 2)"},
      {{(dir_ / "missing").string()}, "No such file or directory (os error 2)"},
      {{not_executable.string()}, "Permission denied (os error 13)"},
      {{dir_.string()}, "Permission denied (os error 13)"},
      {{""}, "No such file or directory (os error 2)"},
      {{}, "Invalid argument (os error 22)"},
  };
  for (const auto& c : cases) {
    auto r = run_process(c.argv);
    ASSERT_FALSE(r) << (c.argv.empty() ? "(empty)" : c.argv[0]);
    EXPECT_EQ(r.error().display(), c.text);
    // A chain of size 1 means the bare system error comes back with no message wrapped around it.
    EXPECT_EQ(r.error().chain().size(), 1u);  // no context added
  }
}

TEST_F(ProcessTest, ArgumentsReachTheProgramVerbatimWithoutAShell) {
  // printf repeats its format for each argument, so each argument is bracketed on its own. Spaces,
  // $, *, ;, backquotes, the empty string and the newline all arrive unexpanded and unsplit, and
  // the empty one shows as "[]".
  auto r = run_process({"printf", "[%s]", "a b", "$HOME", "*", ";", "`id`", "", "x\ny"});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->stdout_text, "[a b][$HOME][*][;][`id`][][x\ny]");
}

TEST_F(ProcessTest, ProgramWithASlashIsNotSearchedInPath) {
  fs::path script = dir_ / "hello";
  std::ofstream(script) << "#!/bin/sh\nprintf 'hi %s' \"$1\"\n";
  ::chmod(script.c_str(), 0755);
  // The path holds a slash, so it runs as given and the script's own argument appears in the
  // output.
  auto r = run_process({script.string(), "there"});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->stdout_text, "hi there");
}

TEST_F(ProcessTest, EnvironmentIsInherited) {
  ::setenv("QM_PROCESS_TEST_VALUE", "inherited value", 1);
  // The variable is removed right after the call and before any ASSERT, so a failing assertion
  // cannot return early and leave it set.
  auto r = run_process({"sh", "-c", "printf %s \"$QM_PROCESS_TEST_VALUE\""});
  ::unsetenv("QM_PROCESS_TEST_VALUE");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->stdout_text, "inherited value");
}

TEST_F(ProcessTest, StandardInputIsDevNull) {
  // cat reads nothing from /dev/null and writes nothing, so the output is only the readlink line.
  auto r = run_process({"sh", "-c", "readlink /proc/self/fd/0; cat"});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->stdout_text, "/dev/null\n");
}

TEST_F(ProcessTest, NoOtherDescriptorReachesTheProgram) {
  // A descriptor without close-on-exec, as a careless library might leave one.
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  // A descriptor made by dup2 has no close-on-exec flag, so only run_process itself can keep
  // number 200 away from the child.
  ASSERT_EQ(::dup2(fd, 200), 200);
  auto r = run_process({"sh", "-c", "if [ -e /proc/$$/fd/200 ]; then echo leaked; else echo closed; fi"});
  ::close(200);
  ::close(fd);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->stdout_text, "closed\n");
}

TEST_F(ProcessTest, ProgramStartsWithDefaultSignalActionsAndNothingBlocked) {
  // This process ignores some signals (SIGPIPE, as every program here does) and the calling thread blocks others;
  // the program (grep, started directly) must see none of it.
  const int ignored[] = {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGTSTP, SIGTTOU};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous[std::size(ignored)] = {};
  // Saves each previous disposition in previous[i], so the same index can restore it after the
  // call.
  for (size_t i = 0; i < std::size(ignored); ++i) ::sigaction(ignored[i], &ignore, &previous[i]);
  sigset_t blocked, previous_mask;
  sigemptyset(&blocked);
  for (int sig : {SIGUSR2, SIGTERM, SIGALRM}) sigaddset(&blocked, sig);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask);

  // grep reads the status of its own process, so the masks shown are those the program actually
  // started with. The expected order follows the order in that file: SigBlk, then SigIgn.
  auto r = run_process({"grep", "-E", "^Sig(Ign|Blk):", "/proc/self/status"});

  ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  for (size_t i = 0; i < std::size(ignored); ++i) ::sigaction(ignored[i], &previous[i], nullptr);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->stdout_text, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST_F(ProcessTest, LargeOutputsOnBothStreamsDoNotDeadlock) {
  // stderr is filled first: a reader that waited on stdout alone would hang with the program blocked on stderr.
  auto r =
      run_process({"sh", "-c", "head -c 700000 /dev/zero >&2; head -c 900000 /dev/zero; head -c 5 /dev/zero >&2"}, 60s);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->stdout_text.size(), 900000u);
  // Both writes to stderr are counted: 700000 + 5 = 700005.
  EXPECT_EQ(r->stderr_text.size(), 700005u);
  EXPECT_TRUE(r->success());
}

TEST_F(ProcessTest, FinishingWithinTheTimeOutIsANormalResult) {
  // A limit that is never reached leaves the result the same as a run with no limit.
  auto r = run_process({"sh", "-c", "echo done"}, 60s);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->stdout_text, "done\n");
}

TEST_F(ProcessTest, TimeOutKillsTheProgramAndFails) {
  struct Case {
    const char* name;
    std::string script;  // writes its own pid to the file given as $1, then keeps running
  };
  // "exec sleep 60" replaces the shell, so the pid written is that of the process run_process
  // started. The second script closes both outputs, so the pipes reach end of file while the
  // program still runs, and only the limit can end the wait.
  const Case cases[] = {
      {"still writing", "echo $$ > \"$1\"; exec sleep 60"},
      {"outputs closed", "echo $$ > \"$1\"; exec >/dev/null 2>&1; exec sleep 60"},
  };
  for (const auto& c : cases) {
    fs::path pid_file = dir_ / "pid";
    // Removes the previous case's file so that read_pid cannot return a stale pid.
    fs::remove(pid_file);
    // Long enough for a busy machine to start the script and let it write its pid before the limit.
    auto r = run_process({"sh", "-c", c.script, "sh", pid_file.string()}, 2s);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().display(), "deadline has elapsed") << c.name;
    pid_t pid = read_pid(pid_file);
    ASSERT_GT(pid, 0) << c.name;
    // Killed and reaped: the pid no longer names a process of ours.
    errno = 0;
    // Signal 0 only checks that the pid exists. ESRCH shows the process is gone, which an unreaped
    // zombie would not be.
    EXPECT_EQ(::kill(pid, 0), -1) << c.name;
    EXPECT_EQ(errno, ESRCH) << c.name;
  }
}

TEST_F(ProcessTest, TimeOutAlsoEndsTheWaitWhenAnotherProcessHoldsTheOutputs) {
  // The program ends at once, but a process it left behind keeps the output pipes open.
  fs::path pid_file = dir_ / "pid";
  // $! is the background sleep, which inherits the output pipes and keeps them open after sh
  // exits.
  auto r = run_process({"sh", "-c", "sleep 60 & echo $! > \"$1\"", "sh", pid_file.string()}, 2s);
  pid_t left_behind = read_pid(pid_file);
  // run_process did not start this process, so the test kills it here rather than leave it running
  // for 60 seconds.
  if (left_behind > 0) ::kill(left_behind, SIGKILL);  // started by this test
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "deadline has elapsed");
}

TEST(ExitNow, FlushesBothStreamsAndSkipsExitHandlers) {
  int out_pipe[2];
  int err_pipe[2];
  ASSERT_EQ(::pipe(out_pipe), 0);
  ASSERT_EQ(::pipe(err_pipe), 0);
  // Flushes every stream before fork, so text still buffered in this process is not written a
  // second time by the child.
  std::fflush(nullptr);
  std::cout.flush();
  std::cerr.flush();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    // Fully buffered, so only an explicit flush gets the text out.
    std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    std::setvbuf(stderr, nullptr, _IOFBF, 1 << 16);
    // If exit handlers ran, "atexit ran" would appear in the output, and the expected stdout
    // leaves it out.
    std::atexit([] { std::fputs("atexit ran", stdout); });
    std::printf("c-out ");
    std::cout << "cpp-out";
    std::fprintf(stderr, "c-err ");
    std::cerr << "cpp-err";
    std::clog << " clog";
    // Exit code 3 is checked through waitpid below.
    exit_now(3);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // Reads until read returns 0 at end of file, or -1 on error, then closes the descriptor. The
  // child writes only a few bytes, so draining stdout fully before stderr does not block.
  auto drain = [](int fd) {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return text;
  };
  std::string out = drain(out_pipe[0]);
  std::string err = drain(err_pipe[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(out, "c-out cpp-out");
  // std::clog writes to stderr, so its text follows the cerr text on the same pipe.
  EXPECT_EQ(err, "c-err cpp-err clog");
}

// ---- run_cmd -----------------------------------------------------------------------------------------------

TEST(RunCmd, ExitStatusZeroIsSuccess) {
  EXPECT_TRUE(run_cmd("true", {}));
  // Output on either stream does not make the run fail.
  EXPECT_TRUE(run_cmd("sh", {"-c", "echo out; echo err >&2"}));
}

// The messages take the form: program, the arguments as a quoted list, "failed: ", stderr, a
// newline, then stdout. For "false", both outputs are empty, which leaves just "failed: \n".
TEST(RunCmd, OtherEndsGiveProgramArgumentsAndBothOutputs) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"false", {}, "false [] failed: \n"},
      {"sh",
       {"-c", "printf 'bad rule\\n' >&2; printf 'partial'; exit 3"},
       R"(sh ["-c", "printf 'bad rule\\n' >&2; printf 'partial'; exit 3"] failed: bad rule)"
       "\n\npartial"},
      // Invalid UTF-8 in the outputs is replaced; quotes in arguments are escaped.
      {"sh",
       {"-c", "printf '\\377x' >&2; exit 1", "say \"hi\""},
       "sh [\"-c\", \"printf '\\\\377x' >&2; exit 1\", \"say \\\"hi\\\"\"] failed: \xEF\xBF\xBDx\n"},
      // Ended by a signal.
      {"sh",
       {"-c", "kill -9 $$"},
       R"(sh ["-c", "kill -9 $$"] failed: )"
       "\n"},
  };
  for (const auto& c : cases) {
    auto r = run_cmd(c.program, c.args);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().display(), c.message);
  }
}

TEST(RunCmd, StandardInputIsEmpty) {
  // `cat` would wait for ever on an inherited terminal; with no input it ends at once.
  EXPECT_TRUE(run_cmd("sh", {"-c", "test -z \"$(cat)\""}));
}

TEST(RunCmd, MissingProgramIsTheOperatingSystemError) {
  auto r = run_cmd("qm-no-such-program-here", {"--version"});
  ASSERT_FALSE(r);
  // The message is the bare system error, without the program name or arguments.
  EXPECT_EQ(r.error().display(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace qm

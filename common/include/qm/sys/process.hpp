// External programs run without a shell, with their outputs captured, the immediate process exit, whether a
// process id names this process, and the return of freed memory to the system.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qm/base/error.hpp"

namespace qm {

// How a finished program ended and what it wrote.
struct ProcessOutput {
  std::optional<int> exit_code;  // set when the program exited
  std::optional<int> signal;     // set when a signal ended it
  bool core_dumped = false;
  std::string stdout_text;  // raw bytes, as written
  std::string stderr_text;

  // Exited with status 0.
  bool success() const;
  // "exit status: 1", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)".
  std::string status_text() const;
};

// Runs argv[0] (looked up in PATH like execvp when it holds no "/") with exactly the arguments argv[1..], no shell,
// the current environment, standard input from /dev/null, and both outputs captured fully; waits for it to end.
// A program that cannot be started gives the operating-system error ("No such file or directory (os error 2)").
// With a time-out, a program still running when it elapses is killed (by its own pid only) and the result is the
// error "deadline has elapsed".
Result<ProcessOutput> run_process(const std::vector<std::string>& argv,
                                  std::optional<std::chrono::milliseconds> timeout = {});

// Runs `program` (looked up in PATH) with exactly `args`: no shell, standard input from /dev/null, both outputs
// captured, the environment inherited. Exit status 0 is success. A program that cannot be started gives the
// operating-system error; any other end gives "{program} [\"a\", \"b\"] failed: {stderr}\n{stdout}" with both
// outputs decoded as UTF-8 (invalid bytes replaced).
Status run_cmd(const std::string& program, const std::vector<std::string>& args);

// How a caller runs commands: run_cmd in the programs, a fake in tests.
using CommandRunner = std::function<Status(const std::string& program, const std::vector<std::string>& args)>;

// Flushes standard output and standard error (C and C++ streams), then ends the process at once with `code`,
// without running exit handlers or destructors; other threads stop where they are.
[[noreturn]] void exit_now(int code);

// Whether `pid` is this process or one of its threads (a thread id names the process to kill(2) as well).
bool is_own_process(pid_t pid);

// Gives the pages of freed heap memory back to the system. A large buffer freed while later allocations sit above
// it in the heap otherwise stays resident, and what is made next comes on top of it.
void release_free_memory();

}  // namespace qm

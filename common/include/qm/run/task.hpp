// Background tasks on threads of their own, the group that owns the threads of one run, panics, interruptible
// sleeps, the periodic timer and the SIGPIPE setting.
//
// A panic is an unrecoverable internal failure raised as a `Panic` exception. Any exception that escapes a task is
// caught at the task's edge and reported through the process-wide panic hook; it ends that task only, never the
// process.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include <version>

#include "qm/base/error.hpp"

#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

namespace qm {

// Where a panic was raised: file, line and column of the call.
struct SourceLocation {
  const char* file = "";
  unsigned line = 0;
  unsigned column = 0;

#if defined(__cpp_lib_source_location)
  static constexpr SourceLocation current(std::source_location l = std::source_location::current()) {
    return {l.file_name(), static_cast<unsigned>(l.line()), static_cast<unsigned>(l.column())};
  }
#else
  static constexpr SourceLocation current(const char* f = __builtin_FILE(), unsigned l = __builtin_LINE(),
                                          unsigned c = __builtin_COLUMN()) {
    return {f, l, c};
  }
#endif
};

// An unrecoverable internal failure with the place it was raised.
class Panic : public std::exception {
 public:
  Panic(std::string message, SourceLocation where);
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }
  const SourceLocation& where() const { return where_; }

 private:
  std::string message_;
  SourceLocation where_;
};

// Raises a Panic located at the caller.
[[noreturn]] void panic(std::string message, SourceLocation where = SourceLocation::current());

// "panicked at {file}:{line}:{column}", then ":\n{message}" when the panic has a message. Exceptions other than
// Panic have no location: "panicked at <unknown>:\n{what}".
std::string panic_description(const std::exception_ptr& error);

// Receives the description of every panic caught at a task's edge (on the panicking thread; may run on several
// threads at once). Set once at start-up, before tasks run; nullptr restores the default, which writes
// "task {name} failed: {what}" to standard error.
using PanicHook = void (*)(const std::string& description);
void set_panic_hook(PanicHook hook);

// Reports an exception that ended the task `name` through the panic hook. Never throws.
void report_panic(std::string_view name, const std::exception_ptr& error) noexcept;

// Runs `fn` on a new detached thread named `name`; every exception it throws is caught and reported with
// report_panic. A thread that cannot be created is a panic ("failed to spawn thread") on the calling thread.
void spawn_task(std::string name, std::function<void()> fn);
// The same, except that a thread that cannot be created is an error with the system's text, and `fn` never runs.
Status try_spawn_task(std::string name, std::function<void()> fn);

// Same, on a joinable thread whose stop token is passed to `fn`; destroying the jthread requests a stop and joins.
std::jthread spawn_joinable(std::string name, std::function<void(std::stop_token)> fn);

// Owns the long-lived threads of one run. Each thread gets the group's stop token; a stop requested on the token
// the group was made with is passed on to the group. Destroying the group (or stop_and_join) requests a stop on
// every thread and then joins them all, so no thread outlives the run that started it. Not thread-safe itself:
// one owner spawns and stops.
class TaskGroup {
 public:
  TaskGroup() = default;
  explicit TaskGroup(std::stop_token outer);
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  // Runs `fn` with the group's stop token on a new thread named `name`, as spawn_joinable does.
  void spawn(std::string name, std::function<void(std::stop_token)> fn);
  // Requests a stop on every thread of the group, then waits for all of them to end.
  void stop_and_join();
  std::stop_token stop_token() const { return stop_.get_token(); }
  std::size_t size() const { return threads_.size(); }

 private:
  std::stop_source stop_;
  std::optional<std::stop_callback<std::function<void()>>> outer_;
  std::vector<std::jthread> threads_;
};

// A periodic timer: its first tick is due when it is made and each later one `period` after the one before,
// counted from the start; ticks that fell due while the owner was busy are delivered at once, one per wait,
// without shifting the schedule.
class PeriodicTimer {
 public:
  using Clock = std::chrono::steady_clock;
  explicit PeriodicTimer(Clock::duration period);

  // Waits for the next tick. A tick that is already due is delivered without looking at `stop`; false when a stop
  // was requested before a tick still to come.
  bool wait(std::stop_token stop);

 private:
  Clock::duration period_;
  Clock::time_point next_;
};

// Sleeps for `duration` unless a stop is requested first. True when the whole time passed, false when stopped
// (also when the stop was already requested on entry).
bool sleep_for(std::chrono::milliseconds duration, std::stop_token stop);

// Ignores SIGPIPE for the whole process, so a write to a closed pipe or socket fails with EPIPE instead.
void ignore_sigpipe();

}  // namespace qm

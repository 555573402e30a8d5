/*
 * Runs named threads whose thrown exceptions are reported instead of ending the process, and
 * builds the `Panic` exceptions that carry a message and source location. `report_panic` hands a
 * description to a process-wide hook when one is set, else writes a line to stderr. `TaskGroup`
 * gives its joinable threads one shared stop source, which a stop on the outer token also
 * triggers. `PeriodicTimer` and `sleep_for` wait in a way a stop request can cut short.
 */
#include "qm/run/task.hpp"

#include <cxxabi.h>
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <utility>

#include "qm/base/error.hpp"

namespace qm {
namespace {

// Atomic so `set_panic_hook` may run while other threads report; null means reports go to stderr.
std::atomic<PanicHook> g_panic_hook{nullptr};

void name_current_thread(const std::string& name) {
  // The kernel keeps at most 15 bytes of a thread name; it only helps debuggers and `ps`.
  std::string short_name = name.substr(0, 15);
  pthread_setname_np(pthread_self(), short_name.c_str());
}

std::string exception_what(const std::exception_ptr& error) {
  if (!error) return "unknown exception";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Runs a task body; whatever it throws is reported and ends only this task.
template <class Fn>
void run_guarded(const std::string& name, Fn&& body) {
  try {
    body();
  } catch (abi::__forced_unwind&) {
    // Thread cancellation unwinds with this; it must be let through.
    throw;
  } catch (...) {
    report_panic(name, std::current_exception());
  }
}

}  // namespace

Panic::Panic(std::string message, SourceLocation where) : message_(std::move(message)), where_(where) {}

void panic(std::string message, SourceLocation where) { throw Panic(std::move(message), where); }

std::string panic_description(const std::exception_ptr& error) {
  std::string location = "<unknown>";
  std::string message;
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const Panic& p) {
      location = fmt::format("{}:{}:{}", p.where().file, p.where().line, p.where().column);
      message = p.message();
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
      message = "unknown exception";
    }
  }
  std::string out = "panicked at " + location;
  if (!message.empty()) {
    out += ":\n";
    out += message;
  }
  return out;
}

void set_panic_hook(PanicHook hook) { g_panic_hook.store(hook); }

// A set hook replaces the stderr line and gets the description, not the task name.
void report_panic(std::string_view name, const std::exception_ptr& error) noexcept {
  try {
    if (PanicHook hook = g_panic_hook.load()) {
      hook(panic_description(error));
      return;
    }
    std::string line = fmt::format("task {} failed: {}\n", name, exception_what(error));
    std::fwrite(line.data(), 1, line.size(), stderr);
  } catch (...) {
    // Reporting must never take the process down; a failed report is dropped.
  }
}

void spawn_task(std::string name, std::function<void()> fn) {
  if (!try_spawn_task(std::move(name), std::move(fn))) panic(kFailedToSpawnThread);
}

Status try_spawn_task(std::string name, std::function<void()> fn) {
  try {
    // If the thread cannot start, the `std::system_error` becomes an OS-error status instead of an
    // exception.
    std::thread thread([name = std::move(name), fn = std::move(fn)]() mutable {
      name_current_thread(name);
      run_guarded(name, [&] { fn(); });
    });
    // Detached: nothing joins this thread, and it may outlive the caller.
    thread.detach();
  } catch (const std::system_error& e) {
    return fail_os(e.code().value());
  }
  return {};
}

std::jthread spawn_joinable(std::string name, std::function<void(std::stop_token)> fn) {
  try {
    return std::jthread([name = std::move(name), fn = std::move(fn)](std::stop_token stop) mutable {
      name_current_thread(name);
      run_guarded(name, [&] { fn(std::move(stop)); });
    });
  } catch (const std::system_error&) {
    panic(kFailedToSpawnThread);
  }
}

TaskGroup::TaskGroup(std::stop_token outer) {
  // A stop on `outer` is passed on to the group's own source.
  outer_.emplace(std::move(outer), std::function<void()>([this] { stop_.request_stop(); }));
}

TaskGroup::~TaskGroup() { stop_and_join(); }

void TaskGroup::spawn(std::string name, std::function<void(std::stop_token)> fn) {
  // Each task gets the group's token, not its thread's own, so one request in `stop_and_join`
  // reaches every task.
  threads_.push_back(
      spawn_joinable(std::move(name), [token = stop_.get_token(), fn = std::move(fn)](std::stop_token) { fn(token); }));
}

void TaskGroup::stop_and_join() {
  // Stop comes before joining; otherwise a task that runs until stopped would never be joined.
  stop_.request_stop();
  for (std::jthread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  // Emptying the list makes the destructor's second call a no-op.
  threads_.clear();
}

PeriodicTimer::PeriodicTimer(Clock::duration period) : period_(period), next_(Clock::now()) {}

// Deadlines step from the construction time, so the first call returns at once; after a late call,
// each following call returns without sleeping until `next_` catches up. False only when a stop
// cuts the sleep short.
bool PeriodicTimer::wait(std::stop_token stop) {
  const auto now = Clock::now();
  // Rounded up so the wait never ends early: 1.2 ms becomes 2 ms.
  if (next_ > now && !sleep_for(std::chrono::ceil<std::chrono::milliseconds>(next_ - now), std::move(stop)))
    return false;
  next_ += period_;
  return true;
}

bool sleep_for(std::chrono::milliseconds duration, std::stop_token stop) {
  if (stop.stop_requested()) return false;
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  // Wakes only on the stop request (or at the end of the time): the predicate never holds by itself.
  cv.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

// With SIGPIPE ignored, a write to a closed pipe or socket fails with EPIPE instead of killing the
// process.
void ignore_sigpipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace qm

/*
 * Checks run_main_thread and the terminate handler. run_main_thread returns its body's result. A
 * panic, any other exception, or std::terminate after install_terminate_handler ends the process
 * with kPanicExitStatus after the description reaches the panic hook. Each death test runs in a
 * child process and matches the hook's marked output on standard error. The "threadsafe" style
 * makes the child re-run the test binary instead of forking a process that may have threads.
 */
#include "qm/run/panic.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <thread>

namespace qm {
namespace {

// The hook of these tests writes what it receives to standard error between markers, where death tests see it.
void stderr_hook(const std::string& description) {
  std::string text = "<<" + description + ">>";
  (void)!::write(2, text.data(), text.size());
}

[[noreturn]] void throw_runtime_error(const char* text) { throw std::runtime_error(text); }

// An exception leaving a noexcept function calls std::terminate, which is the path the
// terminate-handler tests rely on.
int throw_through_noexcept() noexcept { throw_runtime_error("escaped noexcept"); }

TEST(RunMainThread, ReturnsTheBodysResult) {
  EXPECT_EQ(run_main_thread([] { return 0; }), 0);
  EXPECT_EQ(run_main_thread([] { return 7; }), 7);
}

// kBoomLine names the line of the panic call below, so the expected text can contain the location
// panic records. Moving either line breaks the match.
constexpr unsigned kBoomLine = __LINE__ + 1;
[[noreturn]] void panic_boom() { panic("boom"); }

TEST(RunMainThreadDeathTest, APanicIsReportedAndEndsTheProcessWith101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        set_panic_hook(&stderr_hook);
        run_main_thread([]() -> int { panic_boom(); });
      },
      testing::ExitedWithCode(kPanicExitStatus),
      fmt::format("<<panicked at [^\n]*panic_test\\.cpp:{}:[0-9]+:\nboom>>", kBoomLine));
}

// An exception that is not a panic carries no location, so it is reported as <unknown> with its
// own text.
TEST(RunMainThreadDeathTest, OtherExceptionsAreReportedWithTheirText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        set_panic_hook(&stderr_hook);
        run_main_thread([]() -> int { throw std::runtime_error("disk on fire"); });
      },
      testing::ExitedWithCode(kPanicExitStatus), "<<panicked at <unknown>:\ndisk on fire>>");
}

TEST(RunMainThreadDeathTest, PendingOutputIsFlushedBeforeTheEnd) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        set_panic_hook(&stderr_hook);
        run_main_thread([]() -> int {
          // The expected output requires this text to appear before the hook's report.
          std::fputs("buffered text", stderr);
          panic("late");
        });
      },
      testing::ExitedWithCode(kPanicExitStatus), "buffered text<<panicked at [^\n]*:\nlate>>");
}

TEST(TerminateHandlerDeathTest, AnExceptionThroughNoexceptIsReportedAsAPanic) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        set_panic_hook(&stderr_hook);
        install_terminate_handler();
        throw_through_noexcept();
      },
      testing::ExitedWithCode(kPanicExitStatus), "<<panicked at <unknown>:\nescaped noexcept>>");
}

TEST(TerminateHandlerDeathTest, AnExceptionLeavingARawThreadEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        set_panic_hook(&stderr_hook);
        install_terminate_handler();
        std::thread([] { panic("thread without a guard"); }).join();
      },
      testing::ExitedWithCode(kPanicExitStatus), "<<panicked at [^\n]*:\nthread without a guard>>");
}

// With no exception in flight, the description has a location placeholder but no message part.
TEST(TerminateHandlerDeathTest, TerminateWithoutAnExceptionStillEndsWith101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        set_panic_hook(&stderr_hook);
        install_terminate_handler();
        std::terminate();
      },
      testing::ExitedWithCode(kPanicExitStatus), "<<panicked at <unknown>>>");
}

// A panic in a task ends the task only; the main thread goes on and its own result stands.
TEST(RunMainThreadDeathTest, APanicInATaskDoesNotEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        set_panic_hook(&stderr_hook);
        int status = run_main_thread([] {
          // The panic ends only the worker. join returns normally, and the body goes on to return
          // 5.
          auto task = spawn_joinable("worker", [](std::stop_token) { panic("task only"); });
          task.join();
          // _exit skips stdio flushing, which is why stderr is flushed by hand first.
          // ExitedWithCode(5) then shows the panic did not replace the main result.
          return 5;
        });
        std::fflush(stderr);
        ::_exit(status);
      },
      testing::ExitedWithCode(5), "<<panicked at [^\n]*:\ntask only>>");
}

}  // namespace
}  // namespace qm

#include "qm/run/panic.hpp"

#include <cxxabi.h>

#include <exception>

#include "qm/sys/process.hpp"

namespace qm {
namespace {

[[noreturn]] void on_terminate() noexcept {
  // The exception being handled, if any, is what led here; without one the report carries no message.
  report_panic("terminate", std::current_exception());
  exit_now(kPanicExitStatus);
}

}  // namespace

int run_main_thread(const std::function<int()>& body) {
  try {
    return body();
  } catch (abi::__forced_unwind&) {
    // Thread cancellation unwinds with this; it must be let through.
    throw;
  } catch (...) {
    report_panic("main", std::current_exception());
  }
  exit_now(kPanicExitStatus);
}

void install_terminate_handler() { std::set_terminate(&on_terminate); }

}  // namespace qm

// Panics on the main thread and the last-resort handler. The panic itself (qm::panic, qm::Panic, the process-wide
// hook, panic_description, report_panic) lives in qm/run/task.hpp, because background tasks report through it; this
// header adds what only a program's main thread does: a panic there ends the whole process with status 101.
#pragma once

#include <functional>

#include "qm/run/task.hpp"

namespace qm {

// Exit status of a process whose main thread panicked.
inline constexpr int kPanicExitStatus = 101;

// Runs `body` on the calling (main) thread and returns its result. An exception that escapes it, a Panic or any
// other, is reported through the panic hook (report_panic with the task name "main"), and the process then ends
// at once with kPanicExitStatus: standard streams flushed, no exit handlers, other threads stopped where they are.
int run_main_thread(const std::function<int()>& body);

// Installs a std::terminate handler for the whole process: whatever reaches std::terminate (an exception thrown
// through a noexcept boundary or out of a thread that does not catch) is reported through the panic hook like a
// panic, and the process ends at once with kPanicExitStatus.
void install_terminate_handler();

}  // namespace qm

// Status lines of the programs: one line on standard output or standard error, flushed at once. Under the service
// manager both streams are pipes, and lines such as the enrolment address must be visible while the agent waits.
#pragma once

#include <string_view>

namespace qm {

// Writes `text` and a line feed to standard output and flushes it.
void out_line(std::string_view text);
// Writes `text` and a line feed to standard error (after flushing standard output, so the two keep their order on a
// shared terminal) and flushes it.
void err_line(std::string_view text);

}  // namespace qm

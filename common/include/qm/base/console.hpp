// Status lines of the programs: one line on standard output or standard error, flushed at once. Under the service
// manager both streams are pipes, and lines such as the enrolment address must be visible while the agent waits.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm {

// What a standard-error line reports. In the journal a failure is at error priority, anything else a warning.
enum class Severity {
  failure,  // a step or an action failed, "Error: ...", a crash
  warning,  // everything else written to standard error
};

// Writes `text` and a line feed to standard output and flushes it.
void out_line(std::string_view text);
// Writes `text` and a line feed to standard error (after flushing standard output, so the two keep their order on a
// shared terminal) and flushes it. Once journal priorities are on, every line of `text` begins with the journal's
// priority prefix for `severity`.
void err_line(Severity severity, std::string_view text);

// Turns the journal priority prefixes on when standard error is the stream that the service manager's journal
// reads (JOURNAL_STREAM holds the device and inode numbers of standard error); a console run stays unchanged.
// Called once at start, before any thread writes.
void use_journal_priorities_on_journal_stream();

// ---- the parts, for tests

// Whether `journal_stream` ("<device>:<inode>", in decimal) names the file open on `fd`.
bool journal_stream_names_fd(std::optional<std::string_view> journal_stream, int fd);
// The bytes err_line writes for `text`: each line prefixed with "<3>" (failure) or "<4>" (warning) when
// `journal` is set, the last one ended by a line feed.
std::string err_line_bytes(Severity severity, std::string_view text, bool journal);

}  // namespace qm

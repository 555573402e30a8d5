#include "qm/base/console.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "qm/base/env.hpp"
#include "qm/base/text.hpp"

namespace qm {
namespace {

std::atomic<bool> g_journal_priorities{false};

void print(std::FILE* stream, const std::string& bytes) {
  if (stream == stderr) std::fflush(stdout);
  std::fwrite(bytes.data(), 1, bytes.size(), stream);
  std::fflush(stream);
}

}  // namespace

void out_line(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  print(stdout, line);
}

void err_line(Severity severity, std::string_view text) {
  print(stderr, err_line_bytes(severity, text, g_journal_priorities.load(std::memory_order_relaxed)));
}

std::string err_line_bytes(Severity severity, std::string_view text, bool journal) {
  std::string bytes;
  if (!journal) {
    bytes.reserve(text.size() + 1);
    bytes += text;
    bytes += '\n';
    return bytes;
  }
  // The journal reads each line as an entry of its own and takes a priority only from the start of a line, so
  // every line of a multi-line text (an error chain) carries it; text after it is never read as a priority.
  const std::string_view prefix = severity == Severity::failure ? "<3>" : "<4>";
  bytes.reserve(text.size() + 2 * prefix.size() + 1);
  size_t start = 0;
  while (true) {
    const size_t end = text.find('\n', start);
    bytes += prefix;
    bytes += text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    bytes += '\n';
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return bytes;
}

bool journal_stream_names_fd(std::optional<std::string_view> journal_stream, int fd) {
  if (!journal_stream) return false;
  const size_t colon = journal_stream->find(':');
  if (colon == std::string_view::npos) return false;
  const auto dev = parse_decimal<unsigned long long>(journal_stream->substr(0, colon));
  const auto ino = parse_decimal<unsigned long long>(journal_stream->substr(colon + 1));
  struct stat st {};
  if (!dev || !ino || ::fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == *dev && static_cast<unsigned long long>(st.st_ino) == *ino;
}

void use_journal_priorities_on_journal_stream() {
  const std::optional<std::string> stream = process_env("JOURNAL_STREAM");
  g_journal_priorities.store(journal_stream_names_fd(stream, STDERR_FILENO), std::memory_order_relaxed);
}

}  // namespace qm

/*
 * Builds error values as a chain of messages, outermost first. context() puts a new message at the
 * front, and debug() renders the chain as its first message followed by a "Caused by:" list of the
 * rest. Errors from the operating system keep their errno code alongside a strerror_r text.
 * os_error_kind and os_error_debug turn a code into a category name and a structured debug text.
 */
#include "qm/base/error.hpp"

#include <cerrno>
#include <cstring>

namespace qm {

Error::Error(std::string message) { chain_.push_back(std::move(message)); }

Error Error::os(int code) {
  Error e(os_error_text(code));
  e.os_code_ = code;
  return e;
}

// Must run right after the failing call, before any other library call can overwrite errno.
Error Error::last_os() { return os(errno); }

// The lvalue form copies the error and forwards to the rvalue form, so the original chain is left
// unchanged.
Error Error::context(std::string outer) const& {
  Error copy = *this;
  return std::move(copy).context(std::move(outer));
}

Error Error::context(std::string outer) && {
  // Inserting at the front keeps the chain outermost first, so debug() shows the newest context as
  // its headline; e.g. Error("open") with context("load config") holds {"load config", "open"}.
  chain_.insert(chain_.begin(), std::move(outer));
  return std::move(*this);
}

namespace {
// Puts first_prefix before the first line and rest_prefix after each newline, so a multi-line
// message stays aligned under its label.
void append_indented(std::string& out, std::string_view text, std::string_view first_prefix,
                     std::string_view rest_prefix) {
  out += first_prefix;
  bool first = true;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!first) {
      out += '\n';
      out += rest_prefix;
    }
    out += line;
    first = false;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}
}  // namespace

std::string Error::debug() const {
  // chain_ is never empty, because the constructor always pushes one message.
  std::string out = chain_.front();
  if (chain_.size() == 1) return out;
  out += "\n\nCaused by:";
  // A single cause is indented four spaces with no number. With more causes, each gets an index
  // right-aligned in five columns, e.g. "    0: ", and continuation lines use seven spaces to
  // match that width.
  if (chain_.size() == 2) {
    out += '\n';
    append_indented(out, chain_[1], "    ", "    ");
    return out;
  }
  for (size_t i = 1; i < chain_.size(); ++i) {
    out += '\n';
    append_indented(out, chain_[i], fmt::format("{:>5}: ", i - 1), "       ");
  }
  return out;
}

std::string os_error_text(int code) {
  char buf[256];
  // GNU strerror_r returns a pointer to the message (possibly a static string).
  const char* msg = strerror_r(code, buf, sizeof buf);
  return fmt::format("{} (os error {})", msg, code);
}

// EACCES and EPERM share one name, and any code not listed gives "Uncategorized".
std::string_view os_error_kind(int code) {
  switch (code) {
    case E2BIG:
      return "ArgumentListTooLong";
    case EADDRINUSE:
      return "AddrInUse";
    case EADDRNOTAVAIL:
      return "AddrNotAvailable";
    case EBUSY:
      return "ResourceBusy";
    case ECONNABORTED:
      return "ConnectionAborted";
    case ECONNREFUSED:
      return "ConnectionRefused";
    case ECONNRESET:
      return "ConnectionReset";
    case EDEADLK:
      return "Deadlock";
    case EDQUOT:
      return "QuotaExceeded";
    case EEXIST:
      return "AlreadyExists";
    case EFBIG:
      return "FileTooLarge";
    case EHOSTUNREACH:
      return "HostUnreachable";
    case EINTR:
      return "Interrupted";
    case EINVAL:
      return "InvalidInput";
    case EISDIR:
      return "IsADirectory";
    case ELOOP:
      return "FilesystemLoop";
    case ENOENT:
      return "NotFound";
    case ENOMEM:
      return "OutOfMemory";
    case ENOSPC:
      return "StorageFull";
    case ENOSYS:
      return "Unsupported";
    case EMLINK:
      return "TooManyLinks";
    case ENAMETOOLONG:
      return "InvalidFilename";
    case ENETDOWN:
      return "NetworkDown";
    case ENETUNREACH:
      return "NetworkUnreachable";
    case ENOTCONN:
      return "NotConnected";
    case ENOTDIR:
      return "NotADirectory";
    case ENOTEMPTY:
      return "DirectoryNotEmpty";
    case EPIPE:
      return "BrokenPipe";
    case EROFS:
      return "ReadOnlyFilesystem";
    case ESPIPE:
      return "NotSeekable";
    case ESTALE:
      return "StaleNetworkFileHandle";
    case ETIMEDOUT:
      return "TimedOut";
    case ETXTBSY:
      return "ExecutableFileBusy";
    case EXDEV:
      return "CrossesDevices";
    case EINPROGRESS:
      return "InProgress";
    case EACCES:
    case EPERM:
      return "PermissionDenied";
    case EAGAIN:
      return "WouldBlock";
    default:
      return "Uncategorized";
  }
}

std::string os_error_debug(int code) {
  char buf[256];
  const char* msg = strerror_r(code, buf, sizeof buf);
  // The message is a plain ASCII text from the C library; quote it as a debug string.
  std::string quoted = "\"";
  // Only quotes and backslashes are escaped; every other character is copied as it is.
  for (const char* p = msg; *p; ++p) {
    if (*p == '"' || *p == '\\') quoted += '\\';
    quoted += *p;
  }
  quoted += '"';
  return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", code, os_error_kind(code), quoted);
}

}  // namespace qm

// Error values with a chain of context texts, and the Result type every fallible function returns.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

namespace qm {

class Error {
 public:
  explicit Error(std::string message);

  // An operating-system error: "{strerror text} (os error {code})".
  static Error os(int code);
  // The operating-system error of the current errno.
  static Error last_os();

  // A new error whose outermost text is `outer` and whose causes are this error's chain.
  [[nodiscard]] Error context(std::string outer) const&;
  [[nodiscard]] Error context(std::string outer) &&;

  // Outermost text (the display form).
  const std::string& message() const { return chain_.front(); }
  std::string display() const { return chain_.front(); }
  // Outermost text, then "\n\nCaused by:" and the causes (see debug_form).
  std::string debug() const;
  // Texts from the outermost to the innermost.
  const std::vector<std::string>& chain() const { return chain_; }
  // The errno of the innermost error when it is an operating-system error.
  std::optional<int> os_code() const { return os_code_; }

 private:
  std::vector<std::string> chain_;
  std::optional<int> os_code_;
};

// A value, or the error that kept it from being made. A result that is dropped unread does not compile: a
// caller that means to ignore a failure says so with a cast to void.
template <class T>
class [[nodiscard]] Result : public tl::expected<T, Error> {
  using Base = tl::expected<T, Error>;

 public:
  using Base::Base;
  using Base::operator=;
  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};
using Status = Result<void>;

inline tl::unexpected<Error> fail(std::string message) { return tl::unexpected<Error>(Error(std::move(message))); }
inline tl::unexpected<Error> fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
inline tl::unexpected<Error> fail_os(int code) { return tl::unexpected<Error>(Error::os(code)); }
inline tl::unexpected<Error> fail_last_os() { return tl::unexpected<Error>(Error::last_os()); }

// Fixed error texts that several modules give.
// A wait that ran out of time (a child process, a socket read or write).
inline constexpr const char* kDeadlineElapsed = "deadline has elapsed";
// A stream that ended before the bytes a frame announced.
inline constexpr const char* kEarlyEof = "early eof";
// Every closed channel or broken one-shot reply.
inline constexpr const char* kChannelClosed = "channel closed";
// A thread that cannot be created (a panic).
inline constexpr const char* kFailedToSpawnThread = "failed to spawn thread";

// "{strerror text} (os error {code})", the display form of an operating-system error.
std::string os_error_text(int code);
// Rust's io::ErrorKind name for an errno ("NotFound", "PermissionDenied", ... "Uncategorized").
std::string_view os_error_kind(int code);
// `Os { code: 2, kind: NotFound, message: "No such file or directory" }`.
std::string os_error_debug(int code);

// Adds an outer context text to a failed result; a success passes through.
template <class T>
Result<T> with_context(Result<T> r, std::string outer) {
  if (!r) return tl::unexpected<Error>(std::move(r.error()).context(std::move(outer)));
  return r;
}

}  // namespace qm

// Propagation helpers: QM_TRY(expr) for Status-like results, QM_TRY_ASSIGN(decl, expr) for values.
#define QM_CONCAT_INNER(a, b) a##b
#define QM_CONCAT(a, b) QM_CONCAT_INNER(a, b)
#define QM_TRY(expr)                                                                    \
  do {                                                                                  \
    auto&& qm_try_r_ = (expr);                                                          \
    if (!qm_try_r_) return ::tl::unexpected<::qm::Error>(std::move(qm_try_r_).error()); \
  } while (0)
#define QM_TRY_ASSIGN_IMPL(tmp, decl, expr)                               \
  auto tmp = (expr);                                                      \
  if (!tmp) return ::tl::unexpected<::qm::Error>(std::move(tmp).error()); \
  decl = std::move(*tmp)
#define QM_TRY_ASSIGN(decl, expr) QM_TRY_ASSIGN_IMPL(QM_CONCAT(qm_try_v_, __LINE__), decl, expr)
// Same, adding a context text to the error on the way up.
#define QM_TRY_CTX(expr, ctx)                                                                        \
  do {                                                                                               \
    auto&& qm_try_r_ = (expr);                                                                       \
    if (!qm_try_r_) return ::tl::unexpected<::qm::Error>(std::move(qm_try_r_).error().context(ctx)); \
  } while (0)
#define QM_TRY_ASSIGN_CTX_IMPL(tmp, decl, expr, ctx)                                   \
  auto tmp = (expr);                                                                   \
  if (!tmp) return ::tl::unexpected<::qm::Error>(std::move(tmp).error().context(ctx)); \
  decl = std::move(*tmp)
#define QM_TRY_ASSIGN_CTX(decl, expr, ctx) QM_TRY_ASSIGN_CTX_IMPL(QM_CONCAT(qm_try_v_, __LINE__), decl, expr, ctx)

template <>
struct fmt::formatter<qm::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const qm::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};

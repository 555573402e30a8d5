// Test support: what a piece of code prints on standard output and standard error.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace qm::test {

// What a call printed on standard output and standard error.
struct Printed {
  std::string out, err;
  std::string all() const { return out + err; }
};

namespace detail {

// Captures the streams asked for from construction until `take`; when `take` is never reached (the code under test
// threw), the destructor gives the streams back, so the rest of the test program prints where it did before.
class Capturing {
 public:
  Capturing(bool out, bool err) : out_(out), err_(err) {
    if (out_) testing::internal::CaptureStdout();
    if (err_) testing::internal::CaptureStderr();
  }
  ~Capturing() {
    if (!done_) (void)take();
  }
  Capturing(const Capturing&) = delete;
  Capturing& operator=(const Capturing&) = delete;

  Printed take() {
    Printed p;
    if (out_) p.out = testing::internal::GetCapturedStdout();
    if (err_) p.err = testing::internal::GetCapturedStderr();
    done_ = true;
    return p;
  }

 private:
  bool out_, err_;
  bool done_ = false;
};

}  // namespace detail

// Standard error, captured from construction until `take`: for a test whose captured part holds its own
// assertions. A test that ends early (a failed ASSERT) gives the stream back in the destructor.
class CapturedStderr {
 public:
  std::string take() { return capturing_.take().err; }

 private:
  detail::Capturing capturing_{false, true};
};

// Runs `fn` with both streams captured. When `fn` throws, the streams are given back before the exception goes
// on.
template <class F>
Printed capture(F&& fn) {
  detail::Capturing capturing(true, true);
  std::forward<F>(fn)();
  return capturing.take();
}

// Runs `fn` with standard error alone captured, and gives what it printed there. Standard output stays as it is,
// so a test's own failure messages inside `fn` still show.
template <class F>
std::string capture_stderr(F&& fn) {
  detail::Capturing capturing(false, true);
  std::forward<F>(fn)();
  return capturing.take().err;
}

// Runs `fn` with standard output alone captured, and gives what it printed there.
template <class F>
std::string capture_stdout(F&& fn) {
  detail::Capturing capturing(true, false);
  std::forward<F>(fn)();
  return capturing.take().out;
}

// The lines of `text` without their line feeds; a last line without one counts too.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

}  // namespace qm::test

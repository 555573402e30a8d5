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

// Runs `fn` with both streams captured. When `fn` throws, the streams are given back before the exception goes
// on, so the rest of the test program prints where it did before.
template <class F>
Printed capture(F&& fn) {
  struct Capturing {
    Capturing() {
      testing::internal::CaptureStdout();
      testing::internal::CaptureStderr();
    }
    ~Capturing() {
      if (!done) {
        (void)testing::internal::GetCapturedStdout();
        (void)testing::internal::GetCapturedStderr();
      }
    }
    Capturing(const Capturing&) = delete;
    Capturing& operator=(const Capturing&) = delete;
    bool done = false;
  } capturing;
  std::forward<F>(fn)();
  Printed p;
  p.out = testing::internal::GetCapturedStdout();
  p.err = testing::internal::GetCapturedStderr();
  capturing.done = true;
  return p;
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

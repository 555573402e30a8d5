// Timing for the benchmarks: CPU time of this process and its children (user + system) and wall time of one call.
#pragma once

#include <sys/resource.h>

#include <chrono>

namespace qm::bench {

struct Times {
  double cpu_s;  // this process and its children, user + system
  double wall_s;
};

inline double cpu_seconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u{};
    ::getrusage(who, &u);
    total += u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
  }
  return total;
}

template <class F>
Times measure(F&& fn) {
  const double c0 = cpu_seconds();
  const auto w0 = std::chrono::steady_clock::now();
  fn();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  return {cpu_seconds() - c0, wall};
}

}  // namespace qm::bench

// Memory figures of this process for tests and benchmarks: resident and peak resident memory, and a reset of the
// peak.
#pragma once

#include <fstream>
#include <string>

namespace qm::test {

// Resident and peak resident memory of this process in bytes (VmRSS, VmHWM); 0 for a figure that cannot be read.
struct Memory {
  long long rss = 0;
  long long peak = 0;
};

inline Memory memory() {
  Memory m;
  std::ifstream status("/proc/self/status");
  std::string key;
  long long kib = 0;
  while (status >> key) {
    if (key == "VmRSS:" && status >> kib) m.rss = kib * 1024;
    if (key == "VmHWM:" && status >> kib) m.peak = kib * 1024;
  }
  return m;
}

// Starts the peak figure again from the current resident size; false when the system does not allow it.
inline bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace qm::test

// Memory figures for the benchmarks: resident and peak resident memory of this process, and a reset of the peak.
#pragma once

#include <fstream>
#include <string>

namespace qm::bench {

// Resident and peak resident memory of this process in bytes (VmRSS, VmHWM).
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

// Starts the peak figure again from the current resident size.
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace qm::bench

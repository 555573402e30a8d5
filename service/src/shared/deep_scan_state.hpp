// Progress of the one deep scan that may run at a time, shared between the agent, the scan itself and the IPC
// server, and its snapshot as the IPC reply carries it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "shared/service_events.hpp"

namespace qm {

// A copy of the progress without the cancel flag.
struct DeepScanStatus {
  bool running = false;
  std::uint8_t percent = 0;  // the service publishes 0..100
  std::uint64_t scanned = 0;
  std::uint64_t total = 0;
  std::optional<std::string> last_path;

  bool operator==(const DeepScanStatus&) const = default;
};

struct DeepScanState {
  bool running = false;
  bool cancel_requested = false;
  std::uint8_t percent = 0;   // progress of the hashing pass, 0..100
  std::uint64_t scanned = 0;  // regular files handled in the hashing pass
  std::uint64_t total = 0;    // regular files counted in the counting pass
  std::optional<std::string> last_path;  // the last file handled, as (lossy UTF-8) text

  // Copies everything but the cancel flag; the caller holds the read lock.
  DeepScanStatus snapshot() const { return DeepScanStatus{running, percent, scanned, total, last_path}; }

  // The values a scan starts from: running, no cancel request, zero progress, no path.
  void reset_for_start() {
    running = true;
    cancel_requested = false;
    percent = 0;
    scanned = 0;
    total = 0;
    last_path.reset();
  }

  bool operator==(const DeepScanState&) const = default;
};

using SharedDeepScanState = Shared<DeepScanState>;

// The state at process start: not running, no cancel, zero progress, no path.
inline SharedDeepScanState make_shared_deep_scan_state() { return make_shared_state<DeepScanState>(); }

}  // namespace qm

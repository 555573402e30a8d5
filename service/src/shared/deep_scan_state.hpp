// Progress of the one deep scan that may run at a time, shared between the agent, the scan itself and the IPC
// server. Its snapshot is the IPC protocol's DeepScanStatus.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "qm/ipc/protocol.hpp"
#include "shared/service_events.hpp"

namespace qm {

struct DeepScanState {
  bool running = false;
  bool cancel_requested = false;
  std::uint8_t percent = 0;              // progress of the hashing pass, 0..100
  std::uint64_t scanned = 0;             // regular files handled in the hashing pass
  std::uint64_t total = 0;               // regular files counted in the counting pass
  std::optional<std::string> last_path;  // the last file handled, as (lossy UTF-8) text
  // Which start the flags belong to: every start takes the next number, so the end of one scan can tell whether
  // `running` and `cancel_requested` are still its own or already those of the next scan.
  std::uint64_t scan_id = 0;

  // Copies everything but the cancel flag; the caller holds the read lock.
  DeepScanStatus snapshot() const { return DeepScanStatus{running, percent, scanned, total, last_path}; }

  // The values a scan starts from: running, no cancel request, zero progress, no path, a new scan id.
  void reset_for_start() {
    ++scan_id;
    running = true;
    cancel_requested = false;
    percent = 0;
    scanned = 0;
    total = 0;
    last_path.reset();
  }

  // Ends the scan `id`: clears `running` and `cancel_requested` unless a later start owns them by now.
  void clear_if_owned(std::uint64_t id) {
    if (scan_id != id) return;
    running = false;
    cancel_requested = false;
  }

  bool operator==(const DeepScanState&) const = default;
};

using SharedDeepScanState = Shared<DeepScanState>;

// The state at process start: not running, no cancel, zero progress, no path.
inline SharedDeepScanState make_shared_deep_scan_state() { return make_shared_state<DeepScanState>(); }

}  // namespace qm

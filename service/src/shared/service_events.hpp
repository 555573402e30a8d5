// What the IPC server and the agent exchange: the events the server queues for the agent's next pass. The
// states they both see are shared in the reader/writer-locked holders of qm/run/sync.hpp.
#pragma once

#include <cstdint>
#include <utility>

#include "qm/run/channel.hpp"
#include "qm/run/sync.hpp"

namespace qm {

// A request that the IPC server hands to the agent; it takes effect at the start of the agent's next pass.
struct ServiceEvent {
  enum class Kind : std::uint8_t {
    PauseRequested,  // `paused` holds the requested state
    DeepScanRequested,
    DeepScanCancelRequested,
    UpdateCheckRequested,
  };

  Kind kind = Kind::DeepScanRequested;
  bool paused = false;  // payload of PauseRequested; false for the other kinds

  static ServiceEvent pause_requested(bool paused) { return {Kind::PauseRequested, paused}; }
  static ServiceEvent deep_scan_requested() { return {Kind::DeepScanRequested, false}; }
  static ServiceEvent deep_scan_cancel_requested() { return {Kind::DeepScanCancelRequested, false}; }
  static ServiceEvent update_check_requested() { return {Kind::UpdateCheckRequested, false}; }

  bool operator==(const ServiceEvent&) const = default;
};

// The unbounded event channel: the IPC server holds the sender, the agent the receiver.
using ServiceEventSender = Sender<ServiceEvent>;
using ServiceEventReceiver = Receiver<ServiceEvent>;

inline std::pair<ServiceEventSender, ServiceEventReceiver> service_event_channel() {
  return unbounded_channel<ServiceEvent>();
}

}  // namespace qm

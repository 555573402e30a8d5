// Protection health: how well the agent can protect the machine now, derived from the age of the last successful
// backend contact and whether an offline bloom filter is loaded. A new state is committed only after it has been
// seen unchanged for a stable time, so a short outage does not make the tray icon flicker.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qm/ipc/protocol.hpp"
#include "shared/service_events.hpp"

namespace qm {

// ProtectionHealth and its name come with the IPC protocol records (qm/ipc/protocol.hpp).

// A committed change reported by ConnectivityHealth::tick.
struct HealthChange {
  std::string reason;  // always "state_stable"
  ProtectionHealth from;
  ProtectionHealth to;

  bool operator==(const HealthChange&) const = default;
};

// How long a backend contact keeps the health Normal, and how long a new state must hold before it is committed.
inline constexpr std::chrono::seconds kHealthMaxAge{120};
inline constexpr std::chrono::seconds kHealthStableTime{30};

// The state machine. Every instant is a monotonic one; the functions take "now" as a parameter (defaulting to the
// clock) so tests can drive time.
struct ConnectivityHealth {
  using Clock = std::chrono::steady_clock;
  using Instant = Clock::time_point;

  std::optional<Instant> last_ok;                         // last successful backend contact
  std::optional<Instant> pending_since;                   // when the candidate in `pending` was first seen
  ProtectionHealth current = ProtectionHealth::Impaired;  // the committed state, the only one shown outside
  std::optional<ProtectionHealth> pending;                // candidate waiting to become stable

  // Advances the machine (call under the write lock). The candidate is Normal while last_ok is at most max_age
  // old, else Degraded with a loaded bloom filter, else Impaired. A candidate equal to `current` clears any pending
  // one; a repeated candidate is committed once it was first seen at least `stable` ago; a new candidate starts
  // waiting. Returns the committed change, if any.
  std::optional<HealthChange> tick(bool bloom_loaded, Clock::duration max_age, Clock::duration stable,
                                   Instant now = Clock::now());

  // Records a successful backend contact at `now` (call under the write lock).
  void refresh_last_ok(Instant now = Clock::now()) { last_ok = now; }

  bool operator==(const ConnectivityHealth&) const = default;
};

using SharedHealth = Shared<ConnectivityHealth>;

// A fresh health state: no contact recorded, nothing pending, current Impaired.
inline SharedHealth make_shared_health() { return make_shared_state<ConnectivityHealth>(); }

// Takes the write lock and records a successful backend contact now.
void record_backend_contact(RwLocked<ConnectivityHealth>& health);

// The committed state, read under the read lock.
ProtectionHealth current_protection_health(const RwLocked<ConnectivityHealth>& health);

}  // namespace qm

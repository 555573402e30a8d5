/*
 * Turns backend contact age and bloom-filter presence into a committed protection state: `tick`
 * picks a candidate and commits it only after it has held for the stable time, while the two free
 * functions take the lock around a contact record or a read of the committed state.
 */
#include "shared/health.hpp"

namespace qm {

namespace {

// Time from `since` to `now`; zero when `since` lies after `now`.
ConnectivityHealth::Clock::duration elapsed(ConnectivityHealth::Instant since, ConnectivityHealth::Instant now) {
  return now > since ? now - since : ConnectivityHealth::Clock::duration::zero();
}

}  // namespace

std::optional<HealthChange> ConnectivityHealth::tick(bool bloom_loaded, Clock::duration max_age, Clock::duration stable,
                                                     Instant now) {
  ProtectionHealth candidate;
  // The bound is inclusive: a contact exactly 120 s old still gives Normal.
  if (last_ok && elapsed(*last_ok, now) <= max_age) {
    candidate = ProtectionHealth::Normal;
  } else {
    candidate = bloom_loaded ? ProtectionHealth::Degraded : ProtectionHealth::Impaired;
  }

  // Going back to the committed state drops any wait, so a later change must wait its full stable
  // time again.
  if (candidate == current) {
    pending.reset();
    pending_since.reset();
    return std::nullopt;
  }
  if (pending == candidate) {
    // With Degraded first seen at t=10 s and stable 30 s, a tick at 39 s returns nothing and one
    // at 40 s commits it.
    if (pending_since && elapsed(*pending_since, now) >= stable) {
      HealthChange change{"state_stable", current, candidate};
      current = candidate;
      pending.reset();
      pending_since.reset();
      return change;
    }
    return std::nullopt;
  }
  // A different candidate restarts the wait from `now`.
  pending = candidate;
  pending_since = now;
  return std::nullopt;
}

void record_backend_contact(RwLocked<ConnectivityHealth>& health) {
  const auto now = ConnectivityHealth::Clock::now();
  health.write([now](ConnectivityHealth& h) { h.refresh_last_ok(now); });
}

ProtectionHealth current_protection_health(const RwLocked<ConnectivityHealth>& health) {
  return health.read([](const ConnectivityHealth& h) { return h.current; });
}

}  // namespace qm

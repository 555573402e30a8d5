/*
 * Tests a health state machine in which each ConnectivityHealth tick picks a candidate health from
 * how recent the last backend contact is and whether the bloom is present. The candidate is held
 * as pending and becomes current only once it has stayed the candidate for the stable time. Table
 * scenarios replay contacts and ticks at fixed offsets from an origin and check current, pending
 * and the reported change after every tick. Further tests pin the enum's names and numbers, and
 * check that the shared wrapper starts Impaired and records contacts.
 */
#include "shared/health.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qm {
namespace {

using std::chrono::seconds;
using H = ProtectionHealth;

// One step of a scenario, at `at` seconds after the scenario's origin.
struct Step {
  // A Contact only refreshes the last-ok time and checks nothing; only a Tick runs the machine and
  // is compared with the expectations below.
  enum class Do { Contact, Tick } what;
  int at;
  bool bloom = false;
  int stable = 30;  // stable time of the tick
  // Expectations after a tick.
  H current = H::Impaired;
  // Empty means no candidate is waiting; the test also requires pending_since to be set exactly
  // when this is.
  std::optional<H> pending;
  std::optional<HealthChange> change;
};

Step contact(int at) {
  Step step{};
  step.what = Step::Do::Contact;
  step.at = at;
  return step;
}
// The stable default of 30 matches Step's own, so most rows give only the expectations they care
// about.
Step tick(int at, bool bloom, H current, std::optional<H> pending = std::nullopt,
          std::optional<HealthChange> change = std::nullopt, int stable = 30) {
  return {Step::Do::Tick, at, bloom, stable, current, pending, change};
}
// Every expected change in these tables carries the reason "state_stable".
HealthChange changed(H from, H to) { return {"state_stable", from, to}; }

struct Scenario {
  std::string name;
  std::vector<Step> steps;
};

class HealthScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(HealthScenario, FollowsTheStateMachine) {
  // An origin far from the clock's epoch, so "seconds before" never underflows.
  const ConnectivityHealth::Instant origin{std::chrono::hours(1000)};
  // A fresh object starts Impaired with no pending candidate and no contact, which the startup
  // rows rely on.
  ConnectivityHealth health;
  for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
    const Step& step = GetParam().steps[i];
    const auto now = origin + seconds(step.at);
    SCOPED_TRACE("step " + std::to_string(i) + " at " + std::to_string(step.at) + " s");
    if (step.what == Step::Do::Contact) {
      health.refresh_last_ok(now);
      continue;
    }
    // Passing kHealthMaxAge and an explicit time keeps every run independent of the real clock.
    const auto change = health.tick(step.bloom, kHealthMaxAge, seconds(step.stable), now);
    EXPECT_EQ(change, step.change);
    EXPECT_EQ(health.current, step.current);
    EXPECT_EQ(health.pending, step.pending);
    EXPECT_EQ(health.pending_since.has_value(), step.pending.has_value());
  }
}

// The name lambda turns each scenario name into a test name, so names must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, HealthScenario,
    ::testing::Values(
        Scenario{"StartupWithBloomOnlyRecordsDegraded", {tick(0, true, H::Impaired, H::Degraded, {}, 0)}},
        Scenario{"StartupWithoutBloomStaysImpaired", {tick(0, false, H::Impaired, {}, {}, 0)}},
        Scenario{"StartupReadingThenPassCommits",
                 {tick(0, true, H::Impaired, H::Degraded, {}, 0),
                  tick(30, true, H::Degraded, {}, changed(H::Impaired, H::Degraded))}},
        Scenario{"CommitNeedsTheFullStableTime",
                 {contact(0), tick(0, false, H::Impaired, H::Normal), tick(29, false, H::Impaired, H::Normal),
                  tick(30, false, H::Normal, {}, changed(H::Impaired, H::Normal))}},
        Scenario{"ContactExactlyMaxAgeAgoIsNormal", {contact(0), tick(120, false, H::Impaired, H::Normal)}},
        Scenario{"ContactOneSecondOlderIsNot",
                 {contact(0), tick(121, false, H::Impaired), tick(121, true, H::Impaired, H::Degraded)}},
        Scenario{"PendingForgottenWhenCandidateReturnsToCurrent",
                 {contact(0), tick(0, false, H::Impaired, H::Normal), tick(200, false, H::Impaired),
                  // The candidate comes back: a fresh wait, not the old one.
                  contact(210), tick(210, false, H::Impaired, H::Normal), tick(230, false, H::Impaired, H::Normal),
                  tick(240, false, H::Normal, {}, changed(H::Impaired, H::Normal))}},
        Scenario{
            "CandidateChangeRestartsTheWait",
            {contact(0), tick(0, false, H::Impaired, H::Normal),
             tick(30, false, H::Normal, {}, changed(H::Impaired, H::Normal)), tick(150, true, H::Normal, H::Degraded),
             tick(170, false, H::Normal, H::Impaired), tick(195, false, H::Normal, H::Impaired),
             tick(200, false, H::Impaired, {}, changed(H::Normal, H::Impaired))}},
        Scenario{"ShortOutageBetweenPassesChangesNothing",
                 {contact(0), tick(0, true, H::Impaired, H::Normal, {}, 0), contact(290),
                  tick(300, true, H::Normal, {}, changed(H::Impaired, H::Normal)),
                  // The backend is silent from 300 s to 560 s, but the next pass sees a recent success again.
                  contact(560), tick(600, true, H::Normal)}},
        Scenario{"LosingTheBloomMovesDegradedToImpaired",
                 {tick(0, true, H::Impaired, H::Degraded),
                  tick(30, true, H::Degraded, {}, changed(H::Impaired, H::Degraded)),
                  tick(60, false, H::Degraded, H::Impaired),
                  tick(90, false, H::Impaired, {}, changed(H::Degraded, H::Impaired))}}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; });

// Pinning the numeric values makes any reordering of the enum fail here.
TEST(ProtectionHealth, Names) {
  EXPECT_EQ(protection_health_name(H::Normal), "Normal");
  EXPECT_EQ(protection_health_name(H::Degraded), "Degraded");
  EXPECT_EQ(protection_health_name(H::Impaired), "Impaired");
  EXPECT_EQ(static_cast<int>(H::Normal), 0);
  EXPECT_EQ(static_cast<int>(H::Degraded), 1);
  EXPECT_EQ(static_cast<int>(H::Impaired), 2);
}

// A tick never commits a candidate on the tick that first records it, even with a zero stable
// time; the startup rows and the ticks at the end of this test both show it.
TEST(SharedHealth, StartsImpairedAndRecordsContacts) {
  SharedHealth health = make_shared_health();
  EXPECT_EQ(current_protection_health(*health), H::Impaired);
  EXPECT_EQ(health->get(), ConnectivityHealth{});

  // Taking the time before the contact shows that last_ok is stamped by the real clock when the
  // call is made.
  const auto before = ConnectivityHealth::Clock::now();
  record_backend_contact(*health);
  const auto state = health->get();
  ASSERT_TRUE(state.last_ok.has_value());
  EXPECT_GE(*state.last_ok, before);

  // A tick right after a contact sees Normal as its candidate; a zero stable time commits it on the next tick.
  health->write([](ConnectivityHealth& h) { EXPECT_EQ(h.tick(false, kHealthMaxAge, seconds(0)), std::nullopt); });
  // write hands back the lambda's result, so the committed change can be checked outside the lock.
  const auto change = health->write([](ConnectivityHealth& h) { return h.tick(false, kHealthMaxAge, seconds(0)); });
  EXPECT_EQ(change, changed(H::Impaired, H::Normal));
  EXPECT_EQ(current_protection_health(*health), H::Normal);
}

}  // namespace
}  // namespace qm

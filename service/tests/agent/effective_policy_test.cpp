/*
 * Tests how read_effective_policy merges the last stored agent policy, the configuration and
 * environment variables into one EffectivePolicy. A read takes the policy out of the locked state
 * and copies its top-level rules as given. It takes runtime fields from the policy's agent and
 * network_out sections, and falls back to the configuration for the intervals and the file limit.
 * It then clamps intervals and limits, and lets QM_NETOUT_* variables override the net-out
 * settings. Environment access goes through an EnvLookup, so tests supply fixed tables. Also
 * covered are the decimal parser env_u64 and the CPU gate: parsing /proc/stat, the busy share
 * between two readings, and the skip decision.
 */
#include "agent/effective_policy.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>

namespace qm {
namespace {

// An environment made of a fixed table.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  // The lambda owns its own copy of the table, so the lookup stays valid after the caller's map is
  // gone; a name not in the table yields nullopt, which the reader treats as unset.
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}
// An empty table, so tests passing it see no variable at all and their results depend only on the
// policy and the configuration.
const EnvLookup kNoEnv = env_of({});

// Every value here differs from the defaults checked in the first test, so each copied field can
// be told apart; the aggregates are positional, and FullPolicyOverridesTheConfiguration shows
// where each value lands, e.g. 42 in skip_if_cpu_above_pct and 120 in quick_scan_interval_seconds.
AgentRuntimePolicy runtime_policy() {
  AgentRuntimePolicy r;
  r.performance = {42, true};
  r.scans = {false, 120, true, 30, false, 250, 3};
  r.telemetry = {false, false, false, 600};
  r.updates = {false, 3600};
  return r;
}

// Top-level rules chosen to be unusual, a negative confidence and publisher names with blanks, so
// the tests show they are copied verbatim, neither clamped nor trimmed; no agent section is set,
// so runtime fields still come from the configuration.
AgentPolicy base_policy() {
  AgentPolicy p;
  p.auto_quarantine_enabled = false;
  p.quarantine_min_confidence_pct = -5;
  p.allow_unsigned = true;
  p.allow_invalid = true;
  p.trusted_publishers = {"Acme Corp", " spaced "};
  return p;
}

// Stores the policy as the last received one in a fresh shared state, then reads it the way the
// agent does; nullopt models an agent that has received no policy yet.
EffectivePolicy read_with(const std::optional<AgentPolicy>& policy, const Config& config = {},
                          const EnvLookup& env = kNoEnv) {
  RwLocked<AgentPolicyState> state;
  state.write([&](AgentPolicyState& s) { s.last = policy; });
  return read_effective_policy(state, config, env);
}

// With no policy and a default configuration every field must equal a default-constructed
// EffectivePolicy; the fields are also listed one by one so a changed default shows exactly which
// value moved.
TEST(EffectivePolicy, NoPolicyDefaultConfigGivesTheDefaults) {
  const EffectivePolicy p = read_with(std::nullopt);
  EXPECT_TRUE(p.auto_quarantine_enabled);
  EXPECT_EQ(p.quarantine_min_confidence_pct, 80);
  EXPECT_FALSE(p.allow_unsigned);
  EXPECT_FALSE(p.allow_invalid);
  EXPECT_TRUE(p.trusted_publishers.empty());
  EXPECT_TRUE(p.net_out_enabled);
  EXPECT_EQ(p.high_kb_per_sec, 1000u);
  EXPECT_EQ(p.extreme_kb_per_sec, 5000u);
  EXPECT_EQ(p.skip_if_cpu_above_pct, 0);
  EXPECT_FALSE(p.skip_if_on_battery);
  EXPECT_TRUE(p.quick_scan_enabled);
  EXPECT_EQ(p.quick_scan_interval_seconds, 60u);
  EXPECT_FALSE(p.startup_quick_scan_enabled);
  EXPECT_EQ(p.startup_quick_scan_delay_seconds, 0u);
  EXPECT_TRUE(p.deep_scan_enabled);
  EXPECT_EQ(p.max_files_per_quick_scan, 400u);
  EXPECT_EQ(p.max_depth_quick_scan, 6u);
  EXPECT_TRUE(p.include_process_list);
  EXPECT_TRUE(p.include_process_hashes);
  EXPECT_TRUE(p.include_signatures);
  EXPECT_EQ(p.ingest_interval_seconds, 300u);
  EXPECT_TRUE(p.auto_update_enabled);
  EXPECT_EQ(p.update_check_interval_seconds, 60u);
  EXPECT_EQ(p, EffectivePolicy{});
}

// Which interval a clamp case sets, and where the value comes from.
enum class Field { QuickScan, Ingest, Update, MaxFiles, MaxDepth };

// One row of the clamp table: the value is written into the policy's agent section when
// from_policy is set, otherwise into the matching configuration field, and expected is what the
// read must yield after clamping.
struct ClampCase {
  std::string name;
  Field field;
  bool from_policy;  // else from the configuration
  std::uint64_t value;
  std::uint64_t expected;
};

// Maps the case's field back to the effective value; the final return covers a Field value outside
// the listed enumerators.
std::uint64_t field_of(const EffectivePolicy& p, Field f) {
  switch (f) {
    case Field::QuickScan:
      return p.quick_scan_interval_seconds;
    case Field::Ingest:
      return p.ingest_interval_seconds;
    case Field::Update:
      return p.update_check_interval_seconds;
    case Field::MaxFiles:
      return p.max_files_per_quick_scan;
    case Field::MaxDepth:
      return p.max_depth_quick_scan;
  }
  return 0;
}

class Clamp : public ::testing::TestWithParam<ClampCase> {};

// With from_policy the policy carries a full agent section whose value wins over the
// configuration; without it no policy exists, so the configuration field is the only source.
TEST_P(Clamp, Applies) {
  const ClampCase& c = GetParam();
  Config config;
  std::optional<AgentPolicy> policy;
  if (c.from_policy) {
    policy = base_policy();
    policy->agent = runtime_policy();
  }
  // Null when there is no policy, which sends the writes below to the configuration instead.
  AgentScansPolicy* scans = policy ? &policy->agent->scans : nullptr;
  switch (c.field) {
    case Field::QuickScan:
      (scans ? scans->quick_scan_interval_seconds : config.quick_scan_interval_seconds) = c.value;
      break;
    case Field::Ingest:
      (policy ? policy->agent->telemetry.ingest_interval_seconds : config.interval_seconds) = c.value;
      break;
    case Field::Update:
      (policy ? policy->agent->updates.update_check_interval_seconds : config.qm_update_interval_secs) = c.value;
      break;
    case Field::MaxFiles:
      (scans ? scans->max_files_per_quick_scan : config.quick_scan_max_files_per_cycle) = c.value;
      break;
    case Field::MaxDepth:
      ASSERT_TRUE(scans);  // only the policy sets the depth
      scans->max_depth_quick_scan = c.value;
      break;
  }
  EXPECT_EQ(field_of(read_with(policy, config), c.field), c.expected);
}

// The largest uint64, used to show that upper bounds hold even at the extreme and that the file
// limit has no upper bound.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Read from the rows: quick scan and ingest intervals are held to 5..86400 seconds, the update
// check to 60..604800, and file count and depth only to at least 1; e.g. a configured quick scan
// of 100000 yields 86400, while kMax files stays kMax.
INSTANTIATE_TEST_SUITE_P(Table, Clamp,
                         ::testing::Values(ClampCase{"ConfigQuickScan0", Field::QuickScan, false, 0, 5},
                                           ClampCase{"ConfigQuickScan4", Field::QuickScan, false, 4, 5},
                                           ClampCase{"ConfigQuickScan5", Field::QuickScan, false, 5, 5},
                                           ClampCase{"ConfigQuickScan86400", Field::QuickScan, false, 86400, 86400},
                                           ClampCase{"ConfigQuickScan100000", Field::QuickScan, false, 100000, 86400},
                                           ClampCase{"PolicyQuickScan0", Field::QuickScan, true, 0, 5},
                                           ClampCase{"PolicyQuickScan120", Field::QuickScan, true, 120, 120},
                                           ClampCase{"PolicyQuickScanMax", Field::QuickScan, true, kMax, 86400},
                                           ClampCase{"ConfigIngest0", Field::Ingest, false, 0, 5},
                                           ClampCase{"ConfigIngest6", Field::Ingest, false, 6, 6},
                                           ClampCase{"ConfigIngest100000", Field::Ingest, false, 100000, 86400},
                                           ClampCase{"PolicyIngest1", Field::Ingest, true, 1, 5},
                                           ClampCase{"PolicyIngest86401", Field::Ingest, true, 86401, 86400},
                                           ClampCase{"ConfigUpdate30", Field::Update, false, 30, 60},
                                           ClampCase{"ConfigUpdate59", Field::Update, false, 59, 60},
                                           ClampCase{"ConfigUpdate61", Field::Update, false, 61, 61},
                                           ClampCase{"ConfigUpdate10000000", Field::Update, false, 10000000, 604800},
                                           ClampCase{"PolicyUpdate0", Field::Update, true, 0, 60},
                                           ClampCase{"PolicyUpdate604801", Field::Update, true, 604801, 604800},
                                           ClampCase{"ConfigMaxFiles0", Field::MaxFiles, false, 0, 1},
                                           ClampCase{"ConfigMaxFilesHuge", Field::MaxFiles, false, kMax, kMax},
                                           ClampCase{"PolicyMaxFiles0", Field::MaxFiles, true, 0, 1},
                                           ClampCase{"PolicyMaxFiles2", Field::MaxFiles, true, 2, 2},
                                           ClampCase{"PolicyMaxDepth0", Field::MaxDepth, true, 0, 1},
                                           ClampCase{"PolicyMaxDepth9", Field::MaxDepth, true, 9, 9}),
                         [](const auto& info) { return info.param.name; });

// Without an agent section the top-level rules are copied as given and the four intervals come
// from the configuration, each inside its clamp range; net-out and the other runtime fields keep
// their defaults.
TEST(EffectivePolicy, PolicyWithoutAgentSetsOnlyTheTopLevelRules) {
  Config config;
  config.interval_seconds = 90;
  config.quick_scan_interval_seconds = 45;
  config.qm_update_interval_secs = 7200;
  config.quick_scan_max_files_per_cycle = 12;
  const EffectivePolicy p = read_with(base_policy(), config);

  EffectivePolicy expected;
  expected.auto_quarantine_enabled = false;
  expected.quarantine_min_confidence_pct = -5;
  expected.allow_unsigned = true;
  expected.allow_invalid = true;
  expected.trusted_publishers = {"Acme Corp", " spaced "};
  expected.ingest_interval_seconds = 90;
  expected.quick_scan_interval_seconds = 45;
  expected.update_check_interval_seconds = 7200;
  expected.max_files_per_quick_scan = 12;
  EXPECT_EQ(p, expected);
}

// With both sections present every runtime field comes from the policy and none of the
// configuration's four values survives; fold_policy on the same inputs must give the same result
// as the locked read.
TEST(EffectivePolicy, FullPolicyOverridesTheConfiguration) {
  AgentPolicy policy = base_policy();
  policy.network_out = NetworkOutPolicy{false, 1, 2000, 3000, true};
  policy.agent = runtime_policy();
  Config config;
  config.interval_seconds = 90;
  config.quick_scan_interval_seconds = 45;
  config.qm_update_interval_secs = 7200;
  config.quick_scan_max_files_per_cycle = 12;

  EffectivePolicy expected;
  expected.auto_quarantine_enabled = false;
  expected.quarantine_min_confidence_pct = -5;
  expected.allow_unsigned = true;
  expected.allow_invalid = true;
  expected.trusted_publishers = {"Acme Corp", " spaced "};
  expected.net_out_enabled = false;
  expected.high_kb_per_sec = 2000;
  expected.extreme_kb_per_sec = 3000;
  expected.skip_if_cpu_above_pct = 42;
  expected.skip_if_on_battery = true;
  expected.quick_scan_enabled = false;
  expected.quick_scan_interval_seconds = 120;
  expected.startup_quick_scan_enabled = true;
  expected.startup_quick_scan_delay_seconds = 30;
  expected.deep_scan_enabled = false;
  expected.max_files_per_quick_scan = 250;
  expected.max_depth_quick_scan = 3;
  expected.include_process_list = false;
  expected.include_process_hashes = false;
  expected.include_signatures = false;
  expected.ingest_interval_seconds = 600;
  expected.auto_update_enabled = false;
  expected.update_check_interval_seconds = 3600;
  EXPECT_EQ(read_with(policy, config), expected);
  EXPECT_EQ(fold_policy(policy, config), expected);
}

// network_out alone changes only the net-out fields and leaves scans and telemetry at their
// defaults; both thresholds are taken as given.
TEST(EffectivePolicy, NetworkOutWithoutAgentSetsOnlyTheNetOutFields) {
  AgentPolicy policy = base_policy();
  policy.network_out = NetworkOutPolicy{false, 1, 7000, 6000, false};
  const EffectivePolicy p = read_with(policy);
  EXPECT_FALSE(p.net_out_enabled);
  EXPECT_EQ(p.high_kb_per_sec, 7000u);  // may lie above the extreme threshold: not checked
  EXPECT_EQ(p.extreme_kb_per_sec, 6000u);
  EXPECT_TRUE(p.quick_scan_enabled);
  EXPECT_EQ(p.ingest_interval_seconds, 300u);
}

// Each read consults the state afresh, so nothing is cached: the first read sees the defaults, the
// second the policy stored between them.
TEST(EffectivePolicy, ANewlyStoredPolicyTakesEffectAtTheNextRead) {
  RwLocked<AgentPolicyState> state;
  const Config config;
  EXPECT_TRUE(read_effective_policy(state, config, kNoEnv).auto_quarantine_enabled);
  state.write([](AgentPolicyState& s) { s.last = base_policy(); });
  EXPECT_FALSE(read_effective_policy(state, config, kNoEnv).auto_quarantine_enabled);
}

// One row for QM_NETOUT_ENABLED: value is the variable's text, or nullopt for unset, and
// policy_enabled is the policy's own setting that the variable may override.
struct EnabledCase {
  std::string name;
  std::optional<std::string> value;  // nullopt: unset
  bool policy_enabled;
  bool expected;
};

class NetOutEnabled : public ::testing::TestWithParam<EnabledCase> {};

TEST_P(NetOutEnabled, FromTheEnvironment) {
  const EnabledCase& c = GetParam();
  AgentPolicy policy = base_policy();
  policy.network_out = NetworkOutPolicy{c.policy_enabled, 0, 1, 2, false};
  std::map<std::string, std::string> vars;
  if (c.value) vars["QM_NETOUT_ENABLED"] = *c.value;
  EXPECT_EQ(read_with(policy, {}, env_of(vars)).net_out_enabled, c.expected);
}

// The rows show the parse: TRUE, Yes, 1 and on in any letter case turn net-out on; any other text,
// including 2, enabled, a leading blank, empty and 0, turns it off; an unset variable, or one that
// is not valid UTF-8, leaves the policy's setting.
INSTANTIATE_TEST_SUITE_P(
    Table, NetOutEnabled,
    ::testing::Values(EnabledCase{"UpperTrue", "TRUE", false, true}, EnabledCase{"MixedYes", "Yes", false, true},
                      EnabledCase{"One", "1", false, true}, EnabledCase{"On", "on", false, true},
                      EnabledCase{"Two", "2", true, false}, EnabledCase{"Enabled", "enabled", true, false},
                      EnabledCase{"LeadingBlank", " true", true, false}, EnabledCase{"Empty", "", true, false},
                      EnabledCase{"Zero", "0", true, false}, EnabledCase{"UnsetKeepsTrue", std::nullopt, true, true},
                      EnabledCase{"UnsetKeepsFalse", std::nullopt, false, false},
                      EnabledCase{"NotUtf8Keeps", "tru\xff", true, true}),
    [](const auto& info) { return info.param.name; });

// Environment thresholds replace the policy's; +2000 is accepted with its sign, and 0 is kept as a
// real value rather than treated as unset.
TEST(EffectivePolicy, NetOutThresholdsFromTheEnvironmentWinOverThePolicy) {
  AgentPolicy policy = base_policy();
  policy.network_out = NetworkOutPolicy{true, 0, 1500, 2500, false};
  const EffectivePolicy p =
      read_with(policy, {}, env_of({{"QM_NETOUT_HIGH_KBPS", "+2000"}, {"QM_NETOUT_EXTREME_KBPS", "0"}}));
  EXPECT_EQ(p.high_kb_per_sec, 2000u);
  EXPECT_EQ(p.extreme_kb_per_sec, 0u);
}

// A value env_u64 rejects counts as unset, so the defaults 1000 and 5000 stay.
TEST(EffectivePolicy, InvalidThresholdsFromTheEnvironmentAreIgnored) {
  const EffectivePolicy p =
      read_with(std::nullopt, {}, env_of({{"QM_NETOUT_HIGH_KBPS", "0x10"}, {"QM_NETOUT_EXTREME_KBPS", "-1"}}));
  EXPECT_EQ(p.high_kb_per_sec, 1000u);
  EXPECT_EQ(p.extreme_kb_per_sec, 5000u);
}

struct U64Case {
  std::string name;
  std::optional<std::string> value;
  std::optional<std::uint64_t> expected;
};

class EnvU64 : public ::testing::TestWithParam<U64Case> {};

TEST_P(EnvU64, Parses) {
  std::map<std::string, std::string> vars;
  if (GetParam().value) vars["QM_X"] = *GetParam().value;
  EXPECT_EQ(env_u64("QM_X", env_of(vars)), GetParam().expected);
}

// Only decimal digits with at most one leading '+' are accepted, leading zeros included, so
// 00018446744073709551615 still equals kMax; one past the maximum, any blank, a minus sign, a hex
// prefix, a fraction, a doubled '+' or a byte that is not UTF-8 gives nullopt.
INSTANTIATE_TEST_SUITE_P(
    Table, EnvU64,
    ::testing::Values(U64Case{"Plain", "2000", 2000}, U64Case{"Plus", "+2000", 2000}, U64Case{"Zero", "0", 0},
                      U64Case{"LeadingZeros", "007", 7}, U64Case{"Max", "18446744073709551615", kMax},
                      U64Case{"MaxWithZeros", "00018446744073709551615", kMax},
                      U64Case{"Overflow", "18446744073709551616", std::nullopt},
                      U64Case{"InnerBlank", "1 000", std::nullopt}, U64Case{"LeadingBlank", " 5", std::nullopt},
                      U64Case{"TrailingBlank", "5 ", std::nullopt}, U64Case{"Minus", "-1", std::nullopt},
                      U64Case{"MinusZero", "-0", std::nullopt}, U64Case{"Hex", "0x10", std::nullopt},
                      U64Case{"Empty", "", std::nullopt}, U64Case{"OnlyPlus", "+", std::nullopt},
                      U64Case{"DoublePlus", "++5", std::nullopt}, U64Case{"Fraction", "1.5", std::nullopt},
                      U64Case{"NotUtf8", "5\xff", std::nullopt}, U64Case{"Unset", std::nullopt, std::nullopt}),
    [](const auto& info) { return info.param.name; });

// Touches the real process environment under a name no other test uses, and removes it before the
// second read, which must then report unset.
TEST(EnvU64, ReadsTheProcessEnvironment) {
  ::setenv("QM_POLICY_TEST_U64", "+42", 1);
  EXPECT_EQ(env_u64("QM_POLICY_TEST_U64", process_env), 42u);
  ::unsetenv("QM_POLICY_TEST_U64");
  EXPECT_EQ(env_u64("QM_POLICY_TEST_U64", process_env), std::nullopt);
}

struct CpuCase {
  std::string name;
  std::uint8_t threshold;
  double measured;
  bool expected;
};

class CpuGate : public ::testing::TestWithParam<CpuCase> {};

// The measuring callback counts its calls: a threshold of 0 turns the gate off without measuring,
// and every other threshold measures exactly once.
TEST_P(CpuGate, Decides) {
  EffectivePolicy p;
  p.skip_if_cpu_above_pct = GetParam().threshold;
  int measurements = 0;
  const bool skip = should_skip_for_cpu(p, [&] {
    ++measurements;
    return GetParam().measured;
  });
  EXPECT_EQ(skip, GetParam().expected);
  EXPECT_EQ(measurements, GetParam().threshold == 0 ? 0 : 1);
}

// Skips when the measured share is at or above the threshold: 1 skips at 1.0 but not at 0.99;
// thresholds above 100 can never be met, and a NaN measurement never causes a skip.
INSTANTIATE_TEST_SUITE_P(Table, CpuGate,
                         ::testing::Values(CpuCase{"ZeroNeverMeasures", 0, 100.0, false},
                                           CpuCase{"OneSkipsAtOne", 1, 1.0, true},
                                           CpuCase{"OneDoesNotSkipBelow", 1, 0.99, false},
                                           CpuCase{"EqualSkips", 50, 50.0, true}, CpuCase{"AboveSkips", 50, 73.5, true},
                                           CpuCase{"BelowRuns", 50, 49.9, false},
                                           CpuCase{"Above100NeverSkips", 101, 100.0, false},
                                           CpuCase{"MaxThresholdNeverSkips", 255, 100.0, false},
                                           CpuCase{"NaNRuns", 1, std::numeric_limits<double>::quiet_NaN(), false}),
                         [](const auto& info) { return info.param.name; });

// Only a first line labelled exactly cpu is read, so cpu0 is refused; it needs at least four
// numbers, keeps the first eight and fills missing ones with 0, and any non-numeric field rejects
// the line.
TEST(CpuUsage, ParsesTheFirstLineOfProcStat) {
  const auto t = parse_proc_stat_cpu("cpu  10 20 30 40 50 60 70 80 90 100\ncpu0 1 2 3 4 5 6 7 8 9 10\n");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (CpuTimes{10, 20, 30, 40, 50, 60, 70, 80}));
  EXPECT_EQ(parse_proc_stat_cpu("cpu 1 2 3 4\n"), (CpuTimes{1, 2, 3, 4, 0, 0, 0, 0}));
  EXPECT_EQ(parse_proc_stat_cpu("cpu0 1 2 3 4 5 6 7 8\n"), std::nullopt);
  EXPECT_EQ(parse_proc_stat_cpu("cpu 1 2 x 4 5\n"), std::nullopt);
  EXPECT_EQ(parse_proc_stat_cpu("cpu 1 2\n"), std::nullopt);
  EXPECT_EQ(parse_proc_stat_cpu(""), std::nullopt);
}

// From a = 100 user, 100 system and 800 idle, adding 50 busy and 50 idle gives 50/100 = 50%; in
// the third reading every counter but idle and the fifth rose, 100 busy ticks of 100, so 100%; the
// fifth counter counts as idle, and no change or a counter going backwards gives NaN.
TEST(CpuUsage, BusyShareBetweenTwoReadings) {
  const CpuTimes a{100, 0, 100, 800, 0, 0, 0, 0};
  EXPECT_DOUBLE_EQ(cpu_usage_between(a, {150, 0, 100, 850, 0, 0, 0, 0}), 50.0);
  EXPECT_DOUBLE_EQ(cpu_usage_between(a, {100, 0, 100, 900, 0, 0, 0, 0}), 0.0);
  EXPECT_DOUBLE_EQ(cpu_usage_between(a, {110, 10, 110, 800, 0, 10, 10, 50}), 100.0);
  EXPECT_DOUBLE_EQ(cpu_usage_between(a, {100, 0, 100, 850, 50, 0, 0, 0}), 0.0);  // waiting on I/O is idle
  EXPECT_TRUE(std::isnan(cpu_usage_between(a, a)));
  EXPECT_TRUE(std::isnan(cpu_usage_between(a, {90, 0, 100, 800, 0, 0, 0, 0})));
}

// Samples the live machine over 20 ms; NaN is allowed when no reading can be taken, otherwise the
// share must lie within 0..100.
TEST(CpuUsage, MeasuresThisMachineInRange) {
  const double usage = measure_global_cpu_usage(std::chrono::milliseconds(20));
  if (!std::isnan(usage)) {
    EXPECT_GE(usage, 0.0);
    EXPECT_LE(usage, 100.0);
  }
}

}  // namespace
}  // namespace qm

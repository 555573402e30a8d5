/*
 * Checks the time helpers. They format UTC stamps in RFC 3339 from Unix seconds and nanoseconds or
 * from a time point, convert to Unix milliseconds and seconds with a floor of zero, format with
 * strftime-style patterns, and add seconds with saturation. The helper at builds system_clock
 * points from seconds and nanoseconds. Tests that read the current clock check only the stamp's
 * shape or that the result is positive.
 */
#include "qm/base/time.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace {

using namespace std::chrono;

// duration_cast truncates toward zero when system_clock is coarser than nanoseconds, and a
// negative nanos lands just before the whole second; at(0, -1) is one nanosecond before the epoch.
system_clock::time_point at(std::int64_t secs, std::int64_t nanos = 0) {
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(secs) + nanoseconds(nanos)));
}

struct StampCase {
  const char* name;
  std::int64_t secs;
  std::uint32_t nanos;
  const char* expected;
};

std::ostream& operator<<(std::ostream& os, const StampCase& c) { return os << c.name; }

class Rfc3339Test : public ::testing::TestWithParam<StampCase> {};

TEST_P(Rfc3339Test, FormsStamp) {
  const auto& c = GetParam();
  // rfc3339_unix takes seconds and nanoseconds directly, so it covers years past system_clock's
  // range.
  EXPECT_EQ(qm::rfc3339_unix(c.secs, c.nanos), c.expected);
  // Inside system_clock's range the time-point form gives the same text.
  if (c.secs > -9000000000LL && c.secs < 9000000000LL) {
    EXPECT_EQ(qm::rfc3339(at(c.secs, c.nanos)), c.expected);
  }
}

// The fraction uses 3, 6 or 9 digits, whichever is the shortest exact form: 250000000 gives .250,
// 1500000 gives .001500 and 1 gives nine digits. Zero nanos drop the fraction. The offset is
// always +00:00. In before_epoch, -1 s plus 0.5 s reads 23:59:59.500 of the day before, so the
// fraction counts forward within the second.
INSTANTIATE_TEST_SUITE_P(
    Cases, Rfc3339Test,
    ::testing::Values(StampCase{"epoch", 0, 0, "1970-01-01T00:00:00+00:00"},
                      StampCase{"whole_second", 1740824130, 0, "2025-03-01T10:15:30+00:00"},
                      StampCase{"millis_250", 1740824130, 250000000, "2025-03-01T10:15:30.250+00:00"},
                      StampCase{"millis_1", 1740824130, 1000000, "2025-03-01T10:15:30.001+00:00"},
                      StampCase{"micros", 1740824130, 1500000, "2025-03-01T10:15:30.001500+00:00"},
                      StampCase{"micros_small", 1740824130, 120000, "2025-03-01T10:15:30.000120+00:00"},
                      StampCase{"nanos_1", 1740824130, 1, "2025-03-01T10:15:30.000000001+00:00"},
                      StampCase{"nanos_all", 1740824130, 123456789, "2025-03-01T10:15:30.123456789+00:00"},
                      StampCase{"nanos_max", 1740824130, 999999999, "2025-03-01T10:15:30.999999999+00:00"},
                      StampCase{"leap_day", 1709208000, 0, "2024-02-29T12:00:00+00:00"},
                      StampCase{"century_leap", 951782400, 0, "2000-02-29T00:00:00+00:00"},
                      StampCase{"end_of_year", 1735689599, 0, "2024-12-31T23:59:59+00:00"},
                      StampCase{"before_epoch", -1, 500000000, "1969-12-31T23:59:59.500+00:00"},
                      StampCase{"year_1900", -2208988800, 0, "1900-01-01T00:00:00+00:00"},
                      StampCase{"year_9999", 253402300799, 0, "9999-12-31T23:59:59+00:00"},
                      StampCase{"year_1", -62135596800, 0, "0001-01-01T00:00:00+00:00"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Rfc3339, ExtremesOfSystemClock) {
  // The stamps show nanosecond system_clock limits; the min case keeps a forward-counting
  // fraction.
  EXPECT_EQ(qm::rfc3339(system_clock::time_point::max()), "2262-04-11T23:47:16.854775807+00:00");
  EXPECT_EQ(qm::rfc3339(system_clock::time_point::min()), "1677-09-21T00:12:43.145224192+00:00");
}

TEST(Rfc3339, NowHasTheStampShape) {
  // The regex accepts only 3, 6 or 9 fraction digits, or none.
  const std::regex shape(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.(\d{3}|\d{6}|\d{9}))?\+00:00)");
  EXPECT_TRUE(std::regex_match(qm::rfc3339_now(), shape)) << qm::rfc3339_now();
}

TEST(UnixMillis, WholeMillisecondsNeverNegative) {
  EXPECT_EQ(qm::unix_millis(at(0)), 0u);
  EXPECT_EQ(qm::unix_millis(at(1, 500000000)), 1500u);
  // Partial milliseconds are dropped: 1999999 ns gives 1.
  EXPECT_EQ(qm::unix_millis(at(0, 1999999)), 1u);
  EXPECT_EQ(qm::unix_millis(at(1740824130, 250000000)), 1740824130250u);
  // Any point before the epoch gives 0 instead of a negative or wrapped value.
  EXPECT_EQ(qm::unix_millis(at(0, -1)), 0u);
  EXPECT_EQ(qm::unix_millis(at(-86400)), 0u);
  // INT64_MAX nanoseconds divided by 1000000 gives 9223372036854.
  EXPECT_EQ(qm::unix_millis(system_clock::time_point::max()), 9223372036854u);
  EXPECT_GT(qm::unix_millis_now(), 0u);
}

TEST(UnixSeconds, WholeSecondsNeverNegative) {
  EXPECT_EQ(qm::unix_seconds(at(0)), 0u);
  EXPECT_EQ(qm::unix_seconds(at(1740824130, 999999999)), 1740824130u);
  EXPECT_EQ(qm::unix_seconds(at(0, -1)), 0u);
  EXPECT_EQ(qm::unix_seconds(at(-5)), 0u);
  EXPECT_GT(qm::unix_seconds_now(), 0u);
}

TEST(FormatUtc, StrftimeConversions) {
  const auto tp = at(1740824130, 250000000);
  EXPECT_EQ(qm::format_utc(tp, "%Y%m%d-%H%M%S"), "20250301-101530");
  EXPECT_EQ(qm::format_utc(tp, "%Y-%m-%d %H:%M:%S"), "2025-03-01 10:15:30");
  // The point is read in UTC, and negative seconds still fall on the previous day.
  EXPECT_EQ(qm::format_utc(at(-1), "%Y%m%d-%H%M%S"), "19691231-235959");
  EXPECT_EQ(qm::format_utc(tp, ""), "");
  EXPECT_EQ(qm::format_utc(tp, "backup"), "backup");
  // A pattern over 5000 characters still gives the full expansion.
  EXPECT_EQ(qm::format_utc(tp, std::string(5000, 'x') + "%Y"), std::string(5000, 'x') + "2025");
}

TEST(SaturatingAddSeconds, SystemClock) {
  using TP = system_clock::time_point;
  EXPECT_EQ(qm::saturating_add_seconds(at(0), 10), at(10));
  EXPECT_EQ(qm::saturating_add_seconds(at(-100), 30), at(-70));
  EXPECT_EQ(qm::saturating_add_seconds(at(5, 7), 0), at(5, 7));
  EXPECT_EQ(qm::saturating_add_seconds(TP::max(), 1), TP::max());
  EXPECT_EQ(qm::saturating_add_seconds(at(0), UINT64_MAX), TP::max());
  // Adding UINT64_MAX to the minimum still reaches max rather than wrapping.
  EXPECT_EQ(qm::saturating_add_seconds(TP::min(), UINT64_MAX), TP::max());
  EXPECT_EQ(qm::saturating_add_seconds(TP::max() - seconds(2), 1), TP::max() - seconds(1));
  EXPECT_EQ(qm::saturating_add_seconds(TP::max() - seconds(2), 3), TP::max());
  // Near min the addition is exact.
  EXPECT_EQ(qm::saturating_add_seconds(TP::min(), 1), TP::min() + seconds(1));
}

TEST(SaturatingAddSeconds, OtherClocksAndPrecisions) {
  const auto now = steady_clock::now();
  EXPECT_EQ(qm::saturating_add_seconds(now, 60), now + seconds(60));
  // Any clock type is accepted, and its own max is the saturation point.
  EXPECT_EQ(qm::saturating_add_seconds(now, UINT64_MAX), steady_clock::time_point::max());

  using SysSec = time_point<system_clock, seconds>;
  EXPECT_EQ(qm::saturating_add_seconds(SysSec::max() - seconds(1), 1), SysSec::max());
  // 1 + 9223372036854775806 equals INT64_MAX exactly, the max of a seconds-precision point.
  EXPECT_EQ(qm::saturating_add_seconds(SysSec(seconds(1)), 9223372036854775806ULL), SysSec::max());
  EXPECT_EQ(qm::saturating_add_seconds(SysSec(seconds(0)), 9223372036854775806ULL),
            SysSec(seconds(9223372036854775806LL)));

  using SysMs = time_point<system_clock, milliseconds>;
  EXPECT_EQ(qm::saturating_add_seconds(SysMs(milliseconds(1)), 2), SysMs(milliseconds(2001)));
  // UINT64_MAX/1000 seconds is far past what int64 milliseconds can hold, so the result saturates.
  EXPECT_EQ(qm::saturating_add_seconds(SysMs(milliseconds(0)), UINT64_MAX / 1000), SysMs::max());
}

}  // namespace

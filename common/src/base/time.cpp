// UTC clock helpers: RFC 3339 stamps, Unix milliseconds and seconds, strftime formatting.
#include "qm/base/time.hpp"

#include <ctime>
#include <vector>

#include <fmt/format.h>

namespace qm {
namespace {

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Proleptic Gregorian date of a day count since 1970-01-01.
Civil civil_from_days(std::int64_t z) {
  // Shifts the epoch to 0000-03-01, so each year starts in March and the leap day falls last;
  // 719468 is the day count from there to 1970-01-01. Worked example: z = 0 becomes 719468, giving
  // era 4, doe 135080, yoe 369, doy 306 and mp 10. That yields month 1, day 1 and year 369 + 1600
  // + 1 = 1970.
  z += 719468;
  // Floor division: for negative z, subtracting 146096 first rounds the era toward the past
  // instead of toward zero.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);                    // [0, 146096]
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  const unsigned mp = (5 * doy + 2) / 153;                                     // [0, 11]
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

// Whole seconds (rounded towards the past) and the nanoseconds into that second.
void split_seconds(std::chrono::system_clock::time_point tp, std::int64_t& secs, std::uint32_t& nanos) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  secs = ns / 1000000000;
  std::int64_t rem = ns % 1000000000;
  // % truncates toward zero, so a time before the epoch leaves a negative remainder; e.g. -1.5 s
  // gives secs -1 and rem -500000000, which is corrected to secs -2 and nanos 500000000.
  if (rem < 0) {
    rem += 1000000000;
    secs -= 1;
  }
  nanos = static_cast<std::uint32_t>(rem);
}

}  // namespace

std::string rfc3339_unix(std::int64_t unix_seconds, std::uint32_t nanos) {
  std::int64_t days = unix_seconds / 86400;
  std::int64_t sod = unix_seconds % 86400;
  // The same correction for days: -1 s gives days 0 and sod -1, which becomes days -1 and sod
  // 86399, that is 1969-12-31T23:59:59.
  if (sod < 0) {
    sod += 86400;
    days -= 1;
  }
  const Civil c = civil_from_days(days);
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, sod / 3600, (sod / 60) % 60, sod % 60);
  // Uses the fewest of 3, 6 or 9 fraction digits that hold the value exactly; e.g. 250000 ns is
  // not whole milliseconds but is whole microseconds, so it prints ".000250".
  if (nanos != 0) {
    if (nanos % 1000000 == 0) {
      out += fmt::format(".{:03}", nanos / 1000000);
    } else if (nanos % 1000 == 0) {
      out += fmt::format(".{:06}", nanos / 1000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  out += "+00:00";
  return out;
}

std::string rfc3339(std::chrono::system_clock::time_point tp) {
  std::int64_t secs = 0;
  std::uint32_t nanos = 0;
  split_seconds(tp, secs, nanos);
  return rfc3339_unix(secs, nanos);
}

std::string rfc3339_now() { return rfc3339(std::chrono::system_clock::now()); }

std::uint64_t unix_millis(std::chrono::system_clock::time_point tp) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(tp.time_since_epoch()).count();
  // Times before the epoch clamp to 0, because the result is unsigned.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t unix_millis_now() { return unix_millis(std::chrono::system_clock::now()); }

std::uint64_t unix_seconds(std::chrono::system_clock::time_point tp) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(tp.time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::uint64_t unix_seconds_now() { return unix_seconds(std::chrono::system_clock::now()); }

std::string format_utc(std::chrono::system_clock::time_point tp, std::string_view strftime_format) {
  std::int64_t secs = 0;
  std::uint32_t nanos = 0;
  split_seconds(tp, secs, nanos);
  const auto t = static_cast<std::time_t>(secs);
  std::tm tm{};
  // A time that gmtime_r cannot convert yields an empty string.
  if (gmtime_r(&t, &tm) == nullptr) return {};
  // strftime returns 0 both for an empty result and for a short buffer; a trailing blank tells them apart.
  std::string format(strftime_format);
  format += ' ';
  // Starts at four times the format length plus 64 and doubles until strftime fits, giving up with
  // an empty string past 1 MiB; n - 1 drops the added blank.
  std::vector<char> buf(format.size() * 4 + 64);
  for (;;) {
    const std::size_t n = std::strftime(buf.data(), buf.size(), format.c_str(), &tm);
    if (n > 0) return std::string(buf.data(), n - 1);
    if (buf.size() > (std::size_t{1} << 20)) return {};
    buf.resize(buf.size() * 2);
  }
}

}  // namespace qm

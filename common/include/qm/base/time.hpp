// UTC clock helpers: RFC 3339 time stamps, Unix milliseconds and seconds, strftime-style formatting, and
// saturating additions of (possibly huge, outside-given) second counts to a clock's time points.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <ratio>
#include <string>
#include <string_view>
#include <type_traits>

namespace qm {

// UTC time in RFC 3339 form: "YYYY-MM-DDTHH:MM:SS", then a fraction of the second only when it is not zero, with
// 3, 6 or 9 digits (the fewest that state it exactly), then "+00:00". Example: 2025-03-01T10:15:30.250+00:00.
std::string rfc3339(std::chrono::system_clock::time_point tp);
// rfc3339 of the current time.
std::string rfc3339_now();
// The same form for a time given as whole seconds since the Unix epoch (negative before it) and nanoseconds into
// that second (0..999,999,999). Covers times beyond what system_clock holds; years 0..9999 are written with
// four digits.
std::string rfc3339_unix(std::int64_t unix_seconds, std::uint32_t nanos);

// Whole milliseconds since the Unix epoch, the remainder dropped; 0 for times before the epoch. A 64-bit value
// holds every system_clock time point (its nanosecond count is 64-bit), so callers that store unsigned 128-bit
// millisecond values widen this result.
std::uint64_t unix_millis(std::chrono::system_clock::time_point tp);
std::uint64_t unix_millis_now();
// Whole seconds since the Unix epoch, the remainder dropped; 0 for times before the epoch.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point tp);
std::uint64_t unix_seconds_now();

// The UTC time formatted with C strftime conversions (for example "%Y%m%d-%H%M%S" -> "20250301-101530").
std::string format_utc(std::chrono::system_clock::time_point tp, std::string_view strftime_format);

// tp + seconds, clamped at the time point type's maximum instead of overflowing. For clocks whose ticks divide a
// second evenly (system_clock, steady_clock and their second/millisecond/nanosecond variants).
template <class Clock, class Duration>
std::chrono::time_point<Clock, Duration> saturating_add_seconds(std::chrono::time_point<Clock, Duration> tp,
                                                                std::uint64_t seconds) {
  using Rep = typename Duration::rep;
  using Period = typename Duration::period;
  static_assert(std::is_integral_v<Rep> && std::is_signed_v<Rep> && sizeof(Rep) <= 8,
                "saturating_add_seconds needs a signed integer tick count of at most 64 bits");
  static_assert(Period::num == 1, "saturating_add_seconds needs ticks that divide a second evenly");
  __extension__ using Wide = __int128;
  constexpr Wide ticks_per_second = Period::den;
  // At most 2^64 seconds times at most 10^18 ticks per second, plus a 64-bit count: fits in 127 bits.
  const Wide sum = static_cast<Wide>(tp.time_since_epoch().count()) + static_cast<Wide>(seconds) * ticks_per_second;
  constexpr Wide max_ticks = std::numeric_limits<Rep>::max();
  if (sum >= max_ticks) return std::chrono::time_point<Clock, Duration>::max();
  return std::chrono::time_point<Clock, Duration>(Duration(static_cast<Rep>(sum)));
}

}  // namespace qm

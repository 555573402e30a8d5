// Text forms of doubles: the one the reader's messages show and the one the writers write.
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

#include "internal.hpp"

namespace qm::json::detail {

namespace {

// Shortest round-trip digits of a finite, non-zero |d|: value = digits x 10^exp10 (exp10 of the last digit).
struct Digits {
  std::string digits;
  int exp10 = 0;
};
Digits shortest_digits(double d) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  // Form: d[.ddd]e[+-]xx
  std::size_t e = s.find('e');
  std::string_view mant = s.substr(0, e);
  int exp = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  Digits out;
  for (char c : mant) {
    if (c != '.') out.digits += c;
  }
  while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
  out.exp10 = exp - static_cast<int>(out.digits.size()) + 1;
  return out;
}

}  // namespace

// A double as the messages show it: all digits, no exponent, and ".0" when there is no fraction.
std::string display_with_decimal_point(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::string out = std::signbit(d) ? "-" : "";
  if (d == 0) return out + "0.0";
  Digits dg = shortest_digits(d);
  const int n = static_cast<int>(dg.digits.size());
  const int point = n + dg.exp10;  // digits before the decimal point
  if (dg.exp10 >= 0) {
    out += dg.digits;
    out.append(static_cast<std::size_t>(dg.exp10), '0');
    out += ".0";
  } else if (point > 0) {
    out += dg.digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += dg.digits.substr(static_cast<std::size_t>(point));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += dg.digits;
  }
  return out;
}

// A double in shortest round-trip form, written like the usual JSON writers do: "1.5", "100.0", "1e20", "1e-7".
std::string shortest_json_double(double d) {
  std::string out = std::signbit(d) ? "-" : "";
  if (d == 0) return out + "0.0";
  Digits dg = shortest_digits(d);
  const int n = static_cast<int>(dg.digits.size());
  const int k = dg.exp10;
  const int kk = n + k;
  if (k >= 0 && kk <= 16) {
    out += dg.digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += dg.digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += dg.digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += dg.digits;
  } else if (n == 1) {
    out += dg.digits;
    out += 'e';
    out += std::to_string(kk - 1);
  } else {
    out += dg.digits[0];
    out += '.';
    out += dg.digits.substr(1);
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace qm::json::detail

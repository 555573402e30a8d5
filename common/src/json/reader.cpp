// The JSON stream reader (byte-exact, with position tracking), its error texts and the typed readers.
#include "qm/json/reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "internal.hpp"
#include "qm/base/text.hpp"

namespace qm::json {

namespace {

// Fault texts of the reader.
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidUnicode = "invalid unicode code point";
constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kUnexpectedEndOfHex = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// Wraps a ReadError as the failure side of any ReadResult<T>, so one helper serves every return
// type in this file; callers move the error in so its message string is not copied.
tl::unexpected<ReadError> fail(ReadError e) { return tl::unexpected<ReadError>(std::move(e)); }

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Bytes that end a run of plain string content.
bool ends_plain_run(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------------------------------------------

Unexpected Unexpected::boolean(bool b) { return {b ? "boolean `true`" : "boolean `false`"}; }
// Unsigned and signed readings share one text, so a message never shows which kind the number was
// read as: 5 and -5 give "integer `5`" and "integer `-5`".
Unexpected Unexpected::unsigned_integer(std::uint64_t v) { return {"integer `" + std::to_string(v) + "`"}; }
Unexpected Unexpected::signed_integer(std::int64_t v) { return {"integer `" + std::to_string(v) + "`"}; }
// A double is shown with display_with_decimal_point, so a whole value keeps a point (100 reads as
// "floating point `100.0`") and -0 reads as `-0.0`.
Unexpected Unexpected::floating(double v) { return {"floating point `" + detail::display_with_decimal_point(v) + "`"}; }
Unexpected Unexpected::string(std::string_view s) { return {"string " + debug_quote(s)}; }
Unexpected Unexpected::null() { return {"null"}; }
Unexpected Unexpected::sequence() { return {"sequence"}; }
Unexpected Unexpected::map() { return {"map"}; }

namespace {
// Picks the message text from the number's kind; F64 leaves the switch and takes the floating text
// after it.
Unexpected unexpected_number(const Deserializer::Number& n) {
  switch (n.kind) {
    case Deserializer::Number::Kind::U64:
      return Unexpected::unsigned_integer(n.u);
    case Deserializer::Number::Kind::I64:
      return Unexpected::signed_integer(n.i);
    case Deserializer::Number::Kind::F64:
      break;
  }
  return Unexpected::floating(n.f);
}

}  // namespace

// The number a raw number text reads as.
std::optional<Deserializer::Number> detail::number_of(std::string_view raw) {
  // Runs a full Deserializer over the stored text so the kind (U64, I64 or F64) comes out just as
  // it did in the original read; "f64" only appears in an error, which becomes nullopt here.
  // Trailing bytes after the number are not checked.
  Deserializer de(raw);
  auto n = de.deserialize_number("f64");
  if (!n) return std::nullopt;
  return *n;
}

// Describes a value already built as a tree, giving the same texts the stream reader gives for a
// token of that kind.
Unexpected Unexpected::of(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return null();
    case Value::Kind::Bool:
      return boolean(v.as_bool());
    case Value::Kind::Number: {
      // A Number value keeps only its source text, so the kind is found by reading that text
      // again; if it does not read, the plain word "number" is used.
      auto n = detail::number_of(v.number_text());
      if (n) return unexpected_number(*n);
      return {"number"};
    }
    case Value::Kind::String:
      return string(v.as_string());
    case Value::Kind::Array:
      return sequence();
    case Value::Kind::Object:
      return map();
  }
  // Reached only for a kind outside the listed cases; null is the fallback text.
  return null();
}

// Errors built here carry no index; Deserializer::fix_position or to_error supplies the position
// later, and to_error without an index gives the bare message.
ReadError missing_field(std::string_view key) { return {"missing field `" + std::string(key) + "`", std::nullopt}; }
ReadError duplicate_field(std::string_view key) { return {"duplicate field `" + std::string(key) + "`", std::nullopt}; }
// The list of accepted names shapes the ending: none, one, two joined by "or", or a comma list,
// e.g. `x` against a, b, c gives "unknown variant `x`, expected one of `a`, `b`, `c`".
ReadError unknown_variant(std::string_view name, const std::vector<std::string>& expected) {
  std::string msg = "unknown variant `" + std::string(name) + "`, ";
  if (expected.empty()) {
    msg += "there are no variants";
  } else if (expected.size() == 1) {
    msg += "expected `" + expected[0] + "`";
  } else if (expected.size() == 2) {
    msg += "expected `" + expected[0] + "` or `" + expected[1] + "`";
  } else {
    msg += "expected one of ";
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (i > 0) msg += ", ";
      msg += "`" + expected[i] + "`";
    }
  }
  return {std::move(msg), std::nullopt};
}
// Both texts read "<kind>: <found>, expected <what>", e.g. "invalid type: null, expected u8";
// invalid_type is for the wrong kind of value and invalid_value for the right kind out of range.
ReadError invalid_type(const Unexpected& found, std::string_view expected) {
  return {"invalid type: " + found.text + ", expected " + std::string(expected), std::nullopt};
}
ReadError invalid_value(const Unexpected& found, std::string_view expected) {
  return {"invalid value: " + found.text + ", expected " + std::string(expected), std::nullopt};
}
ReadError invalid_length(std::size_t length, std::string_view expected) {
  return {"invalid length " + std::to_string(length) + ", expected " + std::string(expected), std::nullopt};
}
ReadError custom_error(std::string message) { return {std::move(message), std::nullopt}; }

// ---------------------------------------------------------------------------------------------------------------
// Deserializer: positions and bytes
// ---------------------------------------------------------------------------------------------------------------

Position Deserializer::position_of(std::size_t index) const {
  // Maps a byte index to line and column, reusing the cached scan in pos_index_, pos_line_ and
  // pos_line_start_, so queries that move forward cost only the new bytes; a query behind the
  // cache restarts from the top. The index is clamped because peek_error can point one past the
  // last byte.
  index = std::min(index, text_.size());
  if (index < pos_index_) {
    pos_index_ = 0;
    pos_line_ = 1;
    pos_line_start_ = 0;
  }
  const char* base = text_.data();
  std::size_t i = pos_index_;
  while (i < index) {
    const void* nl = std::memchr(base + i, '\n', index - i);
    if (nl == nullptr) break;
    i = static_cast<std::size_t>(static_cast<const char*>(nl) - base) + 1;
    ++pos_line_;
    pos_line_start_ = i;
  }
  pos_index_ = index;
  // Lines count from 1; the column is the byte distance from the line start, so an error index one
  // past the offending byte (as peek_error and most error() calls give) names that byte's column
  // counting from 1.
  return Position{pos_line_, index - pos_line_start_};
}

Error Deserializer::to_error(const ReadError& e) const {
  if (!e.index) return Error(e.message);
  Position p = position_of(*e.index);
  // Only positioned errors get the " at line L column C" suffix.
  return Error(fmt::format("{} at line {} column {}", e.message, p.line, p.column));
}

std::optional<unsigned char> Deserializer::peek() const {
  if (index_ < text_.size()) return static_cast<unsigned char>(text_[index_]);
  return std::nullopt;
}

// Returns 0 at the end of the text, so callers that only test for digits, '.', 'e' or signs need
// no separate end check; a NUL byte in the text reads the same way.
unsigned char Deserializer::peek_or_null() const {
  return index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : 0;
}

std::optional<unsigned char> Deserializer::next_char() {
  if (index_ < text_.size()) return static_cast<unsigned char>(text_[index_++]);
  return std::nullopt;
}

unsigned char Deserializer::next_char_or_null() {
  auto c = next_char();
  return c ? *c : 0;
}

// Skips only the four JSON white-space bytes and returns the next byte without consuming it, or
// nullopt at the end; most callers use it as "peek after white space".
std::optional<unsigned char> Deserializer::parse_whitespace() {
  while (index_ < text_.size()) {
    const auto c = static_cast<unsigned char>(text_[index_]);
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
    ++index_;
  }
  return std::nullopt;
}

// error() records the current index, normally just past a consumed bad byte; peek_error() records
// one past the unconsumed byte at the cursor, so both name the same byte's column.
ReadError Deserializer::error(std::string message) const { return ReadError{std::move(message), index_}; }

ReadError Deserializer::peek_error(std::string message) const {
  return ReadError{std::move(message), std::min(text_.size(), index_ + 1)};
}

// Only errors without an index (type, value and custom errors) take the current index; errors
// already positioned by the scanner keep theirs.
ReadError Deserializer::fix_position(ReadError e) const {
  if (!e.index) e.index = index_;
  return e;
}

// Each container costs one unit of remaining_depth_ and is given back by leave() after its
// contents. With a starting depth of N, the N-th container open at once is refused: N = 3 allows
// two nested containers and fails on the third.
bool Deserializer::enter() {
  --remaining_depth_;
  return remaining_depth_ != 0;
}

ReadResult<void> Deserializer::end() {
  // After a whole value only white space may remain; the first other byte is reported as trailing
  // characters.
  if (parse_whitespace()) return fail(peek_error(std::string(kTrailingCharacters)));
  return {};
}

// Checks the rest of a literal after its first letter was consumed: "tru" at the end gives "EOF
// while parsing a value", and "trUe" gives "expected ident" just past the 'U'.
ReadResult<void> Deserializer::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    auto c = next_char();
    if (!c) return fail(error(std::string(kEofValue)));
    if (*c != static_cast<unsigned char>(expected)) return fail(error(std::string(kExpectedIdent)));
  }
  return {};
}

// ---------------------------------------------------------------------------------------------------------------
// Numbers
// ---------------------------------------------------------------------------------------------------------------

ReadResult<Deserializer::Number> Deserializer::parse_integer(bool positive) {
  // Called with any '-' already consumed; `positive` carries the sign, and the digits go into a
  // 64-bit magnitude.
  auto next = next_char();
  if (!next) return fail(error(std::string(kEofValue)));
  const unsigned char c = *next;
  if (c == '0') {
    // Only one leading zero.
    if (is_digit(peek_or_null())) return fail(peek_error(std::string(kInvalidNumber)));
    return parse_number(positive, 0);
  }
  if (c >= '1' && c <= '9') {
    // Digits accumulate while the magnitude fits in 64 bits; the first non-digit hands over to
    // parse_number with the magnitude so far.
    std::uint64_t significand = c - '0';
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    while (true) {
      const unsigned char p = peek_or_null();
      if (!is_digit(p)) return parse_number(positive, significand);
      const std::uint64_t digit = p - '0';
      // Checks that significand * 10 + digit still fits before multiplying. kMax / 10 is
      // 1844674407370955161 and kMax % 10 is 5, so 18446744073709551615 fits while
      // 18446744073709551616 diverts at its last digit, which is left unconsumed for
      // parse_long_integer.
      if (significand >= kMax / 10 && (significand > kMax / 10 || digit > kMax % 10)) {
        // Too large for 64 bits: continue as a double.
        auto f = parse_long_integer(positive, significand);
        if (!f) return fail(std::move(f.error()));
        Number n;
        n.kind = Number::Kind::F64;
        n.f = *f;
        return n;
      }
      eat_char();
      significand = significand * 10 + digit;
    }
  }
  return fail(error(std::string(kInvalidNumber)));
}

// Decides the kind of a number whose integer part is done: a point or exponent makes it F64,
// otherwise it becomes U64 when positive and I64 or F64 when negative.
ReadResult<Deserializer::Number> Deserializer::parse_number(bool positive, std::uint64_t significand) {
  const unsigned char p = peek_or_null();
  Number n;
  if (p == '.' || p == 'e' || p == 'E') {
    auto f = p == '.' ? parse_decimal(positive, significand, 0) : parse_exponent(positive, significand, 0);
    if (!f) return fail(std::move(f.error()));
    n.kind = Number::Kind::F64;
    n.f = *f;
    return n;
  }
  if (positive) {
    n.kind = Number::Kind::U64;
    n.u = significand;
    return n;
  }
  // Negates the magnitude in 64-bit modular arithmetic; the result is negative exactly when the
  // magnitude is 1 to 2^63. Example: 9223372036854775808 gives INT64_MIN as I64, while
  // 9223372036854775809 wraps to a positive value and becomes F64.
  const auto neg = static_cast<std::int64_t>(std::uint64_t{0} - significand);
  if (neg >= 0) {
    // Below the signed range, or -0.
    n.kind = Number::Kind::F64;
    // For "-0" the magnitude is 0 and the result is -0.0, which keeps the sign that an integer
    // zero would lose.
    n.f = -static_cast<double>(significand);
  } else {
    n.kind = Number::Kind::I64;
    n.i = neg;
  }
  return n;
}

// Each further integer digit counts as a power of ten dropped from `significand`, so its digit
// count plus `exponent` still equals the digits before the point. The double itself is read again
// from the text by f64_from_parts; these two values only feed its range test.
ReadResult<double> Deserializer::parse_long_integer(bool positive, std::uint64_t significand) {
  int exponent = 0;
  while (true) {
    const unsigned char p = peek_or_null();
    if (is_digit(p)) {
      eat_char();
      ++exponent;
    } else if (p == '.') {
      return parse_decimal(positive, significand, exponent);
    } else if (p == 'e' || p == 'E') {
      return parse_exponent(positive, significand, exponent);
    } else {
      return f64_from_parts(positive, significand, exponent);
    }
  }
}

// Fraction digits join the significand and lower the exponent by one each, so "1.25" ends with
// significand 125 and exponent -2.
ReadResult<double> Deserializer::parse_decimal(bool positive, std::uint64_t significand, int exponent_before) {
  eat_char();  // '.'
  int exponent_after = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  while (is_digit(peek_or_null())) {
    const std::uint64_t digit = peek_or_null() - '0';
    // Uses the same 64-bit fit test as parse_integer; past it the remaining fraction digits are
    // dropped.
    if (significand >= kMax / 10 && (significand > kMax / 10 || digit > kMax % 10)) {
      return parse_decimal_overflow(positive, significand, exponent_before + exponent_after);
    }
    eat_char();
    significand = significand * 10 + digit;
    --exponent_after;
  }
  // At least one digit after the decimal point.
  if (exponent_after == 0) {
    // "1." at the end of the text gives an EOF error, while "1.e5" or "1.]" gives "invalid number"
    // at the byte after the point.
    if (peek()) return fail(peek_error(std::string(kInvalidNumber)));
    return fail(peek_error(std::string(kEofValue)));
  }
  const int exponent = exponent_before + exponent_after;
  const unsigned char p = peek_or_null();
  if (p == 'e' || p == 'E') return parse_exponent(positive, significand, exponent);
  return f64_from_parts(positive, significand, exponent);
}

// Skipped fraction digits do not change the exponent, since each only adds precision below the
// last kept digit.
ReadResult<double> Deserializer::parse_decimal_overflow(bool positive, std::uint64_t significand, int exponent) {
  // Further digits cannot change the double: skip them.
  while (is_digit(peek_or_null())) eat_char();
  const unsigned char p = peek_or_null();
  if (p == 'e' || p == 'E') return parse_exponent(positive, significand, exponent);
  return f64_from_parts(positive, significand, exponent);
}

// The exponent needs at least one digit after an optional sign; "1e", "1e+" and "1ex" fail here.
ReadResult<double> Deserializer::parse_exponent(bool positive, std::uint64_t significand, int starting_exp) {
  eat_char();  // 'e' or 'E'
  bool positive_exp = true;
  const unsigned char sign = peek_or_null();
  if (sign == '+') {
    eat_char();
  } else if (sign == '-') {
    eat_char();
    positive_exp = false;
  }
  auto next = next_char();
  if (!next) return fail(error(std::string(kEofValue)));
  if (!is_digit(*next)) return fail(error(std::string(kInvalidNumber)));
  int exp = *next - '0';
  constexpr int kMax = std::numeric_limits<int>::max();
  while (is_digit(peek_or_null())) {
    const int digit = peek_or_null() - '0';
    eat_char();
    // The digit is consumed before the test, so an overflow error points just past it. kMax / 10
    // is 214748364 and kMax % 10 is 7, the limit of a 32-bit int.
    if (exp >= kMax / 10 && (exp > kMax / 10 || digit > kMax % 10)) {
      return parse_exponent_overflow(positive, significand == 0, positive_exp);
    }
    exp = exp * 10 + digit;
  }
  // Adds in long long so the starting exponent plus the written one cannot overflow an int, then
  // clamps to the int range; the clamped value is only used by the range test in f64_from_parts.
  long long final_exp =
      positive_exp ? static_cast<long long>(starting_exp) + exp : static_cast<long long>(starting_exp) - exp;
  final_exp = std::clamp<long long>(final_exp, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
  return f64_from_parts(positive, significand, static_cast<int>(final_exp));
}

// Three outcomes: a non-zero significand with a huge positive exponent fails ("1e99999999999"),
// while a huge negative exponent ("1e-99999999999") or a zero significand ("0e99999999999") reads
// as zero with the input's sign.
ReadResult<double> Deserializer::parse_exponent_overflow(bool positive, bool zero_significand, bool positive_exp) {
  // An exponent beyond 32 bits: an error rather than infinity, or zero.
  if (!zero_significand && positive_exp) return fail(error(std::string(kNumberOutOfRange)));
  while (is_digit(peek_or_null())) eat_char();
  return positive ? 0.0 : -0.0;
}

ReadResult<double> Deserializer::f64_from_parts(bool positive, std::uint64_t significand, int exponent) {
  // The number has just been consumed: its text runs back from here over digits, point, exponent mark and signs
  // (JSON puts a delimiter or the start of the text before a number). from_chars rounds that text correctly, which
  // scaling `significand` by powers of ten does not.
  std::size_t start = index_;
  while (start > 0) {
    const char c = text_[start - 1];
    if (!is_digit(static_cast<unsigned char>(c)) && c != '.' && c != 'e' && c != 'E' && c != '+' && c != '-') break;
    --start;
  }
  // A leading '-' is dropped from the text because the sign is applied once from `positive` at the
  // end.
  if (start < index_ && text_[start] == '-') ++start;
  const char* first = text_.data() + start;
  const char* last = text_.data() + index_;
  double f = 0;
  const auto [ptr, ec] = std::from_chars(first, last, f, std::chars_format::general);
  // from_chars reports values beyond the double range in both directions as result_out_of_range.
  if (ec == std::errc::result_out_of_range) {
    // Beyond the double range: too large is an error, too small reads as zero. The decimal exponent of the
    // leading digit tells which.
    int digits = 0;
    for (std::uint64_t s = significand; s != 0; s /= 10) ++digits;
    // digits + exponent is the decimal position just above the leading digit. "1e400" gives 1 +
    // 400 = 401 > 0 and fails; "1e-400" gives 1 - 400 = -399 and reads as zero.
    if (static_cast<long long>(digits) + exponent > 0) return fail(error(std::string(kNumberOutOfRange)));
    f = 0;
  } else if (ec != std::errc() || ptr != last) {
    return fail(error(std::string(kInvalidNumber)));
  }
  // Negating a zero result gives -0.0, so "-0.0" and "-1e-400" both keep their sign.
  return positive ? f : -f;
}

// Checks the same number grammar as the parsers without building a value, so a skipped number is
// never out of range.
ReadResult<void> Deserializer::ignore_integer() {
  const unsigned char c = next_char_or_null();
  if (c == '0') {
    if (is_digit(peek_or_null())) return fail(peek_error(std::string(kInvalidNumber)));
  } else if (c >= '1' && c <= '9') {
    while (is_digit(peek_or_null())) eat_char();
  } else {
    return fail(error(std::string(kInvalidNumber)));
  }
  const unsigned char p = peek_or_null();
  if (p == '.') return ignore_decimal();
  if (p == 'e' || p == 'E') return ignore_exponent();
  return {};
}

ReadResult<void> Deserializer::ignore_decimal() {
  eat_char();
  bool any = false;
  while (is_digit(peek_or_null())) {
    eat_char();
    any = true;
  }
  if (!any) return fail(peek_error(std::string(kInvalidNumber)));
  const unsigned char p = peek_or_null();
  if (p == 'e' || p == 'E') return ignore_exponent();
  return {};
}

ReadResult<void> Deserializer::ignore_exponent() {
  eat_char();
  const unsigned char sign = peek_or_null();
  if (sign == '+' || sign == '-') eat_char();
  if (!is_digit(next_char_or_null())) return fail(error(std::string(kInvalidNumber)));
  while (is_digit(peek_or_null())) eat_char();
  return {};
}

// Copies the digits of an integer into `buf` under the same leading-zero rule as parse_integer; a
// following '.' or exponent is not read here and is left for the caller's next check.
ReadResult<void> Deserializer::scan_integer128(std::string& buf) {
  const unsigned char c = next_char_or_null();
  if (c == '0') {
    buf += '0';
    if (is_digit(peek_or_null())) return fail(peek_error(std::string(kInvalidNumber)));
    return {};
  }
  if (c >= '1' && c <= '9') {
    buf += static_cast<char>(c);
    while (is_digit(peek_or_null())) buf += static_cast<char>(next_char_or_null());
    return {};
  }
  return fail(error(std::string(kInvalidNumber)));
}

// A '-' is read so the error comes after the digits, then refused: even "-0" gives "number out of
// range".
ReadResult<unsigned __int128> Deserializer::deserialize_u128() {
  std::string buf;
  auto p = parse_whitespace();
  if (!p) return fail(peek_error(std::string(kEofValue)));
  if (*p == '-') {
    eat_char();
    buf += '-';
  }
  auto s = scan_integer128(buf);
  if (!s) return fail(std::move(s.error()));
  if (buf[0] == '-') return fail(error(std::string(kNumberOutOfRange)));
  unsigned __int128 v = 0;
  const unsigned __int128 max = ~static_cast<unsigned __int128>(0);
  for (char ch : buf) {
    const unsigned d = static_cast<unsigned>(ch - '0');
    // Tests v * 10 + d <= max before the step, so the 128-bit value never wraps.
    if (v > (max - d) / 10) return fail(error(std::string(kNumberOutOfRange)));
    v = v * 10 + d;
  }
  return v;
}

ReadResult<__int128> Deserializer::deserialize_i128() {
  std::string buf;
  auto p = parse_whitespace();
  if (!p) return fail(peek_error(std::string(kEofValue)));
  if (*p == '-') {
    eat_char();
    buf += '-';
  }
  auto s = scan_integer128(buf);
  if (!s) return fail(std::move(s.error()));
  const bool negative = buf[0] == '-';
  // Accumulate the magnitude; the negative range reaches one further.
  const unsigned __int128 limit = (static_cast<unsigned __int128>(1) << 127) - (negative ? 0 : 1);
  unsigned __int128 v = 0;
  for (std::size_t i = negative ? 1 : 0; i < buf.size(); ++i) {
    const unsigned d = static_cast<unsigned>(buf[i] - '0');
    if (v > (limit - d) / 10) return fail(error(std::string(kNumberOutOfRange)));
    v = v * 10 + d;
  }
  // Negates the magnitude in unsigned arithmetic; a magnitude of 2^127 becomes the minimum
  // __int128.
  if (negative) return static_cast<__int128>(0 - v);
  return static_cast<__int128>(v);
}

// ---------------------------------------------------------------------------------------------------------------
// Strings
// ---------------------------------------------------------------------------------------------------------------

ReadResult<std::uint16_t> Deserializer::decode_hex_escape() {
  // With fewer than four bytes left the cursor moves to the end, so the EOF error points at the
  // end of the text.
  if (text_.size() - index_ < 4) {
    index_ = text_.size();
    return fail(error(std::string(kEofString)));
  }
  int v = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    // All four bytes are read before judging, and the cursor moves past them either way, so an
    // invalid escape is reported after its fourth byte; a negative hex_digit_value marks a non-hex
    // byte.
    const int h = hex_digit_value(text_[index_ + static_cast<std::size_t>(k)]);
    if (h < 0) ok = false;
    v = (v << 4) | (h & 0xF);
  }
  index_ += 4;
  if (!ok) return fail(error(std::string(kInvalidEscape)));
  return static_cast<std::uint16_t>(v);
}

ReadResult<void> Deserializer::parse_escape(std::string& out) {
  auto c = next_char();
  if (!c) return fail(error(std::string(kEofString)));
  switch (*c) {
    case '"':
      out += '"';
      return {};
    case '\\':
      out += '\\';
      return {};
    case '/':
      out += '/';
      return {};
    case 'b':
      out += '\b';
      return {};
    case 'f':
      out += '\f';
      return {};
    case 'n':
      out += '\n';
      return {};
    case 'r':
      out += '\r';
      return {};
    case 't':
      out += '\t';
      return {};
    case 'u':
      break;
    default:
      return fail(error(std::string(kInvalidEscape)));
  }
  auto n = decode_hex_escape();
  if (!n) return fail(std::move(n.error()));
  // A trailing surrogate with no leading one before it is refused at once.
  if (*n >= 0xDC00 && *n <= 0xDFFF) return fail(error(std::string(kLoneSurrogate)));
  // Any code point outside the surrogate ranges is appended directly as UTF-8.
  if (*n < 0xD800 || *n > 0xDBFF) {
    append_utf8(out, static_cast<char32_t>(*n));
    return {};
  }
  // A leading surrogate: a trailing one must follow as another \u escape.
  const std::uint16_t n1 = *n;
  auto p = peek();
  if (!p) return fail(error(std::string(kEofString)));
  eat_char();
  if (*p != '\\') return fail(error(std::string(kUnexpectedEndOfHex)));
  p = peek();
  if (!p) return fail(error(std::string(kEofString)));
  eat_char();
  if (*p != 'u') return fail(error(std::string(kUnexpectedEndOfHex)));
  auto n2 = decode_hex_escape();
  if (!n2) return fail(std::move(n2.error()));
  if (*n2 < 0xDC00 || *n2 > 0xDFFF) return fail(error(std::string(kLoneSurrogate)));
  const std::uint32_t cp = ((static_cast<std::uint32_t>(n1 - 0xD800) << 10) | (*n2 - 0xDC00u)) + 0x10000u;
  append_utf8(out, static_cast<char32_t>(cp));
  return {};
}

ReadResult<std::string> Deserializer::parse_str() {
  std::string out;
  auto r = scan_str(&out);
  if (!r) return fail(std::move(r.error()));
  return out;
}

ReadResult<void> Deserializer::scan_str(std::string* out) {
  // Escapes give whole characters, so the text is valid UTF-8 exactly when each run between escapes is; a fault
  // found in a run is reported at the closing quote, after the other checks of the string.
  std::string escaped;  // a checked string's last escape
  // Without `out`, escapes decode into `escaped`, which is cleared before each one, so checking a
  // string holds at most one escape's bytes.
  std::string& to = out != nullptr ? *out : escaped;
  bool valid = true;
  std::size_t start = index_;
  const std::size_t n = text_.size();
  while (true) {
    while (index_ < n && !ends_plain_run(static_cast<unsigned char>(text_[index_]))) ++index_;
    if (index_ == n) return fail(error(std::string(kEofString)));
    const auto c = static_cast<unsigned char>(text_[index_]);
    if (c != '"' && c != '\\') {
      ++index_;
      return fail(error(std::string(kControlCharacter)));
    }
    const std::string_view run = text_.substr(start, index_ - start);
    // ASCII is tested first as the cheaper check; once a run fails, later runs are not checked,
    // because the outcome is already decided.
    if (valid && !detail::is_ascii(run) && !is_valid_utf8(run)) valid = false;
    if (out != nullptr) out->append(run);
    ++index_;
    if (c == '"') {
      if (!valid) return fail(error(std::string(kInvalidUnicode)));
      return {};
    }
    escaped.clear();
    auto e = parse_escape(to);
    if (!e) return fail(std::move(e.error()));
    start = index_;
  }
}

ReadResult<void> Deserializer::ignore_escape() {
  auto c = next_char();
  if (!c) return fail(error(std::string(kEofString)));
  switch (*c) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return {};
    case 'u': {
      // Only consumed: whether the code point is valid does not matter for a skipped value.
      auto n = decode_hex_escape();
      if (!n) return fail(std::move(n.error()));
      return {};
    }
    default:
      return fail(error(std::string(kInvalidEscape)));
  }
}

// Skips a string with the escape and control-byte checks of scan_str but without checking the runs
// as UTF-8 and without storing anything.
ReadResult<void> Deserializer::ignore_str() {
  const std::size_t n = text_.size();
  while (true) {
    while (index_ < n && !ends_plain_run(static_cast<unsigned char>(text_[index_]))) ++index_;
    if (index_ == n) return fail(error(std::string(kEofString)));
    const auto c = static_cast<unsigned char>(text_[index_]);
    if (c == '"') {
      ++index_;
      return {};
    }
    if (c == '\\') {
      ++index_;
      auto e = ignore_escape();
      if (!e) return e;
    } else {
      ++index_;
      return fail(error(std::string(kControlCharacter)));
    }
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Values
// ---------------------------------------------------------------------------------------------------------------

// The one dispatch on the first byte of a value, shared by every place that reads or skips any value.
ReadResult<Deserializer::Token> Deserializer::next_token(bool skip) {
  // '[' and '{' are only recognised, not consumed, so the caller can call enter() and report a
  // depth error at the bracket before eating it. With `skip`, numbers and strings are checked but
  // not decoded, and the token carries only its kind.
  Token t;
  const unsigned char c = peek_or_null();
  switch (c) {
    case 'n':
    case 't':
    case 'f': {
      eat_char();
      auto r = parse_ident(c == 'n' ? "ull" : c == 't' ? "rue" : "alse");
      if (!r) return fail(std::move(r.error()));
      t.kind = c == 'n' ? Token::Kind::Null : Token::Kind::Bool;
      t.boolean = c == 't';
      return t;
    }
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      // The sign is consumed here so the number readers see digits first; "-x" fails inside them
      // as an invalid number.
      if (c == '-') eat_char();
      t.kind = Token::Kind::Number;
      if (skip) {
        auto r = ignore_integer();
        if (!r) return fail(std::move(r.error()));
        return t;
      }
      auto n = parse_integer(c != '-');
      if (!n) return fail(std::move(n.error()));
      t.number = *n;
      return t;
    }
    case '"': {
      eat_char();
      t.kind = Token::Kind::String;
      if (skip) {
        auto r = ignore_str();
        if (!r) return fail(std::move(r.error()));
        return t;
      }
      auto s = parse_str();
      if (!s) return fail(std::move(s.error()));
      t.text = std::move(*s);
      return t;
    }
    case '[':
      t.kind = Token::Kind::Array;
      return t;
    case '{':
      t.kind = Token::Kind::Object;
      return t;
    default:
      // The end of the text also lands here, since peek_or_null gives 0; callers that want an EOF
      // message test parse_whitespace first.
      return fail(peek_error(std::string(kExpectedValue)));
  }
}

// Reads the whole offending token to describe it, so deserialize_bool on `"yes"` reports the
// string's text with the position just after it; for a container only the bracket is looked at and
// the position is the bracket's. A token that does not itself parse reports its own syntax error
// instead.
ReadError Deserializer::peek_invalid_type(std::string_view expected) {
  auto t = next_token(false);
  if (!t) return std::move(t.error());
  Unexpected found;
  switch (t->kind) {
    case Token::Kind::Null:
      found = Unexpected::null();
      break;
    case Token::Kind::Bool:
      found = Unexpected::boolean(t->boolean);
      break;
    case Token::Kind::Number:
      found = unexpected_number(t->number);
      break;
    case Token::Kind::String:
      found = Unexpected::string(t->text);
      break;
    case Token::Kind::Array:
      found = Unexpected::sequence();
      break;
    case Token::Kind::Object:
      found = Unexpected::map();
      break;
  }
  return fix_position(invalid_type(found, expected));
}

ReadResult<void> Deserializer::ignore_value() {
  // Holds one byte per open container in a string rather than recursing, so skipping a value never
  // uses call depth and never calls enter().
  std::string frames;  // open containers, innermost last
  while (true) {
    if (!parse_whitespace()) return fail(peek_error(std::string(kEofValue)));
    auto t = next_token(true);
    if (!t) return fail(std::move(t.error()));
    bool opened = false;
    if (t->kind == Token::Kind::Array || t->kind == Token::Kind::Object) {
      eat_char();
      frames += t->kind == Token::Kind::Array ? '[' : '{';
      opened = true;
    }
    if (frames.empty()) return {};
    // A comma is allowed only after a value, not right after an opening bracket, so "[,1]" fails
    // when the comma is read as a value.
    bool accept_comma = !opened;
    while (true) {
      const char frame = frames.back();
      auto p = parse_whitespace();
      if (p && *p == ',' && accept_comma) {
        eat_char();
        break;
      }
      // Each matching close pops a frame and then allows a comma for the outer container, so
      // "[[1]]" closes both brackets in one pass of this loop.
      const bool closes = p && ((*p == ']' && frame == '[') || (*p == '}' && frame == '{'));
      if (!closes) {
        if (!p) return fail(peek_error(std::string(frame == '[' ? kEofList : kEofObject)));
        if (accept_comma) {
          return fail(peek_error(std::string(frame == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd)));
        }
        // Anything else starts the next element, which the outer loop reads as a value; "[1,]"
        // therefore fails there as "expected value" rather than "trailing comma".
        break;
      }
      eat_char();
      frames.pop_back();
      if (frames.empty()) return {};
      accept_comma = true;
    }
    // Reached both after '{' and after a comma inside an object: a string key and a colon must
    // come before the next value, so "{,}" and "{"a":1,}" both fail with "key must be a string".
    if (frames.back() == '{') {
      auto p = parse_whitespace();
      if (!p) return fail(peek_error(std::string(kEofObject)));
      if (*p != '"') return fail(peek_error(std::string(kKeyMustBeString)));
      eat_char();
      auto r = ignore_str();
      if (!r) return r;
      p = parse_whitespace();
      if (!p) return fail(peek_error(std::string(kEofObject)));
      if (*p != ':') return fail(peek_error(std::string(kExpectedColon)));
      eat_char();
    }
  }
}

ReadResult<Value> Deserializer::parse_value() {
  auto peeked = parse_whitespace();
  // Testing for the end first gives "EOF while parsing a value" instead of the "expected value"
  // that next_token would give.
  if (!peeked) return fail(peek_error(std::string(kEofValue)));
  return parse_value_inner();
}

ReadResult<Value> Deserializer::parse_value_inner() {
  Value v;
  auto r = read_value_inner(&v);
  if (!r) return fail(std::move(r.error()));
  return v;
}

std::optional<std::size_t> Deserializer::count_seq_elements() {
  // Counts the elements of the array at the cursor by skipping each one. Any fault gives nullopt,
  // and on success the cursor is left on the closing ']', which is not consumed.
  if (parse_whitespace() != '[') return std::nullopt;
  eat_char();
  SeqAccess seq(*this);
  std::size_t n = 0;
  while (true) {
    auto more = seq.has_next();
    if (!more) return std::nullopt;
    if (!*more) return n;
    if (!ignore_value()) return std::nullopt;
    ++n;
  }
}

ReadResult<void> Deserializer::check_value() {
  auto peeked = parse_whitespace();
  if (!peeked) return fail(peek_error(std::string(kEofValue)));
  return read_value_inner(nullptr);
}

// Reads one value with every check of the tree reader; the tree is built only when `out` is given, so a value that
// is only checked costs no memory beyond its nesting.
ReadResult<void> Deserializer::read_value_inner(Value* out) {
  const std::size_t start = index_;
  // A top-level string that is only checked goes to scan_str directly, before any position is
  // computed or a token is built.
  if (out == nullptr && peek_or_null() == '"') {
    // A string only checked is not decoded: a large one would cost its length again.
    eat_char();
    return scan_str(nullptr);
  }
  // Positions are worked out only when a tree is built, because position_of scans the text for
  // newlines.
  const Position before = out != nullptr ? position_of(start) : Position{};
  auto t = next_token(false);
  if (!t) return fail(std::move(t.error()));
  Value v;
  switch (t->kind) {
    case Token::Kind::Null:
      break;
    case Token::Kind::Bool:
      if (out != nullptr) v = Value::boolean(t->boolean);
      break;
    case Token::Kind::Number:
      // A number keeps its exact source text, sign included, so the tree holds the number exactly
      // as written; number_of reads it again when needed.
      if (out != nullptr) v = Value::number(std::string(text_.substr(start, index_ - start)));
      break;
    case Token::Kind::String:
      if (out != nullptr) v = Value::string(std::move(t->text));
      break;
    case Token::Kind::Array: {
      // The depth check comes before the bracket is eaten, so the error points at the bracket
      // itself.
      if (!enter()) return fail(peek_error(std::string(kRecursionLimit)));
      eat_char();
      if (out != nullptr) v = Value::array({});
      SeqAccess seq(*this);
      while (true) {
        auto more = seq.has_next();
        if (!more) return fail(std::move(more.error()));
        if (!*more) break;
        if (out != nullptr) {
          Value item;
          auto r = read_value_inner(&item);
          if (!r) return r;
          v.items().push_back(std::move(item));
        } else {
          auto r = read_value_inner(nullptr);
          if (!r) return r;
        }
      }
      // Depth is returned before the closing bracket is read; an error inside the loop returns
      // without leave(), which ends the read anyway.
      leave();
      auto e = end_seq();
      if (!e) return fail(std::move(e.error()));
      break;
    }
    case Token::Kind::Object: {
      if (!enter()) return fail(peek_error(std::string(kRecursionLimit)));
      eat_char();
      if (out != nullptr) v = Value::object({});
      MapAccess map(*this);
      while (true) {
        auto key = map.next_key();
        if (!key) return fail(std::move(key.error()));
        if (!*key) break;
        Member m;
        if (out != nullptr) {
          m.key = std::move(**key);
          // Records where the key's closing quote ends, for later messages about that member.
          m.key_end = position_of(index_);
        }
        auto colon = parse_object_colon();
        if (!colon) return fail(std::move(colon.error()));
        // Checking for the end after the colon gives "EOF while parsing a value" rather than the
        // "expected value" that next_token reports at the end of the text.
        if (!parse_whitespace()) return fail(peek_error(std::string(kEofValue)));
        auto r = read_value_inner(out != nullptr ? &m.value : nullptr);
        if (!r) return r;
        if (out != nullptr) v.members().push_back(std::move(m));
      }
      leave();
      auto e = end_map();
      if (!e) return fail(std::move(e.error()));
      break;
    }
  }
  if (out != nullptr) {
    // A value's span runs from its first byte to just after its last, with surrounding white space
    // excluded.
    v.set_positions(before, position_of(index_));
    *out = std::move(v);
  }
  return {};
}

ReadResult<void> Deserializer::deserialize_any(Visitor& visitor) {
  if (!parse_whitespace()) return fail(peek_error(std::string(kEofValue)));
  auto t = next_token(false);
  if (!t) return fail(std::move(t.error()));
  ReadResult<void> value;
  switch (t->kind) {
    case Token::Kind::Null:
      value = visitor.visit_null();
      break;
    case Token::Kind::Bool:
      value = visitor.visit_bool(t->boolean);
      break;
    case Token::Kind::Number:
      switch (t->number.kind) {
        case Number::Kind::U64:
          value = visitor.visit_u64(t->number.u);
          break;
        case Number::Kind::I64:
          value = visitor.visit_i64(t->number.i);
          break;
        case Number::Kind::F64:
          value = visitor.visit_f64(t->number.f);
          break;
      }
      break;
    case Token::Kind::String:
      value = visitor.visit_string(std::move(t->text));
      break;
    case Token::Kind::Array: {
      if (!enter()) return fail(peek_error(std::string(kRecursionLimit)));
      eat_char();
      SeqAccess seq(*this);
      auto ret = visitor.visit_seq(seq);
      leave();
      auto e = end_seq();
      // An error from the visitor outranks a fault at the closing bracket, since it happened
      // first.
      value = !ret ? ret : e;
      break;
    }
    case Token::Kind::Object: {
      if (!enter()) return fail(peek_error(std::string(kRecursionLimit)));
      eat_char();
      MapAccess map(*this);
      auto ret = visitor.visit_map(map);
      leave();
      auto e = end_map();
      value = !ret ? ret : e;
      break;
    }
  }
  // Visitor errors usually carry no index; they take the current one, which lies after the value
  // or container that was visited.
  if (!value) return fail(fix_position(std::move(value.error())));
  return {};
}

ReadResult<bool> Deserializer::deserialize_bool(std::string_view expected) {
  auto peeked = parse_whitespace();
  if (!peeked) return fail(peek_error(std::string(kEofValue)));
  // Only 't' and 'f' start a bool; "null" or a number goes to peek_invalid_type, e.g. "invalid
  // type: null, expected ...".
  if (*peeked == 't' || *peeked == 'f') {
    eat_char();
    auto r = parse_ident(*peeked == 't' ? "rue" : "alse");
    if (!r) return fail(std::move(r.error()));
    return *peeked == 't';
  }
  return fail(peek_invalid_type(expected));
}

ReadResult<std::string> Deserializer::deserialize_string(std::string_view expected) {
  auto peeked = parse_whitespace();
  if (!peeked) return fail(peek_error(std::string(kEofValue)));
  if (*peeked == '"') {
    eat_char();
    return parse_str();
  }
  return fail(peek_invalid_type(expected));
}

ReadResult<Deserializer::Number> Deserializer::deserialize_number(std::string_view expected) {
  auto peeked = parse_whitespace();
  if (!peeked) return fail(peek_error(std::string(kEofValue)));
  // A '-' is consumed here and parse_integer reads the magnitude; a '-' followed by a non-digit
  // fails there as an invalid number.
  if (*peeked == '-') {
    eat_char();
    return parse_integer(false);
  }
  if (is_digit(*peeked)) return parse_integer(true);
  return fail(peek_invalid_type(expected));
}

// Returns true after consuming a literal null; otherwise only white space is consumed, even at the
// end, so the caller reads the inner value from the same place.
ReadResult<bool> Deserializer::deserialize_option_null() {
  auto peeked = parse_whitespace();
  if (peeked && *peeked == 'n') {
    eat_char();
    auto r = parse_ident("ull");
    if (!r) return fail(std::move(r.error()));
    return true;
  }
  return false;
}

ReadResult<void> Deserializer::parse_object_colon() {
  auto p = parse_whitespace();
  if (!p) return fail(peek_error(std::string(kEofObject)));
  if (*p != ':') return fail(peek_error(std::string(kExpectedColon)));
  eat_char();
  return {};
}

// Runs after the visitor returns, so leftover elements are caught here: a visitor that stops after
// two elements of "[1,2,3]" sees ",3" and gets "trailing characters", while ", ]" gives "trailing
// comma".
ReadResult<void> Deserializer::end_seq() {
  auto p = parse_whitespace();
  if (!p) return fail(peek_error(std::string(kEofList)));
  if (*p == ']') {
    eat_char();
    return {};
  }
  if (*p == ',') {
    eat_char();
    auto q = parse_whitespace();
    if (q && *q == ']') return fail(peek_error(std::string(kTrailingComma)));
  }
  return fail(peek_error(std::string(kTrailingCharacters)));
}

ReadResult<void> Deserializer::end_map() {
  auto p = parse_whitespace();
  if (!p) return fail(peek_error(std::string(kEofObject)));
  if (*p == '}') {
    eat_char();
    return {};
  }
  // Any comma here is reported as a trailing comma, even one followed by another member that the
  // visitor did not read.
  if (*p == ',') return fail(peek_error(std::string(kTrailingComma)));
  return fail(peek_error(std::string(kTrailingCharacters)));
}

// The visitor steps through the elements with SeqAccess; the enter/leave pair, the closing bracket
// and the error position are handled here, so visitors only read elements.
ReadResult<void> Deserializer::deserialize_seq(std::string_view expected,
                                               const std::function<ReadResult<void>(SeqAccess&)>& visit) {
  auto p = parse_whitespace();
  if (!p) return fail(peek_error(std::string(kEofValue)));
  ReadResult<void> value;
  if (*p == '[') {
    if (!enter()) return fail(peek_error(std::string(kRecursionLimit)));
    eat_char();
    SeqAccess seq(*this);
    auto ret = visit(seq);
    leave();
    auto e = end_seq();
    value = !ret ? ret : e;
  } else {
    value = fail(peek_invalid_type(expected));
  }
  if (!value) return fail(fix_position(std::move(value.error())));
  return {};
}

ReadResult<void> Deserializer::deserialize_map(std::string_view expected,
                                               const std::function<ReadResult<void>(MapAccess&)>& visit) {
  auto p = parse_whitespace();
  if (!p) return fail(peek_error(std::string(kEofValue)));
  ReadResult<void> value;
  if (*p == '{') {
    if (!enter()) return fail(peek_error(std::string(kRecursionLimit)));
    eat_char();
    MapAccess map(*this);
    auto ret = visit(map);
    leave();
    auto e = end_map();
    value = !ret ? ret : e;
  } else {
    value = fail(peek_invalid_type(expected));
  }
  if (!value) return fail(fix_position(std::move(value.error())));
  return {};
}

// Accepts both shapes: an array for fields in order and an object for named fields; anything else
// is reported as an invalid type.
ReadResult<void> Deserializer::deserialize_struct(std::string_view expected,
                                                  const std::function<ReadResult<void>(MapAccess&)>& visit_map,
                                                  const std::function<ReadResult<void>(SeqAccess&)>& visit_seq) {
  auto p = parse_whitespace();
  if (!p) return fail(peek_error(std::string(kEofValue)));
  ReadResult<void> value;
  if (*p == '[') {
    if (!enter()) return fail(peek_error(std::string(kRecursionLimit)));
    eat_char();
    SeqAccess seq(*this);
    auto ret = visit_seq(seq);
    leave();
    auto e = end_seq();
    value = !ret ? ret : e;
  } else if (*p == '{') {
    if (!enter()) return fail(peek_error(std::string(kRecursionLimit)));
    eat_char();
    MapAccess map(*this);
    auto ret = visit_map(map);
    leave();
    auto e = end_map();
    value = !ret ? ret : e;
  } else {
    value = fail(peek_invalid_type(expected));
  }
  if (!value) return fail(fix_position(std::move(value.error())));
  return {};
}

// ---------------------------------------------------------------------------------------------------------------
// Accessors
// ---------------------------------------------------------------------------------------------------------------

ReadResult<bool> SeqAccess::has_next() {
  // `first_` makes the first element need no comma and every later one need exactly one. A ']'
  // ends the list without being consumed, so end_seq reads it.
  auto p = de_.parse_whitespace();
  std::optional<unsigned char> next;
  if (p && *p == ']') return false;
  if (p && *p == ',' && !first_) {
    de_.eat_char();
    next = de_.parse_whitespace();
  } else if (p) {
    if (!first_) return fail(de_.peek_error(std::string(kExpectedListCommaOrEnd)));
    first_ = false;
    next = p;
  } else {
    return fail(de_.peek_error(std::string(kEofList)));
  }
  if (!next) return fail(de_.peek_error(std::string(kEofValue)));
  // A comma followed by ']' is refused here, so "[1,]" gives "trailing comma" at the bracket.
  if (*next == ']') return fail(de_.peek_error(std::string(kTrailingComma)));
  return true;
}

ReadResult<std::optional<std::string>> MapAccess::next_key() {
  // Uses the same comma rules as has_next; returns an empty optional at an unconsumed '}',
  // otherwise a decoded key. The colon is left for the caller, which reads it through
  // parse_object_colon, skip_value or raw_value.
  auto p = de_.parse_whitespace();
  std::optional<unsigned char> next;
  if (p && *p == '}') return std::optional<std::string>{};
  if (p && *p == ',' && !first_) {
    de_.eat_char();
    next = de_.parse_whitespace();
  } else if (p) {
    if (!first_) return fail(de_.peek_error(std::string(kExpectedObjectCommaOrEnd)));
    first_ = false;
    next = p;
  } else {
    return fail(de_.peek_error(std::string(kEofObject)));
  }
  if (!next) return fail(de_.peek_error(std::string(kEofValue)));
  if (*next == '"') {
    de_.eat_char();
    auto s = de_.parse_str();
    if (!s) return fail(std::move(s.error()));
    return std::optional<std::string>(std::move(*s));
  }
  // A comma followed by '}' is a trailing comma; any other non-string byte is a key error.
  if (*next == '}') return fail(de_.peek_error(std::string(kTrailingComma)));
  return fail(de_.peek_error(std::string(kKeyMustBeString)));
}

// Reads the colon and then skips the member's value without building it.
ReadResult<void> MapAccess::skip_value() {
  auto c = de_.parse_object_colon();
  if (!c) return c;
  return de_.ignore_value();
}

ReadResult<Value> MapAccess::raw_value() {
  auto c = de_.parse_object_colon();
  if (!c) return fail(std::move(c.error()));
  return de_.parse_value();
}

// ---------------------------------------------------------------------------------------------------------------
// Visitor defaults
// ---------------------------------------------------------------------------------------------------------------

ReadResult<void> Visitor::visit_null() { return fail(invalid_type(Unexpected::null(), expecting())); }
ReadResult<void> Visitor::visit_bool(bool v) { return fail(invalid_type(Unexpected::boolean(v), expecting())); }
ReadResult<void> Visitor::visit_u64(std::uint64_t v) {
  return fail(invalid_type(Unexpected::unsigned_integer(v), expecting()));
}
ReadResult<void> Visitor::visit_i64(std::int64_t v) {
  return fail(invalid_type(Unexpected::signed_integer(v), expecting()));
}
ReadResult<void> Visitor::visit_f64(double v) { return fail(invalid_type(Unexpected::floating(v), expecting())); }
ReadResult<void> Visitor::visit_string(std::string&& v) {
  return fail(invalid_type(Unexpected::string(v), expecting()));
}
ReadResult<void> Visitor::visit_seq(SeqAccess&) { return fail(invalid_type(Unexpected::sequence(), expecting())); }
ReadResult<void> Visitor::visit_map(MapAccess&) { return fail(invalid_type(Unexpected::map(), expecting())); }

// ---------------------------------------------------------------------------------------------------------------
// Readers
// ---------------------------------------------------------------------------------------------------------------

namespace {

// Maps a read number onto T: U64 within T's range converts, I64 (always negative) is an invalid
// value, and F64 is an invalid type. For u8: 300 gives "invalid value: integer `300`, expected
// u8", 1.5 gives "invalid type: floating point `1.5`, expected u8", and "-0" reads as F64 and
// shows as `-0.0`.
template <class T>
Reader<T> unsigned_reader(std::string name) {
  return [name = std::move(name)](Deserializer& de) -> ReadResult<T> {
    auto n = de.deserialize_number(name);
    if (!n) return fail(std::move(n.error()));
    switch (n->kind) {
      case Deserializer::Number::Kind::U64:
        if (n->u <= std::numeric_limits<T>::max()) return static_cast<T>(n->u);
        return fail(de.fix_position(invalid_value(Unexpected::unsigned_integer(n->u), name)));
      case Deserializer::Number::Kind::I64:
        return fail(de.fix_position(invalid_value(Unexpected::signed_integer(n->i), name)));
      case Deserializer::Number::Kind::F64:
        break;
    }
    return fail(de.fix_position(invalid_type(Unexpected::floating(n->f), name)));
  };
}

// Same mapping for signed targets, with both U64 and I64 range-checked: for i8, 127 and -128 read,
// while 128 and -129 are invalid values.
template <class T>
Reader<T> signed_reader(std::string name) {
  return [name = std::move(name)](Deserializer& de) -> ReadResult<T> {
    auto n = de.deserialize_number(name);
    if (!n) return fail(std::move(n.error()));
    switch (n->kind) {
      case Deserializer::Number::Kind::U64:
        if (n->u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(n->u);
        return fail(de.fix_position(invalid_value(Unexpected::unsigned_integer(n->u), name)));
      case Deserializer::Number::Kind::I64:
        if (n->i >= std::numeric_limits<T>::min() && n->i <= std::numeric_limits<T>::max()) {
          return static_cast<T>(n->i);
        }
        return fail(de.fix_position(invalid_value(Unexpected::signed_integer(n->i), name)));
      case Deserializer::Number::Kind::F64:
        break;
    }
    return fail(de.fix_position(invalid_type(Unexpected::floating(n->f), name)));
  };
}

// Accepts only null; every other kind fails through the Visitor defaults with the given expected
// text. `expected_` is a view, so its text must outlive the visitor, as it does in
// read_unit_payload.
class UnitVisitor final : public Visitor {
 public:
  explicit UnitVisitor(std::string_view expected) : expected_(expected) {}
  std::string expecting() const override { return std::string(expected_); }
  ReadResult<void> visit_null() override { return {}; }

 private:
  std::string_view expected_;
};

}  // namespace

Reader<bool> bool_reader() {
  return [](Deserializer& de) { return de.deserialize_bool(); };
}
Reader<std::uint8_t> u8_reader() { return unsigned_reader<std::uint8_t>("u8"); }
Reader<std::uint16_t> u16_reader() { return unsigned_reader<std::uint16_t>("u16"); }
Reader<std::uint32_t> u32_reader() { return unsigned_reader<std::uint32_t>("u32"); }
Reader<std::uint64_t> u64_reader() { return unsigned_reader<std::uint64_t>("u64"); }
// Reads the same 64-bit range as u64_reader and differs only in the name shown in messages.
Reader<std::uint64_t> usize_reader() { return unsigned_reader<std::uint64_t>("usize"); }
// Bypasses the 64-bit Number path, so integers up to 128 bits read exactly.
Reader<unsigned __int128> u128_reader() {
  return [](Deserializer& de) { return de.deserialize_u128(); };
}
Reader<std::int8_t> i8_reader() { return signed_reader<std::int8_t>("i8"); }
Reader<std::int16_t> i16_reader() { return signed_reader<std::int16_t>("i16"); }
Reader<std::int32_t> i32_reader() { return signed_reader<std::int32_t>("i32"); }
Reader<std::int64_t> i64_reader() { return signed_reader<std::int64_t>("i64"); }
Reader<__int128> i128_reader() {
  return [](Deserializer& de) { return de.deserialize_i128(); };
}
Reader<double> f64_reader() {
  return [](Deserializer& de) -> ReadResult<double> {
    auto n = de.deserialize_number("f64");
    if (!n) return fail(std::move(n.error()));
    // All three number kinds are accepted here; detail::as_double turns the chosen one into a
    // double.
    return detail::as_double(*n);
  };
}
Reader<std::string> string_reader() {
  return [](Deserializer& de) { return de.deserialize_string(); };
}
Reader<TextList> text_list_reader() {
  return [](Deserializer& de) -> ReadResult<TextList> {
    TextList out;
    // The copy looks ahead without moving `de`; if the look-ahead fails, nothing is reserved and
    // the real read below reports the fault.
    Deserializer ahead = de;
    if (const std::optional<std::size_t> n = ahead.count_seq_elements()) {
      // The look-ahead stops at the closing bracket. Each text takes two quotes and all but the last a comma;
      // with the opening bracket, the rest of that span bounds the texts' bytes (escapes only shorten them).
      const std::size_t span = ahead.index() - de.index();
      // Example: for ["ab","c"] the span from '[' to ']' is 9 bytes and the syntax is 3 * 2 = 6,
      // so room is reserved for 2 texts and 3 bytes, exactly "ab" and "c".
      const std::size_t syntax = 3 * *n;
      out.reserve(*n, span > syntax ? span - syntax : 0);
    }
    auto r = de.deserialize_seq("a sequence", [&](SeqAccess& seq) -> ReadResult<void> {
      while (true) {
        auto more = seq.has_next();
        if (!more) return fail(std::move(more.error()));
        if (!*more) return {};
        auto text = de.deserialize_string();
        if (!text) return fail(std::move(text.error()));
        out.push_back(*text);
      }
    });
    if (!r) return fail(std::move(r.error()));
    // Escapes and white space leave room unused; a little is kept rather than copied away.
    if (out.spare_bytes() > out.bytes() / 8 + 64) out.shrink_to_fit();
    return out;
  };
}
Reader<Value> value_reader() {
  return [](Deserializer& de) { return de.parse_value(); };
}
Reader<RawValue> raw_value_reader() {
  return [](Deserializer& de) -> ReadResult<RawValue> {
    // White space before the value is skipped first so the kept text starts at the value's first
    // byte.
    if (!de.parse_whitespace()) return fail(de.peek_error(std::string(kEofValue)));
    const std::size_t start = de.index();
    auto r = de.check_value();
    if (!r) return fail(std::move(r.error()));
    // The value passed check_value, including UTF-8 and depth checks, and its source bytes are
    // kept as written, with no trailing white space.
    return RawValue::trusted(std::string(de.text().substr(start, de.index() - start)));
  };
}
Reader<std::monostate> ignored_reader() {
  return [](Deserializer& de) -> ReadResult<std::monostate> {
    // Skips with ignore_value, so neither the depth limit nor the UTF-8 check of the other readers
    // applies to the skipped value.
    auto r = de.ignore_value();
    if (!r) return fail(std::move(r.error()));
    return std::monostate{};
  };
}

// Returns the index of the first name equal to the decoded string; a non-string value is an
// invalid type with the expected text "variant identifier".
ReadResult<std::size_t> read_variant_name(Deserializer& de, const std::vector<std::string>& names) {
  auto p = de.parse_whitespace();
  if (!p) return fail(de.peek_error(std::string(kEofValue)));
  if (*p != '"') return fail(de.peek_invalid_type("variant identifier"));
  de.eat_char();
  auto s = de.parse_str();
  if (!s) return fail(std::move(s.error()));
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == *s) return i;
  }
  return fail(de.fix_position(unknown_variant(*s, names)));
}

// A unit payload must be null; any other value fails with "invalid type: <found>, expected
// <expected>".
ReadResult<void> read_unit_payload(Deserializer& de, std::string_view expected) {
  UnitVisitor v(expected);
  return de.deserialize_any(v);
}

}  // namespace qm::json

// Text forms shared by every program: quoted (debug) forms of strings, paths, options and lists; lossy UTF-8
// decoding; Unicode white-space trimming; log-line escaping; cutting long texts and masking secrets in them;
// percent-encoding of query values.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// ASCII lower-casing: A-Z become a-z; every other byte, those of UTF-8 sequences included, stays.
std::string ascii_lower(std::string_view s);

// Unicode lower-casing, one code point to one (the simple case mapping of the C library's "C.UTF-8" character
// table; ASCII lower-casing when that table is not available). Invalid UTF-8 bytes are copied unchanged.
std::string unicode_lower(std::string_view s);

// The whole text as a decimal number of type T, the way std::from_chars reads it: ASCII digits, after one '-' for
// a signed T; no blanks and no '+'. None for an empty text, any other byte or a value out of T's range.
template <std::integral T>
std::optional<T> parse_decimal(std::string_view s) {
  T value{};
  if (s.empty()) return std::nullopt;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// parse_decimal after one optional leading '+', as settings written by people may carry it: "+42" is 42; "+",
// "++5" and "-1" are none.
template <std::unsigned_integral T>
std::optional<T> parse_decimal_plus(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  return parse_decimal<T>(s);
}

// A string in double quotes, escaped as a Rust `{:?}` of a str: \" \\ \t \r \n \0 as backslash escapes; other
// non-printable characters (controls, format characters, separators other than the blank, private-use and
// unassigned code points) and combining (grapheme-extending) marks as \u{hex} with lower-case digits and no
// leading zeros. Everything else is written as UTF-8 unchanged. Invalid UTF-8 is read as its lossy form (U+FFFD).
std::string debug_quote(std::string_view s);

// A path in double quotes, escaped like debug_quote except that each byte of an invalid UTF-8 sequence is written
// \xHH with upper-case hex digits (a Rust `{:?}` of a Path).
std::string debug_path(const std::filesystem::path& path);

// `Some("x")` with the text in debug_quote form, or `None`.
std::string debug_option(const std::optional<std::string>& value);
// `Some("/a/b")` with the path in debug_path form, or `None`.
std::string debug_option(const std::optional<std::filesystem::path>& value);
// `Some(100)` with the number in decimal, or `None`.
template <std::integral T>
std::string debug_option(const std::optional<T>& value) {
  if (!value) return "None";
  return "Some(" + std::to_string(*value) + ")";
}

// `["a", "b"]` with each element in debug_quote form; `[]` when empty.
std::string debug_list(const std::vector<std::string>& items);

// The bytes as UTF-8 text, each maximal invalid subpart replaced by one U+FFFD (the Unicode recommended practice,
// as Rust's String::from_utf8_lossy does).
std::string lossy_utf8(std::string_view bytes);
// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The value of a hexadecimal digit of either case (0 to 15), or -1 for any other byte.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// Appends the UTF-8 form of the code point `cp` (at most U+10FFFF; the caller keeps surrogates out).
void append_utf8(std::string& out, char32_t cp);

// The text without leading and trailing characters of the Unicode White_Space property (tab, line feed, vertical
// tab, form feed, carriage return, blank, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000). The result is a view into `s`. Invalid UTF-8 bytes are not white space.
std::string_view trim_unicode_whitespace(std::string_view s);

// Text for one printed log line: control characters (U+0000..U+001F, U+007F, U+0080..U+009F), the line and
// paragraph separators (U+2028, U+2029) and the bidirectional controls (U+202A..U+202E, U+2066..U+2069) are
// escaped as \t \r \n \0 or \u{hex}, without surrounding quotes, so a value cannot start a new line or reorder
// the line it is printed in. Every other byte, backslashes and invalid UTF-8 included, is copied unchanged.
std::string escape_for_log(std::string_view s);

// Whether the text holds a control character: U+0000..U+001F, U+007F and (as UTF-8) U+0080..U+009F.
bool has_control_character(std::string_view s);

// Percent-encoding of a query value over its bytes: A-Z a-z 0-9 - . _ ~ stay, every other byte becomes %XX with
// upper-case hex digits. The update manifest query encodes all its values this way, the bloom manifest query its
// device id.
std::string percent_encode(std::string_view s);

// A text as one path segment of a URL: percent_encode's form, so '/', '?', '#', '%' and blanks cannot end the
// segment or the path. The segments "." and ".." are written "%2E" and "%2E%2E", which the HTTP client does not
// resolve as a step up or in place; every other text of unreserved characters comes back unchanged.
std::string encode_path_segment(std::string_view s);

// A query value as given, except the bytes a URL cannot carry, which become %XX with upper-case hex digits: the
// blank, control characters (bytes 0x00..0x1F and 0x7F), '#', a '%' not followed by two hex digits, and every
// byte of a non-ASCII character. A value of URL-safe characters ('&', '+', '/', an existing %XX escape included)
// comes back unchanged. Used for the device id and the poll token in the other queries the agent builds (policy,
// actions, enrolment status).
std::string encode_query_value(std::string_view s);
// The marker that ends a text cut by cut_text.
inline constexpr std::string_view kCutMarker = "... [truncated]";

// The most of one outside text (an error's debug form, a message quoting a client's or the backend's bytes) that a
// log record or a printed error line holds.
inline constexpr std::size_t kMaxLoggedTextBytes = 16 * 1024;

// `text` unchanged when it has at most `max_bytes` bytes; otherwise its start, at most `max_bytes` bytes and not
// ending inside a UTF-8 sequence, followed by kCutMarker.
std::string cut_text(std::string_view text, std::size_t max_bytes = kMaxLoggedTextBytes);

// `text` with every occurrence of each secret replaced by "***", longer secrets first. Secrets that are empty or
// blank are left alone: they identify nothing, and replacing them would garble the text.
std::string mask_secrets(std::string text, std::initializer_list<std::string_view> secrets);

// `url` without its trailing "/" characters (the backend base URL before a request path is appended).
std::string_view trim_trailing_slashes(std::string_view url);

}  // namespace qm

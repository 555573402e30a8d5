// JSON writers: compact, indented and canonical text of nlohmann::ordered_json values.
#include "qm/json/writer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "internal.hpp"
#include "qm/base/text.hpp"

namespace qm::json {

namespace {

// Whether one of the eight bytes of `w` is escaped in a JSON string: below 0x20, a quote or a backslash. (A byte
// below n sets its high bit in (w - n per byte) & ~w; a byte equal to c is a zero byte of w ^ c per byte.)
bool word_needs_escape(std::uint64_t w) {
  // kOnes has a 1 in each byte, so kOnes times n puts n in every byte and kHigh selects each
  // byte's top bit; has_zero is the equal-byte test from the note above, applied to w ^ c.
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = kOnes * 0x80;
  const auto has_zero = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHigh) != 0; };
  // For example, a byte 0x1F gives 0x1F - 0x20 = 0xFF (top bit set), and ~0x1F also has its top
  // bit set, so the word is flagged. Bytes of 0x80 and above are never flagged, because ~w clears
  // their top bit.
  return ((w - kOnes * 0x20) & ~w & kHigh) != 0 || has_zero(w ^ (kOnes * '"')) || has_zero(w ^ (kOnes * '\\'));
}

}  // namespace

void append_json_string(std::string& out, std::string_view raw) {
  // Invalid UTF-8 is first repaired with lossy_utf8. For valid input `fixed` stays empty and `s`
  // views `raw` itself.
  const std::string fixed = is_valid_utf8(raw) ? std::string() : lossy_utf8(raw);
  const std::string_view s = fixed.empty() ? raw : std::string_view(fixed);
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // `run` is the start of the bytes not yet copied to `out`. Plain bytes are appended as whole
  // spans when an escape or the end is reached, not one at a time.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Eight plain bytes at a time: most texts (paths, hashes) have nothing to escape.
    while (i + 8 <= s.size()) {
      std::uint64_t word = 0;
      std::memcpy(&word, s.data() + i, sizeof word);
      if (word_needs_escape(word)) break;
      i += 8;
    }
    // The word loop can reach the end exactly, so this break keeps s[i] from being read past the
    // text. The tail is copied after the loop.
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    // Bytes of 0x80 and above, which are UTF-8 sequence bytes, pass through unchanged, as does
    // DEL.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Flushes the plain span before the escape. Setting run to i + 1 leaves the escaped byte out
    // of the next span.
    out.append(s, run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(s.substr(run));
  out += '"';
}

// A comma goes before every key but the first. The returned buffer lets the caller append the
// value right after the separator.
std::string& ObjectText::key(std::string_view key) {
  if (!first_) out_ += ',';
  first_ = false;
  if (layout_.indented) new_line(layout_.depth + 1);
  append_json_string(out_, key);
  out_ += layout_.indented ? ": " : ":";
  return out_;
}

// The text is appended as it stands, with no quoting, colon or indentation even when the layout is
// indented. Its view must already hold a complete key and separator.
std::string& ObjectText::key(const KeyText& key) {
  if (!first_) out_ += ',';
  first_ = false;
  out_ += key.view();
  return out_;
}

void ObjectText::new_line(std::size_t depth) {
  out_ += '\n';
  // Two spaces per level: depth 3 gives a line break and six spaces.
  out_.append(2 * depth, ' ');
}

void ObjectText::close() {
  // An object that received no keys closes right after its opening, with no line break.
  if (layout_.indented && !first_) new_line(layout_.depth);
  out_ += '}';
}

ObjectText& ObjectText::string(std::string_view key, std::string_view value) {
  append_json_string(this->key(key), value);
  return *this;
}

ObjectText& ObjectText::number(std::string_view key, std::uint64_t value) {
  this->key(key) += std::to_string(value);
  return *this;
}

ObjectText& ObjectText::real(std::string_view key, double value) {
  // NaN and infinities have no JSON form and are written as null.
  this->key(key) += std::isfinite(value) ? detail::shortest_json_double(value) : "null";
  return *this;
}

ObjectText& ObjectText::string_or_null(std::string_view key, const std::optional<std::string>& value) {
  if (value) return string(key, *value);
  this->key(key) += "null";
  return *this;
}

namespace {

void write_number(std::string& out, const nlohmann::ordered_json& v) {
  using nlohmann::ordered_json;
  switch (v.type()) {
    case ordered_json::value_t::number_integer:
      // Integers go through to_string, so values such as 2^63 - 1 keep every digit. Only
      // number_float reaches the default case.
      out += std::to_string(v.get<std::int64_t>());
      break;
    case ordered_json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      break;
    default: {
      const double d = v.get<double>();
      out += std::isfinite(d) ? detail::shortest_json_double(d) : "null";
    }
  }
}

// Compact and Canonical write no blanks; only Canonical sorts object keys. Pretty puts each member
// on its own line, indented two spaces per level, with ": " after keys.
enum class Style { Compact, Pretty, Canonical };

void write_value(std::string& out, const nlohmann::ordered_json& v, Style style, std::size_t depth) {
  using nlohmann::ordered_json;
  auto newline = [&](std::size_t level) {
    out += '\n';
    out.append(level * 2, ' ');
  };
  switch (v.type()) {
    case ordered_json::value_t::null:
    case ordered_json::value_t::discarded:
      out += "null";
      return;
    case ordered_json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case ordered_json::value_t::number_integer:
    case ordered_json::value_t::number_unsigned:
    case ordered_json::value_t::number_float:
      write_number(out, v);
      return;
    case ordered_json::value_t::string:
      append_json_string(out, v.get_ref<const std::string&>());
      return;
    case ordered_json::value_t::binary: {
      // Not produced by this system; written as an array of byte values.
      const auto& bin = v.get_binary();
      out += '[';
      for (std::size_t i = 0; i < bin.size(); ++i) {
        if (i > 0) out += ',';
        out += std::to_string(static_cast<unsigned>(bin[i]));
      }
      out += ']';
      return;
    }
    case ordered_json::value_t::array: {
      // Empty containers are written as [] or {} in every style, without line breaks.
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        if (style == Style::Pretty) newline(depth + 1);
        write_value(out, item, style, depth + 1);
      }
      if (style == Style::Pretty) newline(depth);
      out += ']';
      return;
    }
    case ordered_json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      // The entries point into `v`, which stays unchanged during the call, so sorting moves
      // pointers rather than values.
      std::vector<std::pair<const std::string*, const ordered_json*>> entries;
      entries.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) entries.emplace_back(&it.key(), &it.value());
      if (style == Style::Canonical) {
        // std::string compares bytes as unsigned char, so keys order by their bytes: "A" < "a" <
        // "b".
        std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
      }
      out += '{';
      bool first = true;
      for (const auto& [key, value] : entries) {
        if (!first) out += ',';
        first = false;
        if (style == Style::Pretty) newline(depth + 1);
        append_json_string(out, *key);
        out += style == Style::Pretty ? ": " : ":";
        write_value(out, *value, style, depth + 1);
      }
      if (style == Style::Pretty) newline(depth);
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string to_compact(const nlohmann::ordered_json& value) {
  std::string out;
  // Only the compact form reserves ahead.
  out.reserve(128);
  write_value(out, value, Style::Compact, 0);
  return out;
}

std::string to_pretty(const nlohmann::ordered_json& value) {
  std::string out;
  write_value(out, value, Style::Pretty, 0);
  return out;
}

// Equal values give equal text whatever their key order: {"b":1,"a":2} is written as
// {"a":2,"b":1}.
std::string canonical_json(const nlohmann::ordered_json& value) {
  std::string out;
  write_value(out, value, Style::Canonical, 0);
  return out;
}

}  // namespace qm::json

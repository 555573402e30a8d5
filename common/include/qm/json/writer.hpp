// JSON writers on nlohmann::ordered_json: `to_compact`, `to_pretty` and `canonical_json`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace qm::json {

// Compact text: no white space; strings escape only the quote, the backslash and control characters (\b \f \n
// \r \t, other ones as \u00xx); other characters raw UTF-8 (invalid UTF-8 replaced by U+FFFD); integers plain,
// other numbers in shortest round-trip form ("1.5", "1e20"), non-finite ones as null. Never throws.
std::string to_compact(const nlohmann::ordered_json& value);

// Appends `text` as a JSON string, escaped as to_compact escapes strings: for writers that build a large document
// straight into its text instead of through a value tree.
void append_json_string(std::string& out, std::string_view text);

// How ObjectText lays an object out: compact as to_compact writes it, or indented as to_pretty writes an object
// `depth` levels deep (each member on a line of its own two blanks further in, ": " after the key, the closing
// brace on a line of its own, "{}" when empty).
struct Layout {
  bool indented = false;
  std::size_t depth = 0;
};
constexpr Layout indented_at(std::size_t depth) { return {true, depth}; }

namespace detail {
// Not constexpr, and never defined: a text made at compile time that reaches it does not compile.
void not_a_fitting_key();
}  // namespace detail

// A key as ObjectText writes it in a layout, made at compile time: the quoted key and ':'; when indented, a line
// feed and the member's blanks before it and ": " after it. Only keys of printable ASCII without '"' or '\\' (keys
// that need no escape) compile.
class KeyText {
 public:
  constexpr KeyText() = default;
  consteval KeyText(std::string_view key, Layout layout) {
    if (layout.indented) {
      put('\n');
      for (std::size_t i = 0; i < 2 * (layout.depth + 1); ++i) put(' ');
    }
    put('"');
    for (const char c : key) {
      if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') detail::not_a_fitting_key();
      put(c);
    }
    put('"');
    put(':');
    if (layout.indented) put(' ');
  }
  constexpr std::string_view view() const { return {text_.data(), size_}; }

 private:
  constexpr void put(char c) {
    if (size_ == text_.size()) detail::not_a_fitting_key();
    text_[size_++] = c;
  }
  std::array<char, 48> text_{};
  std::size_t size_ = 0;
};

// Writes one JSON object straight into `out`, members in the order they are added, values as to_compact writes
// them: for a canonical text of a large record without a value tree (the caller adds the keys in bytewise order),
// or for an indented text of one.
class ObjectText {
 public:
  explicit ObjectText(std::string& out, Layout layout = {}) : out_(out), layout_(layout) { out_ += '{'; }
  // Writes `key` and ':' (with ',' before every key but the first); the caller then appends the value.
  std::string& key(std::string_view key);
  // The same with a key made for this object's layout.
  std::string& key(const KeyText& key);
  ObjectText& string(std::string_view key, std::string_view value);
  ObjectText& number(std::string_view key, std::uint64_t value);
  // A floating-point number as to_compact writes one ("1.5", "75.0"; null when not finite).
  ObjectText& real(std::string_view key, double value);
  ObjectText& string_or_null(std::string_view key, const std::optional<std::string>& value);
  // A record member's value written as its type says: a text, a text or null (std::optional<std::string>), or an
  // unsigned number; any other type does not compile.
  template <class V>
  ObjectText& value(const KeyText& key, const V& value) {
    std::string& out = this->key(key);
    if constexpr (std::is_convertible_v<const V&, std::string_view>) {
      append_json_string(out, value);
    } else if constexpr (std::is_same_v<V, std::optional<std::string>>) {
      if (value) {
        append_json_string(out, *value);
      } else {
        out += "null";
      }
    } else {
      static_assert(std::is_unsigned_v<V> && !std::is_same_v<V, bool>, "a member type without a JSON form");
      out += std::to_string(value);
    }
    return *this;
  }
  void close();

 private:
  void new_line(std::size_t depth);
  std::string& out_;
  Layout layout_;
  bool first_ = true;
};

// An optional field for a writer: its value, or null when absent.
template <class T>
nlohmann::ordered_json value_or_null(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}
// Indented text: two blanks per level, ": " after keys, empty containers as [] and {}, no final line feed.
std::string to_pretty(const nlohmann::ordered_json& value);
// The canonical text signatures are computed over: like to_compact, but object keys sorted bytewise at every level.
std::string canonical_json(const nlohmann::ordered_json& value);

}  // namespace qm::json

namespace qm {
using json::canonical_json;
using json::to_compact;
using json::to_pretty;
using json::value_or_null;
}  // namespace qm

// JSON writers on nlohmann::ordered_json: `to_compact`, `to_pretty` and `canonical_json`.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace qm::json {

// Compact text: no white space; strings escape only the quote, the backslash and control characters (\b \f \n
// \r \t, other ones as \u00xx); other characters raw UTF-8 (invalid UTF-8 replaced by U+FFFD); integers plain,
// other numbers in shortest round-trip form ("1.5", "1e20"), non-finite ones as null. Never throws.
std::string to_compact(const nlohmann::ordered_json& value);

// Appends `text` as a JSON string, escaped as to_compact escapes strings: for writers that build a large document
// straight into its text instead of through a value tree.
void append_json_string(std::string& out, std::string_view text);

// Writes one JSON object straight into `out`, members in the order they are added, values as to_compact writes
// them: for a canonical text of a large record without a value tree (the caller adds the keys in bytewise order).
class ObjectText {
 public:
  explicit ObjectText(std::string& out) : out_(out) { out_ += '{'; }
  // Writes `key` and ':' (with ',' before every key but the first); the caller then appends the value.
  std::string& key(std::string_view key);
  ObjectText& string(std::string_view key, std::string_view value);
  ObjectText& number(std::string_view key, std::uint64_t value);
  // A floating-point number as to_compact writes one ("1.5", "75.0"; null when not finite).
  ObjectText& real(std::string_view key, double value);
  ObjectText& string_or_null(std::string_view key, const std::optional<std::string>& value);
  void close() { out_ += '}'; }

 private:
  std::string& out_;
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

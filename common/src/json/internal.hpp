// Helpers shared by the reader, the values and the writers of the JSON module (not part of its interface).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "qm/json/reader.hpp"

namespace qm::json::detail {

inline bool is_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Appends one member to an object text that is still open (its closing brace not written): a comma unless it is
// the first, `key` as the writers write strings, a colon and `value`, a checked value's text.
void append_member(std::string& open_object, std::string_view key, std::string_view value);

// A double as the messages show it: all digits, no exponent, and ".0" when there is no fraction.
std::string display_with_decimal_point(double d);

// A double in shortest round-trip form, written like the usual JSON writers do: "1.5", "100.0", "1e20", "1e-7".
std::string shortest_json_double(double d);

// The number a raw number text reads as.
std::optional<Deserializer::Number> number_of(std::string_view raw);

// The number as a double, whichever of the three kinds it was read as.
inline double as_double(const Deserializer::Number& n) {
  switch (n.kind) {
    case Deserializer::Number::Kind::U64:
      return static_cast<double>(n.u);
    case Deserializer::Number::Kind::I64:
      return static_cast<double>(n.i);
    case Deserializer::Number::Kind::F64:
      break;
  }
  return n.f;
}

}  // namespace qm::json::detail

// JSON values as the reader finds them: member order, repeated keys and raw number text kept, with the
// positions they sat at. Positions: line from 1, column = bytes since the last line feed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm/base/error.hpp"

namespace qm::json {

// A place in the text: line counted from 1; column = number of bytes since the last line feed (0 right after one).
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

class Value;

// One object member as written: key (decoded), the position of the key's closing quote, and the value.
struct Member;

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

  Value() = default;  // null
  static Value null();
  static Value boolean(bool b);
  static Value number(std::string raw_text);  // `raw_text` must be a JSON number
  static Value string(std::string text);
  static Value array(std::vector<Value> items);
  static Value object(std::vector<Member> members);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  bool is_number() const { return kind_ == Kind::Number; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_object() const { return kind_ == Kind::Object; }

  // Accessors; calling one for another kind gives false / an empty text / an empty list.
  bool as_bool() const { return bool_; }
  const std::string& as_string() const;    // decoded UTF-8 text of a string
  const std::string& number_text() const;  // the number exactly as written ("-0", "1e5", "18446744073709551616")
  const std::vector<Value>& items() const;
  const std::vector<Member>& members() const;
  std::vector<Value>& items();
  std::vector<Member>& members();

  // Number views. Integers without fraction or exponent: as_u64 for 0..2^64-1, as_i64 for -2^63..2^63-1.
  // as_f64: the number as the reader converts it to a double (integers beyond 64 bits included).
  std::optional<std::uint64_t> as_u64() const;
  std::optional<std::int64_t> as_i64() const;
  std::optional<double> as_f64() const;

  // The value of `key` in an object, as a map would hold it: the LAST occurrence of a repeated key; null pointer
  // when absent or when this is not an object.
  const Value* find(std::string_view key) const;

  // Where the value sat in the text it was parsed from (both 1:0 for values built in code).
  Position before() const { return before_; }  // just before its first byte
  Position end() const { return end_; }        // its last byte

  // Internal: set by the reader.
  void set_positions(Position before, Position end) {
    before_ = before;
    end_ = end;
  }

 private:
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  std::string text_;  // string contents or raw number text
  std::vector<Value> items_;
  std::vector<Member> members_;
  Position before_{};
  Position end_{};
};

struct Member {
  std::string key;
  Position key_end{};  // the key's closing quote
  Value value;
};

// A JSON value kept as the exact text it was read from (already checked), for values that are held but seldom
// looked into: it costs its length, where a tree costs many times that. Looking into it reads the text again.
class RawValue {
 public:
  RawValue() = default;  // null
  // Checks `text` as one JSON document (white space around it is dropped); the reader's errors otherwise.
  static Result<RawValue> parse(std::string_view text);
  // `text` must be one JSON value without surrounding white space, as the reader checked it.
  static RawValue trusted(std::string text);

  const std::string& text() const { return text_; }
  Value::Kind kind() const;
  bool is_null() const { return kind() == Value::Kind::Null; }
  bool is_bool() const { return kind() == Value::Kind::Bool; }
  bool is_number() const { return kind() == Value::Kind::Number; }
  bool is_string() const { return kind() == Value::Kind::String; }
  bool is_array() const { return kind() == Value::Kind::Array; }
  bool is_object() const { return kind() == Value::Kind::Object; }

  // As Value's accessors: false / an empty text for another kind.
  bool as_bool() const { return text_ == "true"; }
  std::string as_string() const;         // decoded text of a string
  std::string_view number_text() const;  // the number exactly as written

  // The value of `key` in an object, the LAST occurrence of a repeated key; none when absent or not an object.
  std::optional<RawValue> find(std::string_view key) const;
  // find(), throwing std::out_of_range when absent.
  RawValue at(std::string_view key) const;
  // Items of an array, distinct keys of an object; 0 otherwise.
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  // The value as a tree (positions within the text).
  Value tree() const;

  // Appends the member `key`: `value` at the end of this object (nothing when this is not an object).
  void add_member(std::string_view key, const RawValue& value);

  friend bool operator==(const RawValue&, const RawValue&) = default;

 private:
  std::string text_ = "null";
};

// Reads one JSON document (optional white space around it; anything else after it: "trailing characters").
// Nesting deeper than 127 containers fails with "recursion limit exceeded".
Result<Value> parse(std::string_view text);

// A parsed value as nlohmann::ordered_json: integers as unsigned/signed 64-bit when they fit (and are not "-0"),
// other numbers as double; member order kept; a repeated key keeps its first place and takes the later value.
nlohmann::ordered_json to_ordered_json(const Value& value);

}  // namespace qm::json

// The JSON stream reader and its typed readers.
//
// A byte-exact, position-tracking reader whose error texts and positions are the ones the rest of the system
// prints ("missing field `k` at line 1 column 2", "trailing characters at line 1 column 9", ...). Records are
// read as a stream, so the first fault in document order wins, whether it is a syntax fault or a typed one.
//
// `read_json(text, reader)` reads one document with a typed reader. Readers for scalars, optionals, vectors,
// string-keyed maps, raw values and enums of unit variants compose (records and tagged enums: qm/json/record.hpp);
// a type can get its own `ReaderFor<T>` so it is found by its C++ type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qm/base/error.hpp"
#include "qm/base/text_list.hpp"
#include "qm/json/value.hpp"

namespace qm::json {

// ---------------------------------------------------------------------------------------------------------------
// Reader errors
// ---------------------------------------------------------------------------------------------------------------

// An error while reading. `index` is the byte offset its position is computed from (the number of bytes consumed
// when it was raised); errors raised by a value check have none until the enclosing reader fixes it at its current
// place, as the stream reader does.
struct ReadError {
  std::string message;
  std::optional<std::size_t> index;
};
template <class T>
using ReadResult = tl::expected<T, ReadError>;

// What was found, in the form the messages print it.
struct Unexpected {
  std::string text;
  static Unexpected boolean(bool b);                    // boolean `true`
  static Unexpected unsigned_integer(std::uint64_t v);  // integer `5`
  static Unexpected signed_integer(std::int64_t v);     // integer `-5`
  static Unexpected floating(double v);                 // floating point `1.5` (always with a decimal point)
  static Unexpected string(std::string_view s);         // string "yes" (debug-quoted)
  static Unexpected null();                             // null
  static Unexpected sequence();                         // sequence
  static Unexpected map();                              // map
  static Unexpected of(const Value& v);                 // by kind (numbers as the reader converts them)
};

ReadError missing_field(std::string_view key);    // missing field `key`
ReadError duplicate_field(std::string_view key);  // duplicate field `key`
// unknown variant `x`, expected `A` / `A` or `B` / one of `A`, `B`, `C`; with no names: there are no variants
ReadError unknown_variant(std::string_view name, const std::vector<std::string>& expected);
ReadError invalid_type(const Unexpected& found, std::string_view expected);   // invalid type: F, expected E
ReadError invalid_value(const Unexpected& found, std::string_view expected);  // invalid value: F, expected E
ReadError invalid_length(std::size_t length, std::string_view expected);      // invalid length N, expected E
ReadError custom_error(std::string message);

// ---------------------------------------------------------------------------------------------------------------
// The stream reader
// ---------------------------------------------------------------------------------------------------------------

class Deserializer;
class SeqAccess;
class MapAccess;

template <class T>
using Reader = std::function<ReadResult<T>(Deserializer&)>;

// A callback set for `Deserializer::deserialize_any`: each kind of value goes to its method; the defaults fail with
// "invalid type: {found}, expected {expecting()}".
class Visitor {
 public:
  virtual ~Visitor() = default;
  virtual std::string expecting() const = 0;
  virtual ReadResult<void> visit_null();
  virtual ReadResult<void> visit_bool(bool v);
  virtual ReadResult<void> visit_u64(std::uint64_t v);
  virtual ReadResult<void> visit_i64(std::int64_t v);
  virtual ReadResult<void> visit_f64(double v);
  virtual ReadResult<void> visit_string(std::string&& v);
  virtual ReadResult<void> visit_seq(SeqAccess& seq);
  virtual ReadResult<void> visit_map(MapAccess& map);
};

class Deserializer {
 public:
  explicit Deserializer(std::string_view text) : text_(text) {}

  std::string_view text() const { return text_; }
  std::size_t index() const { return index_; }
  // Position of a byte offset (line from 1, column = bytes since the last line feed before it).
  Position position_of(std::size_t index) const;
  // The error as a qm::Error: "{message} at line L column C" (message alone when it has no position).
  Error to_error(const ReadError& e) const;

  // Byte level.
  std::optional<unsigned char> peek() const;
  unsigned char peek_or_null() const;
  std::optional<unsigned char> next_char();
  unsigned char next_char_or_null();
  void eat_char() { ++index_; }
  // Skips blanks, tabs, line feeds and carriage returns; returns the next byte without consuming it.
  std::optional<unsigned char> parse_whitespace();

  // Errors at the current place (`error`: after the last consumed byte) or at the next byte (`peek_error`).
  ReadError error(std::string message) const;
  ReadError peek_error(std::string message) const;
  // Gives a position-less error the current place.
  ReadError fix_position(ReadError e) const;
  // "invalid type: {what is next}, expected {expected}", reading a scalar to show it (a container is not entered:
  // the error sits just before its bracket). Syntax faults in the scalar win.
  ReadError peek_invalid_type(std::string_view expected);

  // After the document: only white space may follow ("trailing characters").
  ReadResult<void> end();

  // Values.
  ReadResult<void> ignore_value();  // skips one value (no nesting limit, strings not decoded)
  ReadResult<Value> parse_value();  // reads one value into a tree (positions recorded)
  ReadResult<void> check_value();   // reads one value with every check of parse_value, building nothing
  // When an array comes next: the number of its elements, skipping over them (a look-ahead on a copy of the
  // reader; nothing when no array comes next or it does not skip cleanly, the real read then gives the error).
  std::optional<std::size_t> count_seq_elements();
  ReadResult<void> deserialize_any(Visitor& visitor);
  ReadResult<bool> deserialize_bool(std::string_view expected = "a boolean");
  ReadResult<std::string> deserialize_string(std::string_view expected = "a string");
  // Reads a number: exactly one of the three is set (u64 for non-negative integers that fit, i64 for negative
  // ones, f64 otherwise). Non-numbers: invalid type naming `expected`.
  struct Number {
    enum class Kind : std::uint8_t { U64, I64, F64 } kind = Kind::U64;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
  };
  ReadResult<Number> deserialize_number(std::string_view expected);
  ReadResult<unsigned __int128> deserialize_u128();
  ReadResult<__int128> deserialize_i128();
  // Consumes `null` when it comes next and returns true; otherwise consumes nothing and returns false.
  ReadResult<bool> deserialize_option_null();

  // Containers. `visit_*` are called right after the opening bracket; the closing bracket is checked after them.
  // Errors without a position get the place reached after that check (so "missing field" sits on the brace).
  ReadResult<void> deserialize_seq(std::string_view expected, const std::function<ReadResult<void>(SeqAccess&)>& visit);
  ReadResult<void> deserialize_map(std::string_view expected, const std::function<ReadResult<void>(MapAccess&)>& visit);
  // A record: an object (visit_map) or its array form (visit_seq).
  ReadResult<void> deserialize_struct(std::string_view expected,
                                      const std::function<ReadResult<void>(MapAccess&)>& visit_map,
                                      const std::function<ReadResult<void>(SeqAccess&)>& visit_seq);

  // Internal helpers shared by the accessors.
  ReadResult<std::string> parse_str();  // after the opening quote
  ReadResult<void> parse_object_colon();
  ReadResult<void> end_seq();
  ReadResult<void> end_map();
  ReadResult<void> parse_ident(std::string_view rest);

 private:
  friend class SeqAccess;
  friend class MapAccess;
  ReadResult<Number> parse_integer(bool positive);
  ReadResult<Number> parse_number(bool positive, std::uint64_t significand);
  ReadResult<double> parse_long_integer(bool positive, std::uint64_t significand);
  ReadResult<double> parse_decimal(bool positive, std::uint64_t significand, int exponent_before);
  ReadResult<double> parse_decimal_overflow(bool positive, std::uint64_t significand, int exponent);
  ReadResult<double> parse_exponent(bool positive, std::uint64_t significand, int starting_exp);
  ReadResult<double> parse_exponent_overflow(bool positive, bool zero_significand, bool positive_exp);
  ReadResult<double> f64_from_parts(bool positive, std::uint64_t significand, int exponent);
  ReadResult<void> ignore_integer();
  ReadResult<void> ignore_decimal();
  ReadResult<void> ignore_exponent();
  ReadResult<void> ignore_str();
  // After the opening quote: a string with every check of parse_str, its text appended to `out` when given.
  ReadResult<void> scan_str(std::string* out);
  ReadResult<void> ignore_escape();
  ReadResult<void> parse_escape(std::string& out);
  ReadResult<std::uint16_t> decode_hex_escape();
  ReadResult<void> scan_integer128(std::string& buf);
  bool enter();  // nesting check; false when the limit is reached
  void leave() { ++remaining_depth_; }
  ReadResult<Value> parse_value_inner();
  ReadResult<void> read_value_inner(Value* out);
  // A value as its first byte starts it: a scalar is consumed (decoded, or only checked when `skip`), a container
  // is reported without consuming its bracket; any other byte: "expected value" at that byte.
  struct Token {
    enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
    bool boolean = false;
    Number number;     // not set when skipped
    std::string text;  // a string's decoded text; not set when skipped
  };
  ReadResult<Token> next_token(bool skip);

  std::string_view text_;
  std::size_t index_ = 0;
  int remaining_depth_ = 128;
  // Incremental line tracking for positions (positions are mostly asked for in increasing order).
  mutable std::size_t pos_index_ = 0;
  mutable std::size_t pos_line_ = 1;
  mutable std::size_t pos_line_start_ = 0;
};

// Elements of an array, read one at a time.
class SeqAccess {
 public:
  explicit SeqAccess(Deserializer& de) : de_(de) {}
  // True when another element follows (the reader then stands before it); false at the closing bracket.
  // Faults: "expected `,` or `]`", "trailing comma", "EOF while parsing a list", "EOF while parsing a value".
  ReadResult<bool> has_next();
  template <class T>
  ReadResult<std::optional<T>> next_element(const Reader<T>& reader) {
    auto more = has_next();
    if (!more) return tl::unexpected(std::move(more.error()));
    if (!*more) return std::optional<T>{};
    auto v = reader(de_);
    if (!v) return tl::unexpected(std::move(v.error()));
    return std::optional<T>(std::move(*v));
  }
  Deserializer& deserializer() { return de_; }

 private:
  Deserializer& de_;
  bool first_ = true;
};

// Members of an object, read one at a time: next_key, then exactly one of next_value / skip_value / raw_value.
class MapAccess {
 public:
  explicit MapAccess(Deserializer& de) : de_(de) {}
  // The next key (the reader then stands right after its closing quote), or nullopt at the closing brace.
  ReadResult<std::optional<std::string>> next_key();
  template <class T>
  ReadResult<T> next_value(const Reader<T>& reader) {
    auto c = de_.parse_object_colon();
    if (!c) return tl::unexpected(std::move(c.error()));
    return reader(de_);
  }
  ReadResult<void> skip_value();  // the value is skipped
  ReadResult<Value> raw_value();  // the value as a tree
  Deserializer& deserializer() { return de_; }

 private:
  Deserializer& de_;
  bool first_ = true;
};

// ---------------------------------------------------------------------------------------------------------------
// Readers
// ---------------------------------------------------------------------------------------------------------------

// The default reader of a type. Provided for bool, all integer widths (incl. 128-bit), double, std::string, Value,
// std::optional<T>, std::vector<T>, std::map<std::string, T>. Record types can add their own:
//   template <> struct qm::json::ReaderFor<MyRecord> { static Reader<MyRecord> get(); };
template <class T>
struct ReaderFor;

template <class T>
Reader<T> reader_for() {
  return ReaderFor<T>::get();
}

Reader<bool> bool_reader();
Reader<std::uint8_t> u8_reader();
Reader<std::uint16_t> u16_reader();
Reader<std::uint32_t> u32_reader();
Reader<std::uint64_t> u64_reader();
// A 64-bit unsigned size whose messages name it "usize".
Reader<std::uint64_t> usize_reader();
Reader<unsigned __int128> u128_reader();
Reader<std::int8_t> i8_reader();
Reader<std::int16_t> i16_reader();
Reader<std::int32_t> i32_reader();
Reader<std::int64_t> i64_reader();
Reader<__int128> i128_reader();
Reader<double> f64_reader();
Reader<std::string> string_reader();
// A JSON array of strings into one TextList, with the messages and positions of vector_of(string_reader()). The
// array is looked over first, so the list is made once with room for exactly its texts.
Reader<TextList> text_list_reader();
Reader<Value> value_reader();  // any JSON value (expected: "any valid JSON value")
// Any JSON value kept as its text, checked as value_reader checks it (same messages and positions).
Reader<RawValue> raw_value_reader();
// Skips any value and gives nothing.
Reader<std::monostate> ignored_reader();

// null -> nullopt; anything else by `inner`.
template <class T>
Reader<std::optional<T>> optional_of(Reader<T> inner) {
  return [inner = std::move(inner)](Deserializer& de) -> ReadResult<std::optional<T>> {
    auto is_null = de.deserialize_option_null();
    if (!is_null) return tl::unexpected(std::move(is_null.error()));
    if (*is_null) return std::optional<T>{};
    auto v = inner(de);
    if (!v) return tl::unexpected(std::move(v.error()));
    return std::optional<T>(std::move(*v));
  };
}

// A JSON array ("a sequence"). The elements are counted first by a look-ahead that only skips over them, so the
// vector is made once with exactly their number: a long list never holds the slack, nor the second copy, of a
// vector that grows by doubling.
template <class T>
Reader<std::vector<T>> vector_of(Reader<T> element) {
  return [element = std::move(element)](Deserializer& de) -> ReadResult<std::vector<T>> {
    std::vector<T> out;
    Deserializer ahead = de;
    if (std::optional<std::size_t> n = ahead.count_seq_elements()) out.reserve(*n);
    auto r = de.deserialize_seq("a sequence", [&](SeqAccess& seq) -> ReadResult<void> {
      while (true) {
        auto e = seq.next_element(element);
        if (!e) return tl::unexpected(std::move(e.error()));
        if (!*e) return {};
        out.push_back(std::move(**e));
      }
    });
    if (!r) return tl::unexpected(std::move(r.error()));
    return out;
  };
}

// A JSON array whose elements, each read by `element`, go one at a time to `sink` as they are read and are not
// kept; the result is their number. Faults as vector_of, so a list can be checked whole, or walked, for the cost of
// one element. Elements before a fault have reached the sink.
template <class T>
Reader<std::size_t> each_of(Reader<T> element, std::function<void(T&&)> sink) {
  return [element = std::move(element), sink = std::move(sink)](Deserializer& de) -> ReadResult<std::size_t> {
    std::size_t n = 0;
    auto r = de.deserialize_seq("a sequence", [&](SeqAccess& seq) -> ReadResult<void> {
      while (true) {
        auto e = seq.next_element(element);
        if (!e) return tl::unexpected(std::move(e.error()));
        if (!*e) return {};
        sink(std::move(**e));
        ++n;
      }
    });
    if (!r) return tl::unexpected(std::move(r.error()));
    return n;
  };
}

// A JSON array read into at most `cap` elements: the elements past the cap are checked as JSON and counted, not
// read as T, so a list longer than its bound costs no more than the bound. `listed` is the array's length. The
// list is any container of T with push_back; a look-ahead counts the elements first, so it is made once with room
// for them (at most `cap`) through reserve_list(list, count, span), where span is the array's extent in bytes when
// all of it is read (0 otherwise): a long list never holds the slack, nor the second copy, of one that grows by
// doubling. A list type of its own gives its own reserve_list beside it.
template <class T, class List = std::vector<T>>
struct CappedList {
  List items;
  std::size_t listed = 0;
};
template <class T>
void reserve_list(std::vector<T>& list, std::size_t count, std::size_t /*span*/) {
  list.reserve(count);
}
template <class T, class List = std::vector<T>>
Reader<CappedList<T, List>> list_up_to(Reader<T> element, std::size_t cap) {
  return [element = std::move(element), cap](Deserializer& de) -> ReadResult<CappedList<T, List>> {
    CappedList<T, List> out;
    Deserializer ahead = de;
    if (const std::optional<std::size_t> n = ahead.count_seq_elements()) {
      reserve_list(out.items, *n < cap ? *n : cap, *n <= cap ? ahead.index() - de.index() : 0);
    }
    auto r = de.deserialize_seq("a sequence", [&](SeqAccess& seq) -> ReadResult<void> {
      while (true) {
        if (out.listed >= cap) {
          auto more = seq.has_next();
          if (!more) return tl::unexpected(std::move(more.error()));
          if (!*more) return {};
          auto checked = de.check_value();
          if (!checked) return checked;
          ++out.listed;
          continue;
        }
        auto e = seq.next_element(element);
        if (!e) return tl::unexpected(std::move(e.error()));
        if (!*e) return {};
        out.items.push_back(std::move(**e));
        ++out.listed;
      }
    });
    if (!r) return tl::unexpected(std::move(r.error()));
    return out;
  };
}
template <class T>
Reader<CappedList<T>> vector_up_to(Reader<T> element, std::size_t cap) {
  return list_up_to<T, std::vector<T>>(std::move(element), cap);
}

// A JSON object as a map ("a map"); a repeated key: the later value replaces the earlier one.
template <class T>
Reader<std::map<std::string, T>> map_of(Reader<T> value) {
  return [value = std::move(value)](Deserializer& de) -> ReadResult<std::map<std::string, T>> {
    std::map<std::string, T> out;
    auto r = de.deserialize_map("a map", [&](MapAccess& map) -> ReadResult<void> {
      while (true) {
        auto k = map.next_key();
        if (!k) return tl::unexpected(std::move(k.error()));
        if (!*k) return {};
        auto v = map.next_value(value);
        if (!v) return tl::unexpected(std::move(v.error()));
        out.insert_or_assign(std::move(**k), std::move(*v));
      }
    });
    if (!r) return tl::unexpected(std::move(r.error()));
    return out;
  };
}

// A JSON object as a list of pairs in first-occurrence order; a repeated key keeps its first place and takes the
// later value.
template <class T>
Reader<std::vector<std::pair<std::string, T>>> ordered_map_of(Reader<T> value) {
  return [value = std::move(value)](Deserializer& de) -> ReadResult<std::vector<std::pair<std::string, T>>> {
    std::vector<std::pair<std::string, T>> out;
    std::map<std::string, std::size_t, std::less<>> where;
    auto r = de.deserialize_map("a map", [&](MapAccess& map) -> ReadResult<void> {
      while (true) {
        auto k = map.next_key();
        if (!k) return tl::unexpected(std::move(k.error()));
        if (!*k) return {};
        auto v = map.next_value(value);
        if (!v) return tl::unexpected(std::move(v.error()));
        auto it = where.find(**k);
        if (it != where.end()) {
          out[it->second].second = std::move(*v);
        } else {
          where.emplace(**k, out.size());
          out.emplace_back(std::move(**k), std::move(*v));
        }
      }
    });
    if (!r) return tl::unexpected(std::move(r.error()));
    return out;
  };
}

// An enum of unit variants written as its name, compared exactly. Another name: "unknown variant `x`, expected
// ..." (names in the order given); a value that is not a string: "invalid type: ..., expected variant identifier".
template <class E>
Reader<E> enum_of(std::vector<std::pair<std::string, E>> variants);

// Reads a variant name by the enum rules above and returns its index in `names`.
ReadResult<std::size_t> read_variant_name(Deserializer& de, const std::vector<std::string>& names);

// Reads the payload of a unit variant: null passes, anything else fails with
// "invalid type: ..., expected {expected}".
ReadResult<void> read_unit_payload(Deserializer& de, std::string_view expected);
// Reads a raw value that was held back (the content before the tag) with `reader`; errors lose their position.
// `text` is the whole document, [start, stop) the held value's bytes.
template <class T>
ReadResult<T> read_held(std::string_view text, std::size_t start, std::size_t stop, const Reader<T>& reader);

// Reads one document with `reader`; only white space may follow. The error's display text is the full message
// with its position: "missing field `type` at line 1 column 2".
template <class T>
Result<T> read_json(std::string_view text, const Reader<T>& reader) {
  Deserializer de(text);
  auto v = reader(de);
  if (!v) return tl::unexpected(de.to_error(de.fix_position(std::move(v.error()))));
  auto e = de.end();
  if (!e) return tl::unexpected(de.to_error(e.error()));
  return std::move(*v);
}
template <class T>
Result<T> read_json(std::string_view text) {
  return read_json<T>(text, reader_for<T>());
}

// ---------------------------------------------------------------------------------------------------------------
// Template definitions
// ---------------------------------------------------------------------------------------------------------------

#define QM_JSON_DEFAULT_READER(type, fn)       \
  template <>                                  \
  struct ReaderFor<type> {                     \
    static Reader<type> get() { return fn(); } \
  };
QM_JSON_DEFAULT_READER(bool, bool_reader)
QM_JSON_DEFAULT_READER(std::uint8_t, u8_reader)
QM_JSON_DEFAULT_READER(std::uint16_t, u16_reader)
QM_JSON_DEFAULT_READER(std::uint32_t, u32_reader)
QM_JSON_DEFAULT_READER(unsigned long, u64_reader)
QM_JSON_DEFAULT_READER(unsigned long long, u64_reader)
QM_JSON_DEFAULT_READER(unsigned __int128, u128_reader)
QM_JSON_DEFAULT_READER(std::int8_t, i8_reader)
QM_JSON_DEFAULT_READER(std::int16_t, i16_reader)
QM_JSON_DEFAULT_READER(std::int32_t, i32_reader)
QM_JSON_DEFAULT_READER(long, i64_reader)
QM_JSON_DEFAULT_READER(long long, i64_reader)
QM_JSON_DEFAULT_READER(__int128, i128_reader)
QM_JSON_DEFAULT_READER(double, f64_reader)
QM_JSON_DEFAULT_READER(std::string, string_reader)
QM_JSON_DEFAULT_READER(TextList, text_list_reader)
QM_JSON_DEFAULT_READER(Value, value_reader)
QM_JSON_DEFAULT_READER(RawValue, raw_value_reader)
#undef QM_JSON_DEFAULT_READER

template <class T>
struct ReaderFor<std::optional<T>> {
  static Reader<std::optional<T>> get() { return optional_of<T>(reader_for<T>()); }
};
template <class T>
struct ReaderFor<std::vector<T>> {
  static Reader<std::vector<T>> get() { return vector_of<T>(reader_for<T>()); }
};
template <class T>
struct ReaderFor<std::map<std::string, T>> {
  static Reader<std::map<std::string, T>> get() { return map_of<T>(reader_for<T>()); }
};

template <class E>
Reader<E> enum_of(std::vector<std::pair<std::string, E>> variants) {
  auto names = std::make_shared<std::vector<std::string>>();
  auto values = std::make_shared<std::vector<E>>();
  for (auto& [n, v] : variants) {
    names->push_back(n);
    values->push_back(v);
  }
  return [names, values](Deserializer& de) -> ReadResult<E> {
    auto i = read_variant_name(de, *names);
    if (!i) return tl::unexpected(std::move(i.error()));
    return (*values)[*i];
  };
}

template <class T>
ReadResult<T> read_held(std::string_view text, std::size_t start, std::size_t stop, const Reader<T>& reader) {
  Deserializer sub(text.substr(start, stop - start));
  auto v = reader(sub);
  if (!v) return tl::unexpected(ReadError{std::move(v.error().message), std::nullopt});
  return v;
}

}  // namespace qm::json

namespace qm {
using json::read_json;
}  // namespace qm

// JSON value trees: building, number views, parsing into a tree and conversion to nlohmann::ordered_json.
#include "qm/json/value.hpp"

#include <charconv>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include "internal.hpp"
#include "qm/json/reader.hpp"
#include "qm/json/writer.hpp"

namespace qm::json {

namespace {
// Shared empty objects let the const accessors return references when the kind does not match.
const std::string kEmptyText;
const std::vector<Value> kNoItems;
const std::vector<Member> kNoMembers;
}  // namespace

// A default-constructed Value is the null kind.
Value Value::null() { return Value(); }
Value Value::boolean(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.bool_ = b;
  return v;
}
// The number is kept as its raw text. Conversions happen only in the as_ views.
Value Value::number(std::string raw_text) {
  Value v;
  v.kind_ = Kind::Number;
  v.text_ = std::move(raw_text);
  return v;
}
Value Value::string(std::string text) {
  Value v;
  v.kind_ = Kind::String;
  v.text_ = std::move(text);
  return v;
}
Value Value::array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::Array;
  v.items_ = std::move(items);
  return v;
}
Value Value::object(std::vector<Member> members) {
  Value v;
  v.kind_ = Kind::Object;
  v.members_ = std::move(members);
  return v;
}

// A kind mismatch gives an empty result, not an error. Strings and numbers share text_.
const std::string& Value::as_string() const { return kind_ == Kind::String ? text_ : kEmptyText; }
const std::string& Value::number_text() const { return kind_ == Kind::Number ? text_ : kEmptyText; }
const std::vector<Value>& Value::items() const { return kind_ == Kind::Array ? items_ : kNoItems; }
const std::vector<Member>& Value::members() const { return kind_ == Kind::Object ? members_ : kNoMembers; }
// Unlike the const forms, these return the stored vectors without checking the kind.
std::vector<Value>& Value::items() { return items_; }
std::vector<Member>& Value::members() { return members_; }

// Rejects a sign, a fraction or an exponent before converting, so "1e3" gives nothing. from_chars
// must use up the whole text, and overflow also gives nothing, for example "18446744073709551616".
std::optional<std::uint64_t> Value::as_u64() const {
  if (kind_ != Kind::Number || text_.empty() || text_[0] == '-') return std::nullopt;
  if (text_.find_first_of(".eE") != std::string::npos) return std::nullopt;
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), v);
  if (ec != std::errc() || ptr != text_.data() + text_.size()) return std::nullopt;
  return v;
}

// A leading '-' is left to from_chars. Empty text fails there and gives nothing.
std::optional<std::int64_t> Value::as_i64() const {
  if (kind_ != Kind::Number || text_.find_first_of(".eE") != std::string::npos) return std::nullopt;
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), v);
  if (ec != std::errc() || ptr != text_.data() + text_.size()) return std::nullopt;
  return v;
}

std::optional<double> Value::as_f64() const {
  if (kind_ != Kind::Number) return std::nullopt;
  auto n = detail::number_of(text_);
  if (!n) return std::nullopt;
  return detail::as_double(*n);
}

// Searches from the back so that the last repeated key wins, for example 2 for {"a":1,"a":2}.
const Value* Value::find(std::string_view key) const {
  if (kind_ != Kind::Object) return nullptr;
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

// The value must be followed by whatever end() accepts. Both kinds of failure are converted by
// to_error.
Result<Value> parse(std::string_view text) {
  Deserializer de(text);
  auto v = de.parse_value();
  if (!v) return tl::unexpected(de.to_error(v.error()));
  auto e = de.end();
  if (!e) return tl::unexpected(de.to_error(e.error()));
  return std::move(*v);
}

// Errors from the reader go through fix_position before to_error, unlike the end() check.
Result<RawValue> RawValue::parse(std::string_view text) {
  Deserializer de(text);
  auto r = raw_value_reader()(de);
  if (!r) return tl::unexpected(de.to_error(de.fix_position(std::move(r.error()))));
  auto e = de.end();
  if (!e) return tl::unexpected(de.to_error(e.error()));
  return std::move(*r);
}

// Stores the text without checking it. kind and the other views take it as a valid JSON value.
RawValue RawValue::trusted(std::string text) {
  RawValue v;
  v.text_ = std::move(text);
  return v;
}

// The kind comes from the first character alone. Empty text counts as Null, and anything unlisted,
// such as '-' or a digit, counts as Number.
Value::Kind RawValue::kind() const {
  switch (text_.empty() ? 'n' : text_.front()) {
    case 'n':
      return Value::Kind::Null;
    case 't':
    case 'f':
      return Value::Kind::Bool;
    case '"':
      return Value::Kind::String;
    case '[':
      return Value::Kind::Array;
    case '{':
      return Value::Kind::Object;
    default:
      return Value::Kind::Number;
  }
}

// Escapes are decoded by reading the text as a std::string. If that fails, the result is empty.
std::string RawValue::as_string() const {
  if (!is_string()) return {};
  auto s = read_json<std::string>(text_);
  return s ? std::move(*s) : std::string();
}

std::string_view RawValue::number_text() const { return is_number() ? std::string_view(text_) : std::string_view(); }

namespace {

// Calls `each(key, start, stop)` for every member of a checked object text, in order.
template <class F>
void for_each_member(const std::string& text, F each) {
  // Gives each member as a key and its [start, stop) span in text. It stops quietly at the first
  // fault or at the end of the object.
  Deserializer de(text);
  if (de.parse_whitespace() != '{') return;
  // Consumes the '{' so that MapAccess starts inside the object.
  de.eat_char();
  MapAccess map(de);
  while (true) {
    auto key = map.next_key();
    if (!key || !*key) return;
    if (!de.parse_object_colon() || !de.parse_whitespace()) return;
    const std::size_t start = de.index();
    if (!de.ignore_value()) return;
    each(**key, start, de.index());
  }
}

}  // namespace

// Visits every member and overwrites earlier matches, so the last repeated key wins, as in
// Value::find.
std::optional<RawValue> RawValue::find(std::string_view key) const {
  std::optional<RawValue> found;
  for_each_member(text_, [&](const std::string& k, std::size_t start, std::size_t stop) {
    if (k == key) found = trusted(text_.substr(start, stop - start));
  });
  return found;
}

RawValue RawValue::at(std::string_view key) const {
  std::optional<RawValue> v = find(key);
  if (!v) throw std::out_of_range("no member " + std::string(key));
  return std::move(*v);
}

// For an object this counts distinct keys, so {"a":1,"a":2,"b":3} gives 2. For an array it counts
// elements up to the first fault, and any other kind gives 0.
std::size_t RawValue::size() const {
  if (is_object()) {
    std::set<std::string, std::less<>> keys;
    for_each_member(text_, [&](const std::string& k, std::size_t, std::size_t) { keys.insert(k); });
    return keys.size();
  }
  if (!is_array()) return 0;
  Deserializer de(text_);
  // is_array guarantees the first character is '[', which is consumed here.
  de.eat_char();
  SeqAccess seq(de);
  std::size_t n = 0;
  while (true) {
    auto more = seq.has_next();
    if (!more || !*more || !de.ignore_value()) return n;
    ++n;
  }
}

// Text that fails to parse yields a null Value.
Value RawValue::tree() const {
  auto v = json::parse(text_);
  return v ? std::move(*v) : Value();
}

// A size above 1 means a member already follows the '{', so a comma is needed. For example, "{"
// becomes {"k":v, and {"a":1 becomes {"a":1,"k":v.
void detail::append_member(std::string& open_object, std::string_view key, std::string_view value) {
  if (open_object.size() > 1) open_object += ',';
  append_json_string(open_object, key);
  open_object += ':';
  open_object += value;
}

// Repeated keys are not checked. Adding an existing key appends a second member, which find then
// returns.
void RawValue::add_member(std::string_view key, const RawValue& value) {
  if (!is_object()) return;
  text_.pop_back();  // the closing brace
  detail::append_member(text_, key, value.text_);
  text_ += '}';
}

nlohmann::ordered_json to_ordered_json(const Value& value) {
  using nlohmann::ordered_json;
  switch (value.kind()) {
    case Value::Kind::Null:
      return nullptr;
    case Value::Kind::Bool:
      return value.as_bool();
    case Value::Kind::Number: {
      // The raw text is parsed again to choose between unsigned, signed and double. Text that
      // fails to parse becomes null.
      auto n = detail::number_of(value.number_text());
      if (!n) return nullptr;
      switch (n->kind) {
        case Deserializer::Number::Kind::U64:
          return n->u;
        case Deserializer::Number::Kind::I64:
          return n->i;
        case Deserializer::Number::Kind::F64:
          break;
      }
      return n->f;
    }
    case Value::Kind::String:
      return value.as_string();
    case Value::Kind::Array: {
      ordered_json out = ordered_json::array();
      auto& arr = out.get_ref<ordered_json::array_t&>();
      arr.reserve(value.items().size());
      for (const auto& item : value.items()) arr.push_back(to_ordered_json(item));
      return out;
    }
    case Value::Kind::Object: {
      ordered_json out = ordered_json::object();
      // Built on the underlying vector with our own key index: the map's own insert searches linearly.
      auto& obj = out.get_ref<ordered_json::object_t&>();
      // Writing to the vector directly avoids the linear search of the map's own insert. The
      // string_view keys in where point into value's members, which outlive the loop.
      auto& vec = static_cast<ordered_json::object_t::Container&>(obj);
      std::unordered_map<std::string_view, std::size_t> where;
      vec.reserve(value.members().size());
      for (const auto& m : value.members()) {
        auto it = where.find(m.key);
        // A repeated key overwrites in place and keeps its first position, so {"a":1,"b":2,"a":3}
        // becomes {"a":3,"b":2}.
        if (it != where.end()) {
          vec[it->second].second = to_ordered_json(m.value);
        } else {
          where.emplace(m.key, vec.size());
          vec.emplace_back(m.key, to_ordered_json(m.value));
        }
      }
      return out;
    }
  }
  // Reached only for a kind value outside the enumerators listed.
  return nullptr;
}

}  // namespace qm::json

// Readers of records (`Record<T>`) and of adjacently tagged enums (`TaggedEnum<T>`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qm/json/reader.hpp"
#include "qm/json/value.hpp"

namespace qm::json {

namespace detail {

// The reading rules of a record and of a tagged enum without their C++ types (common/src/json/record.cpp); the
// templates below bind them to their types.
enum class FieldMode : std::uint8_t { Required, Optional, Default };
struct FieldRule {
  std::string key;
  FieldMode mode;
  bool has_fallback;  // a value for a missing field (optional fields: absent; defaulted ones: the default)
};
struct RecordRules {
  std::string name;
  std::vector<FieldRule> fields;
};
// `read(i, de)` reads field i's value, `fallback(i)` fills a missing field i, `rest(key, de)` reads the value of a
// key the record does not list (empty: such keys are skipped).
ReadResult<void> read_record(Deserializer& de, const RecordRules& rules,
                             const std::function<ReadResult<void>(std::size_t, Deserializer&)>& read,
                             const std::function<void(std::size_t)>& fallback,
                             const std::function<ReadResult<void>(std::string&&, Deserializer&)>& rest);

// The object text of the members a record does not list, written straight from the body the record is read from:
// members in the order read (repeated keys too), keys written as the writers write them, values exactly as given.
class RestMembers {
 public:
  // Before the record is read from `de`: notes where its object starts, when an object comes next.
  explicit RestMembers(const Deserializer& de);
  // After a key and its colon: checks the value as raw_value_reader does and appends the member. The first member
  // sizes the text once to what is left of the object from there (found by a skip over the object), which bounds
  // it: a key is written back no longer than it was given and white space is dropped.
  ReadResult<void> add(std::string_view key, Deserializer& de);
  // The object ({} when no member was added), giving back room of more than its size left unused.
  RawValue finish() &&;

 private:
  std::optional<Deserializer> object_;  // a copy of the reader standing at the object's opening brace
  std::string text_;                    // the open object text once a member was added
};

struct TaggedRules {
  std::string name, tag, content;
  std::vector<std::string> names;  // variant names in declaration order
  std::vector<bool> is_unit;
};
// `take_unit(i)` takes unit variant i; `read_payload(i, de)` reads the payload of variant i.
ReadResult<void> read_tagged_enum(Deserializer& de, const TaggedRules& rules,
                                  const std::function<void(std::size_t)>& take_unit,
                                  const std::function<ReadResult<void>(std::size_t, Deserializer&)>& read_payload);

}  // namespace detail

// A record read from an object (keys in any order, unknown keys skipped, a repeated known key:
// "duplicate field", the first missing required field in declaration order: "missing field") or from its array
// form (values in field order; fewer: "invalid length N, expected struct X with M elements"). Any other value:
// "invalid type: ..., expected struct X".
//
//   Record<Reply>("AgentReply")
//       .required("ok", &Reply::ok)
//       .required("message", &Reply::message)
//       .optional("deep_scan", &Reply::deep_scan)           // std::optional member: missing or null -> absent
//       .with_default("count", &Reply::count, uint64_t{0})  // missing -> the default (array form too)
//       .reader();
template <class T>
class Record {
 public:
  // `name` is the record's name as the messages show it ("struct {name}").
  explicit Record(std::string name) : shape_(std::make_shared<Shape>()) { shape_->rules.name = std::move(name); }

  template <class F>
  Record& required(std::string key, F T::*member, Reader<F> reader = reader_for<F>()) {
    return add(
        std::move(key), Mode::Required,
        [member, reader = std::move(reader)](T& out, Deserializer& de) -> ReadResult<void> {
          auto v = reader(de);
          if (!v) return tl::unexpected(std::move(v.error()));
          out.*member = std::move(*v);
          return {};
        },
        nullptr);
  }

  template <class F>
  Record& optional(std::string key, std::optional<F> T::*member, Reader<F> reader = reader_for<F>()) {
    return add(
        std::move(key), Mode::Optional,
        [member, reader = optional_of<F>(std::move(reader))](T& out, Deserializer& de) -> ReadResult<void> {
          auto v = reader(de);
          if (!v) return tl::unexpected(std::move(v.error()));
          out.*member = std::move(*v);
          return {};
        },
        [member](T& out) { out.*member = std::nullopt; });
  }

  template <class F>
  Record& with_default(std::string key, F T::*member, F fallback, Reader<F> reader = reader_for<F>()) {
    return add(
        std::move(key), Mode::Default,
        [member, reader = std::move(reader)](T& out, Deserializer& de) -> ReadResult<void> {
          auto v = reader(de);
          if (!v) return tl::unexpected(std::move(v.error()));
          out.*member = std::move(*v);
          return {};
        },
        [member, fallback = std::move(fallback)](T& out) { out.*member = fallback; });
  }

  // A field read by a free function (for values that do not sit in one member).
  Record& custom(std::string key, bool is_required, std::function<ReadResult<void>(T&, Deserializer&)> read,
                 std::function<void(T&)> on_missing = nullptr) {
    return add(std::move(key), is_required ? Mode::Required : Mode::Optional, std::move(read), std::move(on_missing));
  }

  // Keys the record does not list are read as value trees and handed to `sink` (instead of being skipped).
  Record& rest(std::function<void(T&, std::string&&, Value&&)> sink) {
    return rest_with([sink = std::move(sink)](T& out, std::string&& key, Deserializer& de) -> ReadResult<void> {
      auto v = de.parse_value();
      if (!v) return tl::unexpected(std::move(v.error()));
      sink(out, std::move(key), std::move(*v));
      return {};
    });
  }
  // Keys the record does not list are kept in `member` as one object text of those members, in the order read
  // (repeated keys too; keys written as the writers write them, values exactly as given, each checked as
  // raw_value_reader checks it); {} when there are none, also for the array form. The text is copied straight
  // from the body and sized once from the object's extent, so it costs about what it holds.
  Record& rest_object(RawValue T::*member) {
    if (shape_.use_count() > 1) shape_ = std::make_shared<Shape>(*shape_);
    shape_->rest = nullptr;
    shape_->rest_object = member;
    return *this;
  }

  ReadResult<T> read(Deserializer& de) const;
  Reader<T> reader() const {
    auto shape = shape_;
    return [shape](Deserializer& de) { return Record(shape).read(de); };
  }
  operator Reader<T>() const { return reader(); }  // NOLINT(google-explicit-constructor)

 private:
  using Mode = detail::FieldMode;
  struct Field {
    std::function<ReadResult<void>(T&, Deserializer&)> read;
    std::function<void(T&)> on_missing;
  };
  using RestReader = std::function<ReadResult<void>(T&, std::string&&, Deserializer&)>;
  struct Shape {
    detail::RecordRules rules;
    std::vector<Field> fields;
    RestReader rest;
    RawValue T::*rest_object = nullptr;
  };
  explicit Record(std::shared_ptr<Shape> shape) : shape_(std::move(shape)) {}
  Record& rest_with(RestReader read) {
    if (shape_.use_count() > 1) shape_ = std::make_shared<Shape>(*shape_);
    shape_->rest = std::move(read);
    shape_->rest_object = nullptr;
    return *this;
  }
  Record& add(std::string key, Mode mode, std::function<ReadResult<void>(T&, Deserializer&)> read,
              std::function<void(T&)> on_missing) {
    // Copy on write: readers made earlier keep their field list.
    if (shape_.use_count() > 1) shape_ = std::make_shared<Shape>(*shape_);
    const bool has_fallback = static_cast<bool>(on_missing);
    shape_->rules.fields.push_back(detail::FieldRule{std::move(key), mode, has_fallback});
    shape_->fields.push_back(Field{std::move(read), std::move(on_missing)});
    return *this;
  }
  std::shared_ptr<Shape> shape_;
};

// An enum written as an object with a tag key naming the variant and a content key holding its payload
// ({"type":"PauseProtection","data":true}), or as the array [name, payload].
//   * the tag must occur ("missing field `type`"); its value is read by the enum rules of `enum_of`;
//   * unit variants: the content may be missing or null, anything else fails with
//     "invalid type: ..., expected unit variant {Enum}::{Variant}";
//   * payload variants: the content must occur ("missing field `data`") and is read by the variant's reader;
//   * the content may come before the tag: it is then held as a raw value and read when the tag is known
//     (errors then sit at the place reached after the tag's value);
//   * a repeated tag or content key: "duplicate field"; other keys are skipped;
//   * array form: exactly [name, payload] (fewer: "invalid length N, expected adjacently tagged enum {Enum}");
//     any other kind of value: "invalid type: ..., expected adjacently tagged enum {Enum}".
template <class T>
class TaggedEnum {
 public:
  TaggedEnum(std::string name, std::string tag, std::string content) : shape_(std::make_shared<Shape>()) {
    shape_->rules.name = std::move(name);
    shape_->rules.tag = std::move(tag);
    shape_->rules.content = std::move(content);
  }

  TaggedEnum& unit(std::string variant, T value) {
    auto copy = std::make_shared<Shape>(*shape_);
    copy->rules.names.push_back(std::move(variant));
    copy->rules.is_unit.push_back(true);
    copy->variants.push_back(Variant{std::move(value), nullptr});
    shape_ = std::move(copy);
    return *this;
  }

  template <class P>
  TaggedEnum& payload(std::string variant, Reader<P> reader, std::function<T(P&&)> make) {
    auto copy = std::make_shared<Shape>(*shape_);
    copy->rules.names.push_back(std::move(variant));
    copy->rules.is_unit.push_back(false);
    copy->variants.push_back(
        Variant{std::nullopt, [reader = std::move(reader), make = std::move(make)](Deserializer& de) -> ReadResult<T> {
                  auto p = reader(de);
                  if (!p) return tl::unexpected(std::move(p.error()));
                  return make(std::move(*p));
                }});
    shape_ = std::move(copy);
    return *this;
  }

  ReadResult<T> read(Deserializer& de) const;
  Reader<T> reader() const {
    auto shape = shape_;
    return [shape](Deserializer& de) { return TaggedEnum(shape).read(de); };
  }
  operator Reader<T>() const { return reader(); }  // NOLINT(google-explicit-constructor)

 private:
  struct Variant {
    std::optional<T> value;                            // unit variants
    std::function<ReadResult<T>(Deserializer&)> read;  // payload variants
  };
  struct Shape {
    detail::TaggedRules rules;
    std::vector<Variant> variants;
  };
  explicit TaggedEnum(std::shared_ptr<Shape> shape) : shape_(std::move(shape)) {}
  std::shared_ptr<Shape> shape_;
};

// ---------------------------------------------------------------------------------------------------------------
// Template definitions
// ---------------------------------------------------------------------------------------------------------------

template <class T>
ReadResult<T> Record<T>::read(Deserializer& de) const {
  const Shape& shape = *shape_;
  T out{};
  std::function<ReadResult<void>(std::string&&, Deserializer&)> rest;
  std::optional<detail::RestMembers> members;
  if (shape.rest_object != nullptr) {
    members.emplace(de);
    rest = [&](std::string&& key, Deserializer& d) { return members->add(key, d); };
  } else if (shape.rest) {
    rest = [&](std::string&& key, Deserializer& d) { return shape.rest(out, std::move(key), d); };
  }
  auto r = detail::read_record(
      de, shape.rules, [&](std::size_t i, Deserializer& d) { return shape.fields[i].read(out, d); },
      [&](std::size_t i) { shape.fields[i].on_missing(out); }, rest);
  if (!r) return tl::unexpected(std::move(r.error()));
  if (members) out.*shape.rest_object = std::move(*members).finish();
  return out;
}

template <class T>
ReadResult<T> TaggedEnum<T>::read(Deserializer& de) const {
  const Shape& shape = *shape_;
  std::optional<T> result;
  auto r = detail::read_tagged_enum(
      de, shape.rules, [&](std::size_t i) { result = *shape.variants[i].value; },
      [&](std::size_t i, Deserializer& d) -> ReadResult<void> {
        auto p = shape.variants[i].read(d);
        if (!p) return tl::unexpected(std::move(p.error()));
        result = std::move(*p);
        return {};
      });
  if (!r) return tl::unexpected(std::move(r.error()));
  return std::move(*result);
}

}  // namespace qm::json

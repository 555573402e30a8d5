// Readers of records (`Record<T>`) and of adjacently tagged enums (`TaggedEnum<T>`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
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
  // The same with each value kept as its text (checked alike, costing only its length).
  Record& rest_raw(std::function<void(T&, std::string&&, RawValue&&)> sink) {
    return rest_with([sink = std::move(sink)](T& out, std::string&& key, Deserializer& de) -> ReadResult<void> {
      auto v = raw_value_reader()(de);
      if (!v) return tl::unexpected(std::move(v.error()));
      sink(out, std::move(key), std::move(*v));
      return {};
    });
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
  };
  explicit Record(std::shared_ptr<Shape> shape) : shape_(std::move(shape)) {}
  Record& rest_with(RestReader read) {
    if (shape_.use_count() > 1) shape_ = std::make_shared<Shape>(*shape_);
    shape_->rest = std::move(read);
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
  if (shape.rest) rest = [&](std::string&& key, Deserializer& d) { return shape.rest(out, std::move(key), d); };
  auto r = detail::read_record(
      de, shape.rules, [&](std::size_t i, Deserializer& d) { return shape.fields[i].read(out, d); },
      [&](std::size_t i) { shape.fields[i].on_missing(out); }, rest);
  if (!r) return tl::unexpected(std::move(r.error()));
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

// Readers of records (`Record<T>`) and of adjacently tagged enums (`TaggedEnum<T>`).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qm/json/reader.hpp"
#include "qm/json/value.hpp"

namespace qm::json {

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
  explicit Record(std::string name) : shape_(std::make_shared<Shape>()) { shape_->name = std::move(name); }

  template <class F>
  Record& required(std::string key, F T::*member, Reader<F> reader = reader_for<F>()) {
    return add(std::move(key), Mode::Required,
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
    return add(std::move(key), Mode::Optional,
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
    return add(std::move(key), Mode::Default,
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
    return add(std::move(key), is_required ? Mode::Required : Mode::Optional, std::move(read),
               std::move(on_missing));
  }

  // Keys the record does not list are read as raw values and handed to `sink` (instead of being skipped).
  Record& rest(std::function<void(T&, std::string&&, Value&&)> sink) {
    shape_->rest = std::move(sink);
    return *this;
  }

  ReadResult<T> read(Deserializer& de) const;
  Reader<T> reader() const {
    auto shape = shape_;
    return [shape](Deserializer& de) { return Record(shape).read(de); };
  }
  operator Reader<T>() const { return reader(); }  // NOLINT(google-explicit-constructor)

 private:
  enum class Mode { Required, Optional, Default };
  struct Field {
    std::string key;
    Mode mode;
    std::function<ReadResult<void>(T&, Deserializer&)> read;
    std::function<void(T&)> on_missing;
  };
  struct Shape {
    std::string name;
    std::vector<Field> fields;
    std::function<void(T&, std::string&&, Value&&)> rest;
  };
  explicit Record(std::shared_ptr<Shape> shape) : shape_(std::move(shape)) {}
  Record& add(std::string key, Mode mode, std::function<ReadResult<void>(T&, Deserializer&)> read,
              std::function<void(T&)> on_missing) {
    // Copy on write: readers made earlier keep their field list.
    if (shape_.use_count() > 1) shape_ = std::make_shared<Shape>(*shape_);
    shape_->fields.push_back(Field{std::move(key), mode, std::move(read), std::move(on_missing)});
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
  TaggedEnum(std::string name, std::string tag, std::string content)
      : shape_(std::make_shared<Shape>()) {
    shape_->name = std::move(name);
    shape_->tag = std::move(tag);
    shape_->content = std::move(content);
  }

  TaggedEnum& unit(std::string variant, T value) {
    auto copy = std::make_shared<Shape>(*shape_);
    copy->variants.push_back(Variant{std::move(variant), true, std::move(value), nullptr});
    shape_ = std::move(copy);
    return *this;
  }

  template <class P>
  TaggedEnum& payload(std::string variant, Reader<P> reader, std::function<T(P&&)> make) {
    auto copy = std::make_shared<Shape>(*shape_);
    copy->variants.push_back(Variant{std::move(variant), false, std::nullopt,
                                     [reader = std::move(reader), make = std::move(make)](
                                         Deserializer& de) -> ReadResult<T> {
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
    std::string name;
    bool is_unit;
    std::optional<T> value;
    std::function<ReadResult<T>(Deserializer&)> read;
  };
  struct Shape {
    std::string name, tag, content;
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
  const std::string expecting = "struct " + shape.name;
  auto visit_map = [&](MapAccess& map) -> ReadResult<void> {
    std::vector<bool> seen(shape.fields.size(), false);
    while (true) {
      auto key = map.next_key();
      if (!key) return tl::unexpected(std::move(key.error()));
      if (!*key) break;
      std::size_t idx = shape.fields.size();
      for (std::size_t i = 0; i < shape.fields.size(); ++i) {
        if (shape.fields[i].key == **key) {
          idx = i;
          break;
        }
      }
      if (idx == shape.fields.size()) {
        if (shape.rest) {
          auto v = map.raw_value();
          if (!v) return tl::unexpected(std::move(v.error()));
          shape.rest(out, std::move(**key), std::move(*v));
        } else {
          auto s = map.skip_value();
          if (!s) return s;
        }
        continue;
      }
      if (seen[idx]) return tl::unexpected(duplicate_field(**key));
      seen[idx] = true;
      auto c = de.parse_object_colon();
      if (!c) return c;
      auto r = shape.fields[idx].read(out, de);
      if (!r) return r;
    }
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
      if (seen[i]) continue;
      const Field& f = shape.fields[i];
      if (f.mode == Mode::Required) return tl::unexpected(missing_field(f.key));
      if (f.on_missing) f.on_missing(out);
    }
    return {};
  };
  auto visit_seq = [&](SeqAccess& seq) -> ReadResult<void> {
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
      const Field& f = shape.fields[i];
      auto more = seq.has_next();
      if (!more) return tl::unexpected(std::move(more.error()));
      if (!*more) {
        if (f.mode == Mode::Default && f.on_missing) {
          f.on_missing(out);
          continue;
        }
        return tl::unexpected(invalid_length(
            i, expecting + " with " + std::to_string(shape.fields.size()) + " elements"));
      }
      auto r = f.read(out, de);
      if (!r) return r;
    }
    return {};
  };
  auto r = de.deserialize_struct(expecting, visit_map, visit_seq);
  if (!r) return tl::unexpected(std::move(r.error()));
  return out;
}

template <class T>
ReadResult<T> TaggedEnum<T>::read(Deserializer& de) const {
  const Shape& shape = *shape_;
  const std::string expecting = "adjacently tagged enum " + shape.name;
  std::vector<std::string> names;
  names.reserve(shape.variants.size());
  for (const auto& v : shape.variants) names.push_back(v.name);
  std::optional<T> result;

  enum class Key { Tag, Content };
  auto next_relevant_key = [&](MapAccess& map) -> ReadResult<std::optional<Key>> {
    while (true) {
      auto k = map.next_key();
      if (!k) return tl::unexpected(std::move(k.error()));
      if (!*k) return std::optional<Key>{};
      if (**k == shape.tag) return std::optional<Key>(Key::Tag);
      if (**k == shape.content) return std::optional<Key>(Key::Content);
      auto s = map.skip_value();
      if (!s) return tl::unexpected(std::move(s.error()));
    }
  };
  auto read_tag = [&]() -> ReadResult<std::size_t> {
    auto c = de.parse_object_colon();
    if (!c) return tl::unexpected(std::move(c.error()));
    return read_variant_name(de, names);
  };
  auto read_payload = [&](const Variant& v) -> ReadResult<T> {
    if (v.is_unit) {
      auto u = read_unit_payload(de, "unit variant " + shape.name + "::" + v.name);
      if (!u) return tl::unexpected(std::move(u.error()));
      return *v.value;
    }
    return v.read(de);
  };
  auto no_more_keys = [&](MapAccess& map) -> ReadResult<void> {
    auto k = next_relevant_key(map);
    if (!k) return tl::unexpected(std::move(k.error()));
    if (!*k) return {};
    return tl::unexpected(duplicate_field(**k == Key::Tag ? shape.tag : shape.content));
  };

  auto visit_map = [&](MapAccess& map) -> ReadResult<void> {
    auto first = next_relevant_key(map);
    if (!first) return tl::unexpected(std::move(first.error()));
    if (!*first) return tl::unexpected(missing_field(shape.tag));
    if (**first == Key::Tag) {
      auto idx = read_tag();
      if (!idx) return tl::unexpected(std::move(idx.error()));
      const Variant& v = shape.variants[*idx];
      auto second = next_relevant_key(map);
      if (!second) return tl::unexpected(std::move(second.error()));
      if (!*second) {
        if (!v.is_unit) return tl::unexpected(missing_field(shape.content));
        result = *v.value;
        return {};
      }
      if (**second == Key::Tag) return tl::unexpected(duplicate_field(shape.tag));
      auto c = de.parse_object_colon();
      if (!c) return c;
      auto p = read_payload(v);
      if (!p) return tl::unexpected(std::move(p.error()));
      result = std::move(*p);
      return no_more_keys(map);
    }
    // The content came first: hold it until the tag is known.
    auto c = de.parse_object_colon();
    if (!c) return c;
    de.parse_whitespace();
    const std::size_t start = de.index();
    auto held = de.parse_value();
    if (!held) return tl::unexpected(std::move(held.error()));
    const std::size_t stop = de.index();
    auto second = next_relevant_key(map);
    if (!second) return tl::unexpected(std::move(second.error()));
    if (!*second) return tl::unexpected(missing_field(shape.tag));
    if (**second == Key::Content) return tl::unexpected(duplicate_field(shape.content));
    auto idx = read_tag();
    if (!idx) return tl::unexpected(std::move(idx.error()));
    const Variant& v = shape.variants[*idx];
    Reader<T> payload_reader = [&](Deserializer& sub) -> ReadResult<T> {
      if (v.is_unit) {
        auto u = read_unit_payload(sub, "unit variant " + shape.name + "::" + v.name);
        if (!u) return tl::unexpected(std::move(u.error()));
        return *v.value;
      }
      return v.read(sub);
    };
    auto p = read_held<T>(de.text(), start, stop, payload_reader);
    if (!p) return tl::unexpected(std::move(p.error()));
    result = std::move(*p);
    return no_more_keys(map);
  };

  auto visit_seq = [&](SeqAccess& seq) -> ReadResult<void> {
    auto more = seq.has_next();
    if (!more) return tl::unexpected(std::move(more.error()));
    if (!*more) return tl::unexpected(invalid_length(0, expecting));
    auto idx = read_variant_name(de, names);
    if (!idx) return tl::unexpected(std::move(idx.error()));
    const Variant& v = shape.variants[*idx];
    more = seq.has_next();
    if (!more) return tl::unexpected(std::move(more.error()));
    if (!*more) return tl::unexpected(invalid_length(1, expecting));
    auto p = read_payload(v);
    if (!p) return tl::unexpected(std::move(p.error()));
    result = std::move(*p);
    return {};
  };

  auto r = de.deserialize_struct(expecting, visit_map, visit_seq);
  if (!r) return tl::unexpected(std::move(r.error()));
  return std::move(*result);
}

}  // namespace qm::json

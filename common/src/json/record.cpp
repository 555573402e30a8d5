// The reading rules of records and adjacently tagged enums, shared by every Record<T> and TaggedEnum<T>.
#include "qm/json/record.hpp"

#include "internal.hpp"

namespace qm::json::detail {

namespace {
// Wraps a ReadError as the failure branch, so lambdas whose ReadResult types differ can fail the
// same way.
tl::unexpected<ReadError> fail(ReadError e) { return tl::unexpected<ReadError>(std::move(e)); }
}  // namespace

// Works on a copy and keeps it only when the next non-blank character is '{', so object_ marks the
// start of an object that add can later skip over to estimate the size.
RestMembers::RestMembers(const Deserializer& de) {
  Deserializer at = de;
  if (at.parse_whitespace() == '{') object_ = at;
}

// Builds an object text from members that match no field, one call per such member. Each value's
// bytes are copied exactly as they appear in the input.
ReadResult<void> RestMembers::add(std::string_view key, Deserializer& de) {
  // An empty text_ means nothing has been added yet, and finish relies on this. So the opening
  // brace is written only once, on the first call.
  const bool first = text_.empty();
  if (first) text_ = "{";
  // An empty value makes append_member write only the separator, the quoted key and the colon. The
  // value bytes are added once they pass check_value.
  append_member(text_, key, {});
  if (first && object_) {
    // The rest of the object from here holds this value, every later member and the closing brace, so it bounds
    // the rest of the text. A syntax fault ahead leaves the text to grow; the read reports the fault.
    Deserializer skip = *object_;
    // The reserve happens at most once, on the first member, and only when the copy skips the
    // whole object without error. The difference from de's position bounds the number of bytes
    // still to come.
    if (skip.ignore_value()) text_.reserve(text_.size() + (skip.index() - de.index()));
  }
  // Skips the blanks first, so the copied slice begins at the value's first byte.
  de.parse_whitespace();
  const std::size_t start = de.index();
  auto r = de.check_value();
  if (!r) return r;
  // For example, an unknown key "x" whose value is `[1, 2]` adds `"x":[1, 2]`, keeping the inner
  // space.
  text_.append(de.text().substr(start, de.index() - start));
  return {};
}

// With no members the result is "{}". Otherwise the brace is closed, and the buffer is shrunk when
// less than half of it is used, for example 40 bytes in a reserve of 1000.
RawValue RestMembers::finish() && {
  if (text_.empty()) return RawValue::trusted("{}");
  text_ += '}';
  if (text_.capacity() / 2 > text_.size()) text_.shrink_to_fit();
  return RawValue::trusted(std::move(text_));
}

ReadResult<void> read_record(Deserializer& de, const RecordRules& rules,
                             const std::function<ReadResult<void>(std::size_t, Deserializer&)>& read,
                             const std::function<void(std::size_t)>& fallback,
                             const std::function<ReadResult<void>(std::string&&, Deserializer&)>& rest) {
  const std::vector<FieldRule>& fields = rules.fields;
  const std::string expecting = "struct " + rules.name;
  auto visit_map = [&](MapAccess& map) -> ReadResult<void> {
    // One flag per field. It catches a repeated key and, once the object ends, tells which fields
    // were absent.
    std::vector<bool> seen(fields.size(), false);
    while (true) {
      auto key = map.next_key();
      if (!key) return fail(std::move(key.error()));
      // An empty key means the object has ended.
      if (!*key) break;
      // fields.size() stands for an unknown key. If two fields share a key, the first one matches.
      std::size_t idx = fields.size();
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key == **key) {
          idx = i;
          break;
        }
      }
      if (idx == fields.size()) {
        // When rest is given, the colon is consumed and the key and value go to rest. Otherwise
        // the member is skipped.
        if (rest) {
          auto c = de.parse_object_colon();
          if (!c) return c;
          auto r = rest(std::move(**key), de);
          if (!r) return r;
        } else {
          auto s = map.skip_value();
          if (!s) return s;
        }
        continue;
      }
      // Only known keys are checked for repeats here. Repeated unknown keys all reach rest.
      if (seen[idx]) return fail(duplicate_field(**key));
      seen[idx] = true;
      auto c = de.parse_object_colon();
      if (!c) return c;
      auto r = read(idx, de);
      if (!r) return r;
    }
    // Absent fields are resolved in field order. The first Required one ends the read with
    // missing_field, fields with a fallback get it, and any others are left alone.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (seen[i]) continue;
      const FieldRule& f = fields[i];
      if (f.mode == FieldMode::Required) return fail(missing_field(f.key));
      if (f.has_fallback) fallback(i);
    }
    return {};
  };
  // Elements are matched to fields by position. A short array is accepted only if every missing
  // position is a Default field with a fallback. For example, with 3 fields and 2 elements the
  // third must qualify, or the error names "struct N with 3 elements".
  auto visit_seq = [&](SeqAccess& seq) -> ReadResult<void> {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const FieldRule& f = fields[i];
      auto more = seq.has_next();
      if (!more) return fail(std::move(more.error()));
      if (!*more) {
        if (f.mode == FieldMode::Default && f.has_fallback) {
          fallback(i);
          continue;
        }
        return fail(invalid_length(i, expecting + " with " + std::to_string(fields.size()) + " elements"));
      }
      auto r = read(i, de);
      if (!r) return r;
    }
    return {};
  };
  // Whether the input is an object or an array decides which visitor runs. expecting names the
  // type in errors.
  return de.deserialize_struct(expecting, visit_map, visit_seq);
}

ReadResult<void> read_tagged_enum(Deserializer& de, const TaggedRules& rules,
                                  const std::function<void(std::size_t)>& take_unit,
                                  const std::function<ReadResult<void>(std::size_t, Deserializer&)>& read_payload) {
  const std::string expecting = "adjacently tagged enum " + rules.name;

  enum class Key { Tag, Content };
  // Yields Tag, Content, or empty at the end of the object. Every other key and its value are
  // skipped.
  auto next_relevant_key = [&](MapAccess& map) -> ReadResult<std::optional<Key>> {
    while (true) {
      auto k = map.next_key();
      if (!k) return fail(std::move(k.error()));
      if (!*k) return std::optional<Key>{};
      if (**k == rules.tag) return std::optional<Key>(Key::Tag);
      if (**k == rules.content) return std::optional<Key>(Key::Content);
      auto s = map.skip_value();
      if (!s) return fail(std::move(s.error()));
    }
  };
  // Consumes the colon, then returns the variant's index in rules.names.
  auto read_tag = [&]() -> ReadResult<std::size_t> {
    auto c = de.parse_object_colon();
    if (!c) return fail(std::move(c.error()));
    return read_variant_name(de, rules.names);
  };
  // The payload of variant i, read from `from`.
  auto read_content = [&](std::size_t i, Deserializer& from) -> ReadResult<void> {
    // A unit variant does not go through read_payload. Its payload must pass read_unit_payload,
    // and then take_unit records the variant.
    if (rules.is_unit[i]) {
      auto u = read_unit_payload(from, "unit variant " + rules.name + "::" + rules.names[i]);
      if (!u) return u;
      take_unit(i);
      return {};
    }
    return read_payload(i, from);
  };
  // Once the tag and content have both been read, any further tag or content key counts as a
  // duplicate.
  auto no_more_keys = [&](MapAccess& map) -> ReadResult<void> {
    auto k = next_relevant_key(map);
    if (!k) return fail(std::move(k.error()));
    if (!*k) return {};
    return fail(duplicate_field(**k == Key::Tag ? rules.tag : rules.content));
  };

  auto visit_map = [&](MapAccess& map) -> ReadResult<void> {
    auto first = next_relevant_key(map);
    if (!first) return fail(std::move(first.error()));
    // An object with neither key is reported as missing the tag.
    if (!*first) return fail(missing_field(rules.tag));
    if (**first == Key::Tag) {
      auto idx = read_tag();
      if (!idx) return fail(std::move(idx.error()));
      auto second = next_relevant_key(map);
      if (!second) return fail(std::move(second.error()));
      // A tag with no content is accepted only for a unit variant.
      if (!*second) {
        if (!rules.is_unit[*idx]) return fail(missing_field(rules.content));
        take_unit(*idx);
        return {};
      }
      if (**second == Key::Tag) return fail(duplicate_field(rules.tag));
      auto c = de.parse_object_colon();
      if (!c) return c;
      auto p = read_content(*idx, de);
      if (!p) return p;
      return no_more_keys(map);
    }
    // The content came first: hold it until the tag is known.
    auto c = de.parse_object_colon();
    if (!c) return c;
    de.parse_whitespace();
    const std::size_t start = de.index();
    auto held = de.parse_value();
    if (!held) return fail(std::move(held.error()));
    const std::size_t stop = de.index();
    auto second = next_relevant_key(map);
    if (!second) return fail(std::move(second.error()));
    if (!*second) return fail(missing_field(rules.tag));
    // Two content keys before any tag are a duplicate.
    if (**second == Key::Content) return fail(duplicate_field(rules.content));
    auto idx = read_tag();
    if (!idx) return fail(std::move(idx.error()));
    // Read from the held bytes alone; its errors lose their position.
    Deserializer sub(de.text().substr(start, stop - start));
    auto p = read_content(*idx, sub);
    if (!p) return fail(ReadError{std::move(p.error().message), std::nullopt});
    return no_more_keys(map);
  };

  // The array form is [tag, content]. An empty array fails with length 0, and a lone tag fails
  // with length 1, even for unit variants.
  auto visit_seq = [&](SeqAccess& seq) -> ReadResult<void> {
    auto more = seq.has_next();
    if (!more) return fail(std::move(more.error()));
    if (!*more) return fail(invalid_length(0, expecting));
    auto idx = read_variant_name(de, rules.names);
    if (!idx) return fail(std::move(idx.error()));
    more = seq.has_next();
    if (!more) return fail(std::move(more.error()));
    if (!*more) return fail(invalid_length(1, expecting));
    return read_content(*idx, de);
  };

  return de.deserialize_struct(expecting, visit_map, visit_seq);
}

}  // namespace qm::json::detail

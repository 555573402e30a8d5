// Field tables of records: one table per record that gives both its reader and its writer.
//
// Each row is {key, member (or getter and setter), reader, writer, required / optional / with a default}. The
// reader is the table's `Record<T>` (so all its rules and messages hold: "missing field", "duplicate field", the
// array form, unknown keys skipped); the writer gives a nlohmann::ordered_json object with every key in table
// order, an absent optional member written as null. Readers and writers default to the field type's own
// (`reader_for<F>()`, `nlohmann::ordered_json(value)`); a nested record passes its table's `reader()` and
// `writer()`.
//
//   struct Stats { std::uint64_t scans = 0; std::optional<std::string> last_at; };
//
//   const Fields<Stats>& stats_fields() {
//     static const Fields<Stats> fields = Fields<Stats>("Stats")
//                                             .required("scans", &Stats::scans)
//                                             .optional("last_at", &Stats::last_at);  // missing or null: absent
//     return fields;
//   }
//
//   read_json(text, stats_fields().reader());  // Stats, or "missing field `scans` at line 1 column 2"
//   to_compact(stats_fields().write(stats));   // {"scans":3,"last_at":null}
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qm/json/reader.hpp"
#include "qm/json/record.hpp"

namespace qm::json {

template <class F>
using Writer = std::function<nlohmann::ordered_json(const F&)>;

// The default writer of a type: nlohmann's own conversion.
template <class F>
Writer<F> writer_for() {
  return [](const F& value) { return nlohmann::ordered_json(value); };
}

// A JSON array of the elements, each written by `element`.
template <class F>
Writer<std::vector<F>> vector_writer(Writer<F> element) {
  return [element = std::move(element)](const std::vector<F>& values) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& v : values) out.push_back(element(v));
    return out;
  };
}

template <class T>
class Fields {
 public:
  // `name` is the record's name as the reader's messages show it ("struct {name}").
  explicit Fields(std::string name) : record_(std::move(name)), writers_(std::make_shared<Writers>()) {}

  // A member that must occur.
  template <class F>
  Fields& required(std::string key, F T::*member, Reader<F> reader = reader_for<F>(),
                   Writer<F> writer = writer_for<F>()) {
    record_.required(key, member, std::move(reader));
    return add(std::move(key), [member, writer = std::move(writer)](const T& v) { return writer(v.*member); });
  }

  // A std::optional member: missing or null reads as absent; absent writes null.
  template <class F>
  Fields& optional(std::string key, std::optional<F> T::*member, Reader<F> reader = reader_for<F>(),
                   Writer<F> writer = writer_for<F>()) {
    record_.optional(key, member, std::move(reader));
    return add(std::move(key), [member, writer = std::move(writer)](const T& v) {
      const std::optional<F>& value = v.*member;
      return value ? writer(*value) : nlohmann::ordered_json(nullptr);
    });
  }

  // A member that takes `fallback` when missing (in the array form too); always written.
  template <class F>
  Fields& with_default(std::string key, F T::*member, F fallback, Reader<F> reader = reader_for<F>(),
                       Writer<F> writer = writer_for<F>()) {
    record_.with_default(key, member, std::move(fallback), std::move(reader));
    return add(std::move(key), [member, writer = std::move(writer)](const T& v) { return writer(v.*member); });
  }

  // A member as its type says: optional for a std::optional member, required otherwise; the type's own reader
  // and writer.
  template <class F>
  Fields& field(std::string key, F T::*member) {
    return required(std::move(key), member);
  }
  template <class F>
  Fields& field(std::string key, std::optional<F> T::*member) {
    return optional(std::move(key), member);
  }

  // A required field that does not sit in one member: `get` gives its value for writing, `set` stores the value
  // read. The field type is named: .required<std::string>("name", get, set).
  template <class F>
  Fields& required(std::string key, std::function<F(const T&)> get, std::function<void(T&, F&&)> set,
                   Reader<F> reader = reader_for<F>(), Writer<F> writer = writer_for<F>()) {
    record_.custom(key, true,
                   [set = std::move(set), reader = std::move(reader)](T& out, Deserializer& de) -> ReadResult<void> {
                     auto v = reader(de);
                     if (!v) return tl::unexpected(std::move(v.error()));
                     set(out, std::move(*v));
                     return {};
                   });
    return add(std::move(key),
               [get = std::move(get), writer = std::move(writer)](const T& v) { return writer(get(v)); });
  }

  Reader<T> reader() const { return record_.reader(); }

  // The record as an object, keys in table order.
  nlohmann::ordered_json write(const T& value) const { return write_with(*writers_, value); }
  Writer<T> writer() const {
    return [writers = writers_](const T& value) { return write_with(*writers, value); };
  }

 private:
  using Writers = std::vector<std::pair<std::string, std::function<nlohmann::ordered_json(const T&)>>>;
  static nlohmann::ordered_json write_with(const Writers& writers, const T& value) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& [key, write_field] : writers) out[key] = write_field(value);
    return out;
  }
  Fields& add(std::string key, std::function<nlohmann::ordered_json(const T&)> write) {
    // Copy on write, as the record reader does: tables made earlier keep their rows.
    if (writers_.use_count() > 1) writers_ = std::make_shared<Writers>(*writers_);
    writers_->emplace_back(std::move(key), std::move(write));
    return *this;
  }
  Record<T> record_;
  std::shared_ptr<Writers> writers_;
};

}  // namespace qm::json

/*
 * Exercises Fields<T>, a table of named members that yields both a JSON writer and a JSON reader
 * for a record. Rows can be required, optional (null when absent), with_default (a fallback used
 * when the key is missing), a nested record through another table's reader and writer, a vector of
 * records, or a member reached through getter and setter lambdas. The tests check that output
 * follows the row order, that reading follows the record rules (missing, duplicate and mistyped
 * keys, and the positional array form), and that copying a table fixes its rows at that moment.
 */
#include "qm/json/fields.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qm/json/writer.hpp"

namespace qm::json {
namespace {

struct Part {
  std::string name;
  std::uint8_t level = 0;
  bool operator==(const Part&) const = default;
};

struct Sheet {
  std::string id;
  std::optional<std::string> note;
  std::uint64_t count = 0;
  std::optional<Part> part;
  std::vector<Part> parts;
  // On the wire this member is the key "word" and is lower-case, so reading "w" stores "W", and
  // writing "X" gives "x".
  std::string upper;  // read and written through a getter and a setter, lower-cased on the wire
  bool operator==(const Sheet&) const = default;
};

// The function-local static builds the table once, on first use; every later call returns the same
// table.
const Fields<Part>& part_fields() {
  static const Fields<Part> fields = Fields<Part>("Part").required("name", &Part::name).required("level", &Part::level);
  return fields;
}

const Fields<Sheet>& sheet_fields() {
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return s;
  };
  auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return s;
  };
  // The row order here is the key order of written objects and the element order of the array
  // form. The last row has no member pointer: its getter lower-cases upper for writing, and its
  // setter upper-cases the text that was read.
  static const Fields<Sheet> fields =
      Fields<Sheet>("Sheet")
          .required("id", &Sheet::id)
          .optional("note", &Sheet::note)
          .with_default("count", &Sheet::count, std::uint64_t{7})
          .optional("part", &Sheet::part, part_fields().reader(), part_fields().writer())
          .required("parts", &Sheet::parts, vector_of(part_fields().reader()), vector_writer(part_fields().writer()))
          .required<std::string>(
              "word", [lower](const Sheet& s) { return lower(s.upper); },
              [upper](Sheet& s, std::string&& v) { s.upper = upper(std::move(v)); });
  return fields;
}

TEST(JsonFields, WriterKeepsTableOrderAndWritesAbsentAsNull) {
  struct Case {
    Sheet sheet;
    std::string json;
  };
  const Case cases[] = {
      {Sheet{"a", std::nullopt, 0, std::nullopt, {}, "X"},
       R"({"id":"a","note":null,"count":0,"part":null,"parts":[],"word":"x"})"},
      {Sheet{"b", "n", 3, Part{"p", 2}, {Part{"q", 1}, Part{"r", 255}}, "AB"},
       R"({"id":"b","note":"n","count":3,"part":{"name":"p","level":2},)"
       R"("parts":[{"name":"q","level":1},{"name":"r","level":255}],"word":"ab"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_compact(sheet_fields().write(c.sheet)), c.json);
    // write() and writer() must produce the same tree for the same sheet.
    EXPECT_EQ(to_compact(sheet_fields().writer()(c.sheet)), c.json);
    // Reading the written text must rebuild an equal sheet, so the "word" row must upper-case
    // again what it lower-cased.
    auto back = read_json(c.json, sheet_fields().reader());
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, c.sheet) << c.json;
  }
}

TEST(JsonFields, ReaderFollowsTheRecordRules) {
  struct Case {
    std::string json;
    std::string error;  // empty: reads
  };
  // The array form needs one element per row, defaulted and optional rows included:
  // ["a",null,1,null,[]] has five and fails against six rows. Unknown keys such as "other" are
  // skipped, and positions are those of the last character read.
  const Case cases[] = {
      {R"({"parts":[],"word":"w"})", "missing field `id` at line 1 column 23"},
      {R"({"id":"a","parts":[]})", "missing field `word` at line 1 column 21"},
      {R"({"id":"a","id":"b","parts":[],"word":"w"})", "duplicate field `id` at line 1 column 14"},
      {R"({"id":"a","parts":[{"name":"p","level":256}],"word":"w"})",
       "invalid value: integer `256`, expected u8 at line 1 column 42"},
      {R"({"id":"a","parts":[],"word":5})", "invalid type: integer `5`, expected a string at line 1 column 29"},
      {R"(["a",null,1,null,[]])", "invalid length 5, expected struct Sheet with 6 elements at line 1 column 20"},
      {R"(7)", "invalid type: integer `7`, expected struct Sheet at line 1 column 1"},
      {R"({"id":"a","note":null,"part":null,"parts":[],"word":"w","other":[1]})", ""},
      {R"(["a","n",1,["p",3],[],"w"])", ""},
  };
  for (const auto& c : cases) {
    auto v = read_json(c.json, sheet_fields().reader());
    if (c.error.empty()) {
      EXPECT_TRUE(v) << c.json << ": " << v.error().display();
    } else {
      ASSERT_FALSE(v) << c.json;
      EXPECT_EQ(v.error().display(), c.error) << c.json;
    }
  }
}

// count falls back to its default of 7, the optional members to nullopt, and "w" is stored
// upper-cased.
TEST(JsonFields, MissingFieldsTakeTheirFallbacks) {
  auto v = read_json(R"({"id":"a","parts":[],"word":"w"})", sheet_fields().reader());
  ASSERT_TRUE(v) << v.error().display();
  EXPECT_EQ(v->note, std::nullopt);
  EXPECT_EQ(v->count, 7u);
  EXPECT_EQ(v->part, std::nullopt);
  EXPECT_EQ(v->upper, "W");
}

// Copying a table gives an independent table: the "level" row added to base afterwards appears
// only in base's output. The copy reads {"name":"p"} without complaint because it has no "level"
// row to require.
TEST(JsonFields, TablesMadeEarlierKeepTheirRows) {
  Fields<Part> base("Part");
  base.required("name", &Part::name);
  const Fields<Part> one = base;
  base.required("level", &Part::level);
  EXPECT_EQ(to_compact(one.write(Part{"p", 1})), R"({"name":"p"})");
  EXPECT_EQ(to_compact(base.write(Part{"p", 1})), R"({"name":"p","level":1})");
  auto v = read_json(R"({"name":"p"})", one.reader());
  EXPECT_TRUE(v);
}

}  // namespace
}  // namespace qm::json

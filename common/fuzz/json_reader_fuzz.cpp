// Fuzzes the JSON reader on arbitrary bytes: the tree parser, typed record readers (records, array forms, an
// adjacently tagged enum, wide integers, maps, lists of texts against vectors of strings) and the writers over
// what was parsed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "qm/json.hpp"

namespace {

using namespace qm::json;

// A nested record read through its own Reader, made inside outer_reader and passed to Outer's
// optional "inner" member.
struct Inner {
  bool running = false;
  // An 8-bit field, so numbers are read into a narrow integer type.
  std::uint8_t percent = 0;
  std::optional<std::string> path;
};

// Each member is read in a different way: required, optional, nested optional record, defaulted
// list, map and 128-bit number, raw Value, and the members no other entry names.
struct Outer {
  std::string kind;
  std::optional<std::uint64_t> count;
  std::optional<Inner> inner;
  std::vector<std::int32_t> list;
  std::map<std::string, double> map;
  unsigned __int128 wide = 0;
  std::optional<Value> raw;
  // Filled by the rest callback: each unknown member's key, with its value written back out as
  // compact JSON text.
  std::vector<std::pair<std::string, std::string>> rest;
};

// What the tagged enum yields: kind 1 for Flag with its boolean payload, 2 for A, 3 for B.
struct Cmd {
  int kind = 0;
  bool flag = false;
};

// Built once in a function-local static and reused for every fuzz input, so only the reading, not
// the reader's construction, runs per input.
const Reader<Outer>& outer_reader() {
  static const Reader<Outer> reader = [] {
    Reader<Inner> inner = Record<Inner>("Inner")
                              .required("running", &Inner::running)
                              .required("percent", &Inner::percent)
                              .optional("path", &Inner::path);
    return Record<Outer>("Outer")
        .required("kind", &Outer::kind)
        .optional("count", &Outer::count)
        .optional("inner", &Outer::inner, inner)
        .with_default("list", &Outer::list, std::vector<std::int32_t>{})
        .with_default("map", &Outer::map, std::map<std::string, double>{})
        .with_default("wide", &Outer::wide, static_cast<unsigned __int128>(0))
        .optional("raw", &Outer::raw)
        .rest([](Outer& o, std::string&& k, Value&& v) {
          o.rest.emplace_back(std::move(k), to_compact(to_ordered_json(v)));
        })
        .reader();
  }();
  return reader;
}

const Reader<Cmd>& cmd_reader() {
  // The tag sits under "type" and the payload under "data": {"type":"Flag","data":true} gives
  // Cmd{1, true}, and "A" gives Cmd{2, false}.
  static const Reader<Cmd> reader = TaggedEnum<Cmd>("Cmd", "type", "data")
                                        .payload<bool>("Flag", bool_reader(),
                                                       [](bool&& b) {
                                                         return Cmd{1, b};
                                                       })
                                        .unit("A", Cmd{2, false})
                                        .unit("B", Cmd{3, false})
                                        .reader();
  return reader;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The pretty and canonical writers run only so that their code is reached with every parsed
  // tree; their outputs are dropped.
  if (auto v = parse(text)) {
    const auto j = to_ordered_json(*v);
    const std::string compact = to_compact(j);
    (void)to_pretty(j);
    (void)canonical_json(j);
    // What the writer produced must read back.
    auto again = parse(compact);
    // A trap ends the process, so the fuzzer records the input as a crash.
    if (!again) __builtin_trap();
  } else {
    (void)v.error().display();
  }

  (void)read_json(text, outer_reader());
  (void)read_json(text, cmd_reader());
  (void)read_json(text, reader_for<std::vector<std::optional<std::string>>>());
  (void)read_json(text, ignored_reader());
  // A list of texts reads as a vector of strings does: the same texts or the same error.
  const auto texts = read_json(text, reader_for<qm::TextList>());
  const auto strings = read_json(text, reader_for<std::vector<std::string>>());
  // A TextList and a vector of strings must agree on success and failure for every input.
  if (static_cast<bool>(texts) != static_cast<bool>(strings)) __builtin_trap();
  // The list's elements are string_views made from its buffer, compared one by one with the
  // vector's strings.
  if (strings && !std::equal(texts->begin(), texts->end(), strings->begin(), strings->end())) __builtin_trap();
  // On failure, both readers must give the same error text.
  if (!strings && texts.error().display() != strings.error().display()) __builtin_trap();
  return 0;
}

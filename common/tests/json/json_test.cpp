/*
 * Tests the qm::json library: exact error texts with line and column, typed readers built from
 * Record, TaggedEnum, enum_of and the scalar readers, and the compact, pretty and canonical
 * writers. Small records and reader factories come first; run() maps an R tag to one of them, so
 * the large message table can list text, reader and expected outcome, with outcome() reducing a
 * result to "OK" or to the error's display text. Later tests check the values that are read,
 * RawValue's kept text, the capped, streaming and TextList list readers, float rounding, parse()
 * trees with positions and number text, and the writers.
 */
#include "qm/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qm::json {
namespace {

using nlohmann::ordered_json;

// ---- Records used by the tables ------------------------------------------------------------------------------

enum class Health { Normal, Degraded, Impaired };

// Laid out like the agent's deep-scan status: percent is a u8, so 256 is out of range while 255
// reads.
struct ScanStatus {
  bool running = false;
  std::uint8_t percent = 0;
  std::uint64_t scanned = 0;
  std::uint64_t total = 0;
  std::optional<std::string> last_path;
};

// A subset of the agent reply. Each optional member may be absent or null, and both leave it
// unset.
struct Reply {
  bool ok = false;
  std::string message;
  std::optional<bool> needs_enrol;
  std::optional<ScanStatus> deep_scan;
  std::optional<Health> health;
};

struct Hit {
  std::string sha256;
  std::optional<std::string> label;
};

struct HitList {
  std::vector<Hit> hits;
};

struct Typed {
  std::string type;
};

// extra receives every member that no row names, turned into ordered_json. Map assignment means a
// repeated key keeps only its later value.
struct Scope {
  std::string kind;
  std::optional<std::string> pid;
  std::map<std::string, ordered_json> extra;
};

// Like Scope, but the unnamed members are kept as one RawValue holding their original text.
struct RawScope {
  std::string kind;
  std::optional<std::string> pid;
  RawValue extra;
};

// A 128-bit field next to one that defaults to 7 when its key, or its array element, is missing.
struct Wide {
  unsigned __int128 v = 0;
  std::uint64_t n = 7;
};

// An adjacently tagged command: {"type":"PauseProtection","data":true}, {"type":"Ping"}, ...
struct Command {
  // kind{} value-initializes to the first enumerator. paused only carries data for
  // PauseProtection; the defaulted equality compares both members, so unit commands are built with
  // paused left false.
  enum class Kind { PauseProtection, DeepScan, CancelDeepScan, Ping, GetStatus, CheckForUpdates } kind{};
  bool paused = false;
  friend bool operator==(const Command&, const Command&) = default;
};

// Names are matched exactly, and unknown-variant messages list them in this order.
Reader<Health> health_reader() {
  return enum_of<Health>({{"Normal", Health::Normal}, {"Degraded", Health::Degraded}, {"Impaired", Health::Impaired}});
}

// The record name appears in type errors ("expected struct DeepScanStatus"). The row order fixes
// the element order of the array form and decides which of several missing fields is reported.
Reader<ScanStatus> scan_status_reader() {
  return Record<ScanStatus>("DeepScanStatus")
      .required("running", &ScanStatus::running)
      .required("percent", &ScanStatus::percent)
      .required("scanned", &ScanStatus::scanned)
      .required("total", &ScanStatus::total)
      .optional("last_path", &ScanStatus::last_path);
}

// Nested records and enums are read by passing their reader as a third argument; without one the
// member's type chooses the reader.
Reader<Reply> reply_reader() {
  return Record<Reply>("AgentReply")
      .required("ok", &Reply::ok)
      .required("message", &Reply::message)
      .optional("needs_enrol", &Reply::needs_enrol)
      .optional("deep_scan", &Reply::deep_scan, scan_status_reader())
      .optional("protection_health", &Reply::health, health_reader());
}

// The element reader is built locally and wrapped by vector_of, so a missing field inside a list
// element fails the whole list.
Reader<HitList> hit_list_reader() {
  Reader<Hit> hit = Record<Hit>("IntelHit").required("sha256", &Hit::sha256).optional("label", &Hit::label);
  return Record<HitList>("CheckResponse").required("hits", &HitList::hits, vector_of(hit));
}

Reader<Typed> typed_reader() { return Record<Typed>("Typed").required("type", &Typed::type); }

// rest is called for each key not matched by a row, with its parsed Value. It is the reason a bad
// value under an unknown key is fully checked here instead of only being skipped.
Reader<Scope> scope_reader() {
  return Record<Scope>("ActionScope")
      .required("kind", &Scope::kind)
      .optional("pid", &Scope::pid)
      .rest([](Scope& s, std::string&& key, Value&& v) { s.extra[key] = to_ordered_json(v); });
}

// rest_object gathers the unmatched members into one RawValue instead of handing them out one by
// one.
Reader<RawScope> raw_scope_reader() {
  return Record<RawScope>("ActionScope")
      .required("kind", &RawScope::kind)
      .optional("pid", &RawScope::pid)
      .rest_object(&RawScope::extra);
}

// A missing "n" leaves the fallback 7; a present "n" overwrites it.
Reader<Wide> wide_reader() {
  return Record<Wide>("Wide").required("v", &Wide::v).with_default("n", &Wide::n, std::uint64_t{7});
}

// The tag key is "type" and the content key is "data". The payload variant reads its data with
// bool_reader and builds a Command from it; unit variants accept data only when it is absent or
// null. "AgentCommand" is the name shown in length and type errors.
Reader<Command> command_reader() {
  using K = Command::Kind;
  return TaggedEnum<Command>("AgentCommand", "type", "data")
      .payload<bool>("PauseProtection", bool_reader(),
                     [](bool&& b) {
                       return Command{K::PauseProtection, b};
                     })
      .unit("DeepScan", Command{K::DeepScan})
      .unit("CancelDeepScan", Command{K::CancelDeepScan})
      .unit("Ping", Command{K::Ping})
      .unit("GetStatus", Command{K::GetStatus})
      .unit("CheckForUpdates", Command{K::CheckForUpdates});
}

// Reduces a read to one comparable string: "OK" on success, otherwise the error's display text
// with its line and column.
template <class T>
std::string outcome(std::string_view text, const Reader<T>& reader) {
  auto r = read_json(text, reader);
  return r ? std::string("OK") : r.error().display();
}

// ---- Table of messages ---------------------------------------------------------------------------------------

enum class R { Value, Bool, U8, I32, U64, U128, F64, Str, Health, Reply, Status, Hits, Typed, Scope, Wide, Cmd, VecU8 };

// Each R value selects one reader, so a table row can name its reader as plain data.
std::string run(R reader, std::string_view text) {
  switch (reader) {
    case R::Value:
      return outcome(text, value_reader());
    case R::Bool:
      return outcome(text, bool_reader());
    case R::U8:
      return outcome(text, u8_reader());
    case R::I32:
      return outcome(text, i32_reader());
    case R::U64:
      return outcome(text, u64_reader());
    case R::U128:
      return outcome(text, u128_reader());
    case R::F64:
      return outcome(text, f64_reader());
    case R::Str:
      return outcome(text, string_reader());
    case R::Health:
      return outcome(text, health_reader());
    case R::Reply:
      return outcome(text, reply_reader());
    case R::Status:
      return outcome(text, scan_status_reader());
    case R::Hits:
      return outcome(text, hit_list_reader());
    case R::Typed:
      return outcome(text, typed_reader());
    case R::Scope:
      return outcome(text, scope_reader());
    case R::Wide:
      return outcome(text, wide_reader());
    case R::Cmd:
      return outcome(text, command_reader());
    case R::VecU8:
      return outcome(text, reader_for<std::vector<std::uint8_t>>());
  }
  // Only reached for a value outside the enum; then no case can expect this text.
  return "?";
}

// name becomes the gtest parameter name; expected is compared against outcome().
struct MessageCase {
  const char* name;
  std::string text;
  R reader;
  std::string expected;  // "OK" or the full message
};

// Returns depth opening brackets followed by as many closing ones, e.g. nested(3) is "[[[]]]".
std::string nested(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
}

// Built once on first call and kept for the life of the program, because ValuesIn reads it when
// the suite is registered.
const std::vector<MessageCase>& message_cases() {
  // Positions follow the last character read. A bad scalar is reported after its final character
  // ("u8 256" at column 3), but a container of the wrong type is reported before its opening
  // bracket (" [true]" at column 1, "{}" at column 0). Integers beyond u64 are read as floating
  // point, which is why 18446744073709551616 shows as a float. The u128 reader takes digits only,
  // so "1.5" leaves ".5" as trailing characters. Nesting of 128 levels fails at the 128th bracket,
  // while 127 reads.
  static const std::vector<MessageCase> cases = {
      // Documents and syntax.
      {"empty input", "", R::Value, "EOF while parsing a value at line 1 column 0"},
      {"only blanks", "  ", R::Value, "EOF while parsing a value at line 1 column 2"},
      {"only a line feed", "\n", R::Value, "EOF while parsing a value at line 2 column 0"},
      {"trailing characters", "{\"a\":1} x", R::Value, "trailing characters at line 1 column 9"},
      {"trailing white space", " {\"a\":1} \r\n\t", R::Value, "OK"},
      {"expected value", "x", R::Value, "expected value at line 1 column 1"},
      {"truncated ident", "nul", R::Value, "EOF while parsing a value at line 1 column 3"},
      {"wrong ident", "nulx", R::Value, "expected ident at line 1 column 4"},
      {"trailing comma in list", "[1,]", R::Value, "trailing comma at line 1 column 4"},
      {"trailing comma in object", "{\"a\":1,}", R::Value, "trailing comma at line 1 column 8"},
      {"missing comma in list", "[1 2]", R::Value, "expected `,` or `]` at line 1 column 4"},
      {"missing colon", "{\"a\" 1}", R::Value, "expected `:` at line 1 column 6"},
      {"missing comma in object", "{\"a\":1 \"b\":2}", R::Value, "expected `,` or `}` at line 1 column 8"},
      {"key not a string", "{1:2}", R::Value, "key must be a string at line 1 column 2"},
      {"eof in list", "[", R::Value, "EOF while parsing a list at line 1 column 1"},
      {"eof in list after value", "[1", R::Value, "EOF while parsing a list at line 1 column 2"},
      {"eof in object", "{", R::Value, "EOF while parsing an object at line 1 column 1"},
      {"eof after key", "{\"a\"", R::Value, "EOF while parsing an object at line 1 column 4"},
      {"eof before value", "{\"a\":", R::Value, "EOF while parsing a value at line 1 column 5"},
      {"eof after comma in object", "{\"a\":1,", R::Value, "EOF while parsing a value at line 1 column 7"},
      {"eof in string", "\"abc", R::Value, "EOF while parsing a string at line 1 column 4"},
      {"invalid escape", "\"\\q\"", R::Value, "invalid escape at line 1 column 3"},
      {"short hex escape", "\"\\u12\"", R::Value, "EOF while parsing a string at line 1 column 6"},
      {"bad hex escape", "\"\\u12x4\"", R::Value, "invalid escape at line 1 column 7"},
      {"lone leading surrogate", "\"\\ud800\"", R::Value, "unexpected end of hex escape at line 1 column 8"},
      {"lone trailing surrogate", "\"\\udc00\"", R::Value, "lone leading surrogate in hex escape at line 1 column 7"},
      {"leading surrogate then letter", "\"\\ud800\\u0041\"", R::Value,
       "lone leading surrogate in hex escape at line 1 column 13"},
      {"surrogate pair", "\"\\ud83d\\ude00\"", R::Value, "OK"},
      {"control character",
       "\"a\x01"
       "b\"",
       R::Value, "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"raw line feed in string", "\"a\nb\"", R::Value,
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"invalid utf-8 in string", "\"\xff\"", R::Value, "invalid unicode code point at line 1 column 3"},
      {"leading zero", "01", R::Value, "invalid number at line 1 column 2"},
      {"lone minus", "-", R::Value, "EOF while parsing a value at line 1 column 1"},
      {"minus letter", "-a", R::Value, "invalid number at line 1 column 2"},
      {"point at end", "1.", R::Value, "EOF while parsing a value at line 1 column 2"},
      {"point letter", "1.a", R::Value, "invalid number at line 1 column 3"},
      {"exponent at end", "1e", R::Value, "EOF while parsing a value at line 1 column 2"},
      {"exponent letter", "1ex", R::Value, "invalid number at line 1 column 3"},
      {"number out of range", "1e400", R::Value, "number out of range at line 1 column 5"},
      {"tiny number is zero", "1e-400", R::Value, "OK"},
      {"127 levels", nested(127), R::Value, "OK"},
      {"128 levels", nested(128), R::Value, "recursion limit exceeded at line 1 column 128"},

      // Scalars of the wrong type or range.
      {"bool from string", "\"yes\"", R::Bool, "invalid type: string \"yes\", expected a boolean at line 1 column 5"},
      {"bool from null", "null", R::Bool, "invalid type: null, expected a boolean at line 1 column 4"},
      {"bool from integer", " 1", R::Bool, "invalid type: integer `1`, expected a boolean at line 1 column 2"},
      {"bool from list", " [true]", R::Bool, "invalid type: sequence, expected a boolean at line 1 column 1"},
      {"bool from map", "{}", R::Bool, "invalid type: map, expected a boolean at line 1 column 0"},
      {"bool truncated", "tru", R::Bool, "EOF while parsing a value at line 1 column 3"},
      {"bool string with bad escape", "\"\\x\"", R::Bool, "invalid escape at line 1 column 3"},
      {"u8 from string", "\"5\"", R::U8, "invalid type: string \"5\", expected u8 at line 1 column 3"},
      {"u8 256", "256", R::U8, "invalid value: integer `256`, expected u8 at line 1 column 3"},
      {"u8 255", "255", R::U8, "OK"},
      {"u8 negative", "-1", R::U8, "invalid value: integer `-1`, expected u8 at line 1 column 2"},
      {"u8 float", "1.5", R::U8, "invalid type: floating point `1.5`, expected u8 at line 1 column 3"},
      {"i32 from bool", "true", R::I32, "invalid type: boolean `true`, expected i32 at line 1 column 4"},
      {"i32 too large", "3000000000", R::I32, "invalid value: integer `3000000000`, expected i32 at line 1 column 10"},
      {"i32 too small", "-3000000000", R::I32,
       "invalid value: integer `-3000000000`, expected i32 at line 1 column 11"},
      {"i32 minimum", "-2147483648", R::I32, "OK"},
      {"u64 negative", "-1", R::U64, "invalid value: integer `-1`, expected u64 at line 1 column 2"},
      {"u64 maximum", "18446744073709551615", R::U64, "OK"},
      {"u64 beyond 64 bits", "18446744073709551616", R::U64,
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 20"},
      {"u64 from 1e20", "1e20", R::U64,
       "invalid type: floating point `100000000000000000000.0`, expected u64 at line 1 column 4"},
      {"u64 from -0", "-0", R::U64, "invalid type: floating point `-0.0`, expected u64 at line 1 column 2"},
      {"u64 from small float", "0.00012", R::U64,
       "invalid type: floating point `0.00012`, expected u64 at line 1 column 7"},
      {"u64 from string", "\"5\"", R::U64, "invalid type: string \"5\", expected u64 at line 1 column 3"},
      {"u128 maximum", "340282366920938463463374607431768211455", R::U128, "OK"},
      {"u128 beyond", "340282366920938463463374607431768211456", R::U128, "number out of range at line 1 column 39"},
      {"u128 negative", "-1", R::U128, "number out of range at line 1 column 2"},
      {"u128 from string", "\"5\"", R::U128, "invalid number at line 1 column 1"},
      {"u128 fraction", "1.5", R::U128, "trailing characters at line 1 column 2"},
      {"u128 fraction in record", "{\"v\":1.5}", R::Wide, "expected `,` or `}` at line 1 column 7"},
      {"u128 record default", "{\"v\":18446744073709551616}", R::Wide, "OK"},
      {"f64 from integer", "5", R::F64, "OK"},
      {"f64 from string", "\"5\"", R::F64, "invalid type: string \"5\", expected f64 at line 1 column 3"},
      {"string from integer", "5", R::Str, "invalid type: integer `5`, expected a string at line 1 column 1"},
      {"string from null", "null", R::Str, "invalid type: null, expected a string at line 1 column 4"},
      {"string from list", "[1]", R::Str, "invalid type: sequence, expected a string at line 1 column 0"},
      {"string debug quoting", "true", R::Str, "invalid type: boolean `true`, expected a string at line 1 column 4"},
      {"string shown quoted", "[\"a\\\"b\\n\"]", R::VecU8,
       "invalid type: string \"a\\\"b\\n\", expected u8 at line 1 column 9"},
      {"vector trailing", "[1,2] x", R::VecU8, "trailing characters at line 1 column 7"},
      {"vector from map", "{}", R::VecU8, "invalid type: map, expected a sequence at line 1 column 0"},
      {"vector element", "[1,300]", R::VecU8, "invalid value: integer `300`, expected u8 at line 1 column 6"},

      // Enums of unit variants.
      {"enum known", "\"Degraded\"", R::Health, "OK"},
      {"enum unknown", "\"normal\"", R::Health,
       "unknown variant `normal`, expected one of `Normal`, `Degraded`, `Impaired` at line 1 column 8"},
      {"enum not a string", "5", R::Health,
       "invalid type: integer `5`, expected variant identifier at line 1 column 1"},

      // Records.
      {"missing required field", "{}", R::Typed, "missing field `type` at line 1 column 2"},
      {"missing field in nested list", "{\"hits\":[{\"label\":\"x\"}]}", R::Hits,
       "missing field `sha256` at line 1 column 22"},
      {"repeated key", "{\"ok\":true,\"ok\":true}", R::Reply, "duplicate field `ok` at line 1 column 15"},
      {"repeated key before blank", "{\"ok\":true,\"ok\" :true}", R::Reply, "duplicate field `ok` at line 1 column 16"},
      {"repeated key at end of text", "{\"ok\":true,\"ok\"", R::Reply, "duplicate field `ok` at line 1 column 15"},
      {"first missing in declaration order", "{\"needs_enrol\":null}", R::Reply,
       "missing field `ok` at line 1 column 20"},
      {"second missing", "{\"ok\":true}", R::Reply, "missing field `message` at line 1 column 11"},
      {"optional fields absent", "{\"ok\":true,\"message\":\"m\"}", R::Reply, "OK"},
      {"optional fields null", "{\"message\":\"m\",\"ok\":false,\"deep_scan\":null,\"protection_health\":null}",
       R::Reply, "OK"},
      {"unknown keys skipped", "{\"x\":{\"y\":[1,{\"z\":null}]},\"ok\":true,\"message\":\"m\"}", R::Reply, "OK"},
      {"wrong type in record", "{\"ok\":\"yes\",\"message\":\"m\"}", R::Reply,
       "invalid type: string \"yes\", expected a boolean at line 1 column 11"},
      {"enum in record", "{\"ok\":true,\"message\":\"m\",\"protection_health\":\"normal\"}", R::Reply,
       "unknown variant `normal`, expected one of `Normal`, `Degraded`, `Impaired` at line 1 column 53"},
      {"record from string", "\"x\"", R::Status,
       "invalid type: string \"x\", expected struct DeepScanStatus at line 1 column 3"},
      {"record from null", "null", R::Status, "invalid type: null, expected struct DeepScanStatus at line 1 column 4"},
      {"array form", "[true,5,1,2,null]", R::Status, "OK"},
      {"array form too short", "[true,5,1,2]", R::Status,
       "invalid length 4, expected struct DeepScanStatus with 5 elements at line 1 column 12"},
      {"array form empty", "[]", R::Status,
       "invalid length 0, expected struct DeepScanStatus with 5 elements at line 1 column 2"},
      {"array form too long", "[true,5,1,2,null,3]", R::Status, "trailing characters at line 1 column 18"},
      {"array form wrong element", "[true,256,1,2,null]", R::Status,
       "invalid value: integer `256`, expected u8 at line 1 column 9"},
      {"array form with default", "[1]", R::Wide, "OK"},
      {"percent 256", "{\"running\":true,\"percent\":256,\"scanned\":0,\"total\":0}", R::Status,
       "invalid value: integer `256`, expected u8 at line 1 column 29"},
      {"nested positions over lines",
       "{\n  \"ok\": true,\n  \"message\": \"m\",\n  \"deep_scan\": {\n    \"running\": true,\n"
       "    \"percent\": 300\n  }\n}",
       R::Reply, "invalid value: integer `300`, expected u8 at line 6 column 18"},
      {"nested missing field over lines",
       "{\n  \"ok\": true,\n  \"message\": \"m\",\n  \"deep_scan\": {\n    \"running\": true,\n"
       "    \"percent\": 3,\n    \"scanned\": 1\n  }\n}",
       R::Reply, "missing field `total` at line 8 column 3"},
      {"scope keeps extra keys", "{\"kind\":\"process\",\"pid\":\"1\",\"exe\":\"/bin/x\"}", R::Scope, "OK"},
      {"scope pid as number", "{\"kind\":\"process\",\"pid\":1}", R::Scope,
       "invalid type: integer `1`, expected a string at line 1 column 25"},
      {"scope repeated named key", "{\"kind\":\"a\",\"kind\":\"b\"}", R::Scope,
       "duplicate field `kind` at line 1 column 18"},
      {"scope extra value is checked", "{\"kind\":\"a\",\"x\":\"\\udc00\"}", R::Scope,
       "lone leading surrogate in hex escape at line 1 column 23"},

      // Skipped values are only checked for their syntax, like a streaming reader does.
      {"skipped lone surrogate", "{\"type\":\"a\",\"x\":\"\\ud800\"}", R::Typed, "OK"},
      {"skipped invalid utf-8", "{\"type\":\"a\",\"x\":\"\xff\"}", R::Typed, "OK"},
      {"skipped huge number", "{\"type\":\"a\",\"x\":1e400}", R::Typed, "OK"},
      {"skipped deep nesting", "{\"type\":\"a\",\"x\":" + nested(300) + "}", R::Typed, "OK"},
      {"skipped trailing comma", "{\"type\":\"a\",\"x\":[1,]}", R::Typed, "expected value at line 1 column 20"},
      {"skipped trailing comma in object", "{\"type\":\"a\",\"x\":{\"a\":1,}}", R::Typed,
       "key must be a string at line 1 column 24"},
      {"skipped bad escape", "{\"type\":\"a\",\"x\":\"\\q\"}", R::Typed, "invalid escape at line 1 column 19"},

      // The first fault in document order wins.
      {"typed fault before syntax fault", "{\"ok\":\"yes\", x", R::Reply,
       "invalid type: string \"yes\", expected a boolean at line 1 column 11"},
      {"syntax fault before typed fault", "{\"ok\" x \"yes\"}", R::Reply, "expected `:` at line 1 column 7"},
      {"syntax fault inside value", "{\"ok\":tru}", R::Reply, "expected ident at line 1 column 10"},
      {"missing field before trailing text", "{} x", R::Typed, "missing field `type` at line 1 column 2"},
      {"duplicate before broken value", "{\"ok\":true,\"ok\":tru", R::Reply,
       "duplicate field `ok` at line 1 column 15"},
      {"syntax fault before missing field", "{\"x\":1,}", R::Typed, "trailing comma at line 1 column 8"},
      {"container type fault before its contents", "[1,]", R::Bool,
       "invalid type: sequence, expected a boolean at line 1 column 0"},
      {"value after fault in earlier member", "{\"hits\":[{\"label\":\"x\"}], \"x\": [}", R::Hits,
       "missing field `sha256` at line 1 column 22"},

      // Adjacently tagged enum.
      {"tagged data after type", "{\"type\":\"PauseProtection\",\"data\":true}", R::Cmd, "OK"},
      {"tagged data before type", "{\"data\":true,\"type\":\"PauseProtection\"}", R::Cmd, "OK"},
      {"tagged unit with null", "{\"type\":\"DeepScan\",\"data\":null}", R::Cmd, "OK"},
      {"tagged unit with value", "{\"type\":\"DeepScan\",\"data\":false}", R::Cmd,
       "invalid type: boolean `false`, expected unit variant AgentCommand::DeepScan at line 1 column 31"},
      {"tagged unit with list", "{\"type\":\"DeepScan\",\"data\":[1]}", R::Cmd,
       "invalid type: sequence, expected unit variant AgentCommand::DeepScan at line 1 column 27"},
      {"tagged missing data", "{\"type\":\"PauseProtection\"}", R::Cmd, "missing field `data` at line 1 column 26"},
      {"tagged wrong data", "{\"type\":\"PauseProtection\",\"data\":\"yes\"}", R::Cmd,
       "invalid type: string \"yes\", expected a boolean at line 1 column 38"},
      {"tagged wrong held data", "{\"data\":\"yes\",\"type\":\"PauseProtection\"}", R::Cmd,
       "invalid type: string \"yes\", expected a boolean at line 1 column 39"},
      {"tagged wrong held unit data", "{\"data\":false,\"type\":\"DeepScan\"}", R::Cmd,
       "invalid type: boolean `false`, expected unit variant AgentCommand::DeepScan at line 1 column 32"},
      {"tagged lower case name", "{\"type\":\"getstatus\"}", R::Cmd,
       "unknown variant `getstatus`, expected one of `PauseProtection`, `DeepScan`, `CancelDeepScan`, `Ping`, "
       "`GetStatus`, `CheckForUpdates` at line 1 column 19"},
      {"tagged name not a string", "{\"type\":5}", R::Cmd,
       "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {"tagged other keys skipped", "{\"type\":\"Ping\",\"client\":\"x\"}", R::Cmd, "OK"},
      {"tagged repeated type", "{\"type\":\"Ping\",\"type\":\"Ping\"}", R::Cmd,
       "duplicate field `type` at line 1 column 21"},
      {"tagged repeated data", "{\"type\":\"DeepScan\",\"data\":null,\"data\":null}", R::Cmd,
       "duplicate field `data` at line 1 column 37"},
      {"tagged repeated held data", "{\"data\":true,\"data\":true}", R::Cmd,
       "duplicate field `data` at line 1 column 19"},
      {"tagged data without type", "{\"data\":true}", R::Cmd, "missing field `type` at line 1 column 13"},
      {"tagged empty object", "{}", R::Cmd, "missing field `type` at line 1 column 2"},
      {"tagged array form", "[\"PauseProtection\",true]", R::Cmd, "OK"},
      {"tagged array form unit", "[\"DeepScan\",null]", R::Cmd, "OK"},
      {"tagged array form short", "[\"DeepScan\"]", R::Cmd,
       "invalid length 1, expected adjacently tagged enum AgentCommand at line 1 column 12"},
      {"tagged array form empty", "[]", R::Cmd,
       "invalid length 0, expected adjacently tagged enum AgentCommand at line 1 column 2"},
      {"tagged array form long", "[\"Ping\",null,1]", R::Cmd, "trailing characters at line 1 column 14"},
      {"tagged other kind", "5", R::Cmd,
       "invalid type: integer `5`, expected adjacently tagged enum AgentCommand at line 1 column 1"},
      {"tagged empty body", "", R::Cmd, "EOF while parsing a value at line 1 column 0"},
  };
  return cases;
}

class JsonMessages : public ::testing::TestWithParam<MessageCase> {};

// Prints the input along with a mismatch, since the parameter name alone does not show escapes or
// blanks.
TEST_P(JsonMessages, ReadsAsExpected) {
  const MessageCase& c = GetParam();
  EXPECT_EQ(run(c.reader, c.text), c.expected) << "input: " << c.text;
}

// Names are cleaned for gtest by turning each non-alphanumeric character into '_', so "u8 256"
// becomes u8_256. The names must stay distinct after this mapping, because gtest rejects repeated
// parameter names.
INSTANTIATE_TEST_SUITE_P(Table, JsonMessages, ::testing::ValuesIn(message_cases()),
                         [](const ::testing::TestParamInfo<MessageCase>& info) {
                           std::string n;
                           for (char ch : std::string(info.param.name))
                             n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return n;
                         });

// ---- Values read by the typed readers ------------------------------------------------------------------------

TEST(JsonReaders, RecordValues) {
  // deep_scan is given in array form inside an object document, and the unknown "extra" member is
  // skipped.
  auto r = read_json<Reply>(
      "{\"ok\":true,\"message\":\"m\",\"needs_enrol\":false,\"deep_scan\":[true,5,10,20,\"/x\"],"
      "\"protection_health\":\"Impaired\",\"extra\":[1,2]}",
      reply_reader());
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->message, "m");
  EXPECT_EQ(r->needs_enrol, false);
  ASSERT_TRUE(r->deep_scan);
  EXPECT_TRUE(r->deep_scan->running);
  EXPECT_EQ(r->deep_scan->percent, 5);
  EXPECT_EQ(r->deep_scan->scanned, 10u);
  EXPECT_EQ(r->deep_scan->total, 20u);
  EXPECT_EQ(r->deep_scan->last_path, "/x");
  EXPECT_EQ(r->health, Health::Impaired);

  // Optionals that are absent stay unset instead of taking a default.
  auto bare = read_json<Reply>("{\"message\":\"m\",\"ok\":false}", reply_reader());
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->needs_enrol);
  EXPECT_FALSE(bare->deep_scan);
  EXPECT_FALSE(bare->health);
}

// The full 128-bit maximum reads exactly. With the array form, [5] leaves n at its default and
// [5,9] overwrites it.
TEST(JsonReaders, DefaultsAndWideIntegers) {
  auto w = read_json<Wide>("{\"v\":340282366920938463463374607431768211455}", wide_reader());
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->v == ~static_cast<unsigned __int128>(0));
  EXPECT_EQ(w->n, 7u);
  auto a = read_json<Wide>("[5]", wide_reader());
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->v == 5);
  EXPECT_EQ(a->n, 7u);
  auto b = read_json<Wide>("[5,9]", wide_reader());
  ASSERT_TRUE(b);
  EXPECT_EQ(b->n, 9u);
  // The signed 128-bit minimum, -2^127, reads; its positive counterpart 2^127 is one past the
  // maximum and must fail.
  auto i = read_json<__int128>("-170141183460469231731687303715884105728", i128_reader());
  ASSERT_TRUE(i);
  // Shifting 1 left by 127 as unsigned and converting to signed gives the most negative value,
  // which is what the text should read as.
  EXPECT_TRUE(*i == static_cast<__int128>(static_cast<unsigned __int128>(1) << 127));
  EXPECT_FALSE(read_json<__int128>("170141183460469231731687303715884105728", i128_reader()));
}

// "exe" appears twice, and only the later object survives in extra. A null pid leaves the optional
// unset instead of failing.
TEST(JsonReaders, ScopeKeepsExtraEntriesLaterWins) {
  auto s = read_json<Scope>("{\"exe\":1,\"kind\":\"process\",\"exe\":{\"a\":[true]},\"pid\":null}", scope_reader());
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(s->kind, "process");
  EXPECT_FALSE(s->pid);
  ASSERT_EQ(s->extra.size(), 1u);
  EXPECT_EQ(to_compact(s->extra["exe"]), "{\"a\":[true]}");
}

// Unlike Scope, the raw text keeps both "exe" members, in document order. The 5000-character named
// strings check that listed members are cut out cleanly wherever they fall, even when large. The
// array form has no unnamed members, so it gives "{}".
TEST(JsonReaders, RestObjectKeepsUnlistedMembersAsText) {
  struct Case {
    std::string text;
    std::string extra;
  };
  const std::string long_kind(5000, 'k');
  const std::vector<Case> cases = {
      {R"({"exe":1,"kind":"process","exe":{"a":[true]},"pid":null})", R"({"exe":1,"exe":{"a":[true]}})"},
      // White space between members goes, inside values it stays.
      {" { \"kind\" : \"k\" , \"a\" : [ 1 , 2 ] ,\n \"b\":\"x y\" } ", R"({"a":[ 1 , 2 ],"b":"x y"})"},
      // Keys are written back as the writers write them.
      {R"({"\u0041\n\/\u00e9\ud83d\ude00\u0001\"":0,"kind":"k"})", "{\"A\\n/\xc3\xa9\xf0\x9f\x98\x80\\u0001\\\"\":0}"},
      // Listed members before, between and after the others, large ones too.
      {R"({"a":1,"kind":")" + long_kind + R"(","b":2,"pid":")" + long_kind + R"("})", R"({"a":1,"b":2})"},
      {R"({"kind":"k","pid":"1"})", "{}"},
      {R"(["k","1"])", "{}"},
  };
  for (const Case& c : cases) {
    auto s = read_json<RawScope>(c.text, raw_scope_reader());
    ASSERT_TRUE(s) << c.text << ": " << s.error().display();
    EXPECT_EQ(s->extra.text(), c.extra) << c.text;
  }

  // Faults read as with the members taken as trees.
  const std::vector<std::string> faults = {
      R"({"kind":"a","x":"\udc00"})",
      R"({"kind":"a","x":})",
      R"({"kind":"a","x":[1,]})",
      R"({"kind":"a","x":1)",
      R"({"kind":"a","x")",
      R"({"kind":1,"x":2})",
      R"({"x":2,"x":3})",
      R"({"x":1,"kind":"a","x":tru})",
      R"({"x":1,"kind":"a",})",
      "{\"x\":\"\xff\"}",
  };
  // The raw reader must fail on each text, and with the same message and position as the
  // tree-based scope reader.
  for (const std::string& text : faults) {
    EXPECT_NE(outcome(text, raw_scope_reader()), "OK") << text;
    EXPECT_EQ(outcome(text, raw_scope_reader()), outcome(text, scope_reader())) << text;
  }
}

// data may come before or after type, may be null or missing for unit variants, and may sit among
// other keys that are skipped; the array form and surrounding blanks also read.
TEST(JsonReaders, TaggedEnumValues) {
  using K = Command::Kind;
  struct Case {
    const char* text;
    Command expected;
  };
  const Case cases[] = {
      {"{\"type\":\"PauseProtection\",\"data\":true}", {K::PauseProtection, true}},
      {"{\"data\":false,\"type\":\"PauseProtection\"}", {K::PauseProtection, false}},
      {"{\"type\":\"DeepScan\"}", {K::DeepScan}},
      {"{\"data\":null,\"type\":\"CancelDeepScan\",\"x\":1}", {K::CancelDeepScan}},
      {"{\"type\":\"Ping\",\"client\":\"x\"}", {K::Ping}},
      {"[\"GetStatus\",null]", {K::GetStatus}},
      {" { \"type\" : \"CheckForUpdates\" } ", {K::CheckForUpdates}},
  };
  for (const auto& c : cases) {
    auto r = read_json<Command>(c.text, command_reader());
    ASSERT_TRUE(r) << c.text << ": " << r.error().display();
    EXPECT_EQ(*r, c.expected) << c.text;
  }
}

TEST(JsonReaders, MapsAndVectors) {
  auto m = read_json<std::map<std::string, std::uint64_t>>("{\"b\":1,\"a\":2,\"b\":3}");
  ASSERT_TRUE(m);
  EXPECT_EQ((*m), (std::map<std::string, std::uint64_t>{{"a", 2}, {"b", 3}}));
  auto o = read_json("{\"b\":1,\"a\":2,\"b\":3}", ordered_map_of<std::uint64_t>(u64_reader()));
  ASSERT_TRUE(o);
  ASSERT_EQ(o->size(), 2u);
  EXPECT_EQ((*o)[0], (std::pair<std::string, std::uint64_t>{"b", 3}));
  EXPECT_EQ((*o)[1], (std::pair<std::string, std::uint64_t>{"a", 2}));
  auto v = read_json<std::vector<std::optional<std::string>>>("[\"a\",null,\"\\u00e9\"]");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (std::vector<std::optional<std::string>>{"a", std::nullopt, "\xc3\xa9"}));
  auto bad = read_json<std::map<std::string, std::uint64_t>>("[]");
  ASSERT_FALSE(bad);
  // A map reader given a list reports the type error before the opening bracket, at column 0.
  EXPECT_EQ(bad.error().display(), "invalid type: sequence, expected a map at line 1 column 0");
}

// Capacity equal to size shows the outer list was allocated once at its final length, with no
// spare growth left behind.
TEST(JsonReaders, ListsAreMadeOnceWithTheirExactLength) {
  std::string text = "[";
  for (int i = 0; i < 1000; ++i) text += std::string(i != 0 ? "," : "") + "[\"x\",[1,{}]]";
  text += "]";
  auto v = read_json(text, vector_of<std::vector<Value>>(vector_of<Value>(value_reader())));
  ASSERT_TRUE(v) << v.error().display();
  EXPECT_EQ(v->size(), 1000u);
  EXPECT_EQ(v->capacity(), v->size());
  // A list the look-ahead cannot skip is read as before: the reader's own message.
  auto bad = read_json<std::vector<std::uint64_t>>("[1,2,\"x\",]");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "invalid type: string \"x\", expected u64 at line 1 column 8");
}

// vector_up_to(reader, 3) keeps at most three elements. items holds those, and listed counts every
// element in the list.
TEST(JsonReaders, CappedListStopsReadingAtItsCap) {
  int reads = 0;
  // Counts how many elements were handed to the element reader, as opposed to only being checked.
  const Reader<std::uint64_t> counted = [&](Deserializer& de) {
    ++reads;
    return u64_reader()(de);
  };
  struct Case {
    const char* text;
    std::size_t items, listed;
    int reads;
    std::string error;  // empty: read
  };
  // With [1,"x",3,4] the element reader runs twice and the read stops at the first error. The
  // elements past the cap are never read as u64, so "x" and [null] there are accepted as long as
  // their syntax holds.
  const std::vector<Case> cases = {
      {"[]", 0, 0, 0, ""},
      {"[1,2]", 2, 2, 2, ""},
      {"[1,2,3]", 3, 3, 3, ""},
      // Past the cap the elements are checked and counted, whatever their kind.
      {"[1,2,3,\"x\",[null],{\"a\":{}}]", 3, 6, 3, ""},
      {"[1,\"x\",3,4]", 0, 0, 2, "invalid type: string \"x\", expected u64 at line 1 column 6"},
      {"[1,2,3,[1,]]", 0, 0, 3, "trailing comma at line 1 column 11"},
      {"[1,2,3,\"\\udc00\"]", 0, 0, 3, "lone leading surrogate in hex escape at line 1 column 14"},
      {"[1,2,3,4", 0, 0, 3, "EOF while parsing a list at line 1 column 8"},
  };
  for (const Case& c : cases) {
    // Reset for each case, since the lambda captures one counter shared by all cases.
    reads = 0;
    auto r = read_json(c.text, vector_up_to(counted, 3));
    EXPECT_EQ(reads, c.reads) << c.text;
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().display();
      EXPECT_EQ(r->items.size(), c.items) << c.text;
      EXPECT_EQ(r->listed, c.listed) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().display(), c.error) << c.text;
    }
  }
}

// Each element goes to the sink as it is read, none is kept; faults are those of the list read whole, and the
// elements before a fault have already been handed out.
TEST(JsonReaders, EachOfHandsOutElementsOneAtATime) {
  struct Case {
    const char* text;
    std::vector<std::uint64_t> seen;
    std::string error;  // empty: read
  };
  const std::vector<Case> cases = {
      {"[]", {}, ""},
      {" [ 1 , 2,3 ] ", {1, 2, 3}, ""},
      {"[1,\"x\",3]", {1}, "invalid type: string \"x\", expected u64 at line 1 column 6"},
      {"[1,2,]", {1, 2}, "trailing comma at line 1 column 6"},
      {"[1,2", {1, 2}, "EOF while parsing a list at line 1 column 4"},
      {"{}", {}, "invalid type: map, expected a sequence at line 1 column 0"},
  };
  for (const Case& c : cases) {
    std::vector<std::uint64_t> seen;
    // On success each_of returns how many elements it handed to the sink, compared below with the
    // number seen.
    auto r = read_json(c.text, each_of<std::uint64_t>(u64_reader(), [&](std::uint64_t&& v) { seen.push_back(v); }));
    EXPECT_EQ(seen, c.seen) << c.text;
    // The same text read as a whole vector must succeed or fail with exactly the same message as
    // the streaming read.
    auto whole = read_json<std::vector<std::uint64_t>>(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().display();
      EXPECT_EQ(*r, c.seen.size()) << c.text;
      ASSERT_TRUE(whole) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().display(), c.error) << c.text;
      ASSERT_FALSE(whole) << c.text;
      EXPECT_EQ(whole.error().display(), c.error) << c.text;
    }
  }
}

// A list of texts reads exactly as a vector of strings does: the same texts, or the same message at the same place.
TEST(JsonReaders, TextListReadsAsAVectorOfStrings) {
  std::string long_list = "[";
  // 5000 distinct texts, "t0" to "t4999", for a list long enough to need more than a small buffer.
  for (int i = 0; i < 5000; ++i) long_list += std::string(i != 0 ? "," : "") + "\"t" + std::to_string(i) + "\"";
  long_list += "]";
  const std::vector<std::string> texts = {
      "[]",
      " [ ] ",
      "[\"\"]",
      "[\"\",\"\",\"\"]",
      "[\"a\",\"bc\",\"\",\"def\"]",
      "[ \"a\" ,\n\t\"b\" ]",
      R"(["\u0000","a\u0000b","\"\\\/\b\f\n\r\t","\u00e9\ud83d\ude00"])",
      "[\"\xc3\xa9\"]",
      long_list,
      // Faults: each with the vector reader's message and position.
      "null",
      "{}",
      "\"a\"",
      "[1]",
      "[\"a\",null]",
      "[\"a\",[\"b\"]]",
      "[\"a\",]",
      "[\"a\" \"b\"]",
      "[\"a\"",
      "[\"a",
      "[",
      R"(["\udc00"])",
      R"(["\x"])",
      "[\"\xff\"]",
      std::string("[\"a\x01\"]"),
  };
  for (const std::string& text : texts) {
    const auto list = read_json<TextList>(text);
    const auto vector = read_json<std::vector<std::string>>(text);
    // Both readers must agree on success before their contents or messages are compared.
    ASSERT_EQ(static_cast<bool>(list), static_cast<bool>(vector)) << text;
    if (vector) {
      EXPECT_EQ(std::vector<std::string>(list->begin(), list->end()), *vector) << text;
    } else {
      EXPECT_EQ(list.error().display(), vector.error().display()) << text;
    }
  }
}

// Each case repeats one item 1000 times. spare_bytes() must stay within an eighth of bytes() plus
// 64. For the escape case the 12 source characters per text decode to 2 bytes, so room sized from
// the source text, 12000 bytes, would be far over the 2000/8+64 = 314 allowed.
TEST(JsonReaders, TextListIsMadeOnceWithRoomForItsTextsOnly) {
  struct Case {
    const char* name;
    std::string item;  // repeated 1000 times
  };
  const std::vector<Case> cases = {
      {"plain texts", "\"xyz\""},
      {"empty texts", "\"\""},
      {"escapes that shorten the texts", R"("\u0041\u0042")"},
      {"white space around the texts", "  \"x\"  "},
  };
  for (const Case& c : cases) {
    std::string text = "[";
    for (int i = 0; i < 1000; ++i) text += (i != 0 ? "," : "") + c.item;
    text += "]";
    const auto list = read_json<TextList>(text);
    ASSERT_TRUE(list) << c.name << ": " << list.error().display();
    EXPECT_EQ(list->size(), 1000U) << c.name;
    EXPECT_LE(list->spare_bytes(), list->bytes() / 8 + 64) << c.name;
  }
}

// A raw value is checked exactly as the tree reader checks a value: same messages, same positions.
TEST(JsonRawValue, ChecksAsTheTreeReaderDoes) {
  // The list covers valid documents, bad surrogates and invalid UTF-8 next to escapes, syntax
  // errors, numbers out of range, nesting of 201 levels, trailing text, empty input, a repeated
  // key and a raw tab, so that the two parsers' results can be compared case by case.
  const std::vector<std::string> texts = {
      "null",
      " {\"a\":[1,2.5,\"x\",true,{}]} ",
      "\"\\ud800\"",
      "\"\\udc00\"",
      "\"\xff\"",
      // Invalid UTF-8 next to escapes, and other faults after it in the same string.
      "\"a\xe2\\u0080b\"",
      "\"\\u00e9\x80\"",
      "[\"\xc3\\n\", 1]",
      "\"\xff\\q\"",
      "\"\xff\x01\"",
      "\"\xff",
      "{\"k\":\"\xc3\xa9\\ud83d\\ude00\xf0\x9f\x98\x80\"}",
      "[1,]",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "tru",
      "1e400",
      "-",
      "\"\\q\"",
      "[" + std::string(200, '[') + std::string(200, ']') + "]",
      "[1] x",
      "",
      "{\"a\":1,\"a\":2}",
      "\"a\tb\"",
  };
  for (const std::string& text : texts) {
    Result<Value> tree = parse(text);
    Result<RawValue> raw = RawValue::parse(text);
    ASSERT_EQ(static_cast<bool>(raw), static_cast<bool>(tree)) << text;
    if (!tree) {
      EXPECT_EQ(raw.error().display(), tree.error().display()) << text;
    } else {
      // On success both sides are turned into ordered_json and compared as compact text, so the
      // raw value must hold the same tree.
      EXPECT_EQ(to_compact(to_ordered_json(raw->tree())), to_compact(to_ordered_json(*tree))) << text;
    }
  }
}

// text() drops the blanks around the document but keeps the inner text as written, escapes
// included. size() counts distinct keys, so "a" repeated gives 3. find and at return the later
// repeat, at throws std::out_of_range for a missing key, and number_text and as_string give empty
// text for values of another kind.
TEST(JsonRawValue, LooksIntoItsText) {
  const RawValue object = RawValue::parse(R"( {"a":1,"b":"x\u00e9","a":[true,{"c":null}],"d":true} )").value();
  EXPECT_EQ(object.text(), R"({"a":1,"b":"x\u00e9","a":[true,{"c":null}],"d":true})");
  EXPECT_TRUE(object.is_object());
  EXPECT_EQ(object.size(), 3u);  // distinct keys
  ASSERT_TRUE(object.find("a"));
  EXPECT_EQ(object.find("a")->text(), R"([true,{"c":null}])");  // the later repeat
  EXPECT_EQ(object.find("a")->size(), 2u);
  EXPECT_EQ(object.at("b").as_string(), "x\xc3\xa9");
  EXPECT_TRUE(object.at("d").as_bool());
  EXPECT_FALSE(object.find("c"));
  EXPECT_THROW((void)object.at("c"), std::out_of_range);
  EXPECT_EQ(RawValue::parse("-1.5e3")->number_text(), "-1.5e3");
  EXPECT_EQ(RawValue::parse("\"1\"")->number_text(), "");
  EXPECT_EQ(RawValue::parse("5")->as_string(), "");
  EXPECT_FALSE(RawValue::parse("[1]")->find("a"));
  EXPECT_TRUE(RawValue().is_null());

  // trusted wraps the text as it stands without parsing it. add_member appends to the text even
  // when the key repeats, while size and at still follow the distinct-key rule, so "k" reads as 3.
  RawValue built = RawValue::trusted("{}");
  EXPECT_TRUE(built.empty());
  built.add_member("k", RawValue::parse("1").value());
  built.add_member("q\"", RawValue::parse("[2]").value());
  built.add_member("k", RawValue::parse("3").value());
  EXPECT_EQ(built.text(), R"({"k":1,"q\"":[2],"k":3})");
  EXPECT_EQ(built.size(), 2u);
  EXPECT_EQ(built.at("k").number_text(), "3");
}

// Every single-character escape decodes, and a surrogate pair becomes one four-byte UTF-8
// sequence.
TEST(JsonReaders, StringEscapesDecoded) {
  auto s = read_json<std::string>(R"("a\"\\\/\b\f\n\r\t\u0041\ud83d\ude00")");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, "a\"\\/\b\f\n\r\tA\xf0\x9f\x98\x80");
}

// EXPECT_DOUBLE_EQ allows a few units in the last place; exact rounding is checked in the next
// test.
TEST(JsonReaders, FloatValues) {
  // Decimal texts read as the nearest double in the common cases.
  const std::pair<const char*, double> cases[] = {
      {"0.1", 0.1},    {"-2.5e3", -2500.0}, {"1E2", 100.0}, {"123456789012345678901234567890", 1.2345678901234568e29},
      {"1e-400", 0.0}, {"5", 5.0},          {"-7", -7.0},
  };
  for (const auto& [text, expected] : cases) {
    auto d = read_json<double>(text);
    ASSERT_TRUE(d) << text;
    EXPECT_DOUBLE_EQ(*d, expected) << text;
  }
}

// Each text is also read as the second element of a list, and the bits must match the standalone
// read. 9007199254740993 is 2^53+1, halfway between two doubles, so it rounds to the even one,
// 2^53; the tiny extra fraction in the next case tips it up to 2^53+2. 2.5e-324 rounds up to the
// smallest subnormal.
TEST(JsonReaders, FloatValuesRoundCorrectly) {
  // Each text reads as exactly the nearest double, bit for bit, including the ends of the range and texts with
  // more digits than a 64-bit significand holds.
  const std::pair<const char*, double> cases[] = {
      {"0.1", 0.1},
      {"0.3", 0.3},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"2.2250738585072014e-308", 2.2250738585072014e-308},
      {"4.9406564584124654e-324", 4.9406564584124654e-324},
      {"2.5e-324", 4.9406564584124654e-324},
      {"8.98846567431158e307", 8.98846567431158e307},
      {"9007199254740993", 9007199254740992.0},
      {"9007199254740993.0000000000000000001", 9007199254740994.0},
      {"0.30000000000000001665334536937734810635447502136230468750000001", 0.30000000000000004},
      {"-1.2345678901234567e-300", -1.2345678901234567e-300},
      {"123456789012345678901234567890e-10", 12345678901234567890.1234567890},
  };
  for (const auto& [text, expected] : cases) {
    auto d = read_json<double>(text);
    ASSERT_TRUE(d) << text;
    EXPECT_EQ(*d, expected) << text;
    auto in_list = read_json<std::vector<double>>(std::string("[1,") + text + "]");
    ASSERT_TRUE(in_list) << text;
    ASSERT_EQ(in_list->size(), 2u) << text;
    EXPECT_EQ((*in_list)[1], expected) << text;
  }
  // Negative zero must keep its sign bit; a comparison with 0.0 would not show the difference.
  auto negative_zero = read_json<double>("-0.0");
  ASSERT_TRUE(negative_zero);
  EXPECT_TRUE(std::signbit(*negative_zero));
}

// The wording changes with the number of variants: none, one, two joined by "or", and three or
// more as "one of". Floats are shown with a decimal point and without an exponent, so 1e-7 prints
// as 0.0000001.
TEST(JsonReaders, ErrorHelpersTexts) {
  EXPECT_EQ(unknown_variant("x", {}).message, "unknown variant `x`, there are no variants");
  EXPECT_EQ(unknown_variant("x", {"A"}).message, "unknown variant `x`, expected `A`");
  EXPECT_EQ(unknown_variant("x", {"A", "B"}).message, "unknown variant `x`, expected `A` or `B`");
  EXPECT_EQ(unknown_variant("x", {"A", "B", "C"}).message, "unknown variant `x`, expected one of `A`, `B`, `C`");
  EXPECT_EQ(invalid_length(3, "a tuple").message, "invalid length 3, expected a tuple");
  EXPECT_EQ(Unexpected::floating(1.5).text, "floating point `1.5`");
  EXPECT_EQ(Unexpected::floating(100.0).text, "floating point `100.0`");
  EXPECT_EQ(Unexpected::floating(1e-7).text, "floating point `0.0000001`");
  EXPECT_EQ(Unexpected::string("a\tb").text, "string \"a\\tb\"");
}

// ---- parse and Value -----------------------------------------------------------------------------------------

TEST(JsonParse, KeepsOrderRepeatsAndNumberText) {
  // parse keeps every member in source order, repeats included, and keeps each number's original
  // text.
  auto v = parse("{\"b\":1,\"a\":-0,\"b\":1.50e1,\"n\":null,\"l\":[true,\"x\"]}");
  ASSERT_TRUE(v) << v.error().display();
  ASSERT_TRUE(v->is_object());
  const auto& m = v->members();
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[0].key, "b");
  EXPECT_EQ(m[1].key, "a");
  EXPECT_EQ(m[2].key, "b");
  EXPECT_EQ(m[1].value.number_text(), "-0");
  EXPECT_EQ(m[2].value.number_text(), "1.50e1");
  EXPECT_TRUE(m[3].value.is_null());
  ASSERT_EQ(m[4].value.items().size(), 2u);
  EXPECT_EQ(m[4].value.items()[1].as_string(), "x");
  ASSERT_NE(v->find("b"), nullptr);
  // find returns the later of the repeated keys, as the typed readers do.
  EXPECT_EQ(v->find("b")->number_text(), "1.50e1");  // the later occurrence
  EXPECT_EQ(v->find("zz"), nullptr);
  EXPECT_EQ(m[2].value.as_f64(), 15.0);
  // as_u64 fails for 1.50e1 even though its value is 15, so whole numbers written with a fraction
  // or exponent are not taken as integers.
  EXPECT_FALSE(m[2].value.as_u64());
  EXPECT_EQ(m[0].value.as_u64(), 1u);
  // In the converted object, the repeated "b" holds its first position with its later value, and
  // -0 becomes the float -0.0.
  EXPECT_EQ(to_compact(to_ordered_json(*v)), "{\"b\":15.0,\"a\":-0.0,\"n\":null,\"l\":[true,\"x\"]}");
}

TEST(JsonParse, Positions) {
  //            0123456789
  auto v = parse("{\"k\": [1,\n  \"ab\"]}");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->before(), (Position{1, 0}));
  EXPECT_EQ(v->end(), (Position{2, 8}));
  const Member& k = v->members()[0];
  EXPECT_EQ(k.key_end, (Position{1, 4}));
  EXPECT_EQ(k.value.before(), (Position{1, 6}));
  EXPECT_EQ(k.value.end(), (Position{2, 7}));
  EXPECT_EQ(k.value.items()[0].before(), (Position{1, 7}));
  EXPECT_EQ(k.value.items()[0].end(), (Position{1, 8}));
  EXPECT_EQ(k.value.items()[1].before(), (Position{2, 2}));
  EXPECT_EQ(k.value.items()[1].end(), (Position{2, 6}));
}

TEST(JsonParse, NumbersToOrderedJson) {
  struct Case {
    const char* text;
    const char* compact;
    ordered_json::value_t type;
  };
  const Case cases[] = {
      {"0", "0", ordered_json::value_t::number_unsigned},
      {"18446744073709551615", "18446744073709551615", ordered_json::value_t::number_unsigned},
      {"18446744073709551616", "1.8446744073709552e19", ordered_json::value_t::number_float},
      {"-9223372036854775808", "-9223372036854775808", ordered_json::value_t::number_integer},
      {"-9223372036854775809", "-9.223372036854776e18", ordered_json::value_t::number_float},
      {"-0", "-0.0", ordered_json::value_t::number_float},
      {"1.5", "1.5", ordered_json::value_t::number_float},
      {"1e20", "1e20", ordered_json::value_t::number_float},
      {"1e16", "1e16", ordered_json::value_t::number_float},
      {"1e15", "1000000000000000.0", ordered_json::value_t::number_float},
      {"0.0001", "0.0001", ordered_json::value_t::number_float},
      {"0.00001234", "0.00001234", ordered_json::value_t::number_float},
      {"0.000001", "1e-6", ordered_json::value_t::number_float},
      {"1234567.0e-13", "1.234567e-7", ordered_json::value_t::number_float},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text;
    auto j = to_ordered_json(*v);
    EXPECT_EQ(j.type(), c.type) << c.text;
    EXPECT_EQ(to_compact(j), c.compact) << c.text;
  }
}

TEST(JsonParse, LargeDocumentsAreLinear) {
  // Many keys and a long multi-line text: must finish quickly (no quadratic steps).
  std::string text = "{";
  for (int i = 0; i < 100000; ++i) {
    if (i > 0) text += ",\n";
    text += "\"k" + std::to_string(i) + "\": [" + std::to_string(i) + ", " + std::to_string(i) + "]";
  }
  text += "}";
  auto v = parse(text);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->members().size(), 100000u);
  EXPECT_EQ(v->members().back().value.end().line, 100000u);
  auto j = to_ordered_json(*v);
  EXPECT_EQ(j.size(), 100000u);
  auto bad = read_json<std::map<std::string, std::vector<std::uint8_t>>>(text);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "invalid value: integer `256`, expected u8 at line 257 column 12");
}

// ---- Writers -------------------------------------------------------------------------------------------------

TEST(JsonWriters, Compact) {
  // ordered_json keeps insertion order, so "type" is written before "data".
  ordered_json j = ordered_json::object();
  j["type"] = "PauseProtection";
  j["data"] = true;
  EXPECT_EQ(to_compact(j), "{\"type\":\"PauseProtection\",\"data\":true}");
  EXPECT_EQ(to_compact(ordered_json::array()), "[]");
  EXPECT_EQ(to_compact(ordered_json::object()), "{}");
  EXPECT_EQ(to_compact(nullptr), "null");
  EXPECT_EQ(to_compact(-5), "-5");
  EXPECT_EQ(to_compact(std::uint64_t{18446744073709551615ull}), "18446744073709551615");
  // NaN has no JSON number form and is written as null.
  EXPECT_EQ(to_compact(std::nan("")), "null");
  EXPECT_EQ(to_compact(ordered_json::array({1, "a", nullptr, ordered_json::array()})), "[1,\"a\",null,[]]");
}

TEST(JsonWriters, StringEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x01\x1f\x00", 3), "\"\\u0001\\u001f\\u0000\""},
      {"/ \x7f \xc3\xa9 \xe2\x82\xac", "\"/ \x7f \xc3\xa9 \xe2\x82\xac\""},
      {"a\xff"
       "b",
       "\"a\xef\xbf\xbd"
       "b\""},  // invalid UTF-8 becomes U+FFFD
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(to_compact(ordered_json(in)), out);
    EXPECT_EQ(canonical_json(ordered_json(in)), out);
  }
  // Long texts are scanned several bytes at a time: each escaped byte at every place of a 20-byte text, and bytes
  // next to the escaped ones (blank, 0x7f, 0x80 and up) that stay as they are.
  const std::pair<char, std::string> escaped[] = {
      {'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\x1f', "\\u001f"}, {'\0', "\\u0000"}};
  // before, the escaped byte and after always make 20 bytes, with the escaped byte moved through
  // every position. The trailing blank and multi-byte sequence must pass through unchanged.
  for (const auto& [c, written] : escaped) {
    for (std::size_t at = 0; at < 20; ++at) {
      const std::string before(at, 'a'), after(19 - at, '\x7f');
      const std::string in = before + c + after + " \xc3\xa9";
      EXPECT_EQ(to_compact(ordered_json(in)), "\"" + before + written + after + " \xc3\xa9\"") << at;
    }
  }
}

// Indentation is two spaces per level, "key": value has a blank after the colon, and empty
// containers stay "[]" or "{}" on one line.
TEST(JsonWriters, Pretty) {
  ordered_json j = ordered_json::object();
  j["a"] = 1;
  j["b"] = ordered_json::array({true, ordered_json::object()});
  j["c"] = ordered_json::array();
  j["d"] = ordered_json::object({{"x", "y"}});
  EXPECT_EQ(to_pretty(j),
            "{\n  \"a\": 1,\n  \"b\": [\n    true,\n    {}\n  ],\n  \"c\": [],\n  \"d\": {\n    \"x\": \"y\"\n  }\n}");
  EXPECT_EQ(to_pretty(ordered_json::array()), "[]");
  EXPECT_EQ(to_pretty(ordered_json("s")), "\"s\"");
}

// Keys are sorted by raw bytes: 'B' comes before 'a', "a" before "aa", and the key starting with
// byte 0xc3 comes last.
TEST(JsonWriters, CanonicalOrdersKeysBytewise) {
  ordered_json j = ordered_json::object();
  j["aa"] = 1;
  j["\xc3\xa9"] = 2;
  j["B"] = 3;
  j["a"] = 4;
  EXPECT_EQ(canonical_json(j), "{\"B\":3,\"a\":4,\"aa\":1,\"\xc3\xa9\":2}");
}

// Sorting applies to objects at every depth, while arrays keep their element order.
TEST(JsonWriters, CanonicalNestedAndValues) {
  auto v = parse(R"({ "z": [ {"b": 1, "a": [ {"d": null, "c": -7} ]} ],
                     "s": "x\u0001/\u00e9", "f": 2.5, "t": true, "e": {} })");
  ASSERT_TRUE(v);
  EXPECT_EQ(
      canonical_json(to_ordered_json(*v)),
      "{\"e\":{},\"f\":2.5,\"s\":\"x\\u0001/\xc3\xa9\",\"t\":true,\"z\":[{\"a\":[{\"c\":-7,\"d\":null}],\"b\":1}]}");
}

// Objects written straight into their text, keys listed once: the canonical text (keys in bytewise order, '_'
// before 'a', upper case first) and the indented text, nested and empty objects too, are the tree writers' bytes.
TEST(JsonWriters, ObjectTextWritesWhatTheTreeWritersWrite) {
  // The enumerator order is the declaration order; the canonical pass visits members in
  // kKeys.bytewise order instead. Keys such as "a_b", "aa" and "B" test that '_' sorts before 'a'
  // and upper case before lower case.
  enum class Member : std::uint8_t { Size, Sha256, Ab, Aa, AUnderB, A, Upper, Note };
  static constexpr json::MemberKeys<Member, Member::Note> kKeys(
      {"size", "sha256", "ab", "aa", "a_b", "a", "B", "note"});
  // Indexed by the enumerator's value. The Size and Note entries are never written as texts: those
  // members write a number and a null.
  const std::vector<std::string> texts = {"", "\x01 q\"\\", "", "caf\xc3\xa9", "x\xff", "y", "z", ""};
  const auto write = [&](json::ObjectText& object, const auto& order, const auto& keys) {
    for (const Member m : order) {
      switch (m) {
        case Member::Size:
          object.value(keys[m], std::uint64_t{UINT64_MAX});
          break;
        case Member::Note:
          object.value(keys[m], std::optional<std::string>());
          break;
        case Member::Sha256:
        case Member::Ab:
        case Member::Aa:
        case Member::AUnderB:
        case Member::A:
        case Member::Upper:
          object.value(keys[m], texts[static_cast<std::size_t>(m)]);
          break;
      }
    }
    object.close();
  };
  ordered_json tree = ordered_json::object();
  // The tree is filled in written() order. size and note are then overwritten, which keeps their
  // positions but changes their values to a number and a null.
  for (const Member m : kKeys.written()) tree[std::string(kKeys[m])] = texts[static_cast<std::size_t>(m)];
  tree["size"] = UINT64_MAX;
  tree["note"] = nullptr;

  std::string canonical;
  json::ObjectText compact(canonical);
  // key texts made with no indentation give compact output, which must equal canonical_json of the
  // tree.
  write(compact, kKeys.bytewise<kKeys.kCount>(), kKeys.texts({}));
  EXPECT_EQ(canonical, canonical_json(tree));

  std::string flat;
  json::ObjectText top(flat, json::indented_at(0));
  write(top, kKeys.written(), kKeys.texts(json::indented_at(0)));
  EXPECT_EQ(flat, to_pretty(tree));

  ordered_json outer = ordered_json::object();
  outer["inner"] = tree;
  outer["empty"] = ordered_json::object();
  std::string nested;
  json::ObjectText object(nested, json::indented_at(0));
  // The nested object is written straight into the text after object.key("inner"), one level
  // deeper. The empty object is closed at once and must come out as "{}".
  json::ObjectText inner(object.key("inner"), json::indented_at(1));
  write(inner, kKeys.written(), kKeys.texts(json::indented_at(1)));
  json::ObjectText(object.key("empty"), json::indented_at(1)).close();
  object.close();
  EXPECT_EQ(nested, to_pretty(outer));
}

TEST(JsonWriters, RoundTripThroughReader) {
  const std::string text = "{\"k\":[1,-2,3.25,\"\\u0000\\u001b\",{\"x\":null}],\"e\":\"\xc3\xa9\"}";
  auto v = parse(text);
  ASSERT_TRUE(v);
  EXPECT_EQ(to_compact(to_ordered_json(*v)), text);
  auto again = parse(to_pretty(to_ordered_json(*v)));
  ASSERT_TRUE(again);
  EXPECT_EQ(to_compact(to_ordered_json(*again)), to_compact(to_ordered_json(*v)));
}

}  // namespace
}  // namespace qm::json

#include "core/agent_config.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <toml++/toml.h>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <limits>

#include "qm/base/text.hpp"
#include "qm/sys/files.hpp"

// The backend URL of a newly created configuration; the build may set it.
#ifndef QM_DEFAULT_API_BASE_URL
#define QM_DEFAULT_API_BASE_URL "https://api.quillmarch.example"
#endif

namespace qm {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kConfigMode = 0600;  // the file holds the agent key

enum class Kind { Text, Number };

struct Field {
  const char* key;
  Kind kind;
  std::string Config::*text;
  std::uint64_t Config::*number;
};

// The seven keys in file order.
const Field kFields[] = {
    {"api_base_url", Kind::Text, &Config::api_base_url, nullptr},
    {"interval_seconds", Kind::Number, nullptr, &Config::interval_seconds},
    {"device_id", Kind::Text, &Config::device_id, nullptr},
    {"agent_key", Kind::Text, &Config::agent_key, nullptr},
    {"qm_update_interval_secs", Kind::Number, nullptr, &Config::qm_update_interval_secs},
    {"quick_scan_interval_seconds", Kind::Number, nullptr, &Config::quick_scan_interval_seconds},
    {"quick_scan_max_files_per_cycle", Kind::Number, nullptr, &Config::quick_scan_max_files_per_cycle},
};

std::string at_position(const toml::source_region& where) {
  return fmt::format(" at line {} column {}", where.begin.line, where.begin.column);
}

// A value as the error texts show it ("string \"x\"", "integer `-5`", ...).
std::string describe(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "string " + debug_quote(node.as_string()->get());
    case toml::node_type::integer:
      return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`", node.as_floating_point()->get());
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", node.as_boolean()->get());
    case toml::node_type::array:
      return "sequence";
    case toml::node_type::table:
      return "map";
    default:
      return "datetime";
  }
}

Status read_field(Config& config, const Field& field, const toml::node& node) {
  if (field.kind == Kind::Text) {
    if (!node.is_string()) {
      return fail(fmt::format("invalid type: {}, expected a string for key `{}`{}", describe(node), field.key,
                              at_position(node.source())));
    }
    config.*field.text = node.as_string()->get();
    return {};
  }
  if (!node.is_integer()) {
    return fail(fmt::format("invalid type: {}, expected u64 for key `{}`{}", describe(node), field.key,
                            at_position(node.source())));
  }
  const std::int64_t v = node.as_integer()->get();
  if (v < 0) {
    return fail(fmt::format("invalid value: {}, expected u64 for key `{}`{}", describe(node), field.key,
                            at_position(node.source())));
  }
  config.*field.number = static_cast<std::uint64_t>(v);
  return {};
}

// A TOML basic string: quotes, backslashes and control characters escaped.
std::string toml_quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// A cheap walk over TOML text that finds how deep its keys and values nest (each part of a dotted key or of a
// table header, each array and each inline table is one level), so that a document the parser would recurse
// through too deeply is refused before the parser sees it. It follows strings, comments and the places of keys
// and values; what it cannot make sense of is left to the parser, which then reports the fault.
class TomlNesting {
 public:
  TomlNesting(std::string_view text, std::size_t max_depth) : s_(text), max_(max_depth) {}

  Status check() {
    std::size_t table_depth = 0;
    while (ok_) {
      skip_blank_lines();
      if (at_end()) break;
      const std::size_t start = i_;
      if (peek() == '[') {
        ++i_;
        const bool array_of_tables = peek() == '[';
        if (array_of_tables) ++i_;
        skip_ws();
        const std::size_t key_at = i_;
        table_depth = key_parts(key_at, 0) + (array_of_tables ? 1 : 0);
        reach(table_depth, key_at);
      } else {
        const std::size_t key_at = i_;
        const std::size_t depth = key_parts(key_at, table_depth);
        skip_ws();
        if (peek() == '=') {
          ++i_;
          skip_ws();
          value(depth);
        }
      }
      skip_to_line_end();
      if (i_ == start) ++i_;  // always make progress
    }
    if (!ok_) {
      return fail(fmt::format("keys nested more than {} levels deep at line {} column {}", max_, line_, column_));
    }
    return {};
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  bool starts(std::string_view token) const { return s_.substr(i_).starts_with(token); }

  void skip_ws() {
    while (!at_end() && (peek() == ' ' || peek() == '\t')) ++i_;
  }
  // Blanks, line ends and comments.
  void skip_blank_lines() {
    while (!at_end()) {
      skip_ws();
      if (peek() == '#') {
        while (!at_end() && peek() != '\n') ++i_;
      }
      if (peek() != '\n' && peek() != '\r') break;
      ++i_;
    }
  }
  void skip_to_line_end() {
    while (ok_ && !at_end() && peek() != '\n') {
      if (peek() == '"' || peek() == '\'') {
        skip_string();
      } else {
        ++i_;
      }
    }
  }

  // A basic or literal string, on one line or several; an unterminated one ends at its line or the text's end.
  void skip_string() {
    const char quote = peek();
    const std::string_view triple = quote == '"' ? std::string_view("\"\"\"") : std::string_view("'''");
    const bool multi = starts(triple);
    i_ += multi ? 3 : 1;
    while (!at_end()) {
      const char c = peek();
      if (quote == '"' && c == '\\') {
        i_ += 2;
        continue;
      }
      if (!multi && c == '\n') return;
      if (multi ? starts(triple) : c == quote) {
        i_ += multi ? 3 : 1;
        // Up to two more quotes may close a multi-line string: """a"""" is `a"`.
        for (int extra = 0; multi && extra < 2 && peek() == quote; ++extra) ++i_;
        return;
      }
      ++i_;
    }
    i_ = std::min(i_, s_.size());
  }

  // A key of one or more dot-separated parts whose first part sits one level below `base`; returns the level of
  // its last part.
  std::size_t key_parts(std::size_t key_at, std::size_t base) {
    std::size_t depth = base;
    while (ok_ && !at_end()) {
      skip_ws();
      const std::size_t part_at = i_;
      if (peek() == '"' || peek() == '\'') {
        skip_string();
      } else {
        while (!at_end() && (std::isalnum(static_cast<unsigned char>(peek())) || peek() == '_' || peek() == '-')) ++i_;
      }
      if (i_ == part_at) break;  // not a key part: the parser will say what is wrong
      reach(++depth, key_at);
      skip_ws();
      if (peek() != '.') break;
      ++i_;
    }
    return depth;
  }

  // A value whose key sits at level `depth`.
  void value(std::size_t depth) {
    const char c = peek();
    if (c == '"' || c == '\'') {
      skip_string();
      return;
    }
    if (c != '[' && c != '{') {
      // A number, boolean or date: up to the next separator.
      while (!at_end() && std::string_view(",]}#\r\n").find(peek()) == std::string_view::npos) ++i_;
      return;
    }
    const bool table = c == '{';
    const char close = table ? '}' : ']';
    // An array's values sit one level down; an inline table's keys count from the table's own level.
    if (!table) reach(depth + 1, i_);
    ++i_;
    while (ok_ && !at_end()) {
      skip_blank_lines();
      if (peek() == close) {
        ++i_;
        return;
      }
      const std::size_t item_at = i_;
      if (table) {
        const std::size_t key_depth = key_parts(item_at, depth);
        skip_ws();
        if (peek() != '=') return;
        ++i_;
        skip_ws();
        value(key_depth);
      } else {
        value(depth + 1);
      }
      skip_blank_lines();
      if (peek() == ',') {
        ++i_;
      } else if (peek() != close || i_ == item_at) {
        return;
      }
    }
  }

  // Notes that the text reaches level `depth` at offset `at`; past the limit the walk stops there.
  void reach(std::size_t depth, std::size_t at) {
    if (!ok_ || depth <= max_) return;
    ok_ = false;
    line_ = 1;
    std::size_t line_start = 0;
    for (std::size_t k = 0; k < at && k < s_.size(); ++k) {
      if (s_[k] == '\n') {
        ++line_;
        line_start = k + 1;
      }
    }
    column_ = at - line_start + 1;
  }

  std::string_view s_;
  std::size_t max_;
  std::size_t i_ = 0;
  bool ok_ = true;
  std::size_t line_ = 0;
  std::size_t column_ = 0;
};

}  // namespace

std::string_view default_api_base_url() { return QM_DEFAULT_API_BASE_URL; }

Config default_config() {
  Config c;
  c.api_base_url = std::string(default_api_base_url());
  return c;
}

fs::path config_toml_path(const QuillMarchDirs& dirs) { return dirs.config_dir / "config.toml"; }

Result<Config> parse_config_toml(std::string_view text) {
  // The parser recurses once per level of nesting (a dotted key of 100,000 parts would exhaust the stack).
  QM_TRY(TomlNesting(text, kMaxConfigNesting).check());
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return fail(fmt::format("{}{}", e.description(), at_position(e.source())));
  }
  Config config;
  for (const Field& field : kFields) {
    if (const toml::node* node = table.get(field.key)) QM_TRY(read_field(config, field, *node));
  }
  return config;
}

Result<std::string> render_config_toml(const Config& config) {
  constexpr auto kMaxTomlInteger = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::string out;
  for (const Field& field : kFields) {
    if (field.kind == Kind::Text) {
      const std::string& value = config.*field.text;
      // The value itself is left out of the text: it may be the agent key.
      if (!is_valid_utf8(value)) return fail(fmt::format("invalid UTF-8 in the text of key `{}`", field.key));
      out += fmt::format("{} = {}\n", field.key, toml_quote(value));
    } else {
      const std::uint64_t value = config.*field.number;
      if (value > kMaxTomlInteger) {
        return fail(
            fmt::format("out-of-range value for key `{}`: {} is above the TOML integer range", field.key, value));
      }
      out += fmt::format("{} = {}\n", field.key, value);
    }
  }
  return out;
}

Result<Config> load_or_create_config(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    auto parent = parent_path(path);
    if (!parent) return fail("config path has no parent");
    QM_TRY_CTX(create_dir_all(*parent), "create config dir");
    Config defaults = default_config();
    QM_TRY_ASSIGN_CTX(std::string text, render_config_toml(defaults), "render config toml");
    AtomicWriteOptions options;
    options.mode = kConfigMode;
    options.add_context = false;
    QM_TRY_CTX(write_file_atomic(path, text, options), "write config.toml");
    return defaults;
  }
  return read_config_file(path, fmt::format("read config {}", path.string()),
                          fmt::format("parse toml {}", path.string()));
}

Result<Config> read_config_file(const fs::path& path, const std::string& read_context,
                                const std::string& parse_context) {
  QM_TRY_ASSIGN_CTX(std::string text, read_file(path, kMaxStateFileBytes), read_context);
  if (!is_valid_utf8(text)) return fail(Error("stream did not contain valid UTF-8").context(read_context));
  QM_TRY_ASSIGN_CTX(Config config, parse_config_toml(text), parse_context);
  return config;
}

Status save_config(const fs::path& path, const Config& config) {
  QM_TRY_ASSIGN(std::string text, render_config_toml(config));
  AtomicWriteOptions options;
  options.mode = kConfigMode;
  options.add_context = false;
  return write_file_atomic(path, text, options);
}

Config apply_env_overrides(Config config) { return apply_env_overrides(std::move(config), process_env); }

Config apply_env_overrides(Config config, const EnvLookup& lookup) {
  auto text = [&](const char* name, std::string& field) {
    auto v = lookup(name);
    if (!v || !is_valid_utf8(*v) || trim_unicode_whitespace(*v).empty()) return;
    field = std::move(*v);
  };
  auto number = [&](const char* name, std::uint64_t& field) {
    auto v = lookup(name);
    if (!v) return;
    auto n = parse_decimal_plus<std::uint64_t>(*v);
    if (n && *n != 0) field = *n;
  };
  text("QM_API_BASE_URL", config.api_base_url);
  number("QM_INTERVAL_SECONDS", config.interval_seconds);
  number("QM_UPDATE_INTERVAL_SECS", config.qm_update_interval_secs);
  number("QM_QUICK_SCAN_INTERVAL_SECONDS", config.quick_scan_interval_seconds);
  number("QM_QUICK_SCAN_MAX_FILES_PER_CYCLE", config.quick_scan_max_files_per_cycle);
  text("QM_DEVICE_ID", config.device_id);
  text("QM_AGENT_KEY", config.agent_key);
  return config;
}

}  // namespace qm

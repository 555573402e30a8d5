// The agent's configuration file config.toml (seven keys), its defaults, and the QM_ environment overrides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/paths.hpp"
#include "qm/base/env.hpp"
#include "qm/base/error.hpp"

namespace qm {

// The seven settings, in the key order of config.toml. The member defaults are the values of keys missing from
// an existing file; a newly created file also gets the default backend URL (default_config()).
struct Config {
  std::string api_base_url;
  std::uint64_t interval_seconds = 300;
  std::string device_id;
  std::string agent_key;  // secret: never printed or put into an error text
  std::uint64_t qm_update_interval_secs = 60;
  std::uint64_t quick_scan_interval_seconds = 60;
  std::uint64_t quick_scan_max_files_per_cycle = 400;

  bool operator==(const Config&) const = default;
};

// The backend URL written into a newly created config.toml (a build setting).
std::string_view default_api_base_url();

// The contents of a newly created config.toml.
Config default_config();

// config.toml in the set's config_dir.
std::filesystem::path config_toml_path(const QuillMarchDirs& dirs);

// The deepest nesting config.toml may have: each part of a dotted key or of a table header, each array and each
// inline table is one level (`a.b = [1]` reaches 3).
inline constexpr std::size_t kMaxConfigNesting = 128;

// Reads config.toml text: root keys only, unknown keys skipped, missing keys take the Config member defaults,
// texts must be TOML strings and numbers TOML integers from 0 up. Errors are the TOML reader's message with
// its line and column, or, before the reader runs, "keys nested more than 128 levels deep at line L column C".
Result<Config> parse_config_toml(std::string_view text);

// The seven lines "key = value\n" in key order. Fails for a number above the TOML integer range or a text that
// is not valid UTF-8.
Result<std::string> render_config_toml(const Config& config);

// Reads the configuration at `path`; when the path cannot be examined, creates the file (and its directory)
// with default_config() and returns that. The file is read only when it is a regular file of at most
// kMaxStateFileBytes (1 MiB). Error contexts: "config path has no parent", "create config dir",
// "render config toml", "write config.toml", "read config {path}", "parse toml {path}".
Result<Config> load_or_create_config(const std::filesystem::path& path);

// Reads an existing config.toml as load_or_create_config does (a regular file of at most 1 MiB, UTF-8, the
// reading rules above), with `read_context` over a read failure and `parse_context` over a parse failure.
Result<Config> read_config_file(const std::filesystem::path& path, const std::string& read_context,
                                const std::string& parse_context);

// Writes `config` to `path` (mode 0600) through a temporary sibling that is flushed and renamed over the file,
// so a crash never leaves a truncated configuration. Missing directories are not created. Errors are the TOML
// writer's or the operating system's, without context.
Status save_config(const std::filesystem::path& path, const Config& config);

// Lays the QM_ variables over `config`: QM_API_BASE_URL, QM_INTERVAL_SECONDS, QM_UPDATE_INTERVAL_SECS,
// QM_QUICK_SCAN_INTERVAL_SECONDS, QM_QUICK_SCAN_MAX_FILES_PER_CYCLE, QM_DEVICE_ID, QM_AGENT_KEY. A text value
// counts when it is valid UTF-8 and not blank (stored untrimmed); a number when it is decimal ASCII digits with
// an optional leading "+", fits 64 bits and is not 0. Anything else leaves the field unchanged, silently.
Config apply_env_overrides(Config config);
Config apply_env_overrides(Config config, const EnvLookup& lookup);

}  // namespace qm

// The indicator pack of IOC sweeps: its three records, their JSON reader and the compact form the service writes,
// and the on-disk cache of the last downloaded pack with its entity tag ("ioc_pack.json", "ioc_pack.etag" in the
// `ioc` folder of the state directory).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/paths.hpp"
#include "qm/base/error.hpp"
#include "qm/json.hpp"
#include "qm/net/http.hpp"

namespace qm {

inline constexpr const char* kIocDirName = "ioc";
inline constexpr const char* kIocPackFileName = "ioc_pack.json";
inline constexpr const char* kIocEtagFileName = "ioc_pack.etag";
// A cached pack larger than this is not read (the cache counts as empty); downloads share the API body bound.
inline constexpr std::uint64_t kMaxIocPackFileBytes = kMaxApiBodyBytes;
// An entity tag file larger than this is not read (the tag counts as absent).
inline constexpr std::uint64_t kMaxIocEtagFileBytes = 4096;

// The RE2 memory limit of each compiled pattern (its program and the automata matching builds), the same for the
// budget check below and for the sweep's checks, so both agree on which patterns compile.
inline constexpr std::int64_t kIocPatternMaxMem = 8 << 20;
// What the compiled patterns of one pack (cron and unit patterns together) may cost; a pack over it is refused.
inline constexpr std::uint64_t kIocPatternBudgetBytes = 64 << 20;

// One process indicator; the pack carries the four values unchanged.
struct ProcessIndicator {
  std::string kind;
  std::string name;
  std::string severity;
  std::int32_t score = 0;

  bool operator==(const ProcessIndicator&) const = default;
};

// The file-system and scheduler rules, as received (nothing trimmed, compiled or deduplicated here).
struct IocRules {
  std::vector<std::string> suspicious_exec_dirs;           // suspiciousExecDirs
  std::vector<std::string> suspicious_file_names;          // suspiciousFileNames
  std::vector<std::string> suspicious_path_contains;       // suspiciousPathContains
  std::vector<std::string> suspicious_cron_regex;          // suspiciousCronRegex
  std::vector<std::string> suspicious_systemd_unit_regex;  // suspiciousSystemdUnitRegex

  bool operator==(const IocRules&) const = default;
};

struct IocPack {
  std::string version;
  std::vector<ProcessIndicator> process_indicators;  // processIndicators
  IocRules rules;

  bool operator==(const IocPack&) const = default;
};

// Reads a pack: every key required and not null, unknown keys skipped at every level, a repeated key "duplicate
// field", `score` a JSON integer in the signed 32-bit range, each record also as an array of its values in member
// order; only white space may follow. Messages name "struct IocPack", "struct IocRules", "struct
// ProcessIndicator". A pack whose patterns would cost more than kIocPatternBudgetBytes compiled is refused with
// "IOC pack refused: its patterns need more than 67108864 bytes compiled". The byte form is for a response body
// (strings must be valid UTF-8, as the reader checks); the text form for the cache file.
Result<IocPack> read_ioc_pack(std::string_view text);
Result<IocPack> read_ioc_pack_bytes(std::string_view bytes);

// Compiles each pattern of the two pattern lists once, one at a time (so the check holds one compiled pattern at
// most), adding up what the sweep's compiled lists would hold, and stops as soon as that passes
// kIocPatternBudgetBytes: "IOC pack refused: its patterns need more than 67108864 bytes compiled".
Status check_ioc_pattern_budget(const IocRules& rules);

// The bytes of "ioc_pack.json": compact, keys in member order, no final line feed.
std::string write_ioc_pack(const IocPack& pack);

// The cached pack and its entity tag.
struct IocPackCache {
  IocPack pack;
  // Trimmed of white space; absent when its file cannot be read or the tag holds CR, LF or NUL (it could not be
  // sent as a header value).
  std::optional<std::string> etag;
};

// The cache under dirs.state_dir/ioc. Nothing when "ioc_pack.json" is missing, not a regular file, too large, not
// UTF-8 or not a pack; the tag file is read only after a pack was read. Never fails, logs nothing.
std::optional<IocPackCache> load_ioc_pack_cache(const QuillMarchDirs& dirs);

// Creates the `ioc` folder, writes "ioc_pack.json" in place and then, when given, the entity tag as is (no line
// feed), each write independent of the other. Every failure is ignored. Loads and saves of one process are
// serialised, so two sweeps side by side never interleave their writes.
void save_ioc_pack_cache(const QuillMarchDirs& dirs, const IocPack& pack, const std::optional<std::string>& etag);

}  // namespace qm

template <>
struct qm::json::ReaderFor<qm::IocPack> {
  static Reader<qm::IocPack> get();
};

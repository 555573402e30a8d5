// The indicator pack of IOC sweeps: its three records, their JSON reader and the compact form the service writes,
// and the on-disk cache of the last downloaded pack with its entity tag ("ioc_pack.json", "ioc_pack.etag" in the
// `ioc` folder of the state directory).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/paths.hpp"
#include "qm/base/error.hpp"
#include "qm/base/index_iterator.hpp"
#include "qm/base/text_list.hpp"
#include "qm/json.hpp"
#include "qm/net/http.hpp"

namespace qm {

inline constexpr const char* kIocDirName = "ioc";
inline constexpr const char* kIocPackFileName = "ioc_pack.json";
inline constexpr const char* kIocEtagFileName = "ioc_pack.etag";
// A cached pack larger than this is not read (the cache counts as empty). Downloads share the API body bound; the
// cache holds the pack in its written form, which can be longer than the body it was read from (an indicator sent
// as `["","","",0]`, 14 bytes with its comma, is written as an object of 47), so its bound leaves room for that.
inline constexpr std::uint64_t kMaxIocPackFileBytes = 4 * kMaxApiBodyBytes;
// An entity tag file larger than this is not read (the tag counts as absent).
inline constexpr std::uint64_t kMaxIocEtagFileBytes = 4096;

// The RE2 memory limit of each compiled pattern (its program and the automata matching builds).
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

// One indicator of a ProcessIndicatorList, its texts viewed in the list.
struct ProcessIndicatorView {
  std::string_view kind;
  std::string_view name;
  std::string_view severity;
  std::int32_t score = 0;

  bool operator==(const ProcessIndicatorView&) const = default;
};

// The process indicators of a pack in list order, held compactly: the three texts of each in one TextList, the
// scores beside it (16 bytes per indicator and its texts' bytes).
class ProcessIndicatorList {
 public:
  using value_type = ProcessIndicatorView;
  using const_iterator = IndexIterator<ProcessIndicatorList, ProcessIndicatorView>;
  using iterator = const_iterator;

  ProcessIndicatorList() = default;
  ProcessIndicatorList(std::initializer_list<ProcessIndicator> indicators);

  std::size_t size() const { return scores_.size(); }
  bool empty() const { return scores_.empty(); }
  ProcessIndicatorView operator[](std::size_t i) const {
    return {texts_[3 * i], texts_[3 * i + 1], texts_[3 * i + 2], scores_[i]};
  }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

  // Room for `count` more indicators whose texts hold `bytes` bytes in all.
  void reserve(std::size_t count, std::size_t bytes);
  void push_back(const ProcessIndicator& indicator);
  // The bytes of all indicators' texts together.
  std::size_t text_bytes() const { return texts_.bytes(); }
  // Gives back what the buffers hold beyond the indicators.
  void shrink_to_fit();
  // Bytes held beyond the indicators (the buffers' spare room).
  std::size_t spare_bytes() const;

  bool operator==(const ProcessIndicatorList&) const = default;

 private:
  TextList texts_;  // kind, name, severity of each indicator in turn
  std::vector<std::int32_t> scores_;
};

// The file-system and scheduler rules, as received (nothing trimmed, compiled or deduplicated here).
struct IocRules {
  TextList suspicious_exec_dirs;           // suspiciousExecDirs
  TextList suspicious_file_names;          // suspiciousFileNames
  TextList suspicious_path_contains;       // suspiciousPathContains
  TextList suspicious_cron_regex;          // suspiciousCronRegex
  TextList suspicious_systemd_unit_regex;  // suspiciousSystemdUnitRegex

  bool operator==(const IocRules&) const = default;
};

// What the texts of a rules list are, which decides what the sweep does with them.
enum class RuleTexts { Folders, Names, Fragments, Patterns };

struct IocRuleList {
  std::string_view key;
  TextList IocRules::*member;
  RuleTexts texts;
};

// The lists of IocRules in member order: the one table that the reader, the writer and the pattern budget
// (compile_ioc_patterns compiles every Patterns list) all go by.
inline constexpr std::array<IocRuleList, 5> kIocRuleLists = {{
    {"suspiciousExecDirs", &IocRules::suspicious_exec_dirs, RuleTexts::Folders},
    {"suspiciousFileNames", &IocRules::suspicious_file_names, RuleTexts::Names},
    {"suspiciousPathContains", &IocRules::suspicious_path_contains, RuleTexts::Fragments},
    {"suspiciousCronRegex", &IocRules::suspicious_cron_regex, RuleTexts::Patterns},
    {"suspiciousSystemdUnitRegex", &IocRules::suspicious_systemd_unit_regex, RuleTexts::Patterns},
}};

struct IocPack {
  std::string version;
  ProcessIndicatorList process_indicators;  // processIndicators
  IocRules rules;

  bool operator==(const IocPack&) const = default;
};

// Reads a pack: every key required and not null, unknown keys skipped at every level, a repeated key "duplicate
// field", `score` a JSON integer in the signed 32-bit range, each record also as an array of its values in member
// order; only white space may follow. Messages name "struct IocPack", "struct IocRules", "struct
// ProcessIndicator". The byte form is for a response body (strings must be valid UTF-8, as the reader checks); the
// text form for the cache file. The patterns are not compiled here: the sweep compiles those of the pack it uses
// once (compile_ioc_patterns, which also refuses a pack over the pattern budget).
Result<IocPack> read_ioc_pack(std::string_view text);
Result<IocPack> read_ioc_pack_bytes(std::string_view bytes);

// The bytes of "ioc_pack.json": compact, keys in member order, no final line feed.
std::string write_ioc_pack(const IocPack& pack);
// The same bytes handed to `sink` in pieces of about 64 KiB, so a large pack is written out without being held
// as text; an error of `sink` ends the writing and is returned.
Status write_ioc_pack_pieces(const IocPack& pack, const std::function<Status(std::string_view)>& sink);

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

// Creates the `ioc` folder, writes "ioc_pack.json" in place (streamed from the pack, never held whole as text)
// and then, when given, the entity tag as is (no line feed), each write independent of the other. Every failure
// is ignored. Loads and saves of one process are
// serialised, so two sweeps side by side never interleave their writes.
void save_ioc_pack_cache(const QuillMarchDirs& dirs, const IocPack& pack, const std::optional<std::string>& etag);

}  // namespace qm

template <>
struct qm::json::ReaderFor<qm::IocPack> {
  static Reader<qm::IocPack> get();
};

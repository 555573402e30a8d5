#include "detection/ioc/pack.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <mutex>

#include "qm/base/text.hpp"
#include "qm/sys/files.hpp"

namespace qm {

namespace fs = std::filesystem;

namespace {

using json::Fields;

const Fields<ProcessIndicator>& indicator_fields() {
  static const Fields<ProcessIndicator> fields = Fields<ProcessIndicator>("ProcessIndicator")
                                                     .required("kind", &ProcessIndicator::kind)
                                                     .required("name", &ProcessIndicator::name)
                                                     .required("severity", &ProcessIndicator::severity)
                                                     .required("score", &ProcessIndicator::score);
  return fields;
}

const Fields<IocRules>& rules_fields() {
  static const Fields<IocRules> fields =
      Fields<IocRules>("IocRules")
          .required("suspiciousExecDirs", &IocRules::suspicious_exec_dirs)
          .required("suspiciousFileNames", &IocRules::suspicious_file_names)
          .required("suspiciousPathContains", &IocRules::suspicious_path_contains)
          .required("suspiciousCronRegex", &IocRules::suspicious_cron_regex)
          .required("suspiciousSystemdUnitRegex", &IocRules::suspicious_systemd_unit_regex);
  return fields;
}

const Fields<IocPack>& pack_fields() {
  static const Fields<IocPack> fields =
      Fields<IocPack>("IocPack")
          .required("version", &IocPack::version)
          .required("processIndicators", &IocPack::process_indicators, json::vector_of(indicator_fields().reader()),
                    json::vector_writer(indicator_fields().writer()))
          .required("rules", &IocPack::rules, rules_fields().reader(), rules_fields().writer());
  return fields;
}

fs::path ioc_dir(const QuillMarchDirs& dirs) { return dirs.state_dir / kIocDirName; }

// Sweeps may run side by side; the in-place writes of one must not interleave with those of another or with a
// load, so each load and save of the process holds this lock for its file operations.
std::mutex& cache_mutex() {
  static std::mutex mutex;
  return mutex;
}

// What one compiled pattern costs, as measured for RE2: a fixed part (the object, its parsed form, its program
// head) and a part per program instruction; the text is held as well.
std::uint64_t compiled_cost(const RE2& re) {
  constexpr std::uint64_t kFixed = 1024;
  constexpr std::uint64_t kPerInstruction = 48;
  return kFixed + kPerInstruction * static_cast<std::uint64_t>(std::max(re.ProgramSize(), 0)) + re.pattern().size();
}

}  // namespace

Status check_ioc_pattern_budget(const IocRules& rules) {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(kIocPatternMaxMem);
  std::uint64_t total = 0;
  for (const auto* list : {&rules.suspicious_cron_regex, &rules.suspicious_systemd_unit_regex}) {
    for (const std::string& text : *list) {
      const RE2 re(text, options);
      // A pattern RE2 refuses is dropped by the sweep; only its text stays with the pack.
      total += re.ok() ? compiled_cost(re) : text.size();
      if (total > kIocPatternBudgetBytes) {
        return fail(
            fmt::format("IOC pack refused: its patterns need more than {} bytes compiled", kIocPatternBudgetBytes));
      }
    }
  }
  return {};
}

Result<IocPack> read_ioc_pack(std::string_view text) {
  QM_TRY_ASSIGN(IocPack pack, read_json<IocPack>(text, pack_fields().reader()));
  QM_TRY(check_ioc_pattern_budget(pack.rules));
  return pack;
}

Result<IocPack> read_ioc_pack_bytes(std::string_view bytes) { return read_ioc_pack(bytes); }

namespace {

void append_text_list(std::string& out, const std::vector<std::string>& texts) {
  out += '[';
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) out += ',';
    json::append_json_string(out, texts[i]);
  }
  out += ']';
}

}  // namespace

// Written straight into its text, member by member in the order of the field tables: a pack's value tree would
// cost many times the pack.
std::string write_ioc_pack(const IocPack& pack) {
  std::string out = "{\"version\":";
  json::append_json_string(out, pack.version);
  out += ",\"processIndicators\":[";
  for (std::size_t i = 0; i < pack.process_indicators.size(); ++i) {
    const ProcessIndicator& p = pack.process_indicators[i];
    if (i != 0) out += ',';
    out += "{\"kind\":";
    json::append_json_string(out, p.kind);
    out += ",\"name\":";
    json::append_json_string(out, p.name);
    out += ",\"severity\":";
    json::append_json_string(out, p.severity);
    out += ",\"score\":" + std::to_string(p.score) + "}";
  }
  const IocRules& r = pack.rules;
  out += "],\"rules\":{\"suspiciousExecDirs\":";
  append_text_list(out, r.suspicious_exec_dirs);
  out += ",\"suspiciousFileNames\":";
  append_text_list(out, r.suspicious_file_names);
  out += ",\"suspiciousPathContains\":";
  append_text_list(out, r.suspicious_path_contains);
  out += ",\"suspiciousCronRegex\":";
  append_text_list(out, r.suspicious_cron_regex);
  out += ",\"suspiciousSystemdUnitRegex\":";
  append_text_list(out, r.suspicious_systemd_unit_regex);
  out += "}}";
  return out;
}

std::optional<IocPackCache> load_ioc_pack_cache(const QuillMarchDirs& dirs) {
  std::lock_guard lock(cache_mutex());
  Result<std::string> text = read_file(ioc_dir(dirs) / kIocPackFileName, kMaxIocPackFileBytes);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  Result<IocPack> pack = read_ioc_pack(*text);
  if (!pack) return std::nullopt;
  IocPackCache cache{std::move(*pack), std::nullopt};
  Result<std::string> tag = read_file(ioc_dir(dirs) / kIocEtagFileName, kMaxIocEtagFileBytes);
  if (tag && is_valid_utf8(*tag)) {
    const std::string_view trimmed = trim_unicode_whitespace(*tag);
    if (trimmed.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos) cache.etag = trimmed;
  }
  return cache;
}

void save_ioc_pack_cache(const QuillMarchDirs& dirs, const IocPack& pack, const std::optional<std::string>& etag) {
  const std::string bytes = write_ioc_pack(pack);
  std::lock_guard lock(cache_mutex());
  (void)create_dir_all(ioc_dir(dirs));
  (void)write_file(ioc_dir(dirs) / kIocPackFileName, bytes);
  if (etag) (void)write_file(ioc_dir(dirs) / kIocEtagFileName, *etag);
}

}  // namespace qm

namespace qm::json {

Reader<IocPack> ReaderFor<IocPack>::get() { return pack_fields().reader(); }

}  // namespace qm::json

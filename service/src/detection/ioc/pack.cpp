#include "detection/ioc/pack.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>

#include "qm/base/text.hpp"
#include "qm/sys/files.hpp"

namespace qm {

namespace fs = std::filesystem;

namespace {

using json::Reader;
using json::Record;

const Reader<ProcessIndicator>& indicator_reader() {
  static const Reader<ProcessIndicator> reader = Record<ProcessIndicator>("ProcessIndicator")
                                                     .required("kind", &ProcessIndicator::kind)
                                                     .required("name", &ProcessIndicator::name)
                                                     .required("severity", &ProcessIndicator::severity)
                                                     .required("score", &ProcessIndicator::score)
                                                     .reader();
  return reader;
}

// The indicators as vector_of reads a list (same messages and positions), each appended to the compact list as it
// is read. The array is looked over first, so the list is made once with room for all of it.
json::ReadResult<ProcessIndicatorList> read_indicators(json::Deserializer& de) {
  ProcessIndicatorList out;
  json::Deserializer ahead = de;
  if (const std::optional<std::size_t> n = ahead.count_seq_elements()) {
    // The look-ahead stops at the closing bracket. The shortest indicator, ["","","",0], takes 12 bytes besides
    // its texts and a comma follows all but the last: with the opening bracket, the rest of that span bounds
    // the texts' bytes, which is their exact size for indicators in the array form.
    const std::size_t span = ahead.index() - de.index();
    const std::size_t syntax = 13 * *n;
    out.reserve(*n, span > syntax ? span - syntax : 0);
  }
  auto r = de.deserialize_seq("a sequence", [&](json::SeqAccess& seq) -> json::ReadResult<void> {
    while (true) {
      auto indicator = seq.next_element(indicator_reader());
      if (!indicator) return tl::unexpected(std::move(indicator.error()));
      if (!*indicator) return {};
      out.push_back(**indicator);
    }
  });
  if (!r) return tl::unexpected(std::move(r.error()));
  // Records in the object form and escapes leave room unused; a little is kept rather than copied away.
  if (out.spare_bytes() > out.text_bytes() / 8 + 64) out.shrink_to_fit();
  return out;
}

const Reader<IocRules>& rules_reader() {
  static const Reader<IocRules> reader =
      Record<IocRules>("IocRules")
          .required("suspiciousExecDirs", &IocRules::suspicious_exec_dirs)
          .required("suspiciousFileNames", &IocRules::suspicious_file_names)
          .required("suspiciousPathContains", &IocRules::suspicious_path_contains)
          .required("suspiciousCronRegex", &IocRules::suspicious_cron_regex)
          .required("suspiciousSystemdUnitRegex", &IocRules::suspicious_systemd_unit_regex)
          .reader();
  return reader;
}

const Reader<IocPack>& pack_reader() {
  static const Reader<IocPack> reader =
      Record<IocPack>("IocPack")
          .required("version", &IocPack::version)
          .required("processIndicators", &IocPack::process_indicators, Reader<ProcessIndicatorList>(read_indicators))
          .required("rules", &IocPack::rules, rules_reader())
          .reader();
  return reader;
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

void ProcessIndicatorList::reserve(std::size_t count, std::size_t bytes) {
  texts_.reserve(3 * count, bytes);
  scores_.reserve(scores_.size() + count);
}

ProcessIndicatorList::ProcessIndicatorList(std::initializer_list<ProcessIndicator> indicators) {
  std::size_t bytes = 0;
  for (const ProcessIndicator& i : indicators) bytes += i.kind.size() + i.name.size() + i.severity.size();
  reserve(indicators.size(), bytes);
  for (const ProcessIndicator& i : indicators) push_back(i);
}

void ProcessIndicatorList::push_back(const ProcessIndicator& indicator) {
  texts_.push_back(indicator.kind);
  texts_.push_back(indicator.name);
  texts_.push_back(indicator.severity);
  scores_.push_back(indicator.score);
}

void ProcessIndicatorList::shrink_to_fit() {
  texts_.shrink_to_fit();
  scores_.shrink_to_fit();
}

std::size_t ProcessIndicatorList::spare_bytes() const {
  return texts_.spare_bytes() + (scores_.capacity() - scores_.size()) * sizeof(std::int32_t);
}

Status check_ioc_pattern_budget(const IocRules& rules) {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(kIocPatternMaxMem);
  std::uint64_t total = 0;
  for (const auto* list : {&rules.suspicious_cron_regex, &rules.suspicious_systemd_unit_regex}) {
    for (const std::string_view text : *list) {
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
  QM_TRY_ASSIGN(IocPack pack, read_json<IocPack>(text, pack_reader()));
  QM_TRY(check_ioc_pattern_budget(pack.rules));
  return pack;
}

Result<IocPack> read_ioc_pack_bytes(std::string_view bytes) { return read_ioc_pack(bytes); }

namespace {

// The text of a pack built up in one piece that is handed on whenever it reaches kPieceBytes.
class PieceWriter {
 public:
  static constexpr std::size_t kPieceBytes = 64 * 1024;

  explicit PieceWriter(const std::function<Status(std::string_view)>& sink) : sink_(sink) {
    piece_.reserve(kPieceBytes + 1024);
  }
  std::string& out() { return piece_; }
  // Hands the piece on once it is full; false once the sink failed.
  bool flush_when_full() {
    if (status_ && piece_.size() >= kPieceBytes) {
      status_ = sink_(piece_);
      piece_.clear();
    }
    return static_cast<bool>(status_);
  }
  Status finish() {
    if (!status_) return status_;
    return sink_(piece_);
  }

 private:
  const std::function<Status(std::string_view)>& sink_;
  std::string piece_;
  Status status_;
};

bool write_text_list(PieceWriter& w, const TextList& texts) {
  w.out() += '[';
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) w.out() += ',';
    json::append_json_string(w.out(), texts[i]);
    if (!w.flush_when_full()) return false;
  }
  w.out() += ']';
  return true;
}

}  // namespace

// Written straight into its text, member by member in the order of the records: a pack's value tree, or its
// whole text, would cost many times the pack.
Status write_ioc_pack_pieces(const IocPack& pack, const std::function<Status(std::string_view)>& sink) {
  PieceWriter w(sink);
  std::string& out = w.out();
  out += "{\"version\":";
  json::append_json_string(out, pack.version);
  out += ",\"processIndicators\":[";
  for (std::size_t i = 0; i < pack.process_indicators.size(); ++i) {
    const ProcessIndicatorView p = pack.process_indicators[i];
    if (i != 0) out += ',';
    out += "{\"kind\":";
    json::append_json_string(out, p.kind);
    out += ",\"name\":";
    json::append_json_string(out, p.name);
    out += ",\"severity\":";
    json::append_json_string(out, p.severity);
    out += ",\"score\":";
    out += std::to_string(p.score);
    out += '}';
    if (!w.flush_when_full()) return w.finish();
  }
  const IocRules& r = pack.rules;
  const std::pair<const char*, const TextList*> lists[] = {
      {"],\"rules\":{\"suspiciousExecDirs\":", &r.suspicious_exec_dirs},
      {",\"suspiciousFileNames\":", &r.suspicious_file_names},
      {",\"suspiciousPathContains\":", &r.suspicious_path_contains},
      {",\"suspiciousCronRegex\":", &r.suspicious_cron_regex},
      {",\"suspiciousSystemdUnitRegex\":", &r.suspicious_systemd_unit_regex},
  };
  for (const auto& [key, list] : lists) {
    out += key;
    if (!write_text_list(w, *list)) return w.finish();
  }
  out += "}}";
  return w.finish();
}

std::string write_ioc_pack(const IocPack& pack) {
  std::string out;
  (void)write_ioc_pack_pieces(pack, [&out](std::string_view piece) {
    out += piece;
    return Status{};
  });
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
  std::lock_guard lock(cache_mutex());
  (void)create_dir_all(ioc_dir(dirs));
  (void)write_file_with(ioc_dir(dirs) / kIocPackFileName, [&pack](int fd) {
    return write_ioc_pack_pieces(pack, [fd](std::string_view piece) { return write_all(fd, piece); });
  });
  if (etag) (void)write_file(ioc_dir(dirs) / kIocEtagFileName, *etag);
}

}  // namespace qm

namespace qm::json {

Reader<IocPack> ReaderFor<IocPack>::get() { return pack_reader(); }

}  // namespace qm::json

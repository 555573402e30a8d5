#include "detection/ioc/pack.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "qm/base/text.hpp"
#include "qm/sys/files.hpp"

namespace qm {

namespace fs = std::filesystem;

namespace {

using json::Reader;
using json::Record;

// The fields of a ProcessIndicator in member order, for its reader and its writer: each as its key, its member and
// the same member of the list's view.
template <class Visit>
void indicator_fields(Visit&& visit) {
  visit("kind", &ProcessIndicator::kind, &ProcessIndicatorView::kind);
  visit("name", &ProcessIndicator::name, &ProcessIndicatorView::name);
  visit("severity", &ProcessIndicator::severity, &ProcessIndicatorView::severity);
  visit("score", &ProcessIndicator::score, &ProcessIndicatorView::score);
}

// The fields of an IocPack in member order, for its reader and its writer (the rules' own lists: kIocRuleLists).
template <class Visit>
void pack_fields(Visit&& visit) {
  visit("version", &IocPack::version);
  visit("processIndicators", &IocPack::process_indicators);
  visit("rules", &IocPack::rules);
}

const Reader<ProcessIndicator>& indicator_reader() {
  static const Reader<ProcessIndicator> reader = [] {
    Record<ProcessIndicator> record("ProcessIndicator");
    indicator_fields([&record](const char* key, auto member, auto) { record.required(key, member); });
    return record.reader();
  }();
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
  static const Reader<IocRules> reader = [] {
    Record<IocRules> record("IocRules");
    for (const IocRuleList& row : kIocRuleLists) record.required(std::string(row.key), row.member);
    return record.reader();
  }();
  return reader;
}

const Reader<IocPack>& pack_reader() {
  static const Reader<IocPack> reader = [] {
    Record<IocPack> record("IocPack");
    pack_fields([&record]<class F>(const char* key, F IocPack::*member) {
      if constexpr (std::is_same_v<F, ProcessIndicatorList>) {
        record.required(key, member, Reader<ProcessIndicatorList>(read_indicators));
      } else if constexpr (std::is_same_v<F, IocRules>) {
        record.required(key, member, rules_reader());
      } else {
        record.required(key, member);
      }
    });
    return record.reader();
  }();
  return reader;
}

fs::path ioc_dir(const QuillMarchDirs& dirs) { return dirs.state_dir / kIocDirName; }

// Sweeps may run side by side; the in-place writes of one must not interleave with those of another or with a
// load, so each load and save of the process holds this lock for its file operations.
std::mutex& cache_mutex() {
  static std::mutex mutex;
  return mutex;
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

Result<IocPack> read_ioc_pack(std::string_view text) { return read_json<IocPack>(text, pack_reader()); }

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

void write_key(std::string& out, char before, std::string_view key) {
  out += before;
  json::append_json_string(out, key);
  out += ':';
}

void write_value(std::string& out, std::string_view text) { json::append_json_string(out, text); }
void write_value(std::string& out, std::int32_t number) { out += std::to_string(number); }

// Each value below returns false once the sink failed.
bool write_field(PieceWriter& w, const std::string& text) {
  write_value(w.out(), text);
  return true;
}

bool write_field(PieceWriter& w, const TextList& texts) {
  w.out() += '[';
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) w.out() += ',';
    json::append_json_string(w.out(), texts[i]);
    if (!w.flush_when_full()) return false;
  }
  w.out() += ']';
  return true;
}

bool write_field(PieceWriter& w, const ProcessIndicatorList& indicators) {
  w.out() += '[';
  for (std::size_t i = 0; i < indicators.size(); ++i) {
    const ProcessIndicatorView p = indicators[i];
    if (i != 0) w.out() += ',';
    char before = '{';
    indicator_fields([&](const char* key, auto, auto view_member) {
      write_key(w.out(), before, key);
      write_value(w.out(), p.*view_member);
      before = ',';
    });
    w.out() += '}';
    if (!w.flush_when_full()) return false;
  }
  w.out() += ']';
  return true;
}

bool write_field(PieceWriter& w, const IocRules& rules) {
  char before = '{';
  for (const IocRuleList& row : kIocRuleLists) {
    write_key(w.out(), before, row.key);
    if (!write_field(w, rules.*row.member)) return false;
    before = ',';
  }
  w.out() += '}';
  return true;
}

}  // namespace

// Written straight into its text, member by member in the order of the records' field lists: a pack's value tree,
// or its whole text, would cost many times the pack.
Status write_ioc_pack_pieces(const IocPack& pack, const std::function<Status(std::string_view)>& sink) {
  PieceWriter w(sink);
  char before = '{';
  bool ok = true;
  pack_fields([&](const char* key, const auto& member) {
    if (!ok) return;
    write_key(w.out(), before, key);
    ok = write_field(w, pack.*member);
    before = ',';
  });
  if (ok) w.out() += '}';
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

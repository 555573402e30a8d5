#include "detection/ioc/checks.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string_view>
#include <utility>

#include "detection/scan/walker.hpp"
#include "qm/base/text.hpp"
#include "qm/sys/files.hpp"
#include "qm/sys/sha256.hpp"

namespace qm {

namespace fs = std::filesystem;

namespace {

enum class EntryType : std::uint8_t { Directory, Regular, Other };

struct Entry {
  std::string name;
  EntryType type;
};

EntryType type_of(unsigned char d_type, const fs::path& path) {
  switch (d_type) {
    case DT_DIR:
      return EntryType::Directory;
    case DT_REG:
      return EntryType::Regular;
    case DT_UNKNOWN:
      break;
    default:
      return EntryType::Other;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return EntryType::Other;
  if (S_ISDIR(st.st_mode)) return EntryType::Directory;
  if (S_ISREG(st.st_mode)) return EntryType::Regular;
  return EntryType::Other;
}

// The entries of one folder in listing order, the folder closed again before they are used; none when it cannot
// be opened. `follow` lets the folder itself be a link (only the starting folder of a walk).
std::optional<std::vector<Entry>> list_dir(const fs::path& dir, bool follow) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW);
  const int fd = ::open(dir.c_str(), flags);
  if (fd < 0) return std::nullopt;
  DIR* handle = ::fdopendir(fd);
  if (handle == nullptr) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<Entry> entries;
  while (const dirent* e = ::readdir(handle)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back({std::string(name), type_of(e->d_type, dir / e->d_name)});
  }
  ::closedir(handle);
  return entries;
}

// Walks `start` (which may itself be a link to a folder) with the scans' walker: every folder opened from its
// parent's descriptor, at most kScanMaxOpenDirs open at once, links never followed below the start. `on_file` sees
// each regular file (by its own type) and returns false to end the walk.
void walk_regular_files(const std::string& start, const std::function<bool(const WalkEntry&)>& on_file) {
  WalkOptions options;
  options.max_open_dirs = kScanMaxOpenDirs;
  walk_tree(start, options, [&](const WalkEntry& entry) {
    if (entry.kind != EntryKind::Regular) return WalkControl::Continue;
    return on_file(entry) ? WalkControl::Continue : WalkControl::Stop;
  });
}

// The entry's file as UTF-8 text, read through the walk's folder descriptor when it is still a regular file within
// the bound; its device and inode in `st`.
std::optional<std::string> read_walked_text(const WalkEntry& entry, struct stat& st) {
  const UniqueFd fd(open_regular_at(entry.dir_fd, entry.name, st));
  if (!fd) return std::nullopt;
  Result<std::string> text = read_open_file(fd.get(), kMaxIocCheckedFileBytes);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

void remember(WalkedFiles* walked, const std::string& text, const std::function<std::optional<std::string>()>& hash) {
  if (walked != nullptr) walked->add(text, hash);
}

bool is_directory_following_links(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string file_name_text(const std::string& name) { return is_valid_utf8(name) ? name : std::string(); }

// The file as UTF-8 text, when it is a regular file within the bound (links followed).
std::optional<std::string> read_checked_text(const fs::path& path) {
  Result<std::string> text = read_file(path, kMaxIocCheckedFileBytes);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Some text of `marks`, trimmed and not empty, whose ASCII-lower-cased form occurs in `lowered`.
bool has_mark(const TextList& marks, std::string_view lowered) {
  for (const std::string_view mark : marks) {
    const std::string_view trimmed = trim_unicode_whitespace(mark);
    if (!trimmed.empty() && contains(lowered, ascii_lower(trimmed))) return true;
  }
  return false;
}

}  // namespace

// ---- walked files --------------------------------------------------------------------------------------------

bool PathComponentLess::operator()(std::string_view a, std::string_view b) const { return path_component_less(a, b); }

void WalkedFiles::add(const std::string& path, const std::function<std::optional<std::string>()>& hash) {
  if (contains(path)) return;
  const bool full = files_.size() >= kMaxIocHashedFiles;
  if (full && !PathComponentLess{}(path, last_hashed_->first)) {
    files_.emplace(path, std::nullopt);  // past the first ones: never sent, so never read
    return;
  }
  files_.emplace(path, hash());
  if (!full) {
    last_hashed_ = std::prev(files_.end());
    return;
  }
  // The former greatest of the first ones is now past them.
  const Files::iterator passed = last_hashed_;
  last_hashed_ = std::prev(passed);
  passed->second.reset();
}

std::optional<std::string> WalkedFiles::hash_of(std::string_view path) const {
  const auto it = files_.find(path);
  return it == files_.end() ? std::nullopt : it->second;
}

// ---- process checks ------------------------------------------------------------------------------------------

std::vector<IocFinding> scan_process_indicators(const ProcessIndicatorList& indicators,
                                                const std::vector<IocProcess>& processes) {
  // Each indicator's key (its name trimmed and lower-cased) is kept as a hash beside its place in the list, sorted
  // by hash and then place: 16 bytes per indicator where a map would hold a node and a copy of the key. A process
  // name finds the indicators of its hash by binary search; the first of them whose key is the name wins, which
  // is the earliest indicator of that key.
  struct Keyed {
    std::size_t hash;
    std::size_t index;
  };
  const auto key_of = [&](std::size_t i) { return unicode_lower(trim_unicode_whitespace(indicators[i].name)); };
  const std::hash<std::string_view> hash;
  std::vector<Keyed> keyed;
  keyed.reserve(indicators.size());
  for (std::size_t i = 0; i < indicators.size(); ++i) {
    const std::string key = key_of(i);
    if (!key.empty()) keyed.push_back({hash(key), i});  // blank names match nothing
  }
  std::vector<IocFinding> out;
  if (keyed.empty()) return out;
  keyed.shrink_to_fit();
  const auto before = [](const Keyed& a, const Keyed& b) {
    return a.hash != b.hash ? a.hash < b.hash : a.index < b.index;
  };
  std::sort(keyed.begin(), keyed.end(), before);
  for (const IocProcess& process : processes) {
    const std::string name = unicode_lower(process.name);
    const std::size_t h = hash(name);
    auto it = std::lower_bound(keyed.begin(), keyed.end(), Keyed{h, 0}, before);
    while (it != keyed.end() && it->hash == h && key_of(it->index) != name) ++it;
    if (it == keyed.end() || it->hash != h) continue;
    const ProcessIndicatorView indicator = indicators[it->index];
    const std::string kind(indicator.kind);
    IocFinding f;
    f.kind = "process_indicator";
    f.severity = indicator.severity;
    f.score = indicator.score;
    f.title = "Process indicator matched: " + std::string(indicator.name);
    f.detail = "kind=" + kind + " pid=" + std::to_string(process.pid) + " name=" + lossy_utf8(process.name);
    if (process.exe) f.path = lossy_utf8(*process.exe);
    f.label = kind;
    f.pid = process.pid;
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<IocFinding> scan_deleted_proc_exes_linux(const fs::path& proc_root) {
  std::vector<IocFinding> out;
  std::optional<std::vector<Entry>> entries = list_dir(proc_root, true);
  if (!entries) return out;
  for (const Entry& entry : *entries) {
    if (!is_valid_utf8(entry.name)) continue;
    const std::optional<std::int32_t> pid = parse_decimal<std::int32_t>(entry.name);
    if (!pid) continue;
    const std::optional<std::string> target = read_link_text(proc_root / entry.name / "exe");
    if (!target) continue;
    const std::string text = lossy_utf8(*target);
    if (!contains(text, " (deleted)")) continue;
    IocFinding f;
    f.kind = "deleted_proc_exe";
    f.severity = "high";
    f.score = 70;
    f.title = "Process running from deleted executable";
    f.detail = "pid=" + std::to_string(*pid) + " exe=" + text;
    f.path = text;
    f.pid = *pid;
    out.push_back(std::move(f));
  }
  return out;
}

// ---- file-system checks --------------------------------------------------------------------------------------

std::vector<IocFinding> scan_suspicious_exec_dirs(const IocRules& rules, WalkedFiles* walked) {
  std::vector<IocFinding> out;
  for (const std::string_view listed : rules.suspicious_exec_dirs) {
    const std::string dir(listed);
    if (!is_directory_following_links(dir)) continue;
    std::size_t found = 0;
    walk_regular_files(dir, [&](const WalkEntry& entry) {
      const std::string text = lossy_utf8(entry.path);
      const std::string name = file_name_text(entry.name);
      const bool name_mark = has_mark(rules.suspicious_file_names, ascii_lower(name));
      const bool path_mark = has_mark(rules.suspicious_path_contains, ascii_lower(text));
      // A file whose metadata cannot be read is skipped, whatever its name or path (through the walk's folder,
      // so a link swapped in is not followed out of it).
      struct stat st {};
      if (::fstatat(entry.dir_fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
      const bool executable = S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
      if (!executable && !name_mark && !path_mark) return true;
      // Hashed now, through the folder the walk holds, and only while it is still the file just examined.
      remember(walked, text, [&]() -> std::optional<std::string> {
        std::optional<std::string> hash;
        if (!S_ISREG(st.st_mode) || !hash_walked_file(entry, st, static_cast<std::uint64_t>(st.st_size), hash)) {
          return std::nullopt;
        }
        return hash;
      });
      const std::string lower_name = unicode_lower(name);
      const std::string lower_path = unicode_lower(text);
      bool suspicious_name = false;
      for (const std::string_view n : rules.suspicious_file_names)
        suspicious_name = suspicious_name || equals_ignore_ascii_case(n, lower_name);
      bool suspicious_contains = false;
      for (const std::string_view c : rules.suspicious_path_contains)
        suspicious_contains = suspicious_contains || contains(lower_path, unicode_lower(c));
      const bool high = suspicious_name || suspicious_contains;
      IocFinding f;
      f.kind = "tmp_exec";
      f.severity = high ? "high" : "medium";
      f.score = high ? 60 : 30;
      f.title = "Executable found in suspicious directory";
      f.detail = "path=" + text + " suspicious_name=" + (suspicious_name ? "true" : "false") +
                 " suspicious_contains=" + (suspicious_contains ? "true" : "false");
      f.path = text;
      out.push_back(std::move(f));
      return ++found < kMaxTmpExecFindingsPerDir;
    });
  }
  return out;
}

std::vector<IocFinding> match_lines_against_regexes(std::string_view text, const CompiledPatterns& regexes,
                                                    const std::optional<std::string>& source) {
  std::vector<IocFinding> out;
  std::size_t number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view trimmed = trim_unicode_whitespace(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    const std::string* pattern = regexes.first_match(trimmed);
    if (pattern == nullptr) continue;
    IocFinding f;
    f.kind = "cron_hit";
    f.severity = "high";
    f.score = 70;
    f.title = "Suspicious cron entry matched regex";
    f.detail = "line=" + std::to_string(number) + " regex=" + *pattern + " text=" + std::string(trimmed);
    f.path = source;
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<IocFinding> scan_cron_regex_hits_linux(const IocPatterns& patterns, const fs::path& root) {
  std::vector<IocFinding> out;
  const CompiledPatterns& regexes = patterns.of(&IocRules::suspicious_cron_regex);
  if (regexes.empty()) return out;
  const fs::path crontab = root / "etc/crontab";
  if (std::optional<std::string> text = read_checked_text(crontab)) {
    auto found = match_lines_against_regexes(*text, regexes, path_text(crontab));
    out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  const fs::path cron_d = root / "etc/cron.d";
  std::optional<std::vector<Entry>> entries = list_dir(cron_d, true);
  if (!entries) return out;
  for (const Entry& entry : *entries) {
    const fs::path path = cron_d / entry.name;
    std::optional<std::string> text = read_checked_text(path);  // regular files only, links followed
    if (!text) continue;
    auto found = match_lines_against_regexes(*text, regexes, path_text(path));
    out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  return out;
}

std::vector<IocFinding> scan_systemd_unit_hits_linux(const IocPatterns& patterns, const fs::path& root,
                                                     WalkedFiles* walked) {
  std::vector<IocFinding> out;
  const CompiledPatterns& regexes = patterns.of(&IocRules::suspicious_systemd_unit_regex);
  if (regexes.empty()) return out;
  for (const char* folder : {"etc/systemd/system", "lib/systemd/system"}) {
    const fs::path dir = root / folder;
    if (!is_directory_following_links(dir)) continue;
    walk_regular_files(dir.native(), [&](const WalkEntry& entry) {
      struct stat st {};
      std::optional<std::string> content = read_walked_text(entry, st);
      if (!content) return true;
      const std::string text = file_name_text(entry.name) + "\n" + *content;
      const std::string* pattern = regexes.first_match(text);
      if (pattern == nullptr) return true;
      const std::string path = lossy_utf8(entry.path);
      remember(walked, path, [&] { return std::optional<std::string>(sha256_hex(*content)); });
      IocFinding f;
      f.kind = "systemd_hit";
      f.severity = "high";
      f.score = 80;
      f.title = "Suspicious systemd unit matched regex";
      f.detail = "regex=" + *pattern + " unit=" + path;
      f.path = path;
      out.push_back(std::move(f));
      return true;
    });
  }
  return out;
}

}  // namespace qm

#include "agent/sysinfo.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "qm/base/text.hpp"
#include "qm/sys/files.hpp"

namespace qm {

namespace {

// Calls fn(field) for each field of `s` (separated by runs of blanks or tabs) until it returns false.
template <class F>
void for_each_field(std::string_view s, F&& fn) {
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i == s.size()) break;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    if (!fn(s.substr(i, j - i))) break;
    i = j;
  }
}

// Fields separated by runs of blanks or tabs.
std::vector<std::string_view> split_fields(std::string_view s) {
  std::vector<std::string_view> out;
  for_each_field(s, [&out](std::string_view f) {
    out.push_back(f);
    return true;
  });
  return out;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Calls fn(line) for each line of the text (without its line feed).
template <class F>
void for_each_line(std::string_view text, F&& fn) {
  while (!text.empty()) {
    const auto eol = text.find('\n');
    fn(text.substr(0, eol));
    if (eol == std::string_view::npos) break;
    text.remove_prefix(eol + 1);
  }
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::string> read_text(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::uint64_t total_ticks(const CpuTimes& t) {
  return t.user + t.nice + t.system + t.idle + t.iowait + t.irq + t.softirq + t.steal;
}

// Reads the whole file `name` below the folder open as `dir_fd` into `buf` (kept by the caller, so its memory
// serves every file of a reading) and gives the text read. Opened non-blocking, so a FIFO in a fake tree cannot
// stall the reading; read to a read of 0 bytes, since procfs files give their size as 0.
std::optional<std::string_view> read_at(int dir_fd, const char* name, std::string& buf) {
  const UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  constexpr std::size_t kFirstPiece = 4096;
  if (buf.size() < kFirstPiece) buf.resize(kFirstPiece);
  std::size_t used = 0;
  for (;;) {
    if (used == buf.size()) {
      if (buf.size() >= kDefaultMaxFileBytes) return std::nullopt;
      buf.resize(buf.size() * 2);
    }
    const ssize_t n = ::read(fd.get(), buf.data() + used, buf.size() - used);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  return std::string_view(buf.data(), used);
}

// The pids of the numeric entries of the folder open as `dir_fd`, ascending.
std::vector<std::uint32_t> list_pids(int dir_fd) {
  std::vector<std::uint32_t> pids;
  // fdopendir takes the descriptor it is given; the caller's stays open.
  const int listing = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return pids;
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    ::close(listing);
    return pids;
  }
  while (const dirent* entry = ::readdir(dir)) {
    if (auto pid = parse_decimal<std::uint32_t>(entry->d_name)) pids.push_back(*pid);
  }
  ::closedir(dir);
  std::sort(pids.begin(), pids.end());
  return pids;
}

}  // namespace

std::optional<ProcStat> parse_proc_pid_stat(std::string_view text) {
  // The command name may hold blanks and parentheses; it ends at the last ')'.
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
  // Fields 4 (ppid), 14 and 15 (utime, stime), 22 (starttime) and 24 (rss) of the fields after the name; the
  // first one there is field 3 (state). Read in one walk, without splitting the line.
  std::string_view ppid, utime, stime, start, rss;
  std::size_t n = 3;
  for_each_field(rest, [&](std::string_view f) {
    switch (n++) {
      case 4:
        ppid = f;
        break;
      case 14:
        utime = f;
        break;
      case 15:
        stime = f;
        break;
      case 22:
        start = f;
        break;
      case 24:
        rss = f;
        return false;
      default:
        break;
    }
    return true;
  });
  if (rss.empty()) return std::nullopt;
  // rss is signed in the kernel's format; a negative value reads as 0.
  const auto rss_value = parse_decimal<std::int64_t>(rss);
  const auto ppid_value = parse_decimal<std::uint64_t>(ppid);
  const auto utime_value = parse_decimal<std::uint64_t>(utime);
  const auto stime_value = parse_decimal<std::uint64_t>(stime);
  const auto start_value = parse_decimal<std::uint64_t>(start);
  if (!rss_value || !ppid_value || !utime_value || !stime_value || !start_value ||
      *ppid_value > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  ProcStat st;
  st.comm = std::string(text.substr(open + 1, close - open - 1));
  st.ppid = static_cast<std::uint32_t>(*ppid_value);
  st.utime = *utime_value;
  st.stime = *stime_value;
  st.starttime = *start_value;
  st.rss_pages = *rss_value > 0 ? static_cast<std::uint64_t>(*rss_value) : 0;
  return st;
}

std::optional<MemoryInfo> parse_meminfo(std::string_view text) {
  std::optional<std::uint64_t> total, available, free;
  for_each_line(text, [&](std::string_view line) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const auto key = line.substr(0, colon);
    const auto f = split_fields(line.substr(colon + 1));
    if (f.empty()) return;
    auto v = parse_decimal<std::uint64_t>(f[0]);
    if (!v) return;
    // Values are in KiB ("kB"); a value without a unit is a plain count.
    std::uint64_t bytes = *v;
    if (f.size() > 1 && f[1] == "kB") {
      bytes =
          *v > std::numeric_limits<std::uint64_t>::max() / 1024 ? std::numeric_limits<std::uint64_t>::max() : *v * 1024;
    }
    if (key == "MemTotal")
      total = bytes;
    else if (key == "MemAvailable")
      available = bytes;
    else if (key == "MemFree")
      free = bytes;
  });
  if (!total) return std::nullopt;
  return MemoryInfo{*total, available ? *available : free.value_or(0)};
}

NetCounters parse_net_dev(std::string_view text) {
  NetCounters sums;
  for_each_line(text, [&](std::string_view line) {
    // "  eth0: rx_bytes packets errs drop fifo frame compressed multicast tx_bytes ..."; header lines have no
    // numeric first column after a colon.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const auto f = split_fields(line.substr(colon + 1));
    if (f.size() < 9) return;
    const auto rx = parse_decimal<std::uint64_t>(f[0]);
    const auto tx = parse_decimal<std::uint64_t>(f[8]);
    if (!rx || !tx) return;
    sums.rx_bytes = saturating_add(sums.rx_bytes, *rx);
    sums.tx_bytes = saturating_add(sums.tx_bytes, *tx);
  });
  return sums;
}

std::uint32_t count_stat_cpus(std::string_view text) {
  std::uint32_t n = 0;
  for_each_line(text, [&](std::string_view line) {
    if (line.size() > 3 && line.substr(0, 3) == "cpu" && line[3] >= '0' && line[3] <= '9') ++n;
  });
  return n;
}

std::optional<std::uint32_t> count_physical_cores(std::string_view text) {
  std::set<std::pair<std::string, std::string>> cores;
  std::string physical = "0";
  std::string core;
  bool has_core = false;  // the current block named a core id
  bool any_core = false;
  const auto end_block = [&] {
    if (has_core) cores.emplace(physical, core);
    physical = "0";
    has_core = false;
  };
  for_each_line(text, [&](std::string_view line) {
    if (trim_blanks(line).empty()) {
      end_block();
      return;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const auto key = trim_blanks(line.substr(0, colon));
    const auto value = std::string(trim_blanks(line.substr(colon + 1)));
    if (key == "physical id") physical = value;
    if (key == "core id") {
      core = value;
      has_core = true;
      any_core = true;
    }
  });
  end_block();
  if (!any_core) return std::nullopt;
  return static_cast<std::uint32_t>(cores.size());
}

NetCounters read_net_counters(const std::filesystem::path& proc_root) {
  auto text = read_text(proc_root / "net" / "dev");
  if (!text) return {};
  return parse_net_dev(*text);
}

SystemInfo::SystemInfo(std::filesystem::path proc_root, std::uint64_t page_size)
    : root_(std::move(proc_root)), page_size_(page_size) {
  if (page_size_ == 0) {
    const long ps = ::sysconf(_SC_PAGESIZE);
    page_size_ = ps > 0 ? static_cast<std::uint64_t>(ps) : 4096;
  }
}

int SystemInfo::root_fd() {
  if (!root_fd_) root_fd_.reset(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return root_fd_.get();
}

void SystemInfo::refresh_all() {
  refresh_cpu_and_processes(Table::Read);
  read_memory();
}

void SystemInfo::refresh_processes_and_cpu() { refresh_cpu_and_processes(Table::Read); }

void SystemInfo::refresh_cpu_ticks_and_memory() {
  refresh_cpu_and_processes(Table::Kept);
  read_memory();
}

void SystemInfo::read_memory() {
  const int root = root_fd();
  if (root < 0) return;
  if (auto text = read_at(root, "meminfo", buf_)) {
    if (auto mem = parse_meminfo(*text)) memory_ = *mem;
  }
  if (auto text = read_at(root, "cpuinfo", buf_)) physical_cpus_ = count_physical_cores(*text);
}

void SystemInfo::refresh_cpu_and_processes(Table table) {
  const int root = root_fd();
  if (root < 0) {
    if (table == Table::Read) processes_.clear();
    seen_.clear();
    return;
  }
  // CPU first: its tick total is the clock that process shares are measured against.
  std::optional<CpuTimes> cpu;
  if (auto text = read_at(root, "stat", buf_)) {
    cpu = parse_proc_stat_cpu(*text);
    logical_cpus_ = count_stat_cpus(*text);
  }
  double elapsed_ticks = 0;  // wall time of one CPU, in ticks
  if (cpu && last_cpu_) {
    const double usage = cpu_usage_between(*last_cpu_, *cpu);
    cpu_total_ = std::isnan(usage) ? 0.0F : static_cast<float>(usage);
    const std::uint64_t before = total_ticks(*last_cpu_);
    const std::uint64_t after = total_ticks(*cpu);
    if (after > before) {
      elapsed_ticks = static_cast<double>(after - before) / std::max<std::uint32_t>(logical_cpus_, 1);
    }
  }
  if (cpu) last_cpu_ = cpu;

  const std::vector<std::uint32_t> pids = list_pids(root);
  std::vector<ProcessEntry> entries;
  if (table == Table::Read) entries.reserve(pids.size());
  std::vector<Seen> seen;
  seen.reserve(pids.size());
  auto prev = seen_.cbegin();  // both lists ascend by pid: one walk finds each earlier sample
  char name[32];
  for (const std::uint32_t pid : pids) {
    const auto dir_len = fmt::format_to_n(name, sizeof name - 1, "{}/", pid).size;
    std::memcpy(name + dir_len, "stat", 5);
    auto text = read_at(root, name, buf_);
    if (!text) continue;  // ended meanwhile
    auto st = parse_proc_pid_stat(*text);
    if (!st) continue;
    const std::uint64_t ticks = st->utime + st->stime;
    seen.push_back(Seen{pid, st->starttime, ticks});
    if (table == Table::Kept) continue;

    ProcessEntry& p = entries.emplace_back();
    p.pid = pid;
    if (st->ppid != 0) p.parent_pid = st->ppid;
    p.name = std::move(st->comm);
    std::memcpy(name + dir_len, "exe", 4);
    p.exe = read_link_text_at(root, name);
    p.memory_bytes = st->rss_pages > std::numeric_limits<std::uint64_t>::max() / page_size_
                         ? std::numeric_limits<std::uint64_t>::max()
                         : st->rss_pages * page_size_;
    while (prev != seen_.cend() && prev->pid < pid) ++prev;
    // A pid that ended and was given to a new process has another start time: no share for it yet.
    if (prev != seen_.cend() && prev->pid == pid && prev->starttime == st->starttime && ticks >= prev->cpu_ticks &&
        elapsed_ticks > 0) {
      p.cpu_percent = static_cast<float>(static_cast<double>(ticks - prev->cpu_ticks) * 100.0 / elapsed_ticks);
    }
  }
  if (table == Table::Read) processes_ = std::move(entries);
  seen_ = std::move(seen);
}

}  // namespace qm

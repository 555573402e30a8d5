#include "agent/sysinfo.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <utility>

#include "qm/base/text.hpp"
#include "qm/sys/files.hpp"

namespace qm {

namespace {

// Fields separated by runs of blanks or tabs.
std::vector<std::string_view> split_fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i == s.size()) break;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    out.push_back(s.substr(i, j - i));
    i = j;
  }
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

// The pids of the numeric entries of the procfs root, ascending.
std::vector<std::uint32_t> list_pids(const std::filesystem::path& root) {
  std::vector<std::uint32_t> pids;
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) return pids;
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
  ProcStat st;
  st.comm = std::string(text.substr(open + 1, close - open - 1));
  std::string_view rest = text.substr(close + 1);
  if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
  const auto f = split_fields(rest);
  // f[0] is field 3 (state); field N is f[N - 3].
  const auto field = [&](std::size_t n) -> std::optional<std::uint64_t> {
    if (n - 3 >= f.size()) return std::nullopt;
    return parse_decimal<std::uint64_t>(f[n - 3]);
  };
  const auto ppid = field(4);
  const auto utime = field(14);
  const auto stime = field(15);
  const auto start = field(22);
  // rss is signed in the kernel's format; a negative value reads as 0.
  std::uint64_t rss = 0;
  if (f.size() > 24 - 3) {
    if (auto v = parse_decimal<std::int64_t>(f[24 - 3])) {
      rss = *v > 0 ? static_cast<std::uint64_t>(*v) : 0;
    } else {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  if (!ppid || !utime || !stime || !start || *ppid > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  st.ppid = static_cast<std::uint32_t>(*ppid);
  st.utime = *utime;
  st.stime = *stime;
  st.starttime = *start;
  st.rss_pages = rss;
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

void SystemInfo::refresh_all() {
  refresh_cpu_and_processes();
  if (auto text = read_text(root_ / "meminfo")) {
    if (auto mem = parse_meminfo(*text)) memory_ = *mem;
  }
  if (auto text = read_text(root_ / "cpuinfo")) physical_cpus_ = count_physical_cores(*text);
}

void SystemInfo::refresh_processes_and_cpu() { refresh_cpu_and_processes(); }

void SystemInfo::refresh_cpu_and_processes() {
  // CPU first: its tick total is the clock that process shares are measured against.
  std::optional<CpuTimes> cpu;
  if (auto text = read_text(root_ / "stat")) {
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

  std::vector<ProcessEntry> table;
  std::map<std::uint32_t, Seen> seen;
  for (const std::uint32_t pid : list_pids(root_)) {
    const auto dir = root_ / std::to_string(pid);
    auto text = read_text(dir / "stat");
    if (!text) continue;  // ended meanwhile
    auto st = parse_proc_pid_stat(*text);
    if (!st) continue;
    ProcessEntry p;
    p.pid = pid;
    if (st->ppid != 0) p.parent_pid = st->ppid;
    p.name = std::move(st->comm);
    p.exe = read_link_text(dir / "exe");
    p.memory_bytes = st->rss_pages > std::numeric_limits<std::uint64_t>::max() / page_size_
                         ? std::numeric_limits<std::uint64_t>::max()
                         : st->rss_pages * page_size_;
    const std::uint64_t ticks = st->utime + st->stime;
    const auto prev = seen_.find(pid);
    if (prev != seen_.end() && prev->second.starttime == st->starttime && ticks >= prev->second.cpu_ticks &&
        elapsed_ticks > 0) {
      p.cpu_percent = static_cast<float>(static_cast<double>(ticks - prev->second.cpu_ticks) * 100.0 / elapsed_ticks);
    }
    seen.emplace(pid, Seen{st->starttime, ticks});
    table.push_back(std::move(p));
  }
  processes_ = std::move(table);
  seen_ = std::move(seen);
}

}  // namespace qm

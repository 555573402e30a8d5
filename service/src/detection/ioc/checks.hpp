// The five host checks of an IOC sweep: running processes against the pack's process indicators, processes whose
// executable was deleted, executables in the pack's suspicious folders, cron lines and systemd unit files against
// the pack's patterns. Each returns its findings in a fixed order, logs nothing and never fails: what cannot be
// read only leaves itself out.
//
// Patterns are compiled with RE2 (linear-time matching, so a hostile pattern cannot stall a sweep); a pattern RE2
// refuses is dropped. Cron and unit files are read only when they are regular files of at most kMaxIocCheckedFileBytes
// (opened non-blocking), so a FIFO, a device or a huge file in a unit folder cannot stall or exhaust the sweep.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "detection/ioc/findings.hpp"
#include "detection/ioc/pack.hpp"

namespace re2 {
class RE2;
}  // namespace re2

namespace qm {

// A cron or unit file larger than this is not matched.
inline constexpr std::uint64_t kMaxIocCheckedFileBytes = 4 * 1024 * 1024;
// At most this many findings come from one folder of suspiciousExecDirs.
inline constexpr std::size_t kMaxTmpExecFindingsPerDir = 500;

// One running process as the process table reports it.
struct IocProcess {
  std::int32_t pid = 0;
  std::string name;                // raw bytes
  std::optional<std::string> exe;  // raw bytes; absent when the system reports none
};

// Where the checks look. Production: the process table of the agent, /proc, and the fixed folders under "/".
struct IocHost {
  // A fresh snapshot of the running processes; empty: no processes.
  std::function<std::vector<IocProcess>()> list_processes;
  std::filesystem::path proc_root = "/proc";
  // /etc/crontab, /etc/cron.d, /etc/systemd/system and /lib/systemd/system are read under it.
  std::filesystem::path root = "/";
};

// Patterns in list order, those RE2 refuses left out. Matching runs all of them in one pass over the text (an RE2
// set); should the set not build or run out of memory, each pattern is tried in turn.
class CompiledPatterns {
 public:
  explicit CompiledPatterns(const TextList& patterns);
  ~CompiledPatterns();
  CompiledPatterns(CompiledPatterns&&) noexcept;
  CompiledPatterns& operator=(CompiledPatterns&&) noexcept;

  bool empty() const { return patterns_.empty(); }
  // The text of the first pattern that matches somewhere in `text`, or nullptr.
  const std::string* first_match(std::string_view text) const;

 private:
  struct Set;
  std::vector<std::unique_ptr<re2::RE2>> patterns_;
  std::unique_ptr<Set> set_;
};

// "process_indicator": each process whose Unicode-lower-cased name equals an indicator's name trimmed and
// lower-cased (the first indicator of a name wins; blank names match nothing), in the table's order.
std::vector<IocFinding> scan_process_indicators(const ProcessIndicatorList& indicators,
                                                const std::vector<IocProcess>& processes);

// "deleted_proc_exe": each {proc_root}/<pid>/exe link whose target holds " (deleted)", in listing order.
std::vector<IocFinding> scan_deleted_proc_exes_linux(const std::filesystem::path& proc_root = "/proc");

// The file that a walk of the checks examined for a finding, by the finding's path text: its device and inode, so
// the reputation step hashes that file and not another one put at its path since.
struct WalkedFile {
  dev_t dev = 0;
  ino_t ino = 0;
};
using WalkedFiles = std::map<std::string, WalkedFile, std::less<>>;

// "tmp_exec": files of each suspiciousExecDirs folder that are executable or carry a suspicious name or path
// fragment; at most kMaxTmpExecFindingsPerDir per folder. A file whose metadata cannot be read is skipped. Each
// reported file is added to `walked` when given.
std::vector<IocFinding> scan_suspicious_exec_dirs(const IocRules& rules, WalkedFiles* walked = nullptr);

// "cron_hit": lines of {root}/etc/crontab, then of each file of {root}/etc/cron.d, against suspiciousCronRegex.
std::vector<IocFinding> scan_cron_regex_hits_linux(const IocRules& rules, const std::filesystem::path& root = "/");

// One "cron_hit" per line (numbered from 1, trimmed, empty and "#" lines skipped) that a pattern matches.
std::vector<IocFinding> match_lines_against_regexes(std::string_view text, const CompiledPatterns& regexes,
                                                    const std::optional<std::string>& source);

// "systemd_hit": each regular file under {root}/etc/systemd/system, then {root}/lib/systemd/system, whose name, a
// line feed and content a pattern of suspiciousSystemdUnitRegex matches.
// Each reported unit file is added to `walked` when given.
std::vector<IocFinding> scan_systemd_unit_hits_linux(const IocRules& rules, const std::filesystem::path& root = "/",
                                                     WalkedFiles* walked = nullptr);

}  // namespace qm

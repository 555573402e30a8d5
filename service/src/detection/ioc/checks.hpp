// The five host checks of an IOC sweep: running processes against the pack's process indicators, processes whose
// executable was deleted, executables in the pack's suspicious folders, cron lines and systemd unit files against
// the pack's patterns. Each returns its findings in a fixed order, logs nothing and never fails: what cannot be
// read only leaves itself out.
//
// The cron and unit checks take the pack's patterns compiled once for the sweep (patterns.hpp). Cron and unit files are
// read only when they are regular files of at most kMaxIocCheckedFileBytes (opened non-blocking), so a FIFO, a device
// or a huge file in a unit folder cannot stall or exhaust the sweep.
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
#include "detection/ioc/patterns.hpp"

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

// "process_indicator": each process whose Unicode-lower-cased name equals an indicator's name trimmed and
// lower-cased (the first indicator of a name wins; blank names match nothing), in the table's order.
std::vector<IocFinding> scan_process_indicators(const ProcessIndicatorList& indicators,
                                                const std::vector<IocProcess>& processes);

// "deleted_proc_exe": each {proc_root}/<pid>/exe link whose target holds " (deleted)", in listing order.
std::vector<IocFinding> scan_deleted_proc_exes_linux(const std::filesystem::path& proc_root = "/proc");

// At most this many files named by findings are hashed per sweep.
inline constexpr std::size_t kMaxIocHashedFiles = 200;

// Path texts in path order: component by component, each component compared byte-wise.
struct PathComponentLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

// The files that the walks of the checks reported, by the finding's path text, each with its hash read through
// the walk's own descriptor while the walk held the file's folder: the reputation step never opens such a path
// again, so a path that a user steers elsewhere since (a folder swapped for a link) leads nowhere, and a path
// longer than PATH_MAX is hashed as well. Only files among the first kMaxIocHashedFiles walked paths in path
// order are read (those past it could never be among the files the sweep sends).
class WalkedFiles {
 public:
  // A file a check reports; `hash` is called (at once) only while the path is among the first of the walked ones.
  // A path reported before keeps its first entry.
  void add(const std::string& path, const std::function<std::optional<std::string>()>& hash);
  // Whether a walk reported the path, and its hash (absent when it could not be read).
  bool contains(std::string_view path) const { return files_.find(path) != files_.end(); }
  std::optional<std::string> hash_of(std::string_view path) const;
  std::size_t size() const { return files_.size(); }

 private:
  using Files = std::map<std::string, std::optional<std::string>, PathComponentLess>;
  Files files_;
  Files::iterator last_hashed_ = files_.end();  // the greatest path among the first kMaxIocHashedFiles
};

// "tmp_exec": files of each suspiciousExecDirs folder that are executable or carry a suspicious name or path
// fragment; at most kMaxTmpExecFindingsPerDir per folder. A file whose metadata cannot be read is skipped. Each
// reported file is added to `walked` (hashed through the walk) when given.
std::vector<IocFinding> scan_suspicious_exec_dirs(const IocRules& rules, WalkedFiles* walked = nullptr);

// "cron_hit": lines of {root}/etc/crontab, then of each file of {root}/etc/cron.d, against suspiciousCronRegex.
std::vector<IocFinding> scan_cron_regex_hits_linux(const IocPatterns& patterns,
                                                   const std::filesystem::path& root = "/");

// One "cron_hit" per line (numbered from 1, trimmed, empty and "#" lines skipped) that a pattern matches.
std::vector<IocFinding> match_lines_against_regexes(std::string_view text, const CompiledPatterns& regexes,
                                                    const std::optional<std::string>& source);

// "systemd_hit": each regular file under {root}/etc/systemd/system, then {root}/lib/systemd/system, whose name, a
// line feed and content a pattern of suspiciousSystemdUnitRegex matches.
// Each reported unit file is added to `walked` when given, hashed from the content the check read.
std::vector<IocFinding> scan_systemd_unit_hits_linux(const IocPatterns& patterns,
                                                     const std::filesystem::path& root = "/",
                                                     WalkedFiles* walked = nullptr);

}  // namespace qm

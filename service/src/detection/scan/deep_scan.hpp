// The deep scan: every regular file of every mounted file system (kernel pseudo file systems, run-time folders and
// container storage left out), hashed unless unchanged since the deep-scan cache saw it, checked in batches of
// 400, with its progress published in the shared DeepScanState.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "detection/scan/scan_services.hpp"
#include "detection/scan/scan_state.hpp"
#include "qm/base/error.hpp"
#include "shared/deep_scan_state.hpp"

namespace qm {

inline constexpr std::size_t kDeepScanChannelCapacity = 2000;
inline constexpr std::size_t kDeepScanBatchSize = 400;
// A test setting: the deep scan's roots as a ":"-separated list instead of the mounted file systems.
inline constexpr const char* kDeepScanRootsVar = "QM_DEEP_SCAN_ROOTS";

// Equal to /proc, /sys, /dev, /run, /var/run or /snap, or below one of them, or below /var/lib/docker/ or
// /var/lib/containerd/ (the folders themselves are entered, nothing in them).
bool should_prune_dir(std::string_view path_text);
// Equal to /sys, /dev, /run, /var/run or /proc.
bool should_skip_root(std::string_view path_text);

// One mounted file system: where, and its type.
struct MountPoint {
  std::string path;
  std::string fs_type;
};

// The mount table (/proc/self/mounts, octal escapes decoded); empty when it cannot be read.
std::vector<MountPoint> read_mounts();
// Whether the type is one of the kernel pseudo file systems a scan never enters (proc, sysfs, devtmpfs, cgroup,
// cgroup2, debugfs, tracefs, securityfs, pstore, bpf, configfs, fusectl).
bool is_pseudo_fs_type(std::string_view fs_type);

// The mount points and "/", without empty paths, sorted by components without repeats, keeping only existing
// directories outside /proc, /sys, /dev, /run, /var/run and /snap and not on a pseudo file system; "/" alone
// when nothing is left.
std::vector<std::string> build_deep_scan_roots(const std::vector<MountPoint>& mounts);

// The deep scan's start folders set by kDeepScanRootsVar in `env`: its ":"-separated non-empty parts; nullopt
// when unset or empty. Read once by the program's edge (DetectionSettings).
std::optional<std::vector<std::string>> deep_scan_roots_setting(const EnvLookup& env);

// The roots a scan of this machine starts from: `given` when set, else build_deep_scan_roots over the mount table.
std::vector<std::string> deep_scan_roots(const std::optional<std::vector<std::string>>& given);

// Runs one deep scan: counts a start, resets the progress, runs the walker (a counting pass, then the hashing
// pass) on a thread of its own while this thread checks and reports batches of 400 (up to kDeepScanChecksInFlight
// checks at once, each on a thread of its own, their answers handled in batch order), then marks the progress
// finished (percent 100), prunes the cache of entries not met for 30 days, saves it, and counts the completion.
// A cancel request stops the walker at its next entry and the scan then finishes like a complete one. Whatever
// the end, failure included, `running` and `cancel_requested` are cleared. The only error is a walker that
// ended abnormally. Paths that are not valid UTF-8 are hashed every time and never cached.
// The roots are deep_scan_roots(services.settings.deep_scan_roots).
Status run_deep_scan(const ScanServices& services, const SharedDeepScanState& state, const SharedDeepScanCache& cache);
// The same from given roots (tests; `pruned_mounts` are mount points of pseudo file systems to leave out).
Status run_deep_scan(const ScanServices& services, const SharedDeepScanState& state, const SharedDeepScanCache& cache,
                     std::vector<std::string> roots, std::unordered_set<std::string> pruned_mounts = {});

}  // namespace qm

// The quick scan: a bounded look at the folders where downloads and temporary files land, hashing the files with
// an executable or script extension that are new or changed since the last look, in batches of 300.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "detection/scan/scan_services.hpp"
#include "detection/scan/scan_state.hpp"
#include "qm/base/error.hpp"
#include "qm/run/sync.hpp"
#include "shared/deep_scan_state.hpp"

namespace qm {

inline constexpr std::size_t kQuickScanBatchSize = 300;

// Appends home/"Downloads", home/"Desktop", home/"Documents" and home/".cache", existing or not.
void push_user_roots(std::vector<std::string>& roots, std::string_view home);

// The quick-scan roots: with HOME set (even empty) its four folders only; otherwise those of every directory under
// /home whose name does not start with ".", then "/tmp" and "/var/tmp". Only existing paths, sorted by components,
// without repeats.
std::vector<std::string> build_quick_scan_roots();
// The same with HOME and the folder of home directories given (tests).
std::vector<std::string> build_quick_scan_roots(const std::optional<std::string>& home, const std::string& homes_dir,
                                                const std::vector<std::string>& extra_roots);

// Whether the file name's extension (after its last "."; none for a name whose only "." is the first character)
// is, lower-cased, one of exe, dll, sys, scr, bat, cmd, ps1, vbs, js.
bool is_target_ext(std::string_view path);

// One quick-scan cycle. The gates (quick scans disabled, the CPU gate, the battery gate when the policy asks for
// it, a deep scan running) end it at once with nothing changed. Otherwise it counts a start, walks the roots
// (regular files with a target extension, at most max_files_per_quick_scan hashed, max_depth_quick_scan levels),
// takes unchanged files (same size and modification time) from `cache` without reading them, flushes every 300
// hashes and at the end, counts the completion and drops cache entries not met for 7 days. The cache is keyed by
// the paths' exact bytes. A file larger than kPassHashMaxFileBytes is not read (remembered without a hash), and
// once new hashes have taken kPassHashBudget the walk ends, leaving the rest for the next cycle. Every failure
// inside is handled there: it always succeeds.
Status run_quick_scan_cycle(const ScanServices& services, FileHashCache& cache,
                            const RwLocked<DeepScanState>& deep_scan_state);
// The same over given roots (tests).
Status run_quick_scan_cycle(const ScanServices& services, FileHashCache& cache,
                            const RwLocked<DeepScanState>& deep_scan_state, const std::vector<std::string>& roots);

}  // namespace qm

// One batch of a quick or deep scan: the hash check (with the bloom filter as the fallback), one hit line per
// matched file on standard output, then the findings report.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "detection/intel/hashing.hpp"
#include "detection/scan/scan_services.hpp"
#include "qm/base/error.hpp"

namespace qm {

struct ScanBatchKind {
  std::string_view hit_prefix;     // "QUICK SCAN HIT: " / "DEEP SCAN HIT: "
  std::string_view findings_kind;  // "quick_scan" / "deep_scan"
};
inline constexpr ScanBatchKind kQuickScanBatch{"QUICK SCAN HIT: ", "quick_scan"};
inline constexpr ScanBatchKind kDeepScanBatch{"DEEP SCAN HIT: ", "deep_scan"};

// "{prefix}{sha256} label={Some(..)|None} confidence={Some(..)|None} path={path}". The hit's texts and the path
// (as lossy UTF-8) have their control characters escaped, so a file name cannot forge a line; an echoed agent key
// is masked.
std::string scan_hit_line(std::string_view prefix, const IntelHit& hit, const std::string& path,
                          std::string_view agent_key);

// Checks the batch (on failure "check-hashes failed ({e}); using bloom fallback" or "...; no bloom loaded" on
// standard error), prints a hit line per matched path, in hit order and then item order, and then reports the
// matches with their kind (report_findings: auto-quarantine, POST, the outbox when refused). Never fails.
void flush_scan_batch(const std::vector<PendingItem>& items, const ScanServices& services, const ScanBatchKind& kind);

// The same with the check already made (`hashes` is the batch_hash_list of `items` that it asked about): from the
// fallback on, on this thread.
void handle_scan_batch(const std::vector<PendingItem>& items, const std::vector<std::string>& hashes,
                       Result<IntelHitList> checked, const ScanServices& services, const ScanBatchKind& kind);

inline void flush_quick_scan_batch(const std::vector<PendingItem>& items, const ScanServices& services) {
  flush_scan_batch(items, services, kQuickScanBatch);
}
inline void flush_batch(const std::vector<PendingItem>& items, const ScanServices& services) {
  flush_scan_batch(items, services, kDeepScanBatch);
}

}  // namespace qm

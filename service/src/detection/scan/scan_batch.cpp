/*
 * Finishes one batch of pending files by checking their hashes, printing one escaped, key-masked
 * line per matched path, and passing the matches to report_findings under the batch's kind.
 * flush_scan_batch runs the check itself. handle_scan_batch takes a check result already made, so
 * a caller that ran the check elsewhere can finish the batch on this thread.
 */
#include "detection/scan/scan_batch.hpp"

#include <algorithm>
#include <utility>

#include "detection/intel/reputation.hpp"
#include "detection/scan/findings.hpp"
#include "qm/base/console.hpp"
#include "qm/base/text.hpp"

namespace qm {

std::string scan_hit_line(std::string_view prefix, const IntelHit& hit, const std::string& path,
                          std::string_view agent_key) {
  std::string line(prefix);
  line += escape_for_log(hit.sha256);
  line += " label=";
  line += debug_option(hit.label);
  line += " confidence=";
  line += debug_option(hit.confidence);
  line += " path=";
  // The path's bytes are made lossy UTF-8 before escaping, so invalid bytes cannot break the line.
  line += escape_for_log(lossy_utf8(path));
  // Masking runs last, over the whole line, so the key is hidden wherever it appears.
  return mask_secrets(std::move(line), {agent_key});
}

void flush_scan_batch(const std::vector<PendingItem>& items, const ScanServices& services, const ScanBatchKind& kind) {
  if (items.empty()) return;
  const std::vector<std::string> hashes = batch_hash_list(items);
  // client, config and health are dereferenced without a check and must be set.
  handle_scan_batch(items, hashes, check_hashes_batch(hashes, *services.client, *services.config, *services.health),
                    services, kind);
}

void handle_scan_batch(const std::vector<PendingItem>& items, const std::vector<std::string>& hashes,
                       Result<IntelHitList> checked, const ScanServices& services, const ScanBatchKind& kind) {
  // A failed check is answered by the bloom filter for the same hashes.
  const IntelHitList hits = hits_or_fallback(hashes, std::move(checked), *services.bloom);
  if (hits.empty()) return;

  PathHits matches = match_hits(items, hits);
  // Hits that match no item's hash give nothing to print or report.
  if (matches.empty()) return;
  // Every hit line of the batch is printed before the report is made.
  for (const auto& [path, hit] : matches) {
    out_line(scan_hit_line(kind.hit_prefix, hit, path.native(), services.config->agent_key));
  }
  // A missing policy source falls back to the default policy.
  const AutoQuarantinePolicyFn policy = services.quarantine_policy
                                            ? services.quarantine_policy
                                            : AutoQuarantinePolicyFn([] { return AutoQuarantinePolicy{}; });
  report_findings(std::move(matches), *services.client, *services.config, *services.outbox, kind.findings_kind,
                  services.sig_cache, policy, services.quarantine);
}

}  // namespace qm

/*
 * Runs one IOC sweep. fetch_ioc_pack obtains the pack (a conditional GET with the cached copy as
 * fallback) and compiles its patterns once into an IocPatterns, which the cron and systemd checks
 * then read. The exec-dir and systemd checks fill a WalkedFiles with the files they hashed.
 * enrich_findings_with_intel reuses those hashes instead of opening the files again. The "started"
 * and "finished" reports share one run id, and the final one carries all findings, intel hits
 * included.
 */
#include "detection/ioc/sweep.hpp"

#include <sys/stat.h>

#include <set>

#include "core/backend.hpp"
#include "detection/intel/reputation.hpp"
#include "detection/ioc/report.hpp"
#include "qm/base/text.hpp"
#include "qm/base/uuid.hpp"
#include "qm/net/http_json.hpp"
#include "qm/sys/files.hpp"

namespace qm {

namespace fs = std::filesystem;

namespace {

void log_line(const QuillMarchDirs& dirs, std::string_view text) { append_log(dirs, kIocSweepLogName, text); }

// A text that came from outside, as a log line may hold it.
std::string shown(std::string_view text, const Config& config) {
  // The agent key is masked in the raw text, before escaping alters its bytes.
  return escape_for_log(mask_secrets(std::string(text), {config.agent_key}));
}

// The answer's ETag when it is visible ASCII (and tabs) only.
std::optional<std::string> usable_etag(const HttpResponse& response) {
  std::optional<std::string> tag = response.header("ETag");
  if (!tag) return std::nullopt;
  for (const char c : *tag) {
    // char may be signed, so bytes of 128 and up are negative and fail the c < 32 test too. A tag
    // ending in "\r\n" is therefore dropped: the pack is cached without a tag, and the next fetch
    // sends no If-None-Match.
    if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
  }
  return tag;
}

bool is_regular_following_links(const std::string& path) {
  // stat follows symlinks, so a link to a regular file counts. A missing or dangling path makes
  // stat fail and yields false.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

namespace {

// The pack the sweep goes on with, its patterns compiled once (a pack over the pattern budget fails here).
Result<IocPack> usable(IocPack pack, IocPatterns* patterns) {
  // A pack over the pattern budget returns its error here. `patterns` is written only on success;
  // with a null pointer the budget is still enforced.
  QM_TRY_ASSIGN(IocPatterns compiled, compile_ioc_patterns(pack.rules));
  if (patterns != nullptr) *patterns = std::move(compiled);
  return pack;
}

}  // namespace

Result<IocPack> fetch_ioc_pack(const QuillMarchDirs& dirs, const HttpClient& client, const Config& config,
                               IocPatterns* patterns) {
  const std::string url = backend_url(config.api_base_url, kIocPackEndpoint);
  std::optional<IocPackCache> cache = load_ioc_pack_cache(dirs);
  HttpHeaders headers = {{"X-Agent-Key", config.agent_key}};
  // Both a cached pack and its stored tag are needed for a conditional request.
  if (cache && cache->etag) headers.emplace_back("If-None-Match", *cache->etag);
  Result<HttpResponse> response = client.get(url, std::move(headers));
  if (!response) {
    if (!cache) return fail(std::move(response.error()));
    log_line(dirs, "ioc-pack fetch error (using cache): " + shown(response.error().display(), config));
    return usable(std::move(cache->pack), patterns);
  }
  // 304 is tested before is_success because it is not a 2xx answer.
  if (response->status() == 304) {
    if (!cache) return fail("ioc-pack: 304 but no cached pack present");
    return usable(std::move(cache->pack), patterns);
  }
  if (!response->is_success()) {
    if (!cache) return fail(http_error("ioc-pack", *response, {config.agent_key}));
    const std::string body = shown_body(*response, {config.agent_key});
    log_line(dirs, "ioc-pack fetch failed HTTP " + response->status_text() + " (using cache): " + escape_for_log(body));
    return usable(std::move(cache->pack), patterns);
  }
  // The tag is taken before the body is read, and is saved only if the pack is accepted.
  const std::optional<std::string> etag = usable_etag(*response);
  // A body that cannot be read or is not a pack fails with the reading error's own text (which may quote the body,
  // so it is shown as a backend text).
  QM_TRY_ASSIGN(const std::string body, response->bytes());
  Result<IocPack> read = read_ioc_pack_bytes(body);
  if (!read) return fail(shown_backend_text(read.error().message(), {config.agent_key}));
  // A pack refused for its patterns is not cached either.
  QM_TRY_ASSIGN(IocPack pack, usable(std::move(*read), patterns));
  // Reached only after the patterns compiled within budget.
  save_ioc_pack_cache(dirs, pack, etag);
  return pack;
}

std::vector<IocFinding> enrich_findings_with_intel(std::vector<IocFinding> findings, const QuillMarchDirs& dirs,
                                                   const HttpClient& client, const Config& config,
                                                   const BloomHolder& bloom, const SharedHealth& health,
                                                   const WalkedFiles& walked) {
  // A file a walk reported was a regular file when the walk met it and was hashed then; any other path is looked at
  // now, links followed.
  std::set<std::string, PathComponentLess> paths;
  // The set removes duplicates and orders paths by component. Findings without a path are skipped.
  for (const IocFinding& f : findings) {
    if (f.path && (walked.contains(*f.path) || is_regular_following_links(*f.path))) paths.insert(*f.path);
  }
  std::vector<PendingItem> pending;
  std::size_t tried = 0;
  for (const std::string& path : paths) {
    // tried is compared before it is incremented, so at most kMaxIocHashedFiles paths are
    // attempted. With a limit of 2, the third path breaks out. A path whose hash fails still uses
    // up a slot.
    if (tried++ == kMaxIocHashedFiles) break;
    std::optional<std::string> hash = walked.contains(path) ? walked.hash_of(path) : compute_file_sha256(path);
    if (hash) pending.push_back({path, std::move(*hash)});
  }
  // Nothing hashed means no intel request is made.
  if (pending.empty()) return findings;

  const std::vector<std::string> hashes = batch_hash_list(pending);
  IntelHitList hits;
  Result<IntelHitList> checked = check_hashes_batch(hashes, client, config, *health);
  if (checked) {
    hits = std::move(*checked);
  } else {
    // On any failure of the backend check, the hashes are matched against the local bloom filter.
    // The log line reports whether the filter was loaded.
    BloomFallback fallback = bloom_fallback(hashes, *bloom);
    log_line(dirs, "intel check failed (" + shown(checked.error().display(), config) +
                       (fallback.bloom_loaded ? "); bloom fallback" : "); no bloom"));
    hits = std::move(fallback.hits);
  }
  for (auto& [path, hit] : match_hits(pending, hits)) {
    IocFinding f;
    f.kind = "intel_hit";
    f.severity = "high";
    // Without a confidence the score is 80. The "malware" default appears only in the title, and
    // f.label stays empty.
    f.score = hit.confidence.value_or(80);
    f.title = "Hash matched known threat " + hit.label.value_or("malware");
    f.detail = "sha256=" + hit.sha256 + " source=" + debug_option(hit.source) + " sig=" + debug_option(hit.signature);
    f.path = path_text(path);
    f.sha256 = hit.sha256;
    f.label = hit.label;
    f.confidence = hit.confidence;
    findings.push_back(std::move(f));
  }
  return findings;
}

Status run_ioc_sweep(const QuillMarchDirs& dirs, const HttpClient& client, const Config& config,
                     const OutboxHandle& outbox, const BloomHolder& bloom, const SharedHealth& health,
                     const IocHost& host) {
  log_line(dirs, "ioc_sweep: starting");
  IocPatterns patterns;
  QM_TRY_ASSIGN(IocPack pack, fetch_ioc_pack(dirs, client, config, &patterns));
  log_line(dirs, "ioc_sweep: pack version=" + shown(pack.version, config));
  // The same run id is used for the "started" and "finished" posts.
  const std::string run_id = uuid_v4();
  IocSweepReport report{config.device_id, pack.version, {}};
  post_ioc_sweep_report(dirs, client, config, outbox, run_id, "started", report);

  std::vector<IocFinding> findings;
  auto add = [&findings](std::vector<IocFinding> more) {
    findings.insert(findings.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  };
  // A host without a process lister is checked against an empty list.
  add(scan_process_indicators(pack.process_indicators,
                              host.list_processes ? host.list_processes() : std::vector<IocProcess>{}));
  add(scan_deleted_proc_exes_linux(host.proc_root));
  // Filled by the exec-dir and systemd checks and read during enrichment; the cron check does not
  // touch it.
  WalkedFiles walked;
  add(scan_suspicious_exec_dirs(pack.rules, &walked));
  add(scan_cron_regex_hits_linux(patterns, host.root));
  add(scan_systemd_unit_hits_linux(patterns, host.root, &walked));

  report.findings = enrich_findings_with_intel(std::move(findings), dirs, client, config, bloom, health, walked);
  post_ioc_sweep_report(dirs, client, config, outbox, run_id, "finished", report);
  log_line(dirs, "ioc_sweep: finished");
  // Success even when a report could not be sent, since post_ioc_sweep_report queues and logs
  // rather than failing.
  return {};
}

}  // namespace qm

// One IOC sweep: the indicator pack (a conditional download with the cached copy as fallback), the start report,
// the five host checks in order, the reputation of the files the findings name (the backend, else the bloom
// filter), and the final report. Progress goes to "ioc_sweep.log" only; nothing is printed.
//
// Log lines: "ioc_sweep: starting", "ioc_sweep: pack version={v}", "ioc-pack fetch error (using cache): {e}",
// "ioc-pack fetch failed HTTP {status} (using cache): {body}", "intel check failed ({e}); no bloom" or
// "...; bloom fallback", the report lines of report.hpp, "ioc_sweep: finished". Backend texts have the agent key
// masked and control characters escaped.
#pragma once

#include <filesystem>
#include <vector>

#include "core/agent_config.hpp"
#include "core/outbox_actor.hpp"
#include "core/paths.hpp"
#include "detection/intel/local_bloom.hpp"
#include "detection/ioc/checks.hpp"
#include "detection/ioc/findings.hpp"
#include "detection/ioc/pack.hpp"
#include "qm/base/error.hpp"
#include "qm/net/http.hpp"
#include "shared/health.hpp"

namespace qm {

inline constexpr std::string_view kIocPackEndpoint = "/api/agent/ioc-pack";

// GET "/api/agent/ioc-pack" with X-Agent-Key, and If-None-Match when a cached pack and tag exist. A 2xx body must
// read as a pack (else the reading error's own text, such as "missing field `version` at line 1 column 2"), which is
// then cached with the answer's ETag when that is visible ASCII; 304 uses the cache ("ioc-pack: 304 but no cached pack
// present" without one); a transport failure or another status uses the cache with a log line, else fails with the
// client's error or "ioc-pack: HTTP {status} - {body}". The patterns of the pack it gives are compiled once, into
// `patterns` when given; a pack over the pattern budget fails (and a downloaded one is not cached).
Result<IocPack> fetch_ioc_pack(const QuillMarchDirs& dirs, const HttpClient& client, const Config& config,
                               IocPatterns* patterns = nullptr);

// The findings followed by one "intel_hit" per file and matching hit: the regular files the findings name (sorted
// by components, each once, at most kMaxIocHashedFiles) are hashed, their distinct hashes checked in one request
// (a 2xx answer refreshes `health`), the bloom filter taking over when the check fails. A file in `walked` takes
// the hash its walk read (its path is not opened again); other paths are hashed by path. Never fails.
std::vector<IocFinding> enrich_findings_with_intel(std::vector<IocFinding> findings, const QuillMarchDirs& dirs,
                                                   const HttpClient& client, const Config& config,
                                                   const BloomHolder& bloom, const SharedHealth& health,
                                                   const WalkedFiles& walked = {});

// The whole sweep. Fails only when no pack can be obtained (nothing is reported then); the caller logs
// "ioc sweep failed: {error}". Takes no lock of its own: sweeps may run side by side.
Status run_ioc_sweep(const QuillMarchDirs& dirs, const HttpClient& client, const Config& config,
                     const OutboxHandle& outbox, const BloomHolder& bloom, const SharedHealth& health,
                     const IocHost& host);

}  // namespace qm

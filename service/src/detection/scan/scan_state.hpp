// Hash-cache entries of scanned files and the deep-scan cache deep_scan_cache.json in the agent's state folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "qm/base/error.hpp"
#include "qm/base/integers.hpp"
#include "shared/service_events.hpp"

namespace qm {

inline constexpr const char* kDeepScanCacheFileName = "deep_scan_cache.json";
// A larger cache file is not read (the cache starts empty): about a million entries.
inline constexpr std::uint64_t kMaxDeepScanCacheBytes = 128 * 1024 * 1024;

// What a scan remembers of one path (JSON keys size, mtime_ms, hash, last_seen_ms).
struct FileHashMeta {
  std::uint64_t size = 0;           // bytes, when the entry was written
  U128 mtime_ms = 0;                // modification time, Unix milliseconds
  std::optional<std::string> hash;  // lower-case hex SHA-256; absent when hashing failed
  U128 last_seen_ms = 0;            // when a scan last met the path, Unix milliseconds

  bool operator==(const FileHashMeta&) const = default;
};

// Path text to entry: the deep-scan cache (persistent) and the quick scan's cache (memory only).
using FileHashCache = std::unordered_map<std::string, FileHashMeta>;
// The deep-scan cache, shared by every deep scan for the life of the process.
using SharedDeepScanCache = Shared<FileHashCache>;

// Cache cut-offs: entries not met for longer are dropped after a quick-scan cycle (7 days) or a deep scan (30 days).
inline constexpr U128 kQuickScanCacheMaxAgeMs = 604'800'000;
inline constexpr U128 kDeepScanCacheMaxAgeMs = 2'592'000'000;

// Removes every entry whose age, now_ms minus last_seen_ms (0 when last_seen_ms lies after now_ms), is greater
// than max_age_ms; an entry exactly max_age_ms old stays.
void prune_hash_cache(FileHashCache& cache, U128 now_ms, U128 max_age_ms);

// Reads a cache document: one object of path to entry (a later repeat of a path wins). Entries need size,
// mtime_ms and last_seen_ms (non-negative integers, the times up to 128 bits); hash may be missing or null;
// unknown keys are skipped, repeated keys refused; the array form [size, mtime_ms, hash, last_seen_ms] is
// accepted. Only white space may follow.
Result<FileHashCache> parse_deep_cache_json(std::string_view text);
// Compact JSON, each entry's keys in the order size, mtime_ms, hash (null when absent), last_seen_ms.
std::string render_deep_cache_json(const FileHashCache& cache);

// deep_scan_cache.json in state_base_dir(), or in `state_dir`; any failure (a file that is not regular or is larger
// than kMaxDeepScanCacheBytes included) gives an empty map, silently.
FileHashCache load_deep_cache();
FileHashCache load_deep_cache(const std::filesystem::path& state_dir);

// Writes the file in place (its folder created first), mode 0600 because it holds hashes of other users' files.
// Every failure is ignored.
void save_deep_cache(const FileHashCache& cache);
void save_deep_cache(const FileHashCache& cache, const std::filesystem::path& state_dir);

}  // namespace qm

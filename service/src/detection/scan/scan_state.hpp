// Hash-cache entries of scanned files and the deep-scan cache deep_scan_cache.json in the agent's state folder.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qm/base/error.hpp"
#include "qm/base/integers.hpp"
#include "shared/service_events.hpp"

namespace qm {

inline constexpr const char* kDeepScanCacheFileName = "deep_scan_cache.json";
// The largest cache file that is read, and written: room for 5 million entries of 512 bytes of JSON each (an
// entry with a path of 70 bytes takes about 230). The save leaves out entries that would pass it, so the service
// never writes a cache it cannot read back.
inline constexpr std::uint64_t kMaxDeepScanCacheBytes = std::uint64_t{5'000'000} * 512;

// What a scan remembers of one path (JSON keys size, mtime_ms, hash, last_seen_ms).
struct FileHashMeta {
  std::uint64_t size = 0;           // bytes, when the entry was written
  U128 mtime_ms = 0;                // modification time, Unix milliseconds
  std::optional<std::string> hash;  // lower-case hex SHA-256; absent when hashing failed
  U128 last_seen_ms = 0;            // when a scan last met the path, Unix milliseconds

  bool operator==(const FileHashMeta&) const = default;
};

// The quick scan's cache (memory only): a path's exact bytes to its entry, so names that are not valid UTF-8 are
// remembered too, each under its own key.
using FileHashCache = std::unordered_map<std::string, FileHashMeta>;

// Cache cut-offs: entries not met for longer are dropped after a quick-scan cycle (7 days) or a deep scan (30 days).
inline constexpr U128 kQuickScanCacheMaxAgeMs = 604'800'000;
inline constexpr U128 kDeepScanCacheMaxAgeMs = 2'592'000'000;

// Removes every entry whose age, now_ms minus last_seen_ms (0 when last_seen_ms lies after now_ms), is greater
// than max_age_ms; an entry exactly max_age_ms old stays.
void prune_hash_cache(FileHashCache& cache, U128 now_ms, U128 max_age_ms);

// The deep-scan cache: path text to entry, held compactly for hosts with millions of files. Each path's text is
// stored once in large shared blocks, the hash as its 32 bytes and the numbers as plain integers (times beyond 64
// bits, which no real file has, in a side table); an open-addressing index of 4-byte slots finds a path. Entries
// keep the order in which their paths were first stored.
class DeepScanCache {
 public:
  using Digest = std::array<std::uint8_t, 32>;
  static std::string_view digest_bytes(const Digest& d) {
    return std::string_view(reinterpret_cast<const char*>(d.data()), d.size());
  }
  // An entry in its stored form: the hash as its 32 bytes, so a look-up makes no text of it.
  struct Stored {
    std::uint64_t size = 0;
    U128 mtime_ms = 0;
    std::optional<Digest> hash;
    U128 last_seen_ms = 0;
    std::optional<std::string> hash_text() const;  // lower-case hexadecimal
    FileHashMeta meta() const;
  };

  std::size_t size() const { return live_; }
  bool empty() const { return live_ == 0; }
  bool contains(std::string_view path) const { return find(path).has_value(); }
  std::optional<FileHashMeta> get(std::string_view path) const;
  // Sets the entry's last_seen_ms to now_ms and returns the entry as it then is; none when the path has none.
  // A rescan meets the paths in the order in which they were stored, so the entry after the last one touched is
  // tried first: its memory lies next to the last one's, where the index's would be a cache miss per file.
  std::optional<Stored> touch(std::string_view path, U128 now_ms);
  // Stores `meta` under `path`, replacing an older entry. A hash that is not 64 hexadecimal digits has no 32-byte
  // form: the path is then left without an entry (so its file is hashed again) and false returned.
  bool insert_or_assign(std::string_view path, const FileHashMeta& meta);
  // The same with the hash in its 32-byte form (none: absent). False only when the cache is full.
  bool insert_or_assign(std::string_view path, std::uint64_t size, U128 mtime_ms, const Digest* hash,
                        U128 last_seen_ms);
  bool erase(std::string_view path);
  // prune_hash_cache's rule; the memory of removed entries is given back to later entries.
  void prune(U128 now_ms, U128 max_age_ms);
  // Makes room for `entries` in the index, so a load of a known size does not grow it step by step.
  void reserve(std::size_t entries);

  // Calls fn(path, size, mtime_ms, hash or nullptr, last_seen_ms) for every entry, in storing order.
  template <class F>
  void for_each(F&& fn) const {
    for (std::uint32_t i = 0; i < count_; ++i) {
      const Entry& e = entry(i);
      if ((e.flags & kDead) != 0) continue;
      fn(path_of(e), e.size, mtime_of(i), (e.flags & kHasHash) != 0 ? &e.hash : nullptr, last_seen_of(i));
    }
  }

  // Whether both hold the same paths with equal entries.
  bool operator==(const DeepScanCache& other) const;

 private:
  static constexpr std::uint8_t kHasHash = 1;
  static constexpr std::uint8_t kWide = 2;  // the times are in wide_
  static constexpr std::uint8_t kDead = 4;  // erased; its place is reclaimed by the next prune
  static constexpr std::uint32_t kNoEntry = 0xFFFFFFFF;
  static constexpr std::size_t kEntriesPerBlock = 4096;
  static constexpr std::size_t kPathBlockBytes = 256 * 1024;

  struct Entry {
    std::uint64_t size;
    std::uint64_t mtime_ms;      // when not kWide
    std::uint64_t last_seen_ms;  // when not kWide
    std::uint32_t path_block;
    std::uint32_t path_offset;
    std::uint32_t path_length;
    std::uint8_t flags;
    Digest hash;
  };
  struct WideTimes {
    U128 mtime_ms = 0;
    U128 last_seen_ms = 0;
    bool operator==(const WideTimes&) const = default;
  };

  const Entry& entry(std::uint32_t i) const { return entries_[i / kEntriesPerBlock][i % kEntriesPerBlock]; }
  Entry& entry(std::uint32_t i) { return entries_[i / kEntriesPerBlock][i % kEntriesPerBlock]; }
  std::string_view path_of(const Entry& e) const {
    return std::string_view(paths_[e.path_block]).substr(e.path_offset, e.path_length);
  }
  U128 mtime_of(std::uint32_t i) const;
  U128 last_seen_of(std::uint32_t i) const;
  void set_times(std::uint32_t i, U128 mtime_ms, U128 last_seen_ms);
  FileHashMeta meta_of(std::uint32_t i) const;
  std::optional<std::uint32_t> find(std::string_view path) const;
  std::size_t home_slot(std::string_view path) const;
  void rebuild_index(std::size_t slots);
  void place(std::uint32_t i);
  void unplace(std::size_t slot);
  bool append(std::string_view path);

  std::vector<std::vector<Entry>> entries_;  // blocks of kEntriesPerBlock, never moved once written
  std::vector<std::string> paths_;           // blocks of path text, kPathBlockBytes each (a longer path: its own)
  std::vector<std::uint32_t> index_;         // entry numbers or kNoEntry; a power of two in size
  std::unordered_map<std::uint32_t, WideTimes> wide_;
  std::uint32_t count_ = 0;  // entries stored, erased ones included
  std::size_t live_ = 0;
  std::uint32_t next_touch_ = 0;  // the entry after the one touched last: a guess, always checked
};

// The deep-scan cache shared by every deep scan for the life of the process.
using SharedDeepScanCache = Shared<DeepScanCache>;

// Reads a cache document: one object of path to entry (a later repeat of a path wins). Entries need size,
// mtime_ms and last_seen_ms (non-negative integers, the times up to 128 bits); hash may be missing or null;
// unknown keys are skipped, repeated keys refused; the array form [size, mtime_ms, hash, last_seen_ms] is
// accepted. Only white space may follow. An entry whose hash is not a SHA-256 in hexadecimal is left out.
// `counts`, when given, counts the members read by the fast reader of the save's own form and those the general
// reader had to take (tests hold the save to the fast form with it).
struct DeepCacheReadCounts {
  std::size_t fast = 0;
  std::size_t general = 0;
};
Result<DeepScanCache> parse_deep_cache_json(std::string_view text, DeepCacheReadCounts* counts = nullptr);
// Compact JSON, each entry's keys in the order size, mtime_ms, hash (null when absent), last_seen_ms.
std::string render_deep_cache_json(const DeepScanCache& cache);

// deep_scan_cache.json in state_base_dir(), or in `state_dir`, read as a stream (the document is never held
// whole); any failure (a file that is not regular or is larger than the limit included) gives an empty cache,
// silently.
DeepScanCache load_deep_cache();
DeepScanCache load_deep_cache(const std::filesystem::path& state_dir, std::uint64_t max_bytes = kMaxDeepScanCacheBytes);

// Writes the file through a temporary sibling that is flushed and then renamed over it (its folder created
// first), so a crash at any moment leaves the last complete cache; mode 0600 because it holds hashes of other
// users' files. The document is written in pieces, never built whole; entries that would take the file past
// `max_bytes` are left out. Nothing at the path (a FIFO, a link) is opened. Every failure is ignored.
void save_deep_cache(const DeepScanCache& cache);
void save_deep_cache(const DeepScanCache& cache, const std::filesystem::path& state_dir,
                     std::uint64_t max_bytes = kMaxDeepScanCacheBytes);

}  // namespace qm

// Signature status and publisher of files, remembered per file version (path, size, modification time) for a
// time-to-live so the same file is not examined again. The examination itself is the signing lookup, which on
// Linux answers Unsigned with no publisher for every file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qm/base/error.hpp"
#include "qm/base/integers.hpp"

namespace qm {

enum class SigStatus : std::uint8_t { Unsigned, Valid, Invalid };

struct SignatureInfo {
  std::optional<std::string> publisher;
  SigStatus status = SigStatus::Unsigned;

  bool operator==(const SignatureInfo&) const = default;
};

// One version of one file. Paths compare component by component ("a//b" equals "a/b", "a/b/" equals "a/b");
// the bytes of each component compare exactly.
struct CacheKey {
  std::filesystem::path path;  // as the caller gave it
  std::uint64_t size = 0;      // bytes
  U128 mtime = 0;              // nanoseconds since the Unix epoch; 0 before it

  bool operator==(const CacheKey& other) const;
};

// Keyed (SipHash-1-3) hash over all three members, with random keys per map.
class CacheKeyHash {
 public:
  CacheKeyHash();  // fresh random keys
  CacheKeyHash(std::uint64_t k0, std::uint64_t k1) : k0_(k0), k1_(k1) {}
  std::size_t operator()(const CacheKey& key) const;

 private:
  std::uint64_t k0_;
  std::uint64_t k1_;
};

inline constexpr std::uint64_t kSigCacheMaxEntries = 20'000;
inline constexpr std::chrono::seconds kSigCacheTtl{1'800};

class SigCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Instant = Clock::time_point;
  using ClockFn = std::function<Instant()>;
  // Examines one file; the default answers Unsigned with no publisher.
  using LookupFn = std::function<SignatureInfo(const std::filesystem::path&)>;

  // An empty cache. `clock` and `lookup` default to the monotonic clock and the signing lookup.
  SigCache(std::uint64_t max_entries, Clock::duration ttl, ClockFn clock = {}, LookupFn lookup = {});

  // The information for the file at `path` (metadata read following links). A stored entry answers while its
  // age is at most the ttl (an age equal to the ttl still answers) and is not renewed by a hit; otherwise the file
  // is examined and stored with the current time, and when the map then holds more than max_entries the oldest
  // entries are removed. A file whose metadata cannot be read answers Unsigned with no publisher and is not
  // stored. No failure is passed back (the error side exists for lookups that can fail); nothing is printed.
  Result<SignatureInfo> get(const std::filesystem::path& path);

  std::size_t size() const { return map_.size(); }
  std::uint64_t max_entries() const { return max_entries_; }
  Clock::duration ttl() const { return ttl_; }
  // The keys held and their times stored, in no particular order (for inspection).
  std::vector<std::pair<CacheKey, Instant>> entries() const;

 private:
  struct Entry {
    SignatureInfo info;
    Instant stored;
  };
  void evict_oldest();

  std::unordered_map<CacheKey, Entry, CacheKeyHash> map_;
  std::uint64_t max_entries_;
  Clock::duration ttl_;
  ClockFn clock_;
  LookupFn lookup_;
};

// The signing lookup of this platform: every file is Unsigned with no publisher.
SignatureInfo lookup_signature(const std::filesystem::path& path);

// The one cache of the agent behind its mutex, shared by the telemetry builder and every findings report.
struct GuardedSigCache {
  explicit GuardedSigCache(SigCache c) : cache(std::move(c)) {}
  std::mutex mutex;
  SigCache cache;

  // SigCache::get with the mutex held for the one lookup.
  Result<SignatureInfo> get(const std::filesystem::path& path) {
    std::lock_guard lock(mutex);
    return cache.get(path);
  }
};
using SharedSigCache = std::shared_ptr<GuardedSigCache>;

// An empty shared cache with the agent's limits (20,000 entries, 1,800 s).
SharedSigCache make_shared_sig_cache(std::uint64_t max_entries = kSigCacheMaxEntries,
                                     SigCache::Clock::duration ttl = kSigCacheTtl);

}  // namespace qm

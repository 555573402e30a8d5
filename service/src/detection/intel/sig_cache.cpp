/*
 * Remembers signature information per file version in an unordered_map keyed by path, size and
 * nanosecond modification time, hashed with keyed SipHash-1-3 under keys drawn at random for each
 * hasher. get reads the file's metadata, answers from a stored entry while its age is within the
 * ttl, otherwise calls the lookup function and stores its answer with the clock's time, then
 * evicts the oldest entries once the map is over its bound. Equality and hashing both work on the
 * component form of the path, so "a//b" and "a/b" share one entry; if they used different forms,
 * equal keys could land in different buckets.
 */
#include "detection/intel/sig_cache.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string_view>

#include "qm/sys/files.hpp"

namespace qm {

namespace {

// The path as its component sequence: "/" for a root, the components joined by "/", empty components (repeated
// or trailing separators) and "." components other than a leading one dropped. Equal texts mean equal paths.
std::string component_form(const std::filesystem::path& path) {
  std::string out;
  out.reserve(path.native().size());
  for (std::string_view component : path_components(path.native())) {
    // A separator precedes every component but the first and none follows a root: "/", "a", "b"
    // give "/", "/a", "/a/b".
    if (!out.empty() && out != "/") out.push_back('/');
    out.append(component);
  }
  return out;
}

std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};

// SipHash-1-3 of `data` under the key (k0, k1).
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const std::size_t n = data.size();
  std::size_t i = 0;
  // Each full 8-byte block is read little-endian, mixed into v3, put through one round (the "1" of
  // 1-3) and folded into v0.
  for (; i + 8 <= n; i += 8) {
    std::uint64_t m = 0;
    for (int b = 0; b < 8; ++b) m |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[i + b])) << (8 * b);
    s.v3 ^= m;
    s.round();
    s.v0 ^= m;
  }
  // The last word holds the length mod 256 in its top byte and the 0 to 7 leftover bytes below; 20
  // bytes leave 4 here with 20 << 56.
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
  for (int b = 0; i + b < n; ++b) {
    last |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[i + b])) << (8 * b);
  }
  s.v3 ^= last;
  s.round();
  s.v0 ^= last;
  // Finalisation: 0xff into v2, then three rounds (the "3" of 1-3).
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t random_u64() {
  std::random_device rd;
  return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}

void append_le(std::string& out, U128 value, int bytes) {
  // Writes the low `bytes` bytes, least significant first; mtime takes 16 so all 128 bits count.
  for (int b = 0; b < bytes; ++b) out.push_back(static_cast<char>(static_cast<unsigned char>(value >> (8 * b))));
}

}  // namespace

bool CacheKey::operator==(const CacheKey& other) const {
  // Size and mtime are compared first as the cheap parts; the component form is built only when
  // the raw path texts differ.
  return size == other.size && mtime == other.mtime &&
         (path.native() == other.path.native() || component_form(path) == component_form(other.path));
}

// Each map builds its own hasher, so bucket placement differs between maps and between runs.
CacheKeyHash::CacheKeyHash() : k0_(random_u64()), k1_(random_u64()) {}

std::size_t CacheKeyHash::operator()(const CacheKey& key) const {
  std::string buf = component_form(key.path);
  buf.push_back('\0');  // separates the path from the numbers (a component never holds NUL)
  append_le(buf, key.size, 8);
  append_le(buf, key.mtime, 16);
  return static_cast<std::size_t>(siphash13(k0_, k1_, buf));
}

SignatureInfo lookup_signature(const std::filesystem::path& /*path*/) {
  return SignatureInfo{std::nullopt, SigStatus::Unsigned};
}

SigCache::SigCache(std::uint64_t max_entries, Clock::duration ttl, ClockFn clock, LookupFn lookup)
    : max_entries_(max_entries),
      ttl_(ttl),
      clock_(clock ? std::move(clock) : ClockFn([] { return Clock::now(); })),
      lookup_(lookup ? std::move(lookup) : LookupFn(lookup_signature)) {}

Result<SignatureInfo> SigCache::get(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return SignatureInfo{std::nullopt, SigStatus::Unsigned};
  const auto& t = st.st_mtim;
  // 128 bits hold seconds times 10^9 without overflow; tv_sec 2 and tv_nsec 5 give 2,000,000,005;
  // times before the epoch become 0.
  const U128 mtime =
      t.tv_sec < 0 ? U128{0} : static_cast<U128>(t.tv_sec) * 1'000'000'000 + static_cast<U128>(t.tv_nsec);
  CacheKey key{path, static_cast<std::uint64_t>(st.st_size), mtime};

  const Instant now = clock_();
  auto it = map_.find(key);
  if (it != map_.end() && now - it->second.stored <= ttl_) return it->second.info;

  SignatureInfo info = lookup_(path);
  // An expired entry is overwritten in place, so the map does not grow and the eviction below
  // removes nothing.
  if (it != map_.end()) {
    it->second = Entry{info, now};
  } else {
    map_.emplace(std::move(key), Entry{info, now});
  }
  // With max_entries 0, the entry just stored is evicted at once, yet its answer is still
  // returned.
  if (map_.size() > max_entries_) evict_oldest();
  return info;
}

void SigCache::evict_oldest() {
  std::vector<std::pair<Instant, const CacheKey*>> order;
  order.reserve(map_.size());
  for (const auto& [k, e] : map_) order.emplace_back(e.stored, &k);
  // Ordered by time stored; entries with equal times keep the map's iteration order, which is
  // unspecified.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // At most one key is added per get, so the excess is usually 1: 20,001 entries against 20,000
  // drop the single oldest.
  const std::size_t excess = map_.size() - static_cast<std::size_t>(max_entries_);
  // Collect the keys first: erasing invalidates the pointers into the map.
  std::vector<CacheKey> doomed;
  doomed.reserve(excess);
  for (std::size_t i = 0; i < excess; ++i) doomed.push_back(*order[i].second);
  for (const auto& k : doomed) map_.erase(k);
}

std::vector<std::pair<CacheKey, SigCache::Instant>> SigCache::entries() const {
  std::vector<std::pair<CacheKey, Instant>> out;
  out.reserve(map_.size());
  for (const auto& [k, e] : map_) out.emplace_back(k, e.stored);
  return out;
}

SharedSigCache make_shared_sig_cache(std::uint64_t max_entries, SigCache::Clock::duration ttl) {
  return std::make_shared<GuardedSigCache>(SigCache(max_entries, ttl));
}

}  // namespace qm

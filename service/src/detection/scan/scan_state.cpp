#include "detection/scan/scan_state.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <functional>
#include <limits>
#include <utility>

#include "core/paths.hpp"
#include "qm/base/text.hpp"
#include "qm/json.hpp"
#include "qm/sys/files.hpp"
#include "qm/sys/sha256.hpp"

namespace qm {

namespace fs = std::filesystem;

namespace {

constexpr U128 kU64Max = std::numeric_limits<std::uint64_t>::max();
// The pieces in which a save writes the document.
constexpr std::size_t kSavePieceBytes = 1024 * 1024;
// About what one entry of a typical path takes in the file, to size the index of a load up front.
constexpr std::uint64_t kTypicalEntryBytes = 224;

// The members of a cache entry, in the order the save writes them: "path":{"size":N,"mtime_ms":N,"hash":...,
// "last_seen_ms":N}. The general reader, the fast reader (which takes the save's exact text) and the save all take
// the keys from this one list.
enum class EntryMember : std::uint8_t { Size, MtimeMs, Hash, LastSeenMs };
constexpr json::MemberKeys<EntryMember, EntryMember::LastSeenMs> kEntryKeys({"size", "mtime_ms", "hash",
                                                                             "last_seen_ms"});

// The text the save writes before a member's value: the path's ':' and the entry's '{' before the first member, a
// ',' before the others, then the quoted key and its ':'.
struct EntryLead {
  std::array<char, 24> text{};
  std::size_t size = 0;
  constexpr std::string_view view() const { return {text.data(), size}; }
};

constexpr EntryLead entry_lead(std::size_t member) {
  EntryLead lead;
  const auto put = [&lead](char c) { lead.text.at(lead.size++) = c; };
  if (member == 0) put(':');
  put(member == 0 ? '{' : ',');
  put('"');
  for (const char c : kEntryKeys[static_cast<EntryMember>(member)]) put(c);
  put('"');
  put(':');
  return lead;
}

constexpr std::array<EntryLead, kEntryKeys.kCount> kEntryLeads = {entry_lead(0), entry_lead(1), entry_lead(2),
                                                                  entry_lead(3)};

constexpr std::string_view key_of(EntryMember member) { return kEntryKeys[member]; }
constexpr std::string_view lead_of(EntryMember member) {
  return kEntryLeads.at(static_cast<std::size_t>(member)).view();
}
static_assert(lead_of(EntryMember::Size) == ":{\"size\":");
static_assert(lead_of(EntryMember::LastSeenMs) == ",\"last_seen_ms\":");

const json::Reader<FileHashMeta>& meta_reader() {
  static const json::Reader<FileHashMeta> reader =
      json::Record<FileHashMeta>("FileHashMeta")
          .required(std::string(key_of(EntryMember::Size)), &FileHashMeta::size)
          .required(std::string(key_of(EntryMember::MtimeMs)), &FileHashMeta::mtime_ms, json::u128_reader())
          .optional(std::string(key_of(EntryMember::Hash)), &FileHashMeta::hash)
          .required(std::string(key_of(EntryMember::LastSeenMs)), &FileHashMeta::last_seen_ms, json::u128_reader())
          .reader();
  return reader;
}

std::optional<DeepScanCache::Digest> digest_from_hex(std::string_view hex) {
  DeepScanCache::Digest d{};
  if (hex.size() != d.size() * 2) return std::nullopt;
  for (std::size_t i = 0; i < d.size(); ++i) {
    const int hi = hex_digit_value(hex[2 * i]);
    const int lo = hex_digit_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    d[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return d;
}

void append_hex(std::string& out, const DeepScanCache::Digest& d) {
  append_hex_lower(out, DeepScanCache::digest_bytes(d));
}

void append_u128(std::string& out, U128 v) {
  char digits[40];
  if (v <= kU64Max) {  // every real value: the library's 64-bit conversion, far quicker than 128-bit division
    const auto end = std::to_chars(digits, digits + sizeof digits, static_cast<std::uint64_t>(v)).ptr;
    out.append(digits, static_cast<std::size_t>(end - digits));
    return;
  }
  std::size_t n = sizeof digits;
  do {
    digits[--n] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  out.append(digits + n, sizeof digits - n);
}

using ByteSet = std::array<bool, 256>;
constexpr ByteSet bytes_of(std::string_view list) {
  ByteSet set{};
  for (char c : list) set[static_cast<unsigned char>(c)] = true;
  return set;
}
// The bytes that end a run of plain text of a document outside its strings.
constexpr ByteSet kOutside = bytes_of("\"{}[],");

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads a cache document as it arrives, piece by piece, into a DeepScanCache: it finds where each member of the
// top-level object ends (tracking strings and brackets) and reads that member alone, so no more than one
// member's text is held at a time (and only when it spans two pieces).
class CacheStreamReader {
 public:
  explicit CacheStreamReader(DeepScanCache& out, DeepCacheReadCounts* counts = nullptr) : out_(out), counts_(counts) {}

  Status feed(std::string_view chunk) {
    std::size_t i = 0;
    std::size_t begin = 0;  // where the current member's bytes in this chunk begin
    while (i < chunk.size()) {
      if (where_ != Where::Members) {
        const char c = chunk[i++];
        if (is_json_space(c)) continue;
        if (where_ == Where::Before && c == '{') {
          where_ = Where::Members;
          begin = i;
          continue;
        }
        return fail(where_ == Where::Before ? "invalid deep-scan cache: not an object"
                                            : "invalid deep-scan cache: trailing characters");
      }
      if (escaped_) {  // the byte after a backslash in a string, whatever it is
        escaped_ = false;
        ++i;
        continue;
      }
      // Skip the run of plain bytes, then look at the byte that ends it. Most bytes lie in strings, whose end is
      // found with the library's (vectorised) search.
      if (in_string_) {
        const std::size_t start = i;
        i = std::min(chunk.find('"', start), chunk.size());
        const std::size_t backslash = chunk.substr(start, i - start).find('\\');
        if (backslash != std::string_view::npos) i = start + backslash;
      } else {
        while (i < chunk.size() && !kOutside[static_cast<unsigned char>(chunk[i])]) ++i;
      }
      if (i == chunk.size()) break;
      const char c = chunk[i++];
      if (in_string_) {
        if (c == '\\') {
          escaped_ = true;
        } else {
          in_string_ = false;  // the closing quote
        }
        continue;
      }
      switch (c) {
        case '"':
          in_string_ = true;
          break;
        case '{':
        case '[':
          ++depth_;
          break;
        case '}':
        case ']':
          if (depth_ > 0) {
            --depth_;
            break;
          }
          if (c == ']') return fail("invalid deep-scan cache: unbalanced brackets");
          QM_TRY(end_member(member_text(chunk, begin, i - 1), true));
          where_ = Where::After;
          break;
        case ',':
          if (depth_ > 0) break;
          QM_TRY(end_member(member_text(chunk, begin, i - 1), false));
          begin = i;
          break;
        default:
          break;
      }
    }
    if (where_ == Where::Members) member_.append(chunk.substr(begin));  // continued in the next piece
    return {};
  }

  Status finish() const {
    if (where_ != Where::After) return fail("invalid deep-scan cache: the document ends early");
    return {};
  }

 private:
  enum class Where : std::uint8_t { Before, Members, After };

  // The member that ends at `end` of this chunk: in place, or after what an earlier piece held of it.
  std::string_view member_text(std::string_view chunk, std::size_t begin, std::size_t end) {
    if (member_.empty()) return chunk.substr(begin, end - begin);
    member_.append(chunk.substr(begin, end - begin));
    return member_;
  }

  Status end_member(std::string_view member, bool closing) {
    const bool blank = std::all_of(member.begin(), member.end(), is_json_space);
    if (blank) {
      // "{}" is the empty cache; an empty member anywhere else is a stray comma.
      if (closing && !seen_member_) return {};
      return fail("invalid deep-scan cache: empty member");
    }
    if (!is_valid_utf8(member)) return fail("invalid deep-scan cache: not UTF-8");
    QM_TRY(read_member(member));
    seen_member_ = true;
    member_.clear();
    if (member_.capacity() > kSavePieceBytes) std::string().swap(member_);
    return {};
  }

  Status read_member(std::string_view member) {
    if (read_plain_member(member)) {
      if (counts_ != nullptr) ++counts_->fast;
      return {};
    }
    if (counts_ != nullptr) ++counts_->general;
    json::Deserializer de(member);
    auto bad = [&](const json::ReadError& e) { return fail("invalid deep-scan cache: " + e.message); };
    const std::optional<unsigned char> quote = de.parse_whitespace();
    if (!quote || *quote != '"') return fail("invalid deep-scan cache: key must be a string");
    de.eat_char();
    auto key = de.parse_str();
    if (!key) return bad(key.error());
    if (auto colon = de.parse_object_colon(); !colon) return bad(colon.error());
    auto meta = meta_reader()(de);
    if (!meta) return bad(meta.error());
    if (auto end = de.end(); !end) return bad(end.error());
    // A hash that is no SHA-256 has no place in the compact form: that path is left out and hashed again.
    (void)out_.insert_or_assign(*key, *meta);
    return {};
  }

  // A member exactly as the save writes it (the leads of kEntryLeads in order, the hash "<hex>" or null) with no
  // escape in its texts, read without the general reader (the common case, and much faster). False for
  // anything else (white space, escapes, the array form, other keys or orders): the general reader decides then.
  bool read_plain_member(std::string_view m) {
    std::size_t i = 0;
    const auto take = [&](std::string_view literal) {
      if (m.substr(i, literal.size()) != literal) return false;
      i += literal.size();
      return true;
    };
    const auto text = [&](std::string_view& out) {
      if (!take("\"")) return false;
      const std::size_t end = m.find('"', i);
      if (end == std::string_view::npos) return false;
      out = m.substr(i, end - i);
      i = end + 1;
      return std::none_of(out.begin(), out.end(),
                          [](char c) { return c == '\\' || static_cast<unsigned char>(c) < 0x20; });
    };
    const auto number = [&](U128& out) {
      const std::size_t start = i;
      const auto digit_at = [&](std::size_t k) { return k < m.size() && m[k] >= '0' && m[k] <= '9'; };
      // Nineteen digits always fit 64 bits; only longer numbers need the 128-bit arithmetic.
      std::uint64_t low = 0;
      while (digit_at(i) && i - start < 19) low = low * 10 + static_cast<unsigned>(m[i++] - '0');
      U128 v = low;
      while (digit_at(i)) {
        const auto digit = static_cast<unsigned>(m[i] - '0');
        if (v > (~static_cast<U128>(0) - digit) / 10) return false;
        v = v * 10 + digit;
        ++i;
      }
      if (i == start || (i - start > 1 && m[start] == '0')) return false;
      out = v;
      return true;
    };
    std::string_view path;
    std::string_view hash_text;
    U128 size = 0;
    U128 mtime = 0;
    U128 seen = 0;
    if (!text(path) || !take(lead_of(EntryMember::Size)) || !number(size) || size > kU64Max ||
        !take(lead_of(EntryMember::MtimeMs)) || !number(mtime) || !take(lead_of(EntryMember::Hash)))
      return false;
    const bool has_hash = !take("null");
    if (has_hash && !text(hash_text)) return false;
    if (!take(lead_of(EntryMember::LastSeenMs)) || !number(seen) || !take("}") || i != m.size()) return false;
    std::optional<DeepScanCache::Digest> digest;
    if (has_hash) {
      digest = digest_from_hex(hash_text);
      if (!digest) {  // a hash that is no SHA-256: the path is left out
        (void)out_.erase(path);
        return true;
      }
    }
    (void)out_.insert_or_assign(path, static_cast<std::uint64_t>(size), mtime, digest ? &*digest : nullptr, seen);
    return true;
  }

  DeepScanCache& out_;
  DeepCacheReadCounts* counts_;
  Where where_ = Where::Before;
  std::string member_;
  bool in_string_ = false;
  bool escaped_ = false;
  std::size_t depth_ = 0;  // brackets open inside the current member
  bool seen_member_ = false;
};

// The compact document, handed to `sink` in pieces of about kSavePieceBytes; entries that would take it past
// max_bytes are left out.
Status write_deep_cache_json(const DeepScanCache& cache, std::uint64_t max_bytes,
                             const std::function<Status(std::string_view)>& sink) {
  std::string piece = "{";
  piece.reserve(kSavePieceBytes + 4096);
  std::uint64_t total = 1;
  bool first = true;
  Status status;
  cache.for_each([&](std::string_view path, std::uint64_t size, U128 mtime_ms, const DeepScanCache::Digest* hash,
                     U128 last_seen_ms) {
    if (!status) return;
    // Written straight into the piece, and taken back when it does not fit.
    const std::size_t start = piece.size();
    if (!first) piece += ',';
    json::append_json_string(piece, path);
    piece += lead_of(EntryMember::Size);
    append_u128(piece, size);
    piece += lead_of(EntryMember::MtimeMs);
    append_u128(piece, mtime_ms);
    piece += lead_of(EntryMember::Hash);
    if (hash != nullptr) {
      piece += '"';
      append_hex(piece, *hash);
      piece += '"';
    } else {
      piece += "null";
    }
    piece += lead_of(EntryMember::LastSeenMs);
    append_u128(piece, last_seen_ms);
    piece += '}';
    const std::size_t added = piece.size() - start;
    if (total + added + 1 > max_bytes) {  // with the closing brace it would not fit
      piece.resize(start);
      return;
    }
    total += added;
    first = false;
    if (piece.size() >= kSavePieceBytes) {
      status = sink(piece);
      piece.clear();
    }
  });
  if (!status) return status;
  piece += '}';
  return sink(piece);
}

std::size_t slots_for(std::size_t entries) {
  std::size_t slots = 16;
  while (slots / 4 * 3 < entries) slots *= 2;
  return slots;
}

}  // namespace

void prune_hash_cache(FileHashCache& cache, U128 now_ms, U128 max_age_ms) {
  std::erase_if(cache, [&](const auto& entry) {
    const U128 seen = entry.second.last_seen_ms;
    const U128 age = seen > now_ms ? 0 : now_ms - seen;
    return age > max_age_ms;
  });
}

// ---- DeepScanCache --------------------------------------------------------------------------------------------

U128 DeepScanCache::mtime_of(std::uint32_t i) const {
  const Entry& e = entry(i);
  return (e.flags & kWide) != 0 ? wide_.at(i).mtime_ms : e.mtime_ms;
}

U128 DeepScanCache::last_seen_of(std::uint32_t i) const {
  const Entry& e = entry(i);
  return (e.flags & kWide) != 0 ? wide_.at(i).last_seen_ms : e.last_seen_ms;
}

void DeepScanCache::set_times(std::uint32_t i, U128 mtime_ms, U128 last_seen_ms) {
  Entry& e = entry(i);
  if (mtime_ms <= kU64Max && last_seen_ms <= kU64Max) {
    e.mtime_ms = static_cast<std::uint64_t>(mtime_ms);
    e.last_seen_ms = static_cast<std::uint64_t>(last_seen_ms);
    if ((e.flags & kWide) != 0) wide_.erase(i);
    e.flags &= static_cast<std::uint8_t>(~kWide);
  } else {
    wide_[i] = WideTimes{mtime_ms, last_seen_ms};
    e.flags |= kWide;
  }
}

FileHashMeta DeepScanCache::meta_of(std::uint32_t i) const {
  const Entry& e = entry(i);
  FileHashMeta meta{e.size, mtime_of(i), std::nullopt, last_seen_of(i)};
  if ((e.flags & kHasHash) != 0) meta.hash = hex_lower(DeepScanCache::digest_bytes(e.hash));
  return meta;
}

std::size_t DeepScanCache::home_slot(std::string_view path) const {
  return std::hash<std::string_view>{}(path) & (index_.size() - 1);
}

std::optional<std::uint32_t> DeepScanCache::find(std::string_view path) const {
  if (index_.empty()) return std::nullopt;
  const std::size_t mask = index_.size() - 1;
  for (std::size_t s = home_slot(path);; s = (s + 1) & mask) {
    const std::uint32_t i = index_[s];
    if (i == kNoEntry) return std::nullopt;
    if (path_of(entry(i)) == path) return i;
  }
}

void DeepScanCache::place(std::uint32_t i) {
  const std::size_t mask = index_.size() - 1;
  std::size_t s = home_slot(path_of(entry(i)));
  while (index_[s] != kNoEntry) s = (s + 1) & mask;
  index_[s] = i;
}

void DeepScanCache::unplace(std::size_t slot) {
  // Linear probing without tombstones: later members of the probe run move back into the hole when their home
  // slot allows it.
  const std::size_t mask = index_.size() - 1;
  std::size_t hole = slot;
  for (std::size_t j = (slot + 1) & mask; index_[j] != kNoEntry; j = (j + 1) & mask) {
    const std::size_t home = home_slot(path_of(entry(index_[j])));
    const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (!stays) {
      index_[hole] = index_[j];
      hole = j;
    }
  }
  index_[hole] = kNoEntry;
}

void DeepScanCache::rebuild_index(std::size_t slots) {
  // The old index goes first, so a rebuild never holds both.
  std::vector<std::uint32_t>().swap(index_);
  index_.assign(slots, kNoEntry);
  for (std::uint32_t i = 0; i < count_; ++i) {
    if ((entry(i).flags & kDead) == 0) place(i);
  }
}

void DeepScanCache::reserve(std::size_t entries) {
  const std::size_t slots = slots_for(entries);
  if (slots > index_.size()) rebuild_index(slots);
}

namespace {

// Appends a path to a list of text blocks: in the last block while it has room, else in a new one.
std::pair<std::uint32_t, std::uint32_t> store_text(std::vector<std::string>& blocks, std::string_view text,
                                                   std::size_t block_bytes) {
  if (blocks.empty() || blocks.back().capacity() - blocks.back().size() < text.size()) {
    blocks.emplace_back();
    blocks.back().reserve(std::max(block_bytes, text.size()));
  }
  const auto offset = static_cast<std::uint32_t>(blocks.back().size());
  blocks.back().append(text);
  return {static_cast<std::uint32_t>(blocks.size() - 1), offset};
}

}  // namespace

bool DeepScanCache::append(std::string_view path) {
  if (count_ >= kNoEntry - 1 || path.size() > std::numeric_limits<std::uint32_t>::max()) return false;
  if ((live_ + 1) * 4 > index_.size() * 3) rebuild_index(std::max<std::size_t>(16, index_.size() * 2));
  const auto [block, offset] = store_text(paths_, path, kPathBlockBytes);
  if (entries_.empty() || entries_.back().size() == kEntriesPerBlock) {
    entries_.emplace_back();
    entries_.back().reserve(kEntriesPerBlock);
  }
  Entry e{};
  e.path_block = block;
  e.path_offset = offset;
  e.path_length = static_cast<std::uint32_t>(path.size());
  entries_.back().push_back(e);
  place(count_++);
  ++live_;
  return true;
}

std::optional<FileHashMeta> DeepScanCache::get(std::string_view path) const {
  const auto i = find(path);
  if (!i) return std::nullopt;
  return meta_of(*i);
}

std::optional<std::string> DeepScanCache::Stored::hash_text() const {
  if (!hash) return std::nullopt;
  return hex_lower(DeepScanCache::digest_bytes(*hash));
}

FileHashMeta DeepScanCache::Stored::meta() const { return FileHashMeta{size, mtime_ms, hash_text(), last_seen_ms}; }

std::optional<DeepScanCache::Stored> DeepScanCache::touch(std::string_view path, U128 now_ms) {
  std::optional<std::uint32_t> i;
  if (next_touch_ < count_ && (entry(next_touch_).flags & kDead) == 0 && path_of(entry(next_touch_)) == path) {
    i = next_touch_;
  } else {
    i = find(path);
  }
  if (!i) return std::nullopt;
  next_touch_ = *i + 1;
  const U128 mtime = mtime_of(*i);
  set_times(*i, mtime, now_ms);
  const Entry& e = entry(*i);
  Stored out{e.size, mtime, std::nullopt, now_ms};
  if ((e.flags & kHasHash) != 0) out.hash = e.hash;
  return out;
}

bool DeepScanCache::insert_or_assign(std::string_view path, const FileHashMeta& meta) {
  std::optional<Digest> digest;
  if (meta.hash) {
    digest = digest_from_hex(*meta.hash);
    if (!digest) {
      (void)erase(path);
      return false;
    }
  }
  return insert_or_assign(path, meta.size, meta.mtime_ms, digest ? &*digest : nullptr, meta.last_seen_ms);
}

bool DeepScanCache::insert_or_assign(std::string_view path, std::uint64_t size, U128 mtime_ms, const Digest* hash,
                                     U128 last_seen_ms) {
  std::optional<std::uint32_t> at = find(path);
  if (!at) {
    if (!append(path)) return false;
    at = count_ - 1;
  }
  Entry& e = entry(*at);
  e.size = size;
  if (hash != nullptr) {
    e.hash = *hash;
    e.flags |= kHasHash;
  } else {
    e.hash = Digest{};
    e.flags &= static_cast<std::uint8_t>(~kHasHash);
  }
  set_times(*at, mtime_ms, last_seen_ms);
  return true;
}

bool DeepScanCache::erase(std::string_view path) {
  if (index_.empty()) return false;
  const std::size_t mask = index_.size() - 1;
  for (std::size_t s = home_slot(path);; s = (s + 1) & mask) {
    const std::uint32_t i = index_[s];
    if (i == kNoEntry) return false;
    Entry& e = entry(i);
    if (path_of(e) != path) continue;
    unplace(s);
    if ((e.flags & kWide) != 0) wide_.erase(i);
    e.flags = kDead;
    --live_;
    return true;
  }
}

void DeepScanCache::prune(U128 now_ms, U128 max_age_ms) {
  for (std::uint32_t i = 0; i < count_; ++i) {
    Entry& e = entry(i);
    if ((e.flags & kDead) != 0) continue;
    const U128 seen = last_seen_of(i);
    const U128 age = seen > now_ms ? 0 : now_ms - seen;
    if (age <= max_age_ms) continue;
    if ((e.flags & kWide) != 0) wide_.erase(i);
    e.flags = kDead;
    --live_;
  }
  if (live_ == count_) return;

  // Compaction in storing order. Paths lie in the blocks in the same order as their entries, so each old block is
  // released as soon as the entries that use it are copied: the compaction holds at most a block or two more.
  std::vector<std::string> paths;
  std::unordered_map<std::uint32_t, WideTimes> wide;
  std::uint32_t kept = 0;
  std::uint32_t released = 0;  // old path blocks below this one are gone
  for (std::uint32_t i = 0; i < count_; ++i) {
    Entry e = entry(i);
    while (released < e.path_block) std::string().swap(paths_[released++]);
    if ((e.flags & kDead) != 0) continue;
    const auto [block, offset] = store_text(paths, path_of(e), kPathBlockBytes);
    e.path_block = block;
    e.path_offset = offset;
    if ((e.flags & kWide) != 0) wide[kept] = wide_.at(i);
    entry(kept++) = e;
  }
  paths_ = std::move(paths);
  wide_ = std::move(wide);
  count_ = kept;
  const std::size_t blocks = (kept + kEntriesPerBlock - 1) / kEntriesPerBlock;
  entries_.resize(blocks);
  if (blocks > 0) entries_.back().resize(kept - (blocks - 1) * kEntriesPerBlock);
  rebuild_index(slots_for(live_));
}

bool DeepScanCache::operator==(const DeepScanCache& other) const {
  if (live_ != other.live_) return false;
  bool same = true;
  for (std::uint32_t i = 0; i < count_ && same; ++i) {
    const Entry& e = entry(i);
    if ((e.flags & kDead) != 0) continue;
    const auto j = other.find(path_of(e));
    same = j && meta_of(i) == other.meta_of(*j);
  }
  return same;
}

// ---- the file ---------------------------------------------------------------------------------------------------

Result<DeepScanCache> parse_deep_cache_json(std::string_view text, DeepCacheReadCounts* counts) {
  DeepScanCache cache;
  CacheStreamReader reader(cache, counts);
  QM_TRY(reader.feed(text));
  QM_TRY(reader.finish());
  return cache;
}

std::string render_deep_cache_json(const DeepScanCache& cache) {
  std::string out;
  (void)write_deep_cache_json(cache, std::numeric_limits<std::uint64_t>::max(), [&out](std::string_view piece) {
    out += piece;
    return Status{};
  });
  return out;
}

DeepScanCache load_deep_cache() { return load_deep_cache(state_base_dir()); }

DeepScanCache load_deep_cache(const fs::path& state_dir, std::uint64_t max_bytes) {
  const fs::path path = state_dir / kDeepScanCacheFileName;
  DeepScanCache cache;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= max_bytes)
    cache.reserve(static_cast<std::size_t>(static_cast<std::uint64_t>(st.st_size) / kTypicalEntryBytes));
  CacheStreamReader reader(cache);
  const Status read =
      read_file_chunks(path, max_bytes, [&reader](std::string_view chunk) { return reader.feed(chunk); });
  if (!read || !reader.finish()) return {};
  return cache;
}

void save_deep_cache(const DeepScanCache& cache) { save_deep_cache(cache, state_base_dir()); }

void save_deep_cache(const DeepScanCache& cache, const fs::path& state_dir, std::uint64_t max_bytes) {
  (void)create_dir_all(state_dir);
  AtomicWriteOptions options;
  options.mode = 0600;
  options.keep_mode = false;
  options.add_context = false;
  (void)write_file_atomic_with(
      state_dir / kDeepScanCacheFileName,
      [&](int fd) {
        return write_deep_cache_json(cache, max_bytes, [fd](std::string_view piece) { return write_all(fd, piece); });
      },
      options);
}

}  // namespace qm

// The low-level SHA-256 interface hashes on the stack; the EVP one allocates a context per digest, which the
// membership test (on every scan's fallback path) must not do.
#include <openssl/sha.h>

#include "detection/intel/local_bloom.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <limits>
#include <type_traits>
#include <utility>

#include "qm/base/text.hpp"
#include "qm/net/http.hpp"
#include "qm/sys/files.hpp"
#include "qm/trust/manifest.hpp"

namespace qm {

namespace {

Status check_bitset_len(std::uint64_t got, std::uint64_t m_bits) {
  const std::uint64_t want = bloom_bitset_len(m_bits);
  if (got != want) {
    return fail(fmt::format("bloom bitset size mismatch: got {} bytes, want {} (m_bits={})", got, want, m_bits));
  }
  return {};
}

Status check_parameters(std::uint64_t m_bits, std::uint32_t k_hashes) {
  if (m_bits == 0) return fail("bloom manifest refused: m_bits=0");
  if (k_hashes == 0) return fail("bloom manifest refused: k_hashes=0");
  return {};
}

// The metadata of `path` (links followed), or nothing when it cannot be read.
std::optional<struct stat> metadata_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// The first 8 bytes of SHA-256(data) read as a little-endian integer.
std::uint64_t digest_prefix_le(const unsigned char* data, std::size_t len) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_CTX ctx;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, data, len);
  SHA256_Final(digest, &ctx);
#pragma GCC diagnostic pop
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | digest[i];
  return v;
}

}  // namespace

namespace {

// The members of the bloom manifest in written order, and their keys. Its field table and its signed text both
// loop over them through visit_member.
enum class BloomMember : std::uint8_t {
  Product,
  Kind,
  Version,
  PublishedAt,
  MBits,
  KHashes,
  Count,
  Sha256,
  Size,
  Url,
  Signature
};
constexpr json::MemberKeys<BloomMember, BloomMember::Signature> kBloomKeys({"product", "kind", "version",
                                                                            "published_at", "m_bits", "k_hashes",
                                                                            "count", "sha256", "size", "url",
                                                                            "signature"});
// The signed text: every member but the signature, keys in bytewise order.
constexpr auto kBloomSignedOrder = kBloomKeys.bytewise<kBloomKeys.kCount - 1>("signature");
static_assert(kBloomKeys[kBloomSignedOrder[0]] == "count");
constexpr auto kBloomCompactKeys = kBloomKeys.texts({});

// The count of the manifest's members: fails to compile when the struct gains or loses one, so the list above
// follows it.
[[maybe_unused]] auto bloom_member_count(const BloomManifestSigned& m) {
  [[maybe_unused]] const auto& [product, kind, version, published_at, m_bits, k_hashes, count, sha256, size, url,
                                signature] = m;
  return std::integral_constant<std::size_t, 11>{};
}
static_assert(decltype(bloom_member_count(std::declval<const BloomManifestSigned&>()))::value == kBloomKeys.kCount);

// Hands `visit` the pointer to `member` in BloomManifestSigned.
template <class Visit>
void visit_member(BloomMember member, const Visit& visit) {
  using M = BloomManifestSigned;
  switch (member) {
    case BloomMember::Product:
      return visit(&M::product);
    case BloomMember::Kind:
      return visit(&M::kind);
    case BloomMember::Version:
      return visit(&M::version);
    case BloomMember::PublishedAt:
      return visit(&M::published_at);
    case BloomMember::MBits:
      return visit(&M::m_bits);
    case BloomMember::KHashes:
      return visit(&M::k_hashes);
    case BloomMember::Count:
      return visit(&M::count);
    case BloomMember::Sha256:
      return visit(&M::sha256);
    case BloomMember::Size:
      return visit(&M::size);
    case BloomMember::Url:
      return visit(&M::url);
    case BloomMember::Signature:
      return visit(&M::signature);
  }
}

const json::Fields<BloomManifestSigned>& bloom_manifest_fields() {
  static const json::Fields<BloomManifestSigned> fields = json::fields_of<BloomManifestSigned>(
      "BloomManifestSigned", kBloomKeys, [](BloomMember member, const auto& add) { visit_member(member, add); });
  return fields;
}

// The bytes a member takes in the signed text unescaped (a number at its longest), with the ',' or '{' before it.
template <class V>
std::size_t unescaped_size(const json::KeyText& key, const V& value) {
  const std::size_t size = 1 + key.view().size();
  if constexpr (std::is_convertible_v<const V&, std::string_view>) {
    return size + std::string_view(value).size() + 2;
  } else {
    return size + std::numeric_limits<std::uint64_t>::digits10 + 1;
  }
}

}  // namespace

nlohmann::ordered_json to_json(const BloomManifestSigned& m) { return bloom_manifest_fields().write(m); }

std::string bloom_manifest_signed_text(const BloomManifestSigned& m) {
  std::size_t room = 1;  // the closing brace
  for (const BloomMember member : kBloomSignedOrder) {
    visit_member(member, [&](auto field) { room += unescaped_size(kBloomCompactKeys[member], m.*field); });
  }
  std::string out;
  out.reserve(room);
  json::ObjectText object(out);
  for (const BloomMember member : kBloomSignedOrder) {
    visit_member(member, [&](auto field) { object.value(kBloomCompactKeys[member], m.*field); });
  }
  object.close();
  return out;
}

std::string render_bloom_manifest(const BloomManifestSigned& manifest) { return to_pretty(to_json(manifest)); }

std::uint64_t bloom_bitset_len(std::uint64_t m_bits) { return m_bits / 8 + (m_bits % 8 != 0 ? 1 : 0); }

std::string bloom_bitset_file_name(std::string_view version) {
  std::string name = "malhashes-";
  name.append(version);
  name.append(".bf");
  return name;
}

Status check_bloom_manifest(const BloomManifestSigned& manifest) {
  if (!is_plain_file_name(manifest.version)) {
    return fail(
        fmt::format("bloom manifest field `version` is not a plain file name: {}", debug_quote(manifest.version)));
  }
  return check_parameters(manifest.m_bits, manifest.k_hashes);
}

namespace {

// The stored manifest is written from one the backend sent within the API body bound; its written form is at most
// a little longer than that body, so it is read within twice the bound.
constexpr std::uint64_t kMaxBloomManifestFileBytes = 2 * kMaxApiBodyBytes;

}  // namespace

Result<std::optional<LocalBloom>> LocalBloom::load_from_dir(const std::filesystem::path& dir) {
  const std::filesystem::path manifest_path = dir / kBloomManifestFileName;
  if (!metadata_of(manifest_path)) return std::optional<LocalBloom>{};
  const std::string manifest_context = "read " + debug_path(manifest_path);
  QM_TRY_ASSIGN_CTX(std::string text, read_file(manifest_path, kMaxBloomManifestFileBytes), manifest_context);
  if (!is_valid_utf8(text)) return fail(Error("stream did not contain valid UTF-8").context(manifest_context));
  QM_TRY_ASSIGN_CTX(BloomManifestSigned manifest, read_json<BloomManifestSigned>(text),
                    "parse malhashes.manifest.json");
  QM_TRY(check_bloom_manifest(manifest));

  const std::filesystem::path bits_path = dir / bloom_bitset_file_name(manifest.version);
  const auto bits_meta = metadata_of(bits_path);
  if (!bits_meta) return std::optional<LocalBloom>{};
  // A file of the wrong length is refused before it is read into memory.
  if (S_ISREG(bits_meta->st_mode)) {
    QM_TRY(check_bitset_len(static_cast<std::uint64_t>(bits_meta->st_size), manifest.m_bits));
  }
  // The manifest's size is the bound of the read, so a file that grew since the check is refused as well.
  QM_TRY_ASSIGN_CTX(std::string bits, read_file(bits_path, bloom_bitset_len(manifest.m_bits)),
                    "read " + debug_path(bits_path));
  QM_TRY(check_bitset_len(bits.size(), manifest.m_bits));
  return std::optional<LocalBloom>(LocalBloom(std::move(bits), manifest.m_bits, manifest.k_hashes));
}

Result<LocalBloom> LocalBloom::from_parts(std::string bits, std::uint64_t m_bits, std::uint32_t k_hashes) {
  QM_TRY(check_parameters(m_bits, k_hashes));
  QM_TRY(check_bitset_len(bits.size(), m_bits));
  return LocalBloom(std::move(bits), m_bits, k_hashes);
}

bool LocalBloom::contains_sha256_hex(std::string_view hash) const {
  if (hash.size() != 64 || m_bits_ == 0) return false;
  unsigned char d[33];
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = hex_digit_value(hash[2 * i]);
    const int lo = hex_digit_value(hash[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    d[i] = static_cast<unsigned char>((hi << 4) | lo);
  }
  d[32] = 0x01;
  const std::uint64_t a = digest_prefix_le(d, sizeof d);
  d[32] = 0x02;
  std::uint64_t b = digest_prefix_le(d, sizeof d);
  if (b == 0) b = 1;
  const auto* bytes = reinterpret_cast<const unsigned char*>(bits_.data());
  for (std::uint64_t i = 0; i < k_hashes_; ++i) {
    const std::uint64_t x = a + i * b;  // wraps modulo 2^64
    const std::uint64_t index = x % m_bits_;
    if (((bytes[index / 8] >> (index % 8)) & 1U) == 0) return false;
  }
  return true;
}

IntelHitList bloom_fallback_hits(const std::vector<std::string>& hashes, const LocalBloom& filter) {
  IntelHitList hits;
  for (const auto& hash : hashes) {
    if (!filter.contains_sha256_hex(hash)) continue;
    IntelHit hit;
    hit.sha256 = hash;
    hit.label = "known_bad";
    hit.description = "Matched offline bloom";
    hit.confidence = 100;
    hit.source = "bloom";
    hits.push_back(hit);
  }
  return hits;
}

}  // namespace qm

namespace qm::json {

Reader<BloomManifestSigned> ReaderFor<BloomManifestSigned>::get() { return bloom_manifest_fields().reader(); }

}  // namespace qm::json

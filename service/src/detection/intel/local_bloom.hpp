// The offline bloom filter of known-bad file hashes: its signed manifest record, the two files in the `intel`
// folder ("malhashes.manifest.json" and "malhashes-{version}.bf"), the filter held in memory with its membership
// test, the fallback hits it makes for a batch whose backend check failed, and the holder the agent shares it in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "detection/intel/hashing.hpp"
#include "qm/base/error.hpp"
#include "qm/json.hpp"
#include "shared/service_events.hpp"

namespace qm {

inline constexpr const char* kBloomManifestFileName = "malhashes.manifest.json";

// The published description of one bit set, members in writing order. All eleven are required.
struct BloomManifestSigned {
  std::string product;
  std::string kind;
  std::string version;  // names the bit-set file
  std::string published_at;
  std::uint64_t m_bits = 0;
  std::uint32_t k_hashes = 0;
  std::uint64_t count = 0;
  std::string sha256;
  std::uint64_t size = 0;
  std::string url;
  std::string signature;  // Base64 Ed25519 signature over the other ten members

  bool operator==(const BloomManifestSigned&) const = default;
};

// The manifest as a JSON object with the eleven members in order (the input of the signature check).
nlohmann::ordered_json to_json(const BloomManifestSigned& manifest);
// The canonical text of the manifest without "signature" (what the signature covers), written straight from the
// record: the same bytes as canonical_json of to_json(manifest) with "signature" removed.
std::string bloom_manifest_signed_text(const BloomManifestSigned& manifest);
// The stored form of "malhashes.manifest.json": "{", one member per line indented by two blanks ("key": value),
// "}" with no final line feed.
std::string render_bloom_manifest(const BloomManifestSigned& manifest);

// The length in bytes of the bit set of `m_bits` bits: (m_bits + 7) / 8.
std::uint64_t bloom_bitset_len(std::uint64_t m_bits);

// "malhashes-{version}.bf".
std::string bloom_bitset_file_name(std::string_view version);

// Refuses a manifest whose `version` is not one plain file name (it names a file), or whose `m_bits` or
// `k_hashes` is 0 (such a filter would divide by zero or call every hash present).
Status check_bloom_manifest(const BloomManifestSigned& manifest);

// The loaded filter; never changed after it is built.
class LocalBloom {
 public:
  // From the `intel` folder: nothing when the manifest or the bit set of its version is absent (a path whose
  // metadata cannot be read counts as absent); an error when a file cannot be read ("read {path:?}"), the
  // manifest does not read ("parse malhashes.manifest.json"), is refused by check_bloom_manifest, or the bit set
  // is not (m_bits + 7) / 8 bytes long ("bloom bitset size mismatch: got N bytes, want M (m_bits=B)"). Nothing
  // else (signature, sha256, size) is checked here. Prints nothing.
  static Result<std::optional<LocalBloom>> load_from_dir(const std::filesystem::path& dir);

  // A filter from its parts, with the loader's checks on the parameters and the length.
  static Result<LocalBloom> from_parts(std::string bits, std::uint64_t m_bits, std::uint32_t k_hashes);

  // Whether the filter holds the SHA-256 given as 64 hex digits (either case). Anything else is absent.
  // Two SHA-256 computations over 33 bytes and at most k bit reads; allocates nothing.
  bool contains_sha256_hex(std::string_view hash) const;

  const std::string& bits() const { return bits_; }
  std::uint64_t m_bits() const { return m_bits_; }
  std::uint32_t k_hashes() const { return k_hashes_; }

 private:
  LocalBloom(std::string bits, std::uint64_t m_bits, std::uint32_t k_hashes)
      : bits_(std::move(bits)), m_bits_(m_bits), k_hashes_(k_hashes) {}
  std::string bits_;
  std::uint64_t m_bits_;
  std::uint32_t k_hashes_;
};

// For each hash of the batch, in order, that the filter holds: a hit with the hash unchanged, label "known_bad",
// description "Matched offline bloom", confidence 100, source "bloom" and no signature.
IntelHitList bloom_fallback_hits(const std::vector<std::string>& hashes, const LocalBloom& filter);

// The agent's one place for the loaded filter: empty until a load returns one; a later load replaces it whole.
using BloomHolder = Shared<std::optional<LocalBloom>>;
inline BloomHolder make_bloom_holder() { return std::make_shared<RwLocked<std::optional<LocalBloom>>>(); }

}  // namespace qm

// Reader: `qm::read_json<qm::BloomManifestSigned>(text)` for the stored file, `reader_for<BloomManifestSigned>()`
// inside the backend's reply. Keys exact, unknown keys skipped, a repeated key "duplicate field", every member
// required; m_bits, count, size unsigned 64-bit and k_hashes unsigned 32-bit integers; the array form holds the
// eleven values in order; errors name "struct BloomManifestSigned".
template <>
struct qm::json::ReaderFor<qm::BloomManifestSigned> {
  static Reader<qm::BloomManifestSigned> get();
};

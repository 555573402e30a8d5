// Signed manifests: the update manifest records, their JSON form, and the signature scheme shared with the
// bloom-filter manifest (canonical JSON without the top-level "signature" key, Base64 Ed25519 signature,
// strict verification with the built-in key).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm/base/error.hpp"
#include "qm/json.hpp"

namespace qm {

// One file of an update.
struct Artifact {
  std::string name;
  uint64_t size = 0;
  std::string sha256;  // as received: case and surrounding white space kept
  std::string url;

  bool operator==(const Artifact&) const = default;
};

// One artifact as a view: of an Artifact, or of its place in a PackedArtifacts list (valid while that lives).
struct ArtifactView {
  std::string_view name;
  uint64_t size = 0;
  std::string_view sha256;
  std::string_view url;

  ArtifactView() = default;
  ArtifactView(const Artifact& a)  // NOLINT(google-explicit-constructor): every artifact can be looked at
      : name(a.name), size(a.size), sha256(a.sha256), url(a.url) {}
};

// A list of artifacts packed into one buffer, in list order: per artifact its members in record order, a number as
// a variable-length number (7 bits a byte), a text as its length so written and then its bytes. It costs a few
// bytes per artifact beyond the texts, where a vector of Artifact costs over 100, and is read front to back.
class PackedArtifacts {
 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = ArtifactView;
    using difference_type = std::ptrdiff_t;
    using pointer = const ArtifactView*;
    using reference = const ArtifactView&;

    const_iterator() = default;
    reference operator*() const { return current_; }
    pointer operator->() const { return &current_; }
    const_iterator& operator++();
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const const_iterator& other) const { return at_ == other.at_; }

   private:
    friend class PackedArtifacts;
    const_iterator(const char* at, const char* end);
    const char* at_ = nullptr;
    const char* end_ = nullptr;
    const char* next_ = nullptr;
    ArtifactView current_;
  };

  void push_back(const ArtifactView& artifact);
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  const_iterator begin() const { return {bytes_.data(), bytes_.data() + bytes_.size()}; }
  const_iterator end() const { return {bytes_.data() + bytes_.size(), bytes_.data() + bytes_.size()}; }
  // Room for `bytes` bytes of packed artifacts, taken once.
  void reserve(std::size_t bytes) { bytes_.reserve(bytes); }

  bool operator==(const PackedArtifacts&) const = default;

 private:
  std::string bytes_;
  std::size_t count_ = 0;
};

// The signed update manifest, fields in writing order; the artifact list as a vector of records or packed.
template <class Artifacts>
struct BasicManifestSigned {
  std::string product;
  std::string channel;
  std::string platform;
  std::string arch;
  std::string version;
  std::optional<std::string> min_supported;
  std::string published_at;
  std::optional<std::string> notes;
  Artifacts artifacts;
  std::string signature;

  bool operator==(const BasicManifestSigned&) const = default;
};
using ManifestSigned = BasicManifestSigned<std::vector<Artifact>>;
// The form the update check reads a backend's reply into: a manifest of many artifacts costs little more than
// their texts.
using PackedManifest = BasicManifestSigned<PackedArtifacts>;

// JSON objects with the keys in record order; absent optional fields are null.
nlohmann::ordered_json to_json(const Artifact& artifact);
nlohmann::ordered_json to_json(const ManifestSigned& manifest);

}  // namespace qm

// Readers: `qm::read_json<qm::ManifestSigned>(text)`, or `reader_for<ManifestSigned>()` inside another record.
// Fields in the order above (also for the array form); `min_supported` and `notes` may be missing or null; unknown
// keys are skipped, a repeated key is "duplicate field"; errors name "struct ManifestSigned" / "struct Artifact".
// PackedManifest reads the same texts with the same results and errors, each artifact packed as it is read.
template <>
struct qm::json::ReaderFor<qm::Artifact> {
  static Reader<qm::Artifact> get();
};
template <>
struct qm::json::ReaderFor<qm::ManifestSigned> {
  static Reader<qm::ManifestSigned> get();
};
template <>
struct qm::json::ReaderFor<qm::PackedManifest> {
  static Reader<qm::PackedManifest> get();
};

namespace qm {

// The error texts of one use of the signature scheme.
struct SignatureTexts {
  const char* not_object;         // the value is not a JSON object
  const char* missing_signature;  // no text member "signature"
  const char* decode_base64;      // Base64 decoding failed (cause: the decoder's text)
  const char* bad_length;         // the signature is not 64 bytes
  const char* parse_pem;          // the key PEM is unusable (cause: which step failed)
  const char* verify_failed;      // the signature does not verify (no cause kept)
};

inline constexpr SignatureTexts kUpdateManifestSignatureTexts{
    "signed json not an object",        "missing signature",    "decode signature base64",
    "invalid ed25519 signature length", "parse public key pem", "manifest signature verification failed"};
inline constexpr SignatureTexts kBloomManifestSignatureTexts{
    "signed json not an object",        "missing signature", "decode signature base64",
    "invalid ed25519 signature length", "parse pubkey pem",  "signature verification failed"};

// Verifies a signed JSON object: removes its top-level "signature" member, builds the canonical text of the
// rest, trims Unicode white space around the signature text, decodes it as strict padded Base64, requires
// 64 bytes, reads the key from `public_key_pem` and verifies in strict Ed25519 form. Steps in this order; the
// first failure ends the check with the matching text of `texts`.
Status verify_signed_object(const nlohmann::ordered_json& object, std::string_view public_key_pem,
                            const SignatureTexts& texts);

// The steps of verify_signed_object from the signature text on, the canonical text made by `canonical_text` (called
// once the signature and the key are usable): for records that write that text themselves, without a value tree.
Status verify_signed_text(std::string_view signature_text, std::string_view public_key_pem, const SignatureTexts& texts,
                          const std::function<std::string()>& canonical_text);

// The canonical text of the manifest without "signature", written straight from the record: the same bytes as
// canonical_json of to_json(manifest) with "signature" removed, without building that tree, in one allocation of
// its exact length.
std::string manifest_signed_text(const ManifestSigned& manifest);
std::string manifest_signed_text(const PackedManifest& manifest);

// The update manifest's check against the built-in key, and against a given key.
Status verify_manifest_signature(const ManifestSigned& manifest);
Status verify_manifest_signature(const ManifestSigned& manifest, std::string_view public_key_pem);
Status verify_manifest_signature(const PackedManifest& manifest);
Status verify_manifest_signature(const PackedManifest& manifest, std::string_view public_key_pem);

// The staged manifest.json of a manifest: the ten keys in record order, two blanks per level, ": " after keys,
// absent optional fields as null, an empty artifact list as [], no final line feed (to_pretty of to_json), written
// straight from the record in one allocation of its exact length.
std::string manifest_pretty_json(const PackedManifest& manifest);

// True for one plain file name: not empty, not "." or "..", no '/' and no control character (has_control_character,
// NUL included). Names taken from signed manifests (a version, an artifact name) must pass before they are used as
// path components.
bool is_plain_file_name(std::string_view name);

}  // namespace qm

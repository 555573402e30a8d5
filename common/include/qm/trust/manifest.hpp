// Signed manifests: the update manifest records, their JSON form, and the signature scheme shared with the
// bloom-filter manifest (canonical JSON without the top-level "signature" key, Base64 Ed25519 signature,
// strict verification with the built-in key).
#pragma once

#include <cstdint>
#include <functional>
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

// The signed update manifest, fields in writing order.
struct ManifestSigned {
  std::string product;
  std::string channel;
  std::string platform;
  std::string arch;
  std::string version;
  std::optional<std::string> min_supported;
  std::string published_at;
  std::optional<std::string> notes;
  std::vector<Artifact> artifacts;
  std::string signature;

  bool operator==(const ManifestSigned&) const = default;
};

// JSON objects with the keys in record order; absent optional fields are null.
nlohmann::ordered_json to_json(const Artifact& artifact);
nlohmann::ordered_json to_json(const ManifestSigned& manifest);

}  // namespace qm

// Readers: `qm::read_json<qm::ManifestSigned>(text)`, or `reader_for<ManifestSigned>()` inside another record.
// Fields in the order above (also for the array form); `min_supported` and `notes` may be missing or null; unknown
// keys are skipped, a repeated key is "duplicate field"; errors name "struct ManifestSigned" / "struct Artifact".
template <>
struct qm::json::ReaderFor<qm::Artifact> {
  static Reader<qm::Artifact> get();
};
template <>
struct qm::json::ReaderFor<qm::ManifestSigned> {
  static Reader<qm::ManifestSigned> get();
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
// canonical_json of to_json(manifest) with "signature" removed, without building that tree.
std::string manifest_signed_text(const ManifestSigned& manifest);

// The update manifest's check against the built-in key, and against a given key.
Status verify_manifest_signature(const ManifestSigned& manifest);
Status verify_manifest_signature(const ManifestSigned& manifest, std::string_view public_key_pem);

// True for one plain file name: not empty, not "." or "..", no '/' and no control character (has_control_character,
// NUL included). Names taken from signed manifests (a version, an artifact name) must pass before they are used as
// path components.
bool is_plain_file_name(std::string_view name);

}  // namespace qm

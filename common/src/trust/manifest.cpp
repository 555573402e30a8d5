#include "qm/trust/manifest.hpp"

#include <algorithm>

#include "qm/base/text.hpp"
#include "qm/json.hpp"
#include "qm/trust/base64.hpp"
#include "qm/trust/builtin_key.hpp"
#include "qm/trust/ed25519.hpp"

namespace qm {

namespace {

const json::Fields<Artifact>& artifact_fields() {
  static const json::Fields<Artifact> fields = json::Fields<Artifact>("Artifact")
                                                   .required("name", &Artifact::name)
                                                   .required("size", &Artifact::size)
                                                   .required("sha256", &Artifact::sha256)
                                                   .required("url", &Artifact::url);
  return fields;
}

const json::Fields<ManifestSigned>& manifest_fields() {
  using M = ManifestSigned;
  static const json::Fields<M> fields =
      json::Fields<M>("ManifestSigned")
          .required("product", &M::product)
          .required("channel", &M::channel)
          .required("platform", &M::platform)
          .required("arch", &M::arch)
          .required("version", &M::version)
          .optional("min_supported", &M::min_supported)
          .required("published_at", &M::published_at)
          .optional("notes", &M::notes)
          .required("artifacts", &M::artifacts, json::vector_of(artifact_fields().reader()),
                    json::vector_writer(artifact_fields().writer()))
          .required("signature", &M::signature);
  return fields;
}

}  // namespace

nlohmann::ordered_json to_json(const Artifact& artifact) { return artifact_fields().write(artifact); }

nlohmann::ordered_json to_json(const ManifestSigned& manifest) { return manifest_fields().write(manifest); }

Status verify_signed_object(const nlohmann::ordered_json& object, std::string_view public_key_pem,
                            const SignatureTexts& texts) {
  if (!object.is_object()) return fail(texts.not_object);
  nlohmann::ordered_json unsigned_part = object;
  unsigned_part.erase("signature");  // top level only
  const auto sig_it = object.find("signature");
  if (sig_it == object.end() || !sig_it->is_string()) return fail(texts.missing_signature);
  const std::string& signature_text = sig_it->get_ref<const std::string&>();
  const std::string canonical = canonical_json(unsigned_part);

  auto decoded = base64_decode(trim_unicode_whitespace(signature_text));
  if (!decoded) return fail(std::move(decoded).error().context(texts.decode_base64));
  if (decoded->size() != Ed25519Signature{}.size()) return fail(texts.bad_length);
  Ed25519Signature signature{};
  std::copy(decoded->begin(), decoded->end(), signature.begin());

  auto key = parse_ed25519_public_key_pem(public_key_pem);
  if (!key) return fail(std::move(key).error().context(texts.parse_pem));
  // The verifier's own reason is dropped: every failed check reads the same.
  if (!verify_ed25519_strict(*key, canonical, signature)) return fail(texts.verify_failed);
  return {};
}

Status verify_manifest_signature(const ManifestSigned& manifest, std::string_view public_key_pem) {
  return verify_signed_object(to_json(manifest), public_key_pem, kUpdateManifestSignatureTexts);
}

Status verify_manifest_signature(const ManifestSigned& manifest) {
  return verify_manifest_signature(manifest, kBuiltinPublicKeyPem);
}

bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // Control characters (NUL among them) make a name that no listing or log line shows as it is.
  return name.find('/') == std::string_view::npos && !has_control_character(name);
}

}  // namespace qm

namespace qm::json {

Reader<Artifact> ReaderFor<Artifact>::get() { return artifact_fields().reader(); }

Reader<ManifestSigned> ReaderFor<ManifestSigned>::get() { return manifest_fields().reader(); }

}  // namespace qm::json

#include "qm/trust/manifest.hpp"

#include <algorithm>

#include "qm/trust/base64.hpp"
#include "qm/trust/builtin_key.hpp"
#include "qm/trust/ed25519.hpp"
#include "qm/json.hpp"
#include "qm/base/text.hpp"

namespace qm {

nlohmann::ordered_json to_json(const Artifact& artifact) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["name"] = artifact.name;
  j["size"] = artifact.size;
  j["sha256"] = artifact.sha256;
  j["url"] = artifact.url;
  return j;
}

nlohmann::ordered_json to_json(const ManifestSigned& manifest) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["product"] = manifest.product;
  j["channel"] = manifest.channel;
  j["platform"] = manifest.platform;
  j["arch"] = manifest.arch;
  j["version"] = manifest.version;
  j["min_supported"] = value_or_null(manifest.min_supported);
  j["published_at"] = manifest.published_at;
  j["notes"] = value_or_null(manifest.notes);
  nlohmann::ordered_json artifacts = nlohmann::ordered_json::array();
  for (const auto& a : manifest.artifacts) artifacts.push_back(to_json(a));
  j["artifacts"] = std::move(artifacts);
  j["signature"] = manifest.signature;
  return j;
}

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

Reader<Artifact> ReaderFor<Artifact>::get() {
  return Record<Artifact>("Artifact")
      .required("name", &Artifact::name)
      .required("size", &Artifact::size)
      .required("sha256", &Artifact::sha256)
      .required("url", &Artifact::url)
      .reader();
}

Reader<ManifestSigned> ReaderFor<ManifestSigned>::get() {
  return Record<ManifestSigned>("ManifestSigned")
      .required("product", &ManifestSigned::product)
      .required("channel", &ManifestSigned::channel)
      .required("platform", &ManifestSigned::platform)
      .required("arch", &ManifestSigned::arch)
      .required("version", &ManifestSigned::version)
      .optional("min_supported", &ManifestSigned::min_supported)
      .required("published_at", &ManifestSigned::published_at)
      .optional("notes", &ManifestSigned::notes)
      .required("artifacts", &ManifestSigned::artifacts)
      .required("signature", &ManifestSigned::signature)
      .reader();
}

}  // namespace qm::json

#include "qm/trust/manifest.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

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

Status verify_signed_text(std::string_view signature_text, std::string_view public_key_pem, const SignatureTexts& texts,
                          const std::function<std::string()>& canonical_text) {
  auto decoded = base64_decode(trim_unicode_whitespace(signature_text));
  if (!decoded) return fail(std::move(decoded).error().context(texts.decode_base64));
  if (decoded->size() != Ed25519Signature{}.size()) return fail(texts.bad_length);
  Ed25519Signature signature{};
  std::copy(decoded->begin(), decoded->end(), signature.begin());

  auto key = parse_ed25519_public_key_pem(public_key_pem);
  if (!key) return fail(std::move(key).error().context(texts.parse_pem));
  // The text is made only once the signature and the key are usable. The verifier's own reason is dropped: every
  // failed check reads the same.
  if (!verify_ed25519_strict(*key, canonical_text(), signature)) return fail(texts.verify_failed);
  return {};
}

Status verify_signed_object(const nlohmann::ordered_json& object, std::string_view public_key_pem,
                            const SignatureTexts& texts) {
  if (!object.is_object()) return fail(texts.not_object);
  nlohmann::ordered_json unsigned_part = object;
  unsigned_part.erase("signature");  // top level only
  const auto sig_it = object.find("signature");
  if (sig_it == object.end() || !sig_it->is_string()) return fail(texts.missing_signature);
  return verify_signed_text(sig_it->get_ref<const std::string&>(), public_key_pem, texts,
                            [&] { return canonical_json(unsigned_part); });
}

std::string manifest_signed_text(const ManifestSigned& m) {
  std::size_t estimate = 160 + m.product.size() + m.channel.size() + m.platform.size() + m.arch.size() +
                         m.version.size() + m.published_at.size() + (m.min_supported ? m.min_supported->size() : 0) +
                         (m.notes ? m.notes->size() : 0);
  // Exact when no text needs an escape: the member names and punctuation of an artifact take 41 bytes.
  for (const Artifact& a : m.artifacts) {
    estimate += 41 + fmt::formatted_size("{}", a.size) + a.name.size() + a.sha256.size() + a.url.size();
  }
  std::string out;
  out.reserve(estimate);
  json::ObjectText object(out);
  object.string("arch", m.arch).key("artifacts") += '[';
  for (std::size_t i = 0; i < m.artifacts.size(); ++i) {
    const Artifact& a = m.artifacts[i];
    if (i > 0) out += ',';
    json::ObjectText(out)
        .string("name", a.name)
        .string("sha256", a.sha256)
        .number("size", a.size)
        .string("url", a.url)
        .close();
  }
  out += ']';
  object.string("channel", m.channel)
      .string_or_null("min_supported", m.min_supported)
      .string_or_null("notes", m.notes)
      .string("platform", m.platform)
      .string("product", m.product)
      .string("published_at", m.published_at)
      .string("version", m.version)
      .close();
  return out;
}

Status verify_manifest_signature(const ManifestSigned& manifest, std::string_view public_key_pem) {
  return verify_signed_text(manifest.signature, public_key_pem, kUpdateManifestSignatureTexts,
                            [&] { return manifest_signed_text(manifest); });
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

#include "qm/trust/manifest.hpp"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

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

// One table for both forms of the manifest; only the artifact list's reader and writer differ.
template <class M, class List>
json::Fields<M> manifest_table(json::Reader<List> list_reader, json::Writer<List> list_writer) {
  return json::Fields<M>("ManifestSigned")
      .required("product", &M::product)
      .required("channel", &M::channel)
      .required("platform", &M::platform)
      .required("arch", &M::arch)
      .required("version", &M::version)
      .optional("min_supported", &M::min_supported)
      .required("published_at", &M::published_at)
      .optional("notes", &M::notes)
      .required("artifacts", &M::artifacts, std::move(list_reader), std::move(list_writer))
      .required("signature", &M::signature);
}

// An artifact list read as a vector would be ("a sequence", each element an Artifact record), each element
// packed as soon as it is read. The packed list takes no more bytes than the list's text (a text's length no more
// than its quotes, a size no more than its digits), so room for that is taken once, measured by a look-ahead that
// skips the list: only the bytes written become resident, and no buffer growing by doubling is copied.
json::Reader<PackedArtifacts> packed_artifacts_reader() {
  return [element = artifact_fields().reader()](json::Deserializer& de) -> json::ReadResult<PackedArtifacts> {
    PackedArtifacts out;
    json::Deserializer ahead = de;
    if (ahead.ignore_value()) out.reserve(ahead.index() - de.index());
    auto r = json::each_of<Artifact>(element, [&out](Artifact&& a) { out.push_back(a); })(de);
    if (!r) return tl::unexpected(std::move(r.error()));
    return out;
  };
}

json::Writer<PackedArtifacts> packed_artifacts_writer() {
  return [](const PackedArtifacts& list) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const ArtifactView& a : list) {
      out.push_back(to_json(Artifact{std::string(a.name), a.size, std::string(a.sha256), std::string(a.url)}));
    }
    return out;
  };
}

const json::Fields<ManifestSigned>& manifest_fields() {
  static const json::Fields<ManifestSigned> fields = manifest_table<ManifestSigned, std::vector<Artifact>>(
      json::vector_of(artifact_fields().reader()), json::vector_writer(artifact_fields().writer()));
  return fields;
}

const json::Fields<PackedManifest>& packed_manifest_fields() {
  static const json::Fields<PackedManifest> fields =
      manifest_table<PackedManifest, PackedArtifacts>(packed_artifacts_reader(), packed_artifacts_writer());
  return fields;
}

void put_varint(std::string& out, uint64_t value) {
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7f) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

uint64_t take_varint(const char*& at) {
  uint64_t value = 0;
  for (int shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(*at++);
    value |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return value;
  }
}

std::string_view take_text(const char*& at) {
  const auto length = static_cast<std::size_t>(take_varint(at));
  const std::string_view text(at, length);
  at += length;
  return text;
}

// A text with a list of artifacts in it, made in one allocation of its exact length (no slack, no copy of a text
// that grows by doubling): `frame` is the text with the list empty, `at` the place in it where the artifacts go.
// `write(out, artifact, first)` appends one artifact with what comes before it; `after` follows the last one. Each
// artifact is written twice, first into a scratch text to measure it.
template <class List, class Write>
std::string with_artifacts(const std::string& frame, std::size_t at, const List& artifacts, const Write& write,
                           std::string_view after) {
  if (artifacts.empty()) return frame;
  std::size_t length = frame.size() + after.size();
  std::string scratch;
  bool first = true;
  for (const ArtifactView a : artifacts) {
    scratch.clear();
    write(scratch, a, first);
    length += scratch.size();
    first = false;
  }
  std::string out;
  out.reserve(length);
  out.append(frame, 0, at);
  first = true;
  for (const ArtifactView a : artifacts) {
    write(out, a, first);
    first = false;
  }
  out += after;
  out.append(frame, at);
  return out;
}

template <class List>
std::string signed_text(const BasicManifestSigned<List>& m) {
  std::string frame;
  std::size_t at = 0;
  json::ObjectText object(frame);
  object.string("arch", m.arch).key("artifacts") += '[';
  at = frame.size();
  frame += ']';
  object.string("channel", m.channel)
      .string_or_null("min_supported", m.min_supported)
      .string_or_null("notes", m.notes)
      .string("platform", m.platform)
      .string("product", m.product)
      .string("published_at", m.published_at)
      .string("version", m.version)
      .close();
  return with_artifacts(
      frame, at, m.artifacts,
      [](std::string& out, const ArtifactView& a, bool first) {
        if (!first) out += ',';
        json::ObjectText(out)
            .string("name", a.name)
            .string("sha256", a.sha256)
            .number("size", a.size)
            .string("url", a.url)
            .close();
      },
      "");
}

template <class List>
Status verify_signature(const BasicManifestSigned<List>& manifest, std::string_view public_key_pem) {
  return verify_signed_text(manifest.signature, public_key_pem, kUpdateManifestSignatureTexts,
                            [&] { return signed_text(manifest); });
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

std::string manifest_signed_text(const ManifestSigned& manifest) { return signed_text(manifest); }
std::string manifest_signed_text(const PackedManifest& manifest) { return signed_text(manifest); }

Status verify_manifest_signature(const ManifestSigned& manifest, std::string_view public_key_pem) {
  return verify_signature(manifest, public_key_pem);
}
Status verify_manifest_signature(const ManifestSigned& manifest) {
  return verify_signature(manifest, kBuiltinPublicKeyPem);
}
Status verify_manifest_signature(const PackedManifest& manifest, std::string_view public_key_pem) {
  return verify_signature(manifest, public_key_pem);
}
Status verify_manifest_signature(const PackedManifest& manifest) {
  return verify_signature(manifest, kBuiltinPublicKeyPem);
}

std::string manifest_pretty_json(const PackedManifest& m) {
  std::string frame = "{";
  auto member = [&](std::string_view key) -> std::string& {
    if (frame.size() > 1) frame += ',';
    frame += "\n  ";
    json::append_json_string(frame, key);
    frame += ": ";
    return frame;
  };
  auto text = [&](std::string_view key, std::string_view value) { json::append_json_string(member(key), value); };
  auto text_or_null = [&](std::string_view key, const std::optional<std::string>& value) {
    if (value) {
      text(key, *value);
    } else {
      member(key) += "null";
    }
  };
  text("product", m.product);
  text("channel", m.channel);
  text("platform", m.platform);
  text("arch", m.arch);
  text("version", m.version);
  text_or_null("min_supported", m.min_supported);
  text("published_at", m.published_at);
  text_or_null("notes", m.notes);
  member("artifacts") += '[';
  const std::size_t at = frame.size();
  frame += ']';
  text("signature", m.signature);
  frame += "\n}";
  return with_artifacts(
      frame, at, m.artifacts,
      [](std::string& out, const ArtifactView& a, bool first) {
        out += first ? "\n    {" : ",\n    {";
        out += "\n      \"name\": ";
        json::append_json_string(out, a.name);
        out += ",\n      \"size\": ";
        out += std::to_string(a.size);
        out += ",\n      \"sha256\": ";
        json::append_json_string(out, a.sha256);
        out += ",\n      \"url\": ";
        json::append_json_string(out, a.url);
        out += "\n    }";
      },
      "\n  ");
}

PackedArtifacts::const_iterator::const_iterator(const char* at, const char* end) : at_(at), end_(end), next_(at) {
  ++*this;
}

PackedArtifacts::const_iterator& PackedArtifacts::const_iterator::operator++() {
  at_ = next_;
  if (at_ == end_) return *this;
  const char* p = at_;
  current_.size = take_varint(p);
  current_.name = take_text(p);
  current_.sha256 = take_text(p);
  current_.url = take_text(p);
  next_ = p;
  return *this;
}

void PackedArtifacts::push_back(const ArtifactView& a) {
  put_varint(bytes_, a.size);
  for (const std::string_view text : {a.name, a.sha256, a.url}) {
    put_varint(bytes_, text.size());
    bytes_ += text;
  }
  ++count_;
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

Reader<PackedManifest> ReaderFor<PackedManifest>::get() { return packed_manifest_fields().reader(); }

}  // namespace qm::json

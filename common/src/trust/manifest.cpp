#include "qm/trust/manifest.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "qm/base/text.hpp"
#include "qm/json.hpp"
#include "qm/trust/base64.hpp"
#include "qm/trust/builtin_key.hpp"
#include "qm/trust/ed25519.hpp"

namespace qm {

namespace {

// The members of an artifact in written order, and their keys. Its field table, its canonical text, its indented
// text and its packed form all loop over them through visit_artifact.
enum class ArtifactMember : std::uint8_t { Name, Size, Sha256, Url };
constexpr json::MemberKeys<ArtifactMember, ArtifactMember::Url> kArtifactKeys({"name", "size", "sha256", "url"});
constexpr auto kArtifactSignedOrder = kArtifactKeys.bytewise<kArtifactKeys.kCount>();
static_assert(kArtifactKeys[kArtifactSignedOrder[1]] == "sha256");
// An artifact in manifest.json: an element of the "artifacts" list, two levels deep.
constexpr json::Layout kArtifactIndented = json::indented_at(2);
constexpr auto kArtifactCompactKeys = kArtifactKeys.texts({});
constexpr auto kArtifactIndentedKeys = kArtifactKeys.texts(kArtifactIndented);

// The count of an artifact's members (an Artifact or an ArtifactView): fails to compile when the struct gains or
// loses one, so the list above follows it.
template <class A>
[[maybe_unused]] auto artifact_member_count(const A& a) {
  [[maybe_unused]] const auto& [name, size, sha256, url] = a;
  return std::integral_constant<std::size_t, 4>{};
}
static_assert(decltype(artifact_member_count(std::declval<const Artifact&>()))::value == kArtifactKeys.kCount);
static_assert(decltype(artifact_member_count(std::declval<const ArtifactView&>()))::value == kArtifactKeys.kCount);

// Hands `visit` the pointer to `member` in A (an Artifact or an ArtifactView).
template <class A, class Visit>
void visit_artifact(ArtifactMember member, const Visit& visit) {
  switch (member) {
    case ArtifactMember::Name:
      return visit(&A::name);
    case ArtifactMember::Size:
      return visit(&A::size);
    case ArtifactMember::Sha256:
      return visit(&A::sha256);
    case ArtifactMember::Url:
      return visit(&A::url);
  }
}

// The members of the update manifest in written order, and their keys. Its field table, its signed text and its
// indented text (manifest.json) all loop over them through visit_manifest.
enum class ManifestMember : std::uint8_t {
  Product,
  Channel,
  Platform,
  Arch,
  Version,
  MinSupported,
  PublishedAt,
  Notes,
  Artifacts,
  Signature
};
constexpr json::MemberKeys<ManifestMember, ManifestMember::Signature> kManifestKeys({"product", "channel", "platform",
                                                                                     "arch", "version", "min_supported",
                                                                                     "published_at", "notes",
                                                                                     "artifacts", "signature"});
// The signed text: every member but the signature, keys in bytewise order.
constexpr auto kManifestSignedOrder = kManifestKeys.bytewise<kManifestKeys.kCount - 1>("signature");
static_assert(kManifestKeys[kManifestSignedOrder[0]] == "arch");
constexpr json::Layout kManifestIndented = json::indented_at(0);
constexpr auto kManifestCompactKeys = kManifestKeys.texts({});
constexpr auto kManifestIndentedKeys = kManifestKeys.texts(kManifestIndented);

// The count of the manifest's members: fails to compile when the struct gains or loses one, so the list above
// follows it.
template <class List>
[[maybe_unused]] auto manifest_member_count(const BasicManifestSigned<List>& m) {
  [[maybe_unused]] const auto& [product, channel, platform, arch, version, min_supported, published_at, notes,
                                artifacts, signature] = m;
  return std::integral_constant<std::size_t, 10>{};
}
static_assert(decltype(manifest_member_count(std::declval<const ManifestSigned&>()))::value == kManifestKeys.kCount);

// Hands `visit` the pointer to `member` in M (a BasicManifestSigned).
template <class M, class Visit>
void visit_manifest(ManifestMember member, const Visit& visit) {
  switch (member) {
    case ManifestMember::Product:
      return visit(&M::product);
    case ManifestMember::Channel:
      return visit(&M::channel);
    case ManifestMember::Platform:
      return visit(&M::platform);
    case ManifestMember::Arch:
      return visit(&M::arch);
    case ManifestMember::Version:
      return visit(&M::version);
    case ManifestMember::MinSupported:
      return visit(&M::min_supported);
    case ManifestMember::PublishedAt:
      return visit(&M::published_at);
    case ManifestMember::Notes:
      return visit(&M::notes);
    case ManifestMember::Artifacts:
      return visit(&M::artifacts);
    case ManifestMember::Signature:
      return visit(&M::signature);
  }
}

const json::Fields<Artifact>& artifact_fields() {
  static const json::Fields<Artifact> fields = json::fields_of<Artifact>(
      "Artifact", kArtifactKeys, [](ArtifactMember member, const auto& add) { visit_artifact<Artifact>(member, add); });
  return fields;
}

// One table for both forms of the manifest; only the artifact list's reader and writer differ.
template <class M, class List>
json::Fields<M> manifest_table(const json::Reader<List>& list_reader, const json::Writer<List>& list_writer) {
  json::Fields<M> table("ManifestSigned");
  for (const ManifestMember member : kManifestKeys.written()) {
    visit_manifest<M>(member, [&](auto field) {
      std::string key(kManifestKeys[member]);
      if constexpr (std::is_same_v<decltype(field), List M::*>) {
        table.required(std::move(key), field, list_reader, list_writer);
      } else {
        table.field(std::move(key), field);
      }
    });
  }
  return table;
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

// One member of a packed artifact: a number as a variable-length number, a text as its length so written and then
// its bytes.
void put(std::string& out, uint64_t value) { put_varint(out, value); }
void put(std::string& out, std::string_view text) {
  put_varint(out, text.size());
  out += text;
}
void take(const char*& at, uint64_t& value) { value = take_varint(at); }
void take(const char*& at, std::string_view& text) {
  const auto length = static_cast<std::size_t>(take_varint(at));
  text = std::string_view(at, length);
  at += length;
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

// Writes the artifact's members in `order` into `object`, with `keys` made for its layout, and closes it.
template <std::size_t N, class Keys>
void write_artifact(json::ObjectText& object, const ArtifactView& a, const std::array<ArtifactMember, N>& order,
                    const Keys& keys) {
  for (const ArtifactMember member : order) {
    visit_artifact<ArtifactView>(member, [&](auto field) { object.value(keys[member], a.*field); });
  }
  object.close();
}

// Writes the manifest's members in `order` into `object` (which writes into `frame`), with `keys` made for its
// layout, and closes it. The artifact list is written empty; the place in `frame` where its artifacts go is
// returned.
template <class List, std::size_t N, class Keys>
std::size_t write_manifest(json::ObjectText& object, std::string& frame, const BasicManifestSigned<List>& m,
                           const std::array<ManifestMember, N>& order, const Keys& keys) {
  using M = BasicManifestSigned<List>;
  std::size_t at = 0;
  for (const ManifestMember member : order) {
    visit_manifest<M>(member, [&](auto field) {
      const json::KeyText& key = keys[member];
      if constexpr (std::is_same_v<decltype(field), List M::*>) {
        object.key(key) += '[';
        at = frame.size();
        frame += ']';
      } else {
        object.value(key, m.*field);
      }
    });
  }
  object.close();
  return at;
}

template <class List>
std::string signed_text(const BasicManifestSigned<List>& m) {
  std::string frame;
  json::ObjectText object(frame);
  const std::size_t at = write_manifest(object, frame, m, kManifestSignedOrder, kManifestCompactKeys);
  return with_artifacts(
      frame, at, m.artifacts,
      [](std::string& out, const ArtifactView& a, bool first) {
        if (!first) out += ',';
        json::ObjectText artifact(out);
        write_artifact(artifact, a, kArtifactSignedOrder, kArtifactCompactKeys);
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
  std::string frame;
  json::ObjectText object(frame, kManifestIndented);
  const std::size_t at = write_manifest(object, frame, m, kManifestKeys.written(), kManifestIndentedKeys);
  return with_artifacts(
      frame, at, m.artifacts,
      [](std::string& out, const ArtifactView& a, bool first) {
        out += first ? "\n    " : ",\n    ";
        json::ObjectText artifact(out, kArtifactIndented);
        write_artifact(artifact, a, kArtifactKeys.written(), kArtifactIndentedKeys);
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
  for (const ArtifactMember member : kArtifactKeys.written()) {
    visit_artifact<ArtifactView>(member, [&](auto field) { take(p, current_.*field); });
  }
  next_ = p;
  return *this;
}

void PackedArtifacts::push_back(const ArtifactView& a) {
  for (const ArtifactMember member : kArtifactKeys.written()) {
    visit_artifact<ArtifactView>(member, [&](auto field) { put(bytes_, a.*field); });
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

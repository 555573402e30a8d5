/*
 * Tests the signed update manifest: how a ManifestSigned record is turned into JSON, which
 * canonical text its Ed25519 signature covers, and how verify_manifest_signature refuses altered
 * records, malformed signature text, unusable keys and weak signatures. The Signer fixture loads
 * the build's test signing key before each test and derives its public PEM, so every test signs
 * with the key it then hands to the verifier. The packed forms, PackedArtifacts and
 * PackedManifest, are held to the plain record: same reading errors, same signed text, same pretty
 * text. Further tests cover reading errors with their line and column, the generic signed-object
 * scheme with the bloom-filter texts, and is_plain_file_name.
 */
#include "qm/trust/manifest.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "qm/json.hpp"
#include "qm/trust/base64.hpp"
#include "qm/trust/builtin_key.hpp"
#include "support/signing.hpp"
#include "support/temp_dir.hpp"

namespace qm {
namespace {

using nlohmann::ordered_json;

using test::public_pem_of;

// PEM text of a raw 32-byte Ed25519 public key (SubjectPublicKeyInfo).
std::string pem_of_raw_key(const std::string& raw) {
  // The 12-byte prefix is fixed, so a 32-byte key always gives 44 bytes here; their base64 is 60
  // symbols, which fits on the single body line written below.
  const std::string der = std::string("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12) + raw;
  return "-----BEGIN PUBLIC KEY-----\n" + base64_encode(der) + "\n-----END PUBLIC KEY-----";
}

// Signs with the build's test signing key, as the backend does.
class Signer : public ::testing::Test {
 protected:
  // SetUp runs before each test; an ASSERT failure here stops the test, and TearDown still runs
  // with key_ possibly null, which EVP_PKEY_free accepts.
  void SetUp() override {
    key_ = test::read_private_key(test::file_text(QM_TEST_SIGNING_KEY));
    ASSERT_NE(key_, nullptr) << QM_TEST_SIGNING_KEY;
    // Derived from key_ once per test, so the PEM given to the verifier always belongs to the key
    // that signs.
    public_pem_ = public_pem_of(key_);
  }
  void TearDown() override { EVP_PKEY_free(key_); }

  std::string sign_raw(const std::string& message) { return test::sign_raw(key_, message); }
  // Base64 signature over the canonical text of `object` without its top-level "signature".
  std::string sign_object(ordered_json object) { return test::sign_object(key_, std::move(object)); }
  // Fills m.signature in place, as later tests read it right after this call, so call it only
  // after the last change meant to be covered.
  void sign(ManifestSigned& m) { test::sign_manifest(key_, m); }

  // The hash texts are odd on purpose: the first is upper case, the second has a leading space and
  // a trailing newline, and later tests show these bytes are signed as they stand.
  static ManifestSigned sample() {
    ManifestSigned m = test::manifest_header();
    m.artifacts = {
        {"quillmarch-service", 1234567, "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08",
         "https://updates.example/1.3.0/quillmarch-service"},
        {"quillmarch-tray", 42, " 60303ae22b998861bce3b28f33eec1be758a213c86c93c076dbe9f558c11c752\n",
         "https://updates.example/1.3.0/quillmarch-tray"},
    };
    return m;
  }

  EVP_PKEY* key_ = nullptr;
  std::string public_pem_;
};

// Absent optionals are written as null while an empty string stays "", so null and "" are
// different records; keys come out in record order, not sorted.
TEST(ManifestJson, RecordOrderAndNullsForAbsentFields) {
  ManifestSigned m;
  m.product = "p";
  m.channel = "c";
  m.platform = "l";
  m.arch = "a";
  m.version = "v";
  m.published_at = "t";
  m.artifacts = {{"n", 7, "h", "u"}};
  m.signature = "s";
  EXPECT_EQ(to_compact(to_json(m)),
            R"({"product":"p","channel":"c","platform":"l","arch":"a","version":"v","min_supported":null,)"
            R"("published_at":"t","notes":null,"artifacts":[{"name":"n","size":7,"sha256":"h","url":"u"}],)"
            R"("signature":"s"})");
  m.min_supported = "1.0";
  m.notes = "";
  m.artifacts.clear();
  EXPECT_EQ(to_compact(to_json(m)),
            R"({"product":"p","channel":"c","platform":"l","arch":"a","version":"v","min_supported":"1.0",)"
            R"("published_at":"t","notes":"","artifacts":[],"signature":"s"})");
}

// canonical_json sorts keys at every depth, including inside each artifact, and keeps nulls, so an
// absent min_supported or notes is still part of the signed text.
TEST_F(Signer, SignedTextIsTheCanonicalFormOfTheNineFields) {
  ManifestSigned m = sample();
  m.artifacts.resize(1);
  ordered_json j = to_json(m);
  j.erase("signature");
  EXPECT_EQ(canonical_json(j),
            R"({"arch":"x86_64","artifacts":[{"name":"quillmarch-service",)"
            R"("sha256":"9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08","size":1234567,)"
            R"("url":"https://updates.example/1.3.0/quillmarch-service"}],"channel":"stable","min_supported":null,)"
            R"("notes":null,"platform":"linux","product":"quillmarch","published_at":"2024-05-01T12:00:00Z",)"
            R"("version":"1.3.0"})");
}

// Three shapes are signed and verified: two artifacts, none at all, and notes holding quotes, a
// newline, a control byte and UTF-8 text.
TEST_F(Signer, SignedManifestVerifies) {
  ManifestSigned m = sample();
  sign(m);
  EXPECT_TRUE(verify_manifest_signature(m, public_pem_));
  ManifestSigned empty = sample();
  empty.artifacts.clear();
  sign(empty);
  EXPECT_TRUE(verify_manifest_signature(empty, public_pem_));
  ManifestSigned with_notes = sample();
  with_notes.notes = "Fixes \"quoted\" things\n\x01 and caf\xc3\xa9 / more";
  with_notes.min_supported = "1.0.0";
  sign(with_notes);
  EXPECT_TRUE(verify_manifest_signature(with_notes, public_pem_));
}

// The signed text is written straight from the record; it must be the tree writer's canonical text byte for byte,
// or a manifest the backend signed would no longer verify.
TEST_F(Signer, SignedTextIsTheCanonicalTextOfTheRecord) {
  // odd holds bytes the tree writer must escape or pass through: invalid UTF-8, an embedded NUL
  // (hence the explicit length 10), U+2028, the largest size and empty strings.
  std::vector<ManifestSigned> cases;
  cases.push_back(sample());
  ManifestSigned empty = sample();
  empty.artifacts.clear();
  cases.push_back(empty);
  ManifestSigned odd = sample();
  odd.notes = "Fixes \"quoted\" \\ things\n\t\x01\x1f and caf\xc3\xa9, bad \xff\xc3 bytes";
  odd.min_supported = "";
  odd.product = std::string("nul\0inside", 10);
  odd.artifacts.push_back({"\x7f\xe2\x80\xa8", UINT64_MAX, "", ""});
  odd.artifacts.push_back({"a", 0, "\r", "\b\f"});
  cases.push_back(odd);
  for (const ManifestSigned& m : cases) {
    ordered_json unsigned_part = to_json(m);
    unsigned_part.erase("signature");
    EXPECT_EQ(manifest_signed_text(m), canonical_json(unsigned_part));
    // The packed form that the update check reads writes the same signed text, and manifest.json as the tree
    // writer's pretty text.
    EXPECT_EQ(manifest_signed_text(test::packed(m)), canonical_json(unsigned_part));
    EXPECT_EQ(manifest_pretty_json(test::packed(m)), to_pretty(to_json(m)));
  }
}

// Packed artifacts come back as they went in, at the lengths where the packed numbers take another byte.
TEST(PackedArtifacts, KeepEveryArtifactInOrder) {
  // The lengths 127 and 128, and 16383 and 16384, straddle the boundaries named above; the
  // 200000-byte url, 2^63 and UINT64_MAX reach the widest numbers, and the empty first entry the
  // narrowest.
  std::vector<Artifact> list = {
      {"", 0, "", ""},
      {std::string(127, 'a'), 127, std::string(128, 'b'), std::string(16383, 'c')},
      {std::string(16384, 'd'), 128, std::string("nul\0in", 6), "u"},
      {"\xe2\x80\xa8", UINT64_MAX, " AB\n", std::string(200'000, 'e')},
      {"n", uint64_t{1} << 63, "h", ""},
  };
  PackedArtifacts packed;
  EXPECT_TRUE(packed.empty());
  EXPECT_EQ(packed.begin(), packed.end());
  for (const Artifact& a : list) packed.push_back(a);
  ASSERT_EQ(packed.size(), list.size());
  std::size_t i = 0;
  // Each ArtifactView is read back out of the packed bytes; i counts them, so an extra or missing
  // entry fails.
  for (const ArtifactView& a : packed) {
    ASSERT_LT(i, list.size());
    EXPECT_EQ(a.name, list[i].name) << i;
    EXPECT_EQ(a.size, list[i].size) << i;
    EXPECT_EQ(a.sha256, list[i].sha256) << i;
    EXPECT_EQ(a.url, list[i].url) << i;
    ++i;
  }
  EXPECT_EQ(i, list.size());
  PackedArtifacts again;
  for (const Artifact& a : list) again.push_back(a);
  // Equality compares contents: the same pushes give equal containers, and one more push, even of
  // a duplicate entry, makes them differ.
  EXPECT_EQ(again, packed);
  again.push_back(list[0]);
  EXPECT_NE(again, packed);
}

// The one-argument verify_manifest_signature uses the key built into the binary; in a test build
// it must accept what the test key signed and refuse a one-character version change.
TEST_F(Signer, BuiltInKeyIsTheTestKeyInTestBuilds) {
  if (std::string(QM_TEST_SIGNING_KEY).empty()) GTEST_SKIP() << "built with a release key";
  ManifestSigned m = sample();
  sign(m);
  EXPECT_TRUE(verify_manifest_signature(m));
  m.version = "1.3.1";
  auto r = verify_manifest_signature(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "manifest signature verification failed");
}

// Each case edits a fresh copy of the signed manifest but keeps its signature, so only the final
// signature check can fail, and it reports a single-entry chain.
TEST_F(Signer, AnyChangeAfterSigningFails) {
  struct Case {
    const char* what;
    std::function<void(ManifestSigned&)> change;
  } cases[] = {
      {"version byte", [](ManifestSigned& m) { m.version = "1.3.1"; }},
      {"product", [](ManifestSigned& m) { m.product = "quillmarcH"; }},
      {"sha256 letter case", [](ManifestSigned& m) { m.artifacts[0].sha256[0] = 'f'; }},
      {"sha256 white space", [](ManifestSigned& m) { m.artifacts[1].sha256.pop_back(); }},
      {"artifact order", [](ManifestSigned& m) { std::swap(m.artifacts[0], m.artifacts[1]); }},
      {"size digit", [](ManifestSigned& m) { m.artifacts[0].size = 1234568; }},
      {"url", [](ManifestSigned& m) { m.artifacts[1].url += "x"; }},
      {"artifact removed", [](ManifestSigned& m) { m.artifacts.pop_back(); }},
      {"notes added", [](ManifestSigned& m) { m.notes = "new"; }},
      {"empty notes added", [](ManifestSigned& m) { m.notes = ""; }},
      {"min_supported added", [](ManifestSigned& m) { m.min_supported = "1.0.0"; }},
  };
  ManifestSigned signed_manifest = sample();
  sign(signed_manifest);
  // The sha256 and notes cases show that hash text is compared byte for byte, white space
  // included, and that notes set to "" differ from absent notes.
  for (const auto& c : cases) {
    ManifestSigned m = signed_manifest;
    c.change(m);
    auto r = verify_manifest_signature(m, public_pem_);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().chain(), std::vector<std::string>{"manifest signature verification failed"}) << c.what;
  }
}

TEST_F(Signer, SignatureTextRules) {
  ManifestSigned m = sample();
  sign(m);
  const std::string sig = m.signature;
  // A 64-byte signature is 21 full 3-byte groups plus one byte: 21 × 4 + 4 = 88 symbols, the last
  // two being '=' padding, so offsets 84 and 85 hold the final data symbols.
  ASSERT_EQ(sig.size(), 88u);

  std::string inner_break = sig;
  // Splitting at offset 44 puts a newline, byte 10, inside the text, which the decoder refuses,
  // unlike white space at either end.
  inner_break.insert(44, "\n");
  // The last data symbol carries 4 unused bits; set one of them.
  std::string loose_bits = sig;
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Masking with ~15 keeps the two data bits of the symbol's 6-bit index and sets the lowest
  // unused bit; for 'Q', index 16, (16 & ~15) | 1 = 17 gives 'R'.
  loose_bits[85] = alphabet[(alphabet.find(sig[85]) & ~size_t{15}) | 1];

  struct Case {
    std::string signature;
    std::vector<std::string> chain;  // empty: verifies
  } cases[] = {
      {sig, {}},
      {sig + "\n", {}},
      {"  \t" + sig + " \r\n", {}},
      {"\xc2\xa0" + sig + "\xe3\x80\x80", {}},  // Unicode white space (no-break space, ideographic space)
      {inner_break, {"decode signature base64", "Invalid symbol 10, offset 44."}},
      {sig.substr(0, 86), {"decode signature base64", "Invalid padding"}},
      {sig.substr(0, 87), {"decode signature base64", "Invalid padding"}},
      {loose_bits, {"decode signature base64", fmt::format("Invalid last symbol {}, offset 85.", int(loose_bits[85]))}},
      {"\"" + sig + "\"", {"decode signature base64", "Invalid symbol 34, offset 0."}},
      {base64_encode(std::string(48, 'x')), {"invalid ed25519 signature length"}},
      {base64_encode(std::string(63, 'x')), {"invalid ed25519 signature length"}},
      {base64_encode(std::string(65, 'x')), {"invalid ed25519 signature length"}},
      {"", {"invalid ed25519 signature length"}},
      {" \n", {"invalid ed25519 signature length"}},
  };
  // Leading and trailing white space, the two Unicode spaces included, is dropped before decoding;
  // 86 and 87 symbols lack full padding; 48, 63 and 65 bytes decode but break the 64-byte rule, as
  // does empty text, which decodes to nothing.
  for (const auto& c : cases) {
    ManifestSigned variant = m;
    variant.signature = c.signature;
    auto r = verify_manifest_signature(variant, public_pem_);
    if (c.chain.empty()) {
      // The message after << is only built when the expectation fails, so r.error() is not read on
      // success.
      EXPECT_TRUE(r) << c.signature << ": " << r.error().debug();
    } else {
      ASSERT_FALSE(r) << c.signature;
      EXPECT_EQ(r.error().chain(), c.chain) << c.signature;
    }
  }
}

TEST_F(Signer, KeyProblems) {
  ManifestSigned m = sample();
  sign(m);

  // A fresh Ed25519 pair; only its public PEM is kept, and a signature made with key_ cannot match
  // it.
  EVP_PKEY* other = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  ASSERT_NE(other, nullptr);
  const std::string other_pem = public_pem_of(other);
  EVP_PKEY_free(other);
  auto r = verify_manifest_signature(m, other_pem);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), std::vector<std::string>{"manifest signature verification failed"});

  // The three texts are empty, a PEM frame around text that is not base64, and the private-key
  // file of the test key; each fails at reading the PEM text, as the second chain entry shows.
  for (const std::string& pem :
       {std::string(""), std::string("-----BEGIN PUBLIC KEY-----\n!!\n-----END PUBLIC KEY-----"),
        test::file_text(QM_TEST_SIGNING_KEY)}) {
    r = verify_manifest_signature(m, pem);
    ASSERT_FALSE(r) << pem;
    EXPECT_EQ(r.error().display(), "parse public key pem") << pem;
    ASSERT_GE(r.error().chain().size(), 2u);
    EXPECT_EQ(r.error().chain()[1], "read PEM text");
  }
  // An X25519 key is a well-formed public-key PEM, so it passes the PEM read and fails one step
  // later, when decoded as Ed25519.
  EVP_PKEY* x25519 = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  r = verify_manifest_signature(m, public_pem_of(x25519));
  EVP_PKEY_free(x25519);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "parse public key pem");
  EXPECT_EQ(r.error().chain()[1], "decode Ed25519 public key from DER");

  // An unusable key is only noticed after the signature text has passed its own checks.
  ManifestSigned bad_text = m;
  // "abc" is three symbols, not a whole base64 group, so decoding fails before the empty PEM is
  // looked at; base64 of "short" decodes to 5 bytes and fails the length rule first.
  bad_text.signature = "abc";
  EXPECT_EQ(verify_manifest_signature(bad_text, "").error().display(), "decode signature base64");
  bad_text.signature = base64_encode("short");
  EXPECT_EQ(verify_manifest_signature(bad_text, "").error().display(), "invalid ed25519 signature length");
}

// Each crafted signature satisfies the plain verification equation, yet the test expects all three
// to be refused.
TEST_F(Signer, WeakKeysAndSignaturesAreRefused) {
  ManifestSigned m = sample();
  // A small-order key (the neutral element) with R = neutral element and s = 0 satisfies the plain
  // verification equation for every message.
  const std::string neutral = std::string("\x01", 1) + std::string(31, '\0');
  // A signature is R followed by s, 32 bytes each; here R is the same encoded point as the key and
  // s is all zero.
  m.signature = base64_encode(neutral + std::string(32, '\0'));
  auto r = verify_manifest_signature(m, pem_of_raw_key(neutral));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), std::vector<std::string>{"manifest signature verification failed"});
  // Under the same key, R = [s]B with any s verifies too: here R is the base point (not of small order), s = 1.
  const std::string base_point = "\x58" + std::string(31, '\x66');
  // Again 64 bytes: R in the first 32, then s = 1 written little-endian.
  m.signature = base64_encode(base_point + "\x01" + std::string(31, '\0'));
  r = verify_manifest_signature(m, pem_of_raw_key(neutral));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), std::vector<std::string>{"manifest signature verification failed"});

  // s + L verifies the same equation; it must be refused.
  sign(m);
  auto raw = base64_decode(m.signature);
  ASSERT_TRUE(raw);
  const unsigned char l[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                               0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                               0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  // Adds l to s, bytes 32 to 63 of raw, little-endian, carrying into the next byte; a carry out of
  // the top byte is dropped, and R in bytes 0 to 31 stays as signed.
  unsigned carry = 0;
  for (size_t i = 0; i < 32; ++i) {
    unsigned sum = static_cast<unsigned char>((*raw)[32 + i]) + l[i] + carry;
    (*raw)[32 + i] = static_cast<char>(sum & 0xff);
    carry = sum >> 8;
  }
  m.signature = base64_encode(*raw);
  r = verify_manifest_signature(m, public_pem_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "manifest signature verification failed");
}

// What the backend sends: key order, unknown keys, white space and escapes do not change the signed text.
TEST_F(Signer, ReceivedFormDoesNotChangeTheSignedText) {
  ManifestSigned m = sample();
  sign(m);
  const std::string sig = m.signature;
  const std::string a0 = R"("quillmarch-service")", a1 = R"("quillmarch-tray")";
  const std::string h0 = R"("9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08")";
  const std::string h1 = R"(" 60303ae22b998861bce3b28f33eec1be758a213c86c93c076dbe9f558c11c752\n")";
  const std::string u0 = R"("https://updates.example/1.3.0/quillmarch-service")";
  const std::string u1 = R"("https://updates.example/1.3.0/quillmarch-tray")";
  const std::string head = R"("product":"quillmarch","channel":"stable","platform":"linux","arch":"x86_64",)"
                           R"("version":"1.3.0","published_at":"2024-05-01T12:00:00Z",)";
  // Each text is a form the reader must accept; the second also ends the signature with an escaped
  // newline, which the reader keeps and the verifier trims.
  const std::string texts[] = {
      // compact, record order
      "{" + head + R"("artifacts":[{"name":)" + a0 + R"(,"size":1234567,"sha256":)" + h0 + R"(,"url":)" + u0 +
          R"(},{"name":)" + a1 + R"(,"size":42,"sha256":)" + h1 + R"(,"url":)" + u1 + R"(}],"signature":")" + sig +
          "\"}",
      // explicit nulls, artifact keys reversed, extra keys everywhere, white space and line breaks
      "{\n  \"notes\": null, \"min_supported\" : null,\n" + head +
          "\"extra\": {\"signature\": [1, 2.5, null]},\n  \"artifacts\" : [ {\"url\":" + u0 + ", \"sha256\":" + h0 +
          ",\r\n \"size\": 1234567, \"mode\": \"0755\", \"name\":" + a0 + "},\n\t{\"x\":{}, \"sha256\":" + h1 +
          ",\"name\":" + a1 + ",\"url\":" + u1 + ",\"size\":42} ],\n  \"signature\": \"" + sig + "\\n\"\n}\n",
      // escapes for ordinary characters are decoded before signing
      "{" + head + R"("artifacts":[{"name":"quillmarch-\u0073ervice","size":1234567,"sha256":)" + h0 +
          R"(,"url":"https:\/\/updates.example\/1.3.0\/quillmarch-service"},{"name":)" + a1 +
          R"(,"size":42,"sha256":)" + h1 + R"(,"url":)" + u1 + R"(}],"signature":")" + sig + "\"}",
      // the array form of both records
      R"(["quillmarch","stable","linux","x86_64","1.3.0",null,"2024-05-01T12:00:00Z",null,[[)" + a0 + ",1234567," + h0 +
          "," + u0 + "],[" + a1 + ",42," + h1 + "," + u1 + "]],\"" + sig + "\"]",
  };
  for (const auto& text : texts) {
    auto read = read_json<ManifestSigned>(text);
    ASSERT_TRUE(read) << read.error().display() << "\n" << text;
    ManifestSigned expected = m;
    // Only the second text changes the signature string, by that trailing newline, so the expected
    // record carries it too; every other field must come back equal to the signed record.
    if (read->signature != sig) expected.signature = sig + "\n";
    EXPECT_EQ(*read, expected) << text;
    EXPECT_TRUE(verify_manifest_signature(*read, public_pem_)) << text;
    // The packed reader gets the same texts and must yield the packed form of the same record,
    // which must verify as well.
    auto packed = read_json<PackedManifest>(text);
    ASSERT_TRUE(packed) << packed.error().display() << "\n" << text;
    EXPECT_EQ(*packed, test::packed(expected)) << text;
    EXPECT_TRUE(verify_manifest_signature(*packed, public_pem_)) << text;
  }
}

TEST(ManifestRead, ErrorsNameTheRecordAndThePlace) {
  const std::string art = R"({"name":"n","size":1,"sha256":"h","url":"u"})";
  const std::string base = R"("product":"p","channel":"c","platform":"l","arch":"a",)";
  const std::string rest = R"("published_at":"t","artifacts":[)" + art + R"(],"signature":"s")";
  const std::string no_version = "{" + base + rest + "}";
  const std::string twice = "{" + base + R"("version":"1","version":"2",)" + rest + "}";
  const std::string size_text =
      "{" + base + R"("version":"1","published_at":"t","artifacts":[{"size":"12"}],"signature":"s"})";
  const std::string size_neg =
      "{" + base + R"("version":"1","published_at":"t","artifacts":[{"size":-1}],"signature":"s"})";
  const std::string no_url = "{" + base + R"("version":"1",)" +
                             R"("published_at":"t","artifacts":[{"name":"n","size":1,"sha256":"h"}],"signature":"s"})";
  const std::string null_list = "{" + base + R"("version":"1","published_at":"t","artifacts":null,"signature":"s"})";
  const std::string notes_num = "{" + base + R"("version":"1","notes":5,)" + rest + "}";
  // Columns are 1-based and point at the last character read: the index where the fragment starts
  // plus its length. For "{}" the missing product is reported at column 2, the closing brace.
  auto col_after = [](const std::string& text, const std::string& fragment) {
    return std::to_string(text.find(fragment) + fragment.size());
  };
  // The second search starts one past the first match, so for twice the column lands after the
  // second "version" key.
  auto col_second = [](const std::string& text, const std::string& fragment) {
    return std::to_string(text.find(fragment, text.find(fragment) + 1) + fragment.size());
  };
  // ["p","c"] is 9 characters, so its error sits at column 9 on the closing bracket; the array
  // form must carry all ten fields.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"{}", "missing field `product` at line 1 column 2"},
      {no_version, "missing field `version` at line 1 column " + std::to_string(no_version.size())},
      {twice, "duplicate field `version` at line 1 column " + col_second(twice, "\"version\"")},
      {size_text, "invalid type: string \"12\", expected u64 at line 1 column " + col_after(size_text, "\"12\"")},
      {size_neg, "invalid value: integer `-1`, expected u64 at line 1 column " + col_after(size_neg, "-1")},
      {no_url, "missing field `url` at line 1 column " + col_after(no_url, "\"h\"}")},
      {null_list, "invalid type: null, expected a sequence at line 1 column " + col_after(null_list, "null")},
      {notes_num, "invalid type: integer `5`, expected a string at line 1 column " + col_after(notes_num, "5")},
      {R"(["p","c"])", "invalid length 2, expected struct ManifestSigned with 10 elements at line 1 column 9"},
      {R"("x")", "invalid type: string \"x\", expected struct ManifestSigned at line 1 column 3"},
  };
  // Both readers must fail with the same display text in each case, so the packed reader cannot
  // accept what the record reader refuses.
  for (const auto& c : cases) {
    auto r = read_json<ManifestSigned>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().display(), c.error) << c.text;
    auto packed = read_json<PackedManifest>(c.text);
    ASSERT_FALSE(packed) << c.text;
    EXPECT_EQ(packed.error().display(), c.error) << c.text;
  }
  // In array form an Artifact begins with its name, so an integer in first place is refused as not
  // a string; a bare number is neither object nor array.
  auto a = read_json<Artifact>("[1]");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().display(), "invalid type: integer `1`, expected a string at line 1 column 2");
  a = read_json<Artifact>("5");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().display(), "invalid type: integer `5`, expected struct Artifact at line 1 column 1");
}

// The scheme as the bloom-filter manifest uses it, with its own texts.
TEST_F(Signer, SignedObjectWithBloomTexts) {
  // The nested "signature" key is signed like any other field; only the top-level one is left out
  // of the signed text.
  ordered_json bloom = {{"version", "2024.05.01"},          {"m_bits", 8388608}, {"k_hashes", 7},
                        {"url", "https://x/b.bf"},          {"size", 1048576},   {"sha256", "ab"},
                        {"nested", {{"signature", "kept"}}}};
  // The signature is computed before it is stored, so it covers every other key of bloom.
  bloom["signature"] = sign_object(bloom);
  // kBloomManifestSignatureTexts supplies this scheme's error texts, which differ from the
  // manifest's, such as "parse pubkey pem" for "parse public key pem".
  EXPECT_TRUE(verify_signed_object(bloom, public_pem_, kBloomManifestSignatureTexts));

  // Each case starts from a copy of the signed object with a single edit, so any failure comes
  // from that edit.
  auto with = [&](const std::function<void(ordered_json&)>& change) {
    ordered_json j = bloom;
    change(j);
    return j;
  };
  struct Case {
    ordered_json value;
    std::string pem;
    std::string error;
  } cases[] = {
      {ordered_json::array({1}), public_pem_, "signed json not an object"},
      {ordered_json("text"), public_pem_, "signed json not an object"},
      {with([](ordered_json& j) { j.erase("signature"); }), public_pem_, "missing signature"},
      {with([](ordered_json& j) { j["signature"] = 5; }), public_pem_, "missing signature"},
      {with([](ordered_json& j) { j["signature"] = nullptr; }), public_pem_, "missing signature"},
      {with([](ordered_json& j) { j["signature"] = "a=b"; }), public_pem_, "decode signature base64"},
      {with([](ordered_json& j) { j["signature"] = base64_encode(std::string(63, 'a')); }), public_pem_,
       "invalid ed25519 signature length"},
      {bloom, "garbage", "parse pubkey pem"},
      {with([](ordered_json& j) { j["nested"]["signature"] = "changed"; }), public_pem_,
       "signature verification failed"},
      {with([](ordered_json& j) { j["m_bits"] = 8388609; }), public_pem_, "signature verification failed"},
  };
  // A signature that is absent, null or not a string gives "missing signature"; "a=b" fails at
  // base64; 63 bytes break the length rule; a changed nested signature or m_bits fails the final
  // check.
  for (const auto& c : cases) {
    auto r = verify_signed_object(c.value, c.pem, kBloomManifestSignatureTexts);
    ASSERT_FALSE(r) << c.value.dump();
    EXPECT_EQ(r.error().display(), c.error) << c.value.dump();
  }
}

// A plain name is one non-empty path component: not "." or "..", with no slash, NUL or control
// character; other dots, spaces and non-ASCII text are allowed.
TEST(PlainFileName, OnlyOneComponent) {
  struct Case {
    std::string name;
    bool plain;
  } cases[] = {
      {"1.3.0", true},
      {"quillmarch-service", true},
      {"..a", true},
      {"a b", true},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"/etc", false},
      {"../x", false},
      {"x/", false},
      {std::string("a\0b", 3), false},
      // Control characters: C0, DEL and C1 (as UTF-8); other non-ASCII text and stray bytes are not controls.
      {"1.3\n0", false},
      {"a\tb", false},
      {"\x1b[2J", false},
      {"a\x7f", false},
      {"a\u0085b", false},
      {"\u009b1", false},
      {"caf\u00e9", true},
      {"a\u00a0b", true},
      {"a\x85"
       "b",
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_plain_file_name(c.name), c.plain) << c.name;
}

}  // namespace
}  // namespace qm

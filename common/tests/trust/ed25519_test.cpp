/*
 * Tests Ed25519 public key parsing from PEM and strict signature verification. The TestKey fixture
 * loads the test build's private signing key in SetUp and keeps its raw public half in pub_. Its
 * sign method signs messages, and TearDown frees the key. Beyond checking that any changed byte
 * breaks a good signature, the verification cases refuse a scalar at or above the group order, and
 * public keys or R values that have small order or are not valid encodings, each with its own
 * message. The PEM cases compare the parser with the library's DER decoder and check the two-level
 * error each bad input gives.
 */
#include "qm/trust/ed25519.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "qm/trust/base64.hpp"
#include "qm/trust/builtin_key.hpp"
#include "support/signing.hpp"
#include "support/temp_dir.hpp"

namespace qm {
namespace {

template <size_t N>
std::array<uint8_t, N> from_hex(const std::string& hex) {
  std::array<uint8_t, N> out{};
  EXPECT_EQ(hex.size(), 2 * N);
  // Each pair of hex digits becomes one byte, in order. A wrong length is reported by the EXPECT
  // above rather than stopping the test.
  for (size_t i = 0; i < N; ++i) out[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  return out;
}

using test::public_pem_of;
using test::read_private_key;

// The test build's signing key, with its raw public half.
class TestKey : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = read_private_key(test::file_text(QM_TEST_SIGNING_KEY));
    ASSERT_NE(key_, nullptr) << QM_TEST_SIGNING_KEY;
    size_t len = pub_.size();
    // len goes in as the buffer size and comes back as the number of bytes written.
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(key_, pub_.data(), &len), 1);
  }
  void TearDown() override { EVP_PKEY_free(key_); }

  Ed25519Signature sign(const std::string& message) {
    Ed25519Signature sig{};
    const std::string raw = test::sign_raw(key_, message);
    EXPECT_EQ(raw.size(), sig.size());
    // Copies at most sig.size() bytes, so a raw signature of the wrong size cannot overrun; the
    // EXPECT above reports it.
    std::copy_n(raw.begin(), std::min(raw.size(), sig.size()), sig.begin());
    return sig;
  }

  EVP_PKEY* key_ = nullptr;
  Ed25519PublicKey pub_{};
};

// Adds L, the group order, to the little-endian scalar half of a signature.
void add_group_order(Ed25519Signature& sig) {
  const auto l = from_hex<32>("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  // Adds byte by byte with a carry, low byte first, because the scalar is little-endian. For
  // example, 0xff + 0xed gives 0x1ec, which stores 0xec and carries 1. A carry out of the last
  // byte is dropped.
  unsigned carry = 0;
  for (size_t i = 0; i < 32; ++i) {
    unsigned sum = sig[32 + i] + l[i] + carry;
    sig[32 + i] = static_cast<uint8_t>(sum);
    carry = sum >> 8;
  }
}

TEST(Ed25519Pem, ReadsTheBuiltInKeyAndTheTestKey) {
  auto builtin = parse_ed25519_public_key_pem(kBuiltinPublicKeyPem);
  ASSERT_TRUE(builtin) << builtin.error().debug();

  EVP_PKEY* key = read_private_key(test::file_text(QM_TEST_SIGNING_KEY));
  ASSERT_NE(key, nullptr);
  Ed25519PublicKey raw{};
  size_t len = raw.size();
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(key, raw.data(), &len), 1);
  auto parsed = parse_ed25519_public_key_pem(public_pem_of(key));
  EVP_PKEY_free(key);
  ASSERT_TRUE(parsed) << parsed.error().debug();
  EXPECT_EQ(*parsed, raw);
}

// The key info of the one DER form is read without the library's decoder: every key it reads (points or not)
// must be the one the decoder gives.
TEST(Ed25519Pem, ReadsTheSameKeyAsTheLibrarysDecoder) {
  // The fixed 12-byte header of the one accepted DER form. With the 32 raw key bytes after it, the
  // key info is 44 bytes long.
  const std::string prefix("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12);
  for (const unsigned char fill : {0x00, 0x01, 0x5a, 0xec, 0xff}) {
    Ed25519PublicKey raw{};
    // An odd fill gives rising bytes (0x01 gives 1, 2, 3, ...), while an even fill repeats one
    // value (0x5a gives all 0x5a).
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(fill + i * (fill & 1));
    const std::string der = prefix + std::string(reinterpret_cast<const char*>(raw.data()), raw.size());
    const std::string pem = "-----BEGIN PUBLIC KEY-----\n" + base64_encode(der) + "\n-----END PUBLIC KEY-----\n";

    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    // The library's own decoder gives the expected key, so the parser is checked against it and
    // not only against raw.
    EVP_PKEY* decoded = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(decoded, nullptr) << int{fill};
    Ed25519PublicKey want{};
    size_t len = want.size();
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(decoded, want.data(), &len), 1);
    EVP_PKEY_free(decoded);

    auto parsed = parse_ed25519_public_key_pem(pem);
    ASSERT_TRUE(parsed) << parsed.error().debug();
    EXPECT_EQ(*parsed, want) << int{fill};
    EXPECT_EQ(*parsed, raw) << int{fill};
  }
}

TEST(Ed25519Pem, RefusesTextThatIsNotAnEd25519PublicKey) {
  // Keys of other types give well-formed PEM, so they get past the PEM step and fail at the DER
  // step.
  EVP_PKEY* ec = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  EVP_PKEY* x25519 = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  ASSERT_NE(ec, nullptr);
  ASSERT_NE(x25519, nullptr);
  const std::string ec_pem = public_pem_of(ec);
  const std::string x25519_pem = public_pem_of(x25519);
  EVP_PKEY_free(ec);
  EVP_PKEY_free(x25519);
  const std::string good = kBuiltinPublicKeyPem;
  std::string broken_body = good;
  // '!' is outside the base64 alphabet, so the block body cannot be decoded.
  broken_body[30] = '!';
  // The 44-byte key info with one byte more inside the same PEM block.
  const std::string longer =
      "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEAR6QDB/ftnzYVBkA2NfqbwyuZeuB+8vAaNYuB/vvQSUMA\n"
      "-----END PUBLIC KEY-----";

  struct Case {
    std::string pem;
    const char* outer;
  } cases[] = {
      {"", "read PEM text"},
      {"not a pem", "read PEM text"},
      {broken_body, "read PEM text"},
      {good.substr(0, good.size() - 10), "read PEM text"},
      {test::file_text(QM_TEST_SIGNING_KEY), "read PEM text"},  // a private key block
      {ec_pem, "decode Ed25519 public key from DER"},
      {x25519_pem, "decode Ed25519 public key from DER"},
      {longer, "decode Ed25519 public key from DER"},
  };
  // Each bad input must give the outer context in display() plus one inner cause, which makes a
  // chain of two.
  for (const auto& c : cases) {
    auto r = parse_ed25519_public_key_pem(c.pem);
    ASSERT_FALSE(r) << c.pem;
    EXPECT_EQ(r.error().display(), c.outer) << c.pem;
    EXPECT_EQ(r.error().chain().size(), 2u) << r.error().debug();
  }
}

TEST(Ed25519Verify, KnownAnswerFromRfc8032) {
  const auto pub = from_hex<32>("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const auto sig = from_hex<64>(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
      "655141438e7a100b");
  EXPECT_TRUE(verify_ed25519_strict(pub, "", sig));
  // The same signature must fail once the empty message gains one byte.
  EXPECT_FALSE(verify_ed25519_strict(pub, "x", sig));
}

using Ed25519Strict = TestKey;

TEST_F(Ed25519Strict, GoodSignatureVerifiesAndChangesFail) {
  const std::string msg = "{\"a\":1}";
  const Ed25519Signature sig = sign(msg);
  EXPECT_TRUE(verify_ed25519_strict(pub_, msg, sig));
  EXPECT_TRUE(verify_ed25519_strict(pub_, "", sign("")));

  EXPECT_FALSE(verify_ed25519_strict(pub_, "{\"a\":2}", sig));
  // Flips the first and last byte of R (0, 31) and of the scalar (32, 63).
  for (size_t i : {size_t{0}, size_t{31}, size_t{32}, size_t{63}}) {
    Ed25519Signature bad = sig;
    bad[i] ^= 0x01;
    EXPECT_FALSE(verify_ed25519_strict(pub_, msg, bad)) << i;
  }
  Ed25519PublicKey other = pub_;
  // A key with a single bit changed must refuse the signature made with the real one.
  other[5] ^= 0x40;
  EXPECT_FALSE(verify_ed25519_strict(other, msg, sig));
}

TEST_F(Ed25519Strict, ScalarMustBeBelowTheGroupOrder) {
  const std::string msg = "message";
  Ed25519Signature sig = sign(msg);
  add_group_order(sig);  // s + L: the same point equation, a second encoding of the scalar
  auto r = verify_ed25519_strict(pub_, msg, sig);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "signature scalar is not below the group order");

  Ed25519Signature top = sign(msg);
  // An all-ones scalar is far above the group order, and it gives the same refusal as s + L.
  std::fill(top.begin() + 32, top.end(), 0xff);
  r = verify_ed25519_strict(pub_, msg, top);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "signature scalar is not below the group order");
}

// Encodings of the eight points of order 1, 2, 4 and 8, plus non-canonical and off-curve encodings.
struct PointCase {
  const char* hex;
  const char* what;  // failure text suffix when used as a key
};
const PointCase kWeakPoints[] = {
    {"0100000000000000000000000000000000000000000000000000000000000000", "has small order"},  // neutral
    {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", "has small order"},  // order 2
    {"0000000000000000000000000000000000000000000000000000000000000000", "has small order"},  // order 4
    {"0000000000000000000000000000000000000000000000000000000000000080", "has small order"},  // order 4
    {"c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a", "has small order"},  // order 8
    {"c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa", "has small order"},  // order 8
    {"26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05", "has small order"},  // order 8
    {"26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85", "has small order"},  // order 8
    // x = 0 with the sign bit set
    {"0100000000000000000000000000000000000000000000000000000000000080", "is not a valid point encoding"},
    {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", "is not a valid point encoding"},
    // y >= p: the neutral element, a point of order 4 and y = p + 18 written unreduced
    {"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", "is not a valid point encoding"},
    {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", "is not a valid point encoding"},
    {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", "is not a valid point encoding"},
    // y = 2 has no x on the curve
    {"0200000000000000000000000000000000000000000000000000000000000000", "is not a valid point encoding"},
};

TEST_F(Ed25519Strict, RefusesSmallOrderAndInvalidPublicKeys) {
  const std::string msg = "any message";
  for (const auto& c : kWeakPoints) {
    const auto key = from_hex<32>(c.hex);
    // The classic forgery: R = neutral element, s = 0 satisfies the equation for a small-order key.
    Ed25519Signature forged{};
    // R is the byte 0x01 followed by zeros, the same bytes as the neutral entry of kWeakPoints,
    // and s is left all zeros.
    forged[0] = 0x01;
    auto r = verify_ed25519_strict(key, msg, forged);
    ASSERT_FALSE(r) << c.hex;
    // The key is checked before the signature, so each weak key fails with "public key " followed
    // by its suffix.
    EXPECT_EQ(r.error().display(), std::string("public key ") + c.what) << c.hex;
  }
}

TEST_F(Ed25519Strict, RefusesSmallOrderAndInvalidR) {
  const std::string msg = "any message";
  for (const auto& c : kWeakPoints) {
    Ed25519Signature sig = sign(msg);
    const auto r_enc = from_hex<32>(c.hex);
    // Overwrites only the first 32 bytes (R) and keeps the valid scalar, so the failure can only
    // come from the R check.
    std::copy(r_enc.begin(), r_enc.end(), sig.begin());
    auto r = verify_ed25519_strict(pub_, msg, sig);
    ASSERT_FALSE(r) << c.hex;
    EXPECT_EQ(r.error().display(), std::string("signature R ") + c.what) << c.hex;
  }
}

}  // namespace
}  // namespace qm

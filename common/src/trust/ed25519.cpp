#include "qm/trust/ed25519.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sodium.h>

#include <cstring>
#include <memory>
#include <string>

namespace qm {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct OpenSslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};

// The most recent OpenSSL error as text (and the queue cleared), or `fallback` when there is none.
std::string openssl_error(const char* fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

using Point = std::array<unsigned char, crypto_core_ed25519_BYTES>;

// The encoding of the neutral element (0, 1).
constexpr Point kNeutral = {1};

// Why a verification failed. libsodium only answers yes or no, so a refused signature is examined again with its
// primitives, in the order of the checks it makes, to say which check refused it.

// s < L, the order of the base point: reducing s modulo L leaves it unchanged.
bool scalar_is_reduced(const unsigned char* s) {
  unsigned char wide[crypto_core_ed25519_NONREDUCEDSCALARBYTES] = {};
  std::memcpy(wide, s, crypto_core_ed25519_SCALARBYTES);
  unsigned char reduced[crypto_core_ed25519_SCALARBYTES];
  crypto_core_ed25519_scalar_reduce(reduced, wide);
  return std::memcmp(reduced, s, sizeof reduced) == 0;
}

// A canonical encoding of a curve point: P + 0 exists (P is on the curve) and is written the same way (y below p,
// no "negative zero" x).
bool is_point_encoding(const unsigned char* enc) {
  Point same{};
  return crypto_core_ed25519_add(same.data(), enc, kNeutral.data()) == 0 && std::memcmp(same.data(), enc, 32) == 0;
}

// [8]P is the neutral element: P lies in the small torsion subgroup.
bool has_small_order(const unsigned char* enc) {
  Point q{};
  std::memcpy(q.data(), enc, q.size());
  for (int i = 0; i < 3; ++i) {
    if (crypto_core_ed25519_add(q.data(), q.data(), q.data()) != 0) return false;
  }
  return q == kNeutral;
}

std::string point_problem(const unsigned char* enc) {
  if (!is_point_encoding(enc)) return "is not a valid point encoding";
  if (has_small_order(enc)) return "has small order";
  return {};
}

}  // namespace

Result<Ed25519PublicKey> parse_ed25519_public_key_pem(std::string_view pem) {
  ERR_clear_error();
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) throw std::bad_alloc();
  char* name_raw = nullptr;
  char* header_raw = nullptr;
  unsigned char* der_raw = nullptr;
  long der_len = 0;
  const int ok = PEM_read_bio(bio.get(), &name_raw, &header_raw, &der_raw, &der_len);
  std::unique_ptr<char, OpenSslFree> name(name_raw), header(header_raw);
  std::unique_ptr<unsigned char, OpenSslFree> der(der_raw);
  if (ok != 1) return fail(Error(openssl_error("no PEM block found")).context("read PEM text"));
  if (std::strcmp(name.get(), "PUBLIC KEY") != 0) {
    return fail(
        Error(fmt::format("PEM label is \"{}\", expected \"PUBLIC KEY\"", name.get())).context("read PEM text"));
  }
  if (header && header.get()[0] != '\0') return fail(Error("unexpected PEM headers").context("read PEM text"));

  // The one DER form of an Ed25519 SubjectPublicKeyInfo is a fixed prefix and the 32 key bytes: taken as they are,
  // it gives the key the library's decoder would, without starting that decoder (whose caches cost over 2 MiB for
  // the life of the process). Any other text goes through the decoder for its checks and texts.
  static constexpr unsigned char kSpkiPrefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                  0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
  Ed25519PublicKey key{};
  if (der_len == static_cast<long>(sizeof kSpkiPrefix + key.size()) &&
      std::memcmp(der.get(), kSpkiPrefix, sizeof kSpkiPrefix) == 0) {
    std::memcpy(key.data(), der.get() + sizeof kSpkiPrefix, key.size());
    ERR_clear_error();
    return key;
  }

  const char* const kDecode = "decode Ed25519 public key from DER";
  const unsigned char* p = der.get();
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(d2i_PUBKEY(nullptr, &p, der_len));
  if (!pkey) return fail(Error(openssl_error("not a SubjectPublicKeyInfo")).context(kDecode));
  if (p != der.get() + der_len) return fail(Error("trailing bytes after the SubjectPublicKeyInfo").context(kDecode));
  if (EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_ED25519) {
    return fail(Error("the key is not an Ed25519 key").context(kDecode));
  }
  // Only the one DER form is accepted: re-encoding must give the same bytes.
  unsigned char* again_raw = nullptr;
  const int again_len = i2d_PUBKEY(pkey.get(), &again_raw);
  std::unique_ptr<unsigned char, OpenSslFree> again(again_raw);
  if (again_len != der_len || std::memcmp(again.get(), der.get(), static_cast<size_t>(der_len)) != 0) {
    return fail(Error("not a DER-encoded SubjectPublicKeyInfo").context(kDecode));
  }
  size_t key_len = key.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), key.data(), &key_len) != 1 || key_len != key.size()) {
    return fail(Error(openssl_error("cannot read the raw public key")).context(kDecode));
  }
  ERR_clear_error();
  return key;
}

Status verify_ed25519_strict(const Ed25519PublicKey& public_key, std::string_view message,
                             const Ed25519Signature& signature) {
  // Safe to call from any thread and more than once; it fails only when the library cannot start at all.
  static const bool sodium_ready = sodium_init() >= 0;
  if (!sodium_ready) return fail("cannot initialise libsodium");
  // libsodium's check is strict: s >= L, a non-canonical or small-order public key and a small-order R are
  // refused, and R must equal the recomputed [s]B - [k]A byte for byte (no cofactor).
  if (crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size(), public_key.data()) == 0) {
    return {};
  }
  if (!scalar_is_reduced(signature.data() + 32)) return fail("signature scalar is not below the group order");
  if (auto problem = point_problem(public_key.data()); !problem.empty()) return fail("public key " + problem);
  if (auto problem = point_problem(signature.data()); !problem.empty()) return fail("signature R " + problem);
  return fail("signature does not verify");
}

}  // namespace qm

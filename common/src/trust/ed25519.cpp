#include "qm/trust/ed25519.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <string>

namespace qm {

namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct OpenSslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;

// The most recent OpenSSL error as text (and the queue cleared), or `fallback` when there is none.
std::string openssl_error(const char* fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

Bn new_bn() {
  Bn b(BN_new());
  if (!b) throw std::bad_alloc();
  return b;
}

// Arithmetic on edwards25519 (-x^2 + y^2 = 1 + d x^2 y^2 over GF(2^255 - 19)) in affine coordinates. Only used
// to classify encodings and to find small-order points, so plain BIGNUM arithmetic is fast enough.
class Curve {
 public:
  struct Point {
    Bn x, y;
  };

  Curve() : ctx_(BN_CTX_new()) {
    if (!ctx_) throw std::bad_alloc();
    p_ = new_bn();
    BN_set_bit(p_.get(), 255);
    BN_sub_word(p_.get(), 19);
    // d = -121665 / 121666 (mod p)
    d_ = new_bn();
    Bn num = word(121665), den = word(121666);
    Bn inv(BN_mod_inverse(nullptr, den.get(), p_.get(), ctx_.get()));
    if (!inv) throw std::bad_alloc();
    BN_mod_mul(d_.get(), num.get(), inv.get(), p_.get(), ctx_.get());
    BN_mod_sub(d_.get(), p_.get(), d_.get(), p_.get(), ctx_.get());
    // sqrt(-1) = 2^((p-1)/4) (mod p)
    sqrt_m1_ = new_bn();
    Bn e = copy(p_.get());
    BN_sub_word(e.get(), 1);
    BN_rshift(e.get(), e.get(), 2);
    Bn two = word(2);
    BN_mod_exp(sqrt_m1_.get(), two.get(), e.get(), p_.get(), ctx_.get());
    // (p + 3) / 8, the exponent of the square-root candidate
    sqrt_exp_ = copy(p_.get());
    BN_add_word(sqrt_exp_.get(), 3);
    BN_rshift(sqrt_exp_.get(), sqrt_exp_.get(), 3);
  }

  // Decodes a 32-byte point encoding; false when it is not the canonical encoding of a curve point.
  bool decode(const uint8_t* enc, Point& out) {
    uint8_t le[32];
    std::memcpy(le, enc, 32);
    const int x_sign = le[31] >> 7;
    le[31] &= 0x7f;
    Bn y(BN_lebin2bn(le, 32, nullptr));
    if (!y) throw std::bad_alloc();
    if (BN_cmp(y.get(), p_.get()) >= 0) return false;  // y not reduced

    // x^2 = (y^2 - 1) / (d y^2 + 1)
    Bn y2 = new_bn(), u = new_bn(), v = new_bn(), x2 = new_bn();
    BN_mod_sqr(y2.get(), y.get(), p_.get(), ctx_.get());
    Bn one = word(1);
    BN_mod_sub(u.get(), y2.get(), one.get(), p_.get(), ctx_.get());
    BN_mod_mul(v.get(), d_.get(), y2.get(), p_.get(), ctx_.get());
    BN_mod_add(v.get(), v.get(), one.get(), p_.get(), ctx_.get());
    Bn v_inv(BN_mod_inverse(nullptr, v.get(), p_.get(), ctx_.get()));
    if (!v_inv) return false;
    BN_mod_mul(x2.get(), u.get(), v_inv.get(), p_.get(), ctx_.get());

    Bn x = new_bn(), check = new_bn();
    BN_mod_exp(x.get(), x2.get(), sqrt_exp_.get(), p_.get(), ctx_.get());
    BN_mod_sqr(check.get(), x.get(), p_.get(), ctx_.get());
    if (BN_cmp(check.get(), x2.get()) != 0) {
      BN_mod_mul(x.get(), x.get(), sqrt_m1_.get(), p_.get(), ctx_.get());
      BN_mod_sqr(check.get(), x.get(), p_.get(), ctx_.get());
      if (BN_cmp(check.get(), x2.get()) != 0) return false;  // no square root: not on the curve
    }
    if (BN_is_zero(x.get())) {
      if (x_sign != 0) return false;  // "negative zero" is not a canonical encoding
    } else if (BN_is_odd(x.get()) != x_sign) {
      BN_sub(x.get(), p_.get(), x.get());
    }
    out.x = std::move(x);
    out.y = std::move(y);
    return true;
  }

  // True when [8]P is the neutral element (0, 1), that is when P lies in the small torsion subgroup.
  bool has_small_order(const Point& p) {
    Point q{copy(p.x.get()), copy(p.y.get())};
    for (int i = 0; i < 3; ++i) q = add(q, q);
    return BN_is_zero(q.x.get()) && BN_is_one(q.y.get());
  }

 private:
  // The unified addition law; complete on this curve because d is not a square.
  Point add(const Point& a, const Point& b) {
    Bn x1y2 = new_bn(), y1x2 = new_bn(), x1x2 = new_bn(), y1y2 = new_bn(), t = new_bn();
    BN_mod_mul(x1y2.get(), a.x.get(), b.y.get(), p_.get(), ctx_.get());
    BN_mod_mul(y1x2.get(), a.y.get(), b.x.get(), p_.get(), ctx_.get());
    BN_mod_mul(x1x2.get(), a.x.get(), b.x.get(), p_.get(), ctx_.get());
    BN_mod_mul(y1y2.get(), a.y.get(), b.y.get(), p_.get(), ctx_.get());
    BN_mod_mul(t.get(), x1x2.get(), y1y2.get(), p_.get(), ctx_.get());
    BN_mod_mul(t.get(), t.get(), d_.get(), p_.get(), ctx_.get());
    Bn one = word(1), den_x = new_bn(), den_y = new_bn(), num_x = new_bn(), num_y = new_bn();
    BN_mod_add(den_x.get(), one.get(), t.get(), p_.get(), ctx_.get());
    BN_mod_sub(den_y.get(), one.get(), t.get(), p_.get(), ctx_.get());
    BN_mod_add(num_x.get(), x1y2.get(), y1x2.get(), p_.get(), ctx_.get());
    BN_mod_add(num_y.get(), y1y2.get(), x1x2.get(), p_.get(), ctx_.get());
    Bn inv_x(BN_mod_inverse(nullptr, den_x.get(), p_.get(), ctx_.get()));
    Bn inv_y(BN_mod_inverse(nullptr, den_y.get(), p_.get(), ctx_.get()));
    if (!inv_x || !inv_y) throw std::bad_alloc();  // cannot happen for curve points
    Point r{new_bn(), new_bn()};
    BN_mod_mul(r.x.get(), num_x.get(), inv_x.get(), p_.get(), ctx_.get());
    BN_mod_mul(r.y.get(), num_y.get(), inv_y.get(), p_.get(), ctx_.get());
    return r;
  }

  static Bn word(unsigned long w) {
    Bn b = new_bn();
    BN_set_word(b.get(), w);
    return b;
  }
  static Bn copy(const BIGNUM* a) {
    Bn b(BN_dup(a));
    if (!b) throw std::bad_alloc();
    return b;
  }

  BnCtx ctx_;
  Bn p_, d_, sqrt_m1_, sqrt_exp_;
};

// s < L, with L = 2^252 + 27742317777372353535851937790883648493 the order of the base point.
bool scalar_is_reduced(const uint8_t* s_le) {
  Bn l = new_bn();
  BIGNUM* tail = nullptr;
  if (!BN_dec2bn(&tail, "27742317777372353535851937790883648493")) throw std::bad_alloc();
  Bn tail_owner(tail);
  BN_set_bit(l.get(), 252);
  BN_add(l.get(), l.get(), tail);
  Bn s(BN_lebin2bn(s_le, 32, nullptr));
  if (!s) throw std::bad_alloc();
  return BN_cmp(s.get(), l.get()) < 0;
}

Status openssl_verify(const Ed25519PublicKey& public_key, std::string_view message, const Ed25519Signature& sig) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!pkey) return fail(openssl_error("cannot load the public key"));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return fail(openssl_error("cannot start the verification"));
  }
  const int rc = EVP_DigestVerify(md.get(), sig.data(), sig.size(),
                                  reinterpret_cast<const unsigned char*>(message.data()), message.size());
  ERR_clear_error();
  if (rc != 1) return fail("signature does not verify");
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
  Ed25519PublicKey key{};
  size_t key_len = key.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), key.data(), &key_len) != 1 || key_len != key.size()) {
    return fail(Error(openssl_error("cannot read the raw public key")).context(kDecode));
  }
  ERR_clear_error();
  return key;
}

Status verify_ed25519_strict(const Ed25519PublicKey& public_key, std::string_view message,
                             const Ed25519Signature& signature) {
  if (!scalar_is_reduced(signature.data() + 32)) return fail("signature scalar is not below the group order");
  Curve curve;
  Curve::Point a, r;
  if (!curve.decode(public_key.data(), a)) return fail("public key is not a valid point encoding");
  if (curve.has_small_order(a)) return fail("public key has small order");
  if (!curve.decode(signature.data(), r)) return fail("signature R is not a valid point encoding");
  if (curve.has_small_order(r)) return fail("signature R has small order");
  return openssl_verify(public_key, message, signature);
}

}  // namespace qm

// Test support: Ed25519 signing with the build's test key (a private key PEM the test build generates), the way
// the backend signs manifests: over the canonical text of the object without its top-level "signature".
#pragma once

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <string>
#include <string_view>
#include <utility>

#include "qm/json.hpp"
#include "qm/trust/base64.hpp"
#include "qm/trust/manifest.hpp"

namespace qm::test {

// The private key in a PEM text; nullptr when it does not read. The caller frees it with EVP_PKEY_free.
inline EVP_PKEY* read_private_key(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return key;
}

// The public half of a key as a PEM text (SubjectPublicKeyInfo).
inline std::string public_pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);
  return pem;
}

// The raw 64-byte Ed25519 signature of `message`; a signing failure is a test failure.
inline std::string sign_raw(EVP_PKEY* key, std::string_view message) {
  unsigned char sig[64];
  size_t len = sizeof sig;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EXPECT_EQ(EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key), 1);
  EXPECT_EQ(EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()), 1);
  EVP_MD_CTX_free(ctx);
  return std::string(reinterpret_cast<const char*>(sig), len);
}

// Base64 signature over the canonical text of `object` without its top-level "signature".
inline std::string sign_object(EVP_PKEY* key, nlohmann::ordered_json object) {
  object.erase("signature");
  return base64_encode(sign_raw(key, canonical_json(object)));
}

// A manifest of the agent's product on the stable channel for linux/x86_64 at `version`, without artifacts or
// signature.
inline ManifestSigned manifest_header(std::string version = "1.3.0") {
  ManifestSigned m;
  m.product = "quillmarch";
  m.channel = "stable";
  m.platform = "linux";
  m.arch = "x86_64";
  m.version = std::move(version);
  m.published_at = "2024-05-01T12:00:00Z";
  return m;
}

// The same manifest with its artifacts packed, as the update check holds a backend's reply.
inline PackedManifest packed(const ManifestSigned& m) {
  PackedManifest out{m.product,       m.channel,      m.platform, m.arch, m.version,
                     m.min_supported, m.published_at, m.notes,    {},     m.signature};
  for (const Artifact& a : m.artifacts) out.artifacts.push_back(a);
  return out;
}

// Sets the manifest's signature to the one the backend would give it.
inline void sign_manifest(EVP_PKEY* key, ManifestSigned& m) { m.signature = sign_object(key, to_json(m)); }

}  // namespace qm::test

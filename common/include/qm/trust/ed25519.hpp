// Ed25519 (pure, RFC 8032) signature verification in strict form, and public-key PEM loading.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "qm/base/error.hpp"

namespace qm {

using Ed25519PublicKey = std::array<uint8_t, 32>;
using Ed25519Signature = std::array<uint8_t, 64>;

// Reads an Ed25519 public key from PEM text holding a SubjectPublicKeyInfo ("-----BEGIN PUBLIC KEY-----").
// Errors have two levels: "read PEM text" (the text is not a PEM public-key block) or
// "decode Ed25519 public key from DER" (the block is not an Ed25519 SubjectPublicKeyInfo), each over a
// text saying what was wrong.
Result<Ed25519PublicKey> parse_ed25519_public_key_pem(std::string_view pem);

// Verifies `signature` over `message` with `public_key`, through libsodium's strict check: beyond the ordinary
// check it refuses a scalar half s >= L, a non-canonical or invalid encoding of the public key or of R, and a
// public key or R of small order (so forged signatures under weak keys are refused); R is compared byte for byte
// with the recomputed [s]B - [k]A, without the cofactor. The error says which check failed: "signature scalar is
// not below the group order", "public key {problem}", "signature R {problem}" (problem: "is not a valid point
// encoding" or "has small order"), or "signature does not verify".
Status verify_ed25519_strict(const Ed25519PublicKey& public_key, std::string_view message,
                             const Ed25519Signature& signature);

}  // namespace qm

// Standard Base64 (RFC 4648 alphabet with '+' and '/', '=' padding).
#pragma once

#include <string>
#include <string_view>

#include "qm/base/error.hpp"

namespace qm {

// Encodes with padding.
std::string base64_encode(std::string_view bytes);

// Decodes strictly: padding is required and must be canonical, and the unused low bits of the last symbol
// must be zero. No white space is skipped. The error text describes the fault:
//   "Invalid symbol {byte}, offset {index}."       a byte outside the alphabet, or '=' where it can't be
//   "Invalid input length: {n}"                     a final group with a single symbol
//   "Invalid padding"                               missing or incomplete padding
//   "Invalid last symbol {byte}, offset {index}."   the last symbol carries non-zero unused bits
// Bytes are given as decimal numbers, offsets count bytes from the start of `text`.
Result<std::string> base64_decode(std::string_view text);

}  // namespace qm

#include "qm/trust/base64.hpp"

#include <array>
#include <cstdint>

namespace qm {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xff;
constexpr char kPad = '=';

constexpr std::array<uint8_t, 256> make_decode_table() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr std::array<uint8_t, 256> kDecode = make_decode_table();

tl::unexpected<Error> invalid_symbol(size_t index, unsigned char byte) {
  return fail(fmt::format("Invalid symbol {}, offset {}.", byte, index));
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = byte(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kPad;
  }
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  const size_t len = text.size();
  const size_t rem = len % 4;
  auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };

  // A stray byte at the very end (typically a line feed) is reported where it is, before anything else.
  if (rem == 1 && at(len - 1) != kPad && kDecode[at(len - 1)] == kInvalid) return invalid_symbol(len - 1, at(len - 1));

  // Every complete group but the last holds four alphabet symbols; the last (possibly short) group may be padded.
  const size_t body = rem != 0 ? len - rem : (len >= 4 ? len - 4 : 0);
  std::string out;
  out.reserve(len / 4 * 3 + 3);
  for (size_t i = 0; i < body; i += 4) {
    uint32_t v = 0;
    for (size_t k = i; k < i + 4; ++k) {
      uint8_t m = kDecode[at(k)];
      if (m == kInvalid) return invalid_symbol(k, at(k));
      v = (v << 6) | m;
    }
    out += static_cast<char>(v >> 16);
    out += static_cast<char>((v >> 8) & 0xff);
    out += static_cast<char>(v & 0xff);
  }

  // The final group: 0 to 4 bytes.
  uint8_t morsels[4] = {0, 0, 0, 0};
  size_t symbols = 0;
  size_t pads = 0;
  size_t first_pad = 0;
  unsigned char last_symbol = 0;
  for (size_t k = body; k < len; ++k) {
    const unsigned char b = at(k);
    const size_t in_group = k - body;
    if (b == kPad) {
      // Padding may only follow two or three symbols.
      if (in_group < 2) return invalid_symbol(k, b);
      if (pads == 0) first_pad = k;
      ++pads;
      continue;
    }
    // A symbol after padding: the first padding byte is the fault.
    if (pads > 0) return invalid_symbol(first_pad, kPad);
    const uint8_t m = kDecode[b];
    if (m == kInvalid) return invalid_symbol(k, b);
    morsels[symbols++] = m;
    last_symbol = b;
  }
  if (len != 0 && symbols < 2) return fail(fmt::format("Invalid input length: {}", body + symbols));
  if ((symbols + pads) % 4 != 0) return fail("Invalid padding");

  if (symbols > 0) {
    const uint32_t v = (uint32_t{morsels[0]} << 18) | (uint32_t{morsels[1]} << 12) | (uint32_t{morsels[2]} << 6) |
                       uint32_t{morsels[3]};
    const size_t out_bytes = symbols * 6 / 8;
    // Bits of the last symbol beyond the encoded bytes must be zero (one canonical text per byte string).
    const uint32_t unused_mask = 0xffffffu >> (out_bytes * 8);
    if ((v & unused_mask) != 0) {
      return fail(fmt::format("Invalid last symbol {}, offset {}.", last_symbol, body + symbols - 1));
    }
    for (size_t j = 0; j < out_bytes; ++j) out += static_cast<char>((v >> (16 - 8 * j)) & 0xff);
  }
  return out;
}

}  // namespace qm

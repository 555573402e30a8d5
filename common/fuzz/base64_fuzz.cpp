// Fuzzes the strict Base64 decoder on arbitrary bytes (signatures in signed documents are outside input). What it
// accepts must encode back to the very same text, since padding and the unused low bits are required canonical;
// and any byte string must survive an encode-decode round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qm/trust/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto decoded = qm::base64_decode(text)) {
    if (decoded->size() != text.size() / 4 * 3 - (text.size() >= 1 && text.back() == '=' ? 1 : 0) -
                               (text.size() >= 2 && text[text.size() - 2] == '=' ? 1 : 0)) {
      std::abort();
    }
    if (qm::base64_encode(*decoded) != text) std::abort();
  } else {
    if (decoded.error().display().empty()) std::abort();
  }

  const std::string encoded = qm::base64_encode(text);
  auto back = qm::base64_decode(encoded);
  if (!back || *back != text) std::abort();
  return 0;
}

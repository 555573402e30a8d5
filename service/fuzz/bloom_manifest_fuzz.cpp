// Fuzzes the bloom manifest reader on arbitrary bytes (the stored file and the backend's reply are both outside
// input), the backend's reply around it, the signature check, the written form of what it accepts (which must
// read back to the same record), the manifest checks, and the membership test on a filter shaped by the manifest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "detection/intel/bloom_refresh.hpp"
#include "detection/intel/local_bloom.hpp"
#include "qm/base/text.hpp"
#include "qm/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto reply = qm::read_json<qm::BloomManifestResponse>(text); reply && reply->manifest) {
    (void)qm::verify_signed_json(*reply->manifest);
  }
  auto manifest = qm::read_json<qm::BloomManifestSigned>(text);
  if (!manifest) return 0;
  const qm::BloomManifestSigned& m = *manifest;
  (void)qm::verify_signed_json(m);

  const std::string written = qm::render_bloom_manifest(m);
  const bool texts_utf8 = qm::is_valid_utf8(m.product) && qm::is_valid_utf8(m.kind) && qm::is_valid_utf8(m.version) &&
                          qm::is_valid_utf8(m.published_at) && qm::is_valid_utf8(m.sha256) &&
                          qm::is_valid_utf8(m.url) && qm::is_valid_utf8(m.signature);
  if (texts_utf8) {
    auto back = qm::read_json<qm::BloomManifestSigned>(written);
    if (!back || !(*back == m)) std::abort();
  }

  (void)qm::check_bloom_manifest(m);
  if (m.m_bits <= (1u << 16) && m.k_hashes <= 64) {
    auto filter = qm::LocalBloom::from_parts(std::string((m.m_bits + 7) / 8, '\x5a'), m.m_bits, m.k_hashes);
    if (filter) {
      (void)filter->contains_sha256_hex(m.sha256);
      (void)qm::bloom_fallback_hits({m.sha256, m.signature}, *filter);
    }
  }
  return 0;
}

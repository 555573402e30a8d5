#include "detection/intel/hashing.hpp"

namespace qm {

U128 file_mtime_ms(const struct stat& metadata) {
  const auto& t = metadata.st_mtim;
  if (t.tv_sec < 0) return 0;
  return static_cast<U128>(t.tv_sec) * 1000 + static_cast<U128>(t.tv_nsec / 1'000'000);
}

}  // namespace qm

namespace qm::json {

Reader<IntelHit> ReaderFor<IntelHit>::get() {
  static const Reader<IntelHit> reader = Record<IntelHit>("IntelHit")
                                             .required("sha256", &IntelHit::sha256)
                                             .optional("label", &IntelHit::label)
                                             .optional("description", &IntelHit::description)
                                             .optional("confidence", &IntelHit::confidence)
                                             .optional("source", &IntelHit::source)
                                             .optional("signature", &IntelHit::signature)
                                             .reader();
  return reader;
}

}  // namespace qm::json

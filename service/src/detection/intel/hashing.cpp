/*
 * Converts stat times to Unix milliseconds, packs hits into IntelHitList and reads one hit from
 * JSON. Each pushed hit appends five texts (sha256, label, description, source, signature) and one
 * Extra whose present bits mark the optionals that were set. operator[] rebuilds hit i from text
 * slot kTexts * i. The text order in push_back and the field numbers in operator[] must stay in
 * step.
 */
#include "detection/intel/hashing.hpp"

namespace qm {

U128 file_mtime_ms(const struct stat& metadata) {
  const auto& t = metadata.st_mtim;
  // A time before the epoch gives 0. For example, 12 s and 345,678,901 ns give 12,345 ms.
  if (t.tv_sec < 0) return 0;
  return static_cast<U128>(t.tv_sec) * 1000 + static_cast<U128>(t.tv_nsec / 1'000'000);
}

IntelHitList::IntelHitList(std::initializer_list<IntelHit> hits) {
  for (const IntelHit& hit : hits) push_back(hit);
}

IntelHit IntelHitList::operator[](std::size_t i) const {
  const Extra& e = extras_[i];
  auto text = [&](std::size_t field) -> std::optional<std::string> {
    // Fields 1 to 4 test bits 0 to 3, the bits that push_back's counter sets from 0.
    if ((e.present & (1U << (field - 1))) == 0) return std::nullopt;
    return std::string(texts_[kTexts * i + field]);
  };
  IntelHit hit;
  hit.sha256 = std::string(texts_[kTexts * i]);
  hit.label = text(1);
  hit.description = text(2);
  hit.source = text(3);
  hit.signature = text(4);
  // Bit 4 marks a confidence, so a stored 0 without it stays absent.
  if ((e.present & 16U) != 0) hit.confidence = e.confidence;
  return hit;
}

void IntelHitList::reserve(std::size_t count, std::size_t bytes) {
  texts_.reserve(kTexts * count, bytes);
  extras_.reserve(extras_.size() + count);
}

void IntelHitList::push_back(const IntelHit& hit) {
  Extra e;
  std::size_t field = 0;
  texts_.push_back(hit.sha256);
  for (const std::optional<std::string>* text : {&hit.label, &hit.description, &hit.source, &hit.signature}) {
    texts_.push_back(text->has_value() ? std::string_view(**text) : std::string_view());
    if (text->has_value()) e.present |= static_cast<std::uint8_t>(1U << field);
    ++field;
  }
  if (hit.confidence) {
    e.confidence = *hit.confidence;
    e.present |= 16U;
  }
  extras_.push_back(e);
}

std::size_t IntelHitList::spare_bytes() const {
  return texts_.spare_bytes() + (extras_.capacity() - extras_.size()) * sizeof(Extra);
}

void IntelHitList::shrink_to_fit() {
  texts_.shrink_to_fit();
  extras_.shrink_to_fit();
}

void reserve_list(IntelHitList& list, std::size_t count, std::size_t span) {
  // Five bytes per hit are taken off as syntax. For example, 10 hits in a 300-byte span reserve
  // 250 text bytes, and a span of 50 bytes or less reserves none.
  const std::size_t syntax = 5 * count;
  list.reserve(count, span > syntax ? span - syntax : 0);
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

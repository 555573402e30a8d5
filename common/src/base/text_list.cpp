/*
 * Stores a list of texts as one character buffer plus the end offset of each text, shared between
 * copies. Every change goes through own(), which creates the storage on first use or copies it
 * while another TextList still shares it, so copies never see each other's changes.
 */
#include "qm/base/text_list.hpp"

#include <atomic>
#include <stdexcept>

namespace qm {

// Sums the sizes first, so one reserve call sizes both buffers before any text is appended.
TextList::TextList(std::initializer_list<std::string_view> texts) {
  std::size_t bytes = 0;
  for (std::string_view text : texts) bytes += text.size();
  reserve(texts.size(), bytes);
  for (std::string_view text : texts) push_back(text);
}

TextList::Storage& TextList::own() {
  if (!data_) {
    data_ = std::make_shared<Storage>();
  } else if (data_.use_count() > 1) {
    data_ = std::make_shared<Storage>(*data_);
  } else {
    // The last other owner may have let go on another thread just now: what it read before then happens before
    // the change that follows.
    std::atomic_thread_fence(std::memory_order_acquire);
  }
  return *data_;
}

void TextList::reserve(std::size_t texts, std::size_t bytes) {
  if (texts == 0 && bytes == 0) return;
  if (bytes > kMaxBytes) bytes = kMaxBytes;
  Storage& s = own();
  s.ends.reserve(s.ends.size() + texts);
  s.chars.reserve(s.chars.size() + bytes);
}

void TextList::push_back(std::string_view text) {
  Storage& s = own();
  // End offsets are uint32_t, so the total characters are capped at kMaxBytes; past that this
  // throws instead of letting an offset wrap.
  if (text.size() > kMaxBytes - s.chars.size()) throw std::length_error("TextList: more than 4 GiB of texts");
  s.chars.append(text);
  s.ends.push_back(static_cast<std::uint32_t>(s.chars.size()));
}

void TextList::shrink_to_fit() {
  if (!data_ || spare_bytes() == 0) return;
  Storage& s = own();
  s.chars.shrink_to_fit();
  s.ends.shrink_to_fit();
}

std::size_t TextList::spare_bytes() const {
  if (!data_) return 0;
  return data_->chars.capacity() - data_->chars.size() +
         (data_->ends.capacity() - data_->ends.size()) * sizeof(std::uint32_t);
}

bool operator==(const TextList& a, const TextList& b) {
  if (a.data_ == b.data_) return true;
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return a.data_->ends == b.data_->ends && a.data_->chars == b.data_->chars;
}

}  // namespace qm

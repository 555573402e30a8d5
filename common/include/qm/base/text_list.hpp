// A list of texts held compactly: the bytes of every text one after the other in one buffer, and for each text
// the 4-byte offset where it ends. A long list of short texts then costs its bytes and 4 more per text, where a
// vector of strings costs a 32-byte string object for each (and a heap block for each longer one). The texts are
// read as string_views into the buffer and may hold any bytes, NUL included.
//
// Copies share the buffer until one of them is changed (only that one then copies it), so a list handed on by
// value, as the stored policy is to every reader of the effective policy, costs no copy of its texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qm/base/index_iterator.hpp"

namespace qm {

class TextList {
 public:
  using value_type = std::string_view;
  using const_iterator = IndexIterator<TextList, std::string_view>;
  using iterator = const_iterator;

  // The most bytes all texts of one list may hold together (the end offsets are 4 bytes); more: std::length_error.
  static constexpr std::size_t kMaxBytes = UINT32_MAX;

  TextList() = default;
  TextList(std::initializer_list<std::string_view> texts);

  std::size_t size() const { return data_ ? data_->ends.size() : 0; }
  bool empty() const { return size() == 0; }
  // The bytes of all texts together.
  std::size_t bytes() const { return data_ ? data_->chars.size() : 0; }

  std::string_view operator[](std::size_t i) const {
    const std::uint32_t begin = i == 0 ? 0 : data_->ends[i - 1];
    return std::string_view(data_->chars).substr(begin, data_->ends[i] - begin);
  }
  std::string_view front() const { return (*this)[0]; }
  std::string_view back() const { return (*this)[size() - 1]; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

  // Room for `texts` more texts of `bytes` bytes in all, so a list of known length is made without growing.
  void reserve(std::size_t texts, std::size_t bytes);
  void push_back(std::string_view text);
  void clear() { data_.reset(); }
  // Gives back what the buffers hold beyond the texts.
  void shrink_to_fit();
  // Bytes held beyond the texts (the buffers' spare room).
  std::size_t spare_bytes() const;

  // Same texts in the same order.
  friend bool operator==(const TextList& a, const TextList& b);

 private:
  struct Storage {
    std::string chars;
    std::vector<std::uint32_t> ends;
  };
  // The storage, made or unshared first: the one step before any change.
  Storage& own();

  std::shared_ptr<Storage> data_;
};

}  // namespace qm

// An iterator that is a container and an index, for containers whose elements are values made on the fly.
#pragma once

#include <compare>
#include <cstddef>
#include <iterator>

namespace qm {

// A random-access iterator over a container that gives its elements by value through operator[] (string_views,
// views of records held in columns): the container and an index.
template <class Container, class Value>
class IndexIterator {
 public:
  using iterator_concept = std::random_access_iterator_tag;
  // The elements are values made on the fly, not references into the container: an input iterator as far as the
  // older iterator categories go.
  using iterator_category = std::input_iterator_tag;
  using value_type = Value;
  using reference = Value;
  using difference_type = std::ptrdiff_t;

  IndexIterator() = default;
  IndexIterator(const Container* container, std::size_t index) : container_(container), index_(index) {}

  Value operator*() const { return (*container_)[index_]; }
  Value operator[](difference_type n) const { return (*container_)[index_ + static_cast<std::size_t>(n)]; }
  IndexIterator& operator++() {
    ++index_;
    return *this;
  }
  IndexIterator operator++(int) {
    IndexIterator before = *this;
    ++index_;
    return before;
  }
  IndexIterator& operator--() {
    --index_;
    return *this;
  }
  IndexIterator operator--(int) {
    IndexIterator before = *this;
    --index_;
    return before;
  }
  IndexIterator& operator+=(difference_type n) {
    index_ += static_cast<std::size_t>(n);
    return *this;
  }
  IndexIterator& operator-=(difference_type n) {
    index_ -= static_cast<std::size_t>(n);
    return *this;
  }
  friend IndexIterator operator+(IndexIterator it, difference_type n) { return it += n; }
  friend IndexIterator operator+(difference_type n, IndexIterator it) { return it += n; }
  friend IndexIterator operator-(IndexIterator it, difference_type n) { return it -= n; }
  friend difference_type operator-(const IndexIterator& a, const IndexIterator& b) {
    return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
  }
  friend bool operator==(const IndexIterator& a, const IndexIterator& b) { return a.index_ == b.index_; }
  friend auto operator<=>(const IndexIterator& a, const IndexIterator& b) { return a.index_ <=> b.index_; }

 private:
  const Container* container_ = nullptr;
  std::size_t index_ = 0;
};

}  // namespace qm

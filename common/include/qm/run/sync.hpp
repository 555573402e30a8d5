// A value behind a reader/writer lock, and the reference-counted handle in which threads share one.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>

namespace qm {

// A value behind a reader/writer lock. Access goes through a function that runs while the lock is held, so no
// caller can keep the lock across a wait by accident.
template <class T>
class RwLocked {
 public:
  RwLocked() = default;
  explicit RwLocked(T value) : value_(std::move(value)) {}
  RwLocked(const RwLocked&) = delete;
  RwLocked& operator=(const RwLocked&) = delete;

  // Runs fn(const T&) under the shared (read) side of the lock and returns (a copy of) its result, so nothing
  // that the lock guards escapes by reference.
  template <class F>
  auto read(F&& fn) const -> std::decay_t<std::invoke_result_t<F, const T&>> {
    std::shared_lock lock(mutex_);
    return std::forward<F>(fn)(std::as_const(value_));
  }

  // Runs fn(T&) under the exclusive (write) side of the lock and returns (a copy of) its result.
  template <class F>
  auto write(F&& fn) -> std::decay_t<std::invoke_result_t<F, T&>> {
    std::unique_lock lock(mutex_);
    return std::forward<F>(fn)(value_);
  }

  // A copy of the whole value, taken under the read lock.
  T get() const {
    std::shared_lock lock(mutex_);
    return value_;
  }

  // Replaces the whole value under the write lock.
  void set(T value) {
    std::unique_lock lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
};

// A reference-counted handle on a locked state; released when its last holder ends.
template <class T>
using Shared = std::shared_ptr<RwLocked<T>>;

template <class T, class... Args>
Shared<T> make_shared_state(Args&&... args) {
  return std::make_shared<RwLocked<T>>(T{std::forward<Args>(args)...});
}

}  // namespace qm

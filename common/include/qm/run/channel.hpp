// Multi-producer, single-consumer channels (bounded and unbounded) and one-shot reply helpers.
//
// A channel closes for the receiver when the last Sender is destroyed: recv() then drains what is queued and
// returns nullopt. It closes for the senders when the Receiver is destroyed: send() fails with "channel closed"
// and the values still queued are destroyed at once (so promises inside them break and their waiters wake).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "qm/base/error.hpp"

namespace qm {

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(size_t cap) : capacity(cap) {}

  std::mutex mutex;
  std::condition_variable_any not_empty;  // receiver waits here (with or without a stop token)
  std::condition_variable not_full;       // senders wait here while a bounded channel is full
  std::deque<T> queue;
  const size_t capacity;
  size_t senders = 1;
  bool receiver_alive = true;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity);

}  // namespace detail

// The sending end. Copyable; every copy counts as a sender.
template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) { acquire(); }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      Sender copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Queues a value, waiting while a bounded channel is full. Fails with "channel closed" once the receiver is gone
  // (the value is then dropped).
  Status send(T value) {
    if (!state_) return fail(kChannelClosed);
    auto& s = *state_;
    std::unique_lock lock(s.mutex);
    s.not_full.wait(lock, [&] { return !s.receiver_alive || s.queue.size() < s.capacity; });
    if (!s.receiver_alive) return fail(kChannelClosed);
    s.queue.push_back(std::move(value));
    lock.unlock();
    s.not_empty.notify_one();
    return {};
  }

  // Queues the value only when there is room and the receiver is alive; the value is moved from only on success.
  bool try_send(T& value) {
    if (!state_) return false;
    auto& s = *state_;
    std::unique_lock lock(s.mutex);
    if (!s.receiver_alive || s.queue.size() >= s.capacity) return false;
    s.queue.push_back(std::move(value));
    lock.unlock();
    s.not_empty.notify_one();
    return true;
  }

  // True once the receiver is gone (sends can no longer succeed).
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> detail::make_channel(size_t);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  void acquire() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void release() {
    if (!state_) return;
    auto state = std::move(state_);
    bool last;
    {
      std::lock_guard lock(state->mutex);
      last = --state->senders == 0;
    }
    if (last) state->not_empty.notify_all();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// The receiving end. Move-only; one per channel.
template <class T>
class Receiver {
 public:
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // Next value, waiting for one; nullopt once every sender is gone and the queue is empty.
  std::optional<T> recv() {
    if (!state_) return std::nullopt;
    auto& s = *state_;
    std::unique_lock lock(s.mutex);
    s.not_empty.wait(lock, [&] { return !s.queue.empty() || s.senders == 0; });
    return pop(lock);
  }

  // Same, but also returns nullopt as soon as a stop is requested on `stop`.
  std::optional<T> recv(std::stop_token stop) {
    if (!state_) return std::nullopt;
    auto& s = *state_;
    std::unique_lock lock(s.mutex);
    s.not_empty.wait(lock, stop, [&] { return !s.queue.empty() || s.senders == 0; });
    return pop(lock);
  }

  // Next value when one is queued now, else nullopt.
  std::optional<T> try_recv() {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    return pop(lock);
  }

  // Next value, waiting at most `timeout`; nullopt on time-out or when the channel is closed and empty.
  std::optional<T> recv_for(std::chrono::milliseconds timeout) {
    if (!state_) return std::nullopt;
    auto& s = *state_;
    std::unique_lock lock(s.mutex);
    s.not_empty.wait_for(lock, timeout, [&] { return !s.queue.empty() || s.senders == 0; });
    return pop(lock);
  }

  // Same, also ending early when a stop is requested on `stop`.
  std::optional<T> recv_for(std::chrono::milliseconds timeout, std::stop_token stop) {
    if (!state_) return std::nullopt;
    auto& s = *state_;
    std::unique_lock lock(s.mutex);
    s.not_empty.wait_for(lock, stop, timeout, [&] { return !s.queue.empty() || s.senders == 0; });
    return pop(lock);
  }

  // True once every sender is gone and nothing is left to receive.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0 && state_->queue.empty();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> detail::make_channel(size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  std::optional<T> pop(std::unique_lock<std::mutex>& lock) {
    auto& s = *state_;
    if (s.queue.empty()) return std::nullopt;
    std::optional<T> value(std::move(s.queue.front()));
    s.queue.pop_front();
    lock.unlock();
    s.not_full.notify_one();
    return value;
  }

  void close() {
    if (!state_) return;
    auto state = std::move(state_);
    std::deque<T> dropped;
    {
      std::lock_guard lock(state->mutex);
      state->receiver_alive = false;
      dropped.swap(state->queue);
    }
    state->not_full.notify_all();
    // `dropped` is destroyed here, outside the lock: a queued value's destructor may itself use a channel.
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> detail::make_channel(size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

// A channel that holds at most `capacity` values (a capacity of 0 is taken as 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(size_t capacity) {
  return detail::make_channel<T>(capacity == 0 ? 1 : capacity);
}

// A channel whose senders never wait.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  return detail::make_channel<T>(std::numeric_limits<size_t>::max());
}

// Waits for a one-shot reply. A promise destroyed without a value gives "channel closed".
template <class T>
Result<T> await_reply(std::future<T> reply) {
  try {
    if constexpr (std::is_void_v<T>) {
      reply.get();
      return {};
    } else {
      return reply.get();
    }
  } catch (const std::future_error&) {
    return fail(kChannelClosed);
  }
}

// Same for a reply that is itself a result: its error is passed through as it is.
template <class T>
Result<T> await_reply(std::future<Result<T>> reply) {
  try {
    return reply.get();
  } catch (const std::future_error&) {
    return fail(kChannelClosed);
  }
}

}  // namespace qm

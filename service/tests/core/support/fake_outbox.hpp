// Test support: a stand-in for the outbox actor. It hands out one prepared batch, answers every mark and every
// enqueue with a prepared status, tells which kinds and endpoints were queued through it, and records what it is
// told.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "core/outbox_actor.hpp"
#include "qm/base/error.hpp"
#include "qm/run/channel.hpp"

namespace qm::test {

class FakeOutbox {
 public:
  struct Answers {
    Result<std::vector<OutboxRow>> batch = std::vector<OutboxRow>{};  // to each FetchBatch
    Status marks = {};                                                // to each MarkSuccess and MarkFailure
    Status enqueues = {};                                             // to each Enqueue
  };

  FakeOutbox() : FakeOutbox(Answers{}) {}
  explicit FakeOutbox(Answers answers) : answers_(std::move(answers)) {
    auto [tx, rx] = bounded_channel<Cmd>(kOutboxQueueCapacity);
    handle_.emplace(std::move(tx));
    thread_ = std::thread([this, rx = std::move(rx)]() mutable {
      while (std::optional<Cmd> cmd = rx.recv()) serve(*cmd);
    });
  }
  ~FakeOutbox() {
    handle_.reset();
    thread_.join();
  }
  FakeOutbox(const FakeOutbox&) = delete;
  FakeOutbox& operator=(const FakeOutbox&) = delete;

  const OutboxHandle& handle() const { return *handle_; }
  // The limit of each FetchBatch.
  std::vector<std::int64_t> fetch_limits() const {
    std::lock_guard lock(mutex_);
    return limits_;
  }
  // The ids of each MarkSuccess.
  std::vector<std::int64_t> successes() const {
    std::lock_guard lock(mutex_);
    return successes_;
  }
  // The id and error of each MarkFailure.
  std::vector<std::pair<std::int64_t, std::string>> failures() const {
    std::lock_guard lock(mutex_);
    return failures_;
  }
  // Kind, endpoint, payload and headers of each Enqueue.
  std::vector<std::vector<std::string>> queued() const {
    std::lock_guard lock(mutex_);
    return queued_;
  }

 private:
  void serve(Cmd& cmd) {
    std::lock_guard lock(mutex_);
    if (auto* fetch = std::get_if<Cmd::FetchBatch>(&cmd.command)) {
      limits_.push_back(fetch->limit);
      fetch->reply.set_value(answers_.batch);
    } else if (auto* ok = std::get_if<Cmd::MarkSuccess>(&cmd.command)) {
      successes_.push_back(ok->id);
      ok->reply.set_value(answers_.marks);
    } else if (auto* bad = std::get_if<Cmd::MarkFailure>(&cmd.command)) {
      failures_.emplace_back(bad->id, bad->error);
      bad->reply.set_value(answers_.marks);
    } else if (auto* has = std::get_if<Cmd::HasRow>(&cmd.command)) {
      // A row is there when it was queued through this fake and the enqueue was answered with success.
      bool found = false;
      for (const auto& row : queued_) found = found || (row[0] == has->kind && row[1] == has->endpoint);
      has->reply.set_value(found && answers_.enqueues.has_value());
    } else if (auto* enqueue = std::get_if<Cmd::Enqueue>(&cmd.command)) {
      queued_.push_back({enqueue->kind, enqueue->endpoint, enqueue->payload, enqueue->headers});
      enqueue->reply.set_value(answers_.enqueues);
    }
  }

  Answers answers_;
  std::optional<OutboxHandle> handle_;
  mutable std::mutex mutex_;
  std::vector<std::int64_t> limits_, successes_;
  std::vector<std::pair<std::int64_t, std::string>> failures_;
  std::vector<std::vector<std::string>> queued_;
  std::thread thread_;
};

}  // namespace qm::test

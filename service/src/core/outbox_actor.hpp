// The outbox actor: one thread owns the outbox database; everyone else talks to it through a copyable
// `OutboxHandle` that sends commands over a bounded queue and waits for each command's own reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "core/outbox.hpp"
#include "qm/base/error.hpp"
#include "qm/run/channel.hpp"

namespace qm {

// One command for the actor, with the promise its reply is sent on.
struct Cmd {
  struct Enqueue {
    std::string kind;
    std::string endpoint;
    std::string payload;  // request body bytes
    std::string headers;  // compact JSON text
    std::promise<Status> reply;
  };
  struct FetchBatch {
    std::int64_t limit = 0;
    std::promise<Result<std::vector<OutboxRow>>> reply;
  };
  struct HasRow {
    std::string kind;
    std::string endpoint;
    std::promise<Result<bool>> reply;
  };
  struct MarkSuccess {
    std::int64_t id = 0;
    std::promise<Status> reply;
  };
  struct MarkFailure {
    std::int64_t id = 0;
    std::string error;
    std::promise<Status> reply;
  };

  std::variant<Enqueue, FetchBatch, HasRow, MarkSuccess, MarkFailure> command;
};

// Commands that may wait for the actor at once; a sender waits while the queue is full.
inline constexpr std::size_t kOutboxQueueCapacity = 200;

class OutboxHandle {
 public:
  // Starts the actor thread on the database at `path` and returns at once; the database is opened on that
  // thread, and a failure there is reported on stderr ("Outbox open failed: ...") and closes the queue.
  // The only error is a thread that cannot be created ("failed to spawn thread").
  static Result<OutboxHandle> start(std::filesystem::path path);

  // A handle feeding the actor that owns the receiving end of `sender`'s queue.
  explicit OutboxHandle(Sender<Cmd> sender);

  // Stores one request: `payload` is written as compact JSON bytes, `headers` (an object of header names to
  // strings) as compact JSON text. Succeeds once the row is inserted. A closed queue gives
  // "outbox actor channel closed"; a reply that never comes gives "channel closed".
  Status enqueue_json(std::string kind, std::string endpoint, const nlohmann::ordered_json& payload,
                      const nlohmann::ordered_json& headers) const;
  // The same for a payload already written as compact JSON text.
  Status enqueue_text(std::string kind, std::string endpoint, std::string payload,
                      const nlohmann::ordered_json& headers) const;
  // Up to `limit` stored rows, fewest attempts first, then oldest first.
  Result<std::vector<OutboxRow>> fetch_batch(std::int64_t limit) const;
  // Whether a request of `kind` for exactly `endpoint` still waits in the outbox.
  Result<bool> has_row(std::string kind, std::string endpoint) const;
  // Removes the row (delivered).
  Status mark_success(std::int64_t id) const;
  // Counts a failed resend of the row and keeps `error` as its last error.
  Status mark_failure(std::int64_t id, std::string error) const;

 private:
  // Sending is safe from any thread on a shared handle; only the send side of the queue is used.
  mutable Sender<Cmd> tx_;
};

// The actor's body, on the calling thread: opens the store at `path`, then serves commands from `rx` one at a
// time in arrival order until every sender is gone, and closes the database. When the store cannot be opened it
// writes "Outbox open failed: " with the error's full form to stderr and returns, which drops `rx`: waiting
// commands are discarded (their callers get "channel closed") and later sends fail.
void run_outbox_actor(const std::filesystem::path& path, Receiver<Cmd> rx);

}  // namespace qm

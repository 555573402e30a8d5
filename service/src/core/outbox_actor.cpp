#include "core/outbox_actor.hpp"

#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include "qm/base/console.hpp"
#include "qm/base/time.hpp"
#include "qm/json.hpp"
#include "qm/run/task.hpp"

namespace qm {

namespace {

constexpr const char* kActorClosed = "outbox actor channel closed";

template <class T>
Result<T> exception_result(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return fail(ex.what());
  } catch (...) {
    return fail("unknown exception");
  }
}

// Runs `work` and always answers the promise, also when `work` throws.
template <class T, class Work>
void answer(std::promise<Result<T>>& reply, Work&& work) {
  Result<T> result = [&]() -> Result<T> {
    try {
      return work();
    } catch (...) {
      return exception_result<T>(std::current_exception());
    }
  }();
  try {
    reply.set_value(std::move(result));
  } catch (...) {
    // The reply was already given; nothing is left to tell.
  }
}

// Stores the rows of waiting Enqueue commands in one transaction, then answers each caller with its own row's
// result: no caller hears "stored" before its row is committed.
void serve_enqueues(Outbox& store, std::vector<Cmd::Enqueue>& batch) {
  std::vector<Status> results;
  try {
    const auto now = static_cast<std::int64_t>(unix_seconds_now());
    std::vector<OutboxInsert> rows;
    rows.reserve(batch.size());
    for (const Cmd::Enqueue& c : batch) rows.push_back(OutboxInsert{c.kind, c.endpoint, c.payload, c.headers, now});
    results = store.enqueue_all(rows);
  } catch (...) {
    results.assign(batch.size(), exception_result<void>(std::current_exception()));
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    try {
      batch[i].reply.set_value(std::move(results[i]));
    } catch (...) {
      // The reply was already given; nothing is left to tell.
    }
  }
}

void serve(Outbox& store, Cmd&& cmd) {
  std::visit(
      [&store](auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Cmd::Enqueue>) {
          answer(c.reply, [&] {
            auto now = static_cast<std::int64_t>(unix_seconds_now());
            return store.enqueue(c.kind, c.endpoint, c.payload, c.headers, now);
          });
        } else if constexpr (std::is_same_v<C, Cmd::FetchBatch>) {
          answer(c.reply, [&] { return store.fetch_batch(c.limit); });
        } else if constexpr (std::is_same_v<C, Cmd::HasRow>) {
          answer(c.reply, [&] { return store.has_row(c.kind, c.endpoint); });
        } else if constexpr (std::is_same_v<C, Cmd::MarkSuccess>) {
          answer(c.reply, [&] { return store.mark_success(c.id); });
        } else {
          answer(c.reply, [&] { return store.mark_failure(c.id, c.error); });
        }
      },
      cmd.command);
}

// Sends a command built around a fresh promise and waits for its reply.
template <class T, class C>
Result<T> call(Sender<Cmd>& tx, C command, const char* closed_text) {
  std::future<Result<T>> reply = command.reply.get_future();
  if (auto sent = tx.send(Cmd{std::move(command)}); !sent) {
    if (closed_text != nullptr) return fail(closed_text);
    return fail(std::move(sent).error());
  }
  return await_reply(std::move(reply));
}

}  // namespace

void run_outbox_actor(const std::filesystem::path& path, Receiver<Cmd> rx) {
  auto store = Outbox::open(path);
  if (!store) {
    err_line(Severity::failure, "Outbox open failed: " + store.error().debug());
    return;  // `rx` goes with this frame: the queue is closed for good
  }
  std::vector<Cmd::Enqueue> batch;
  while (std::optional<Cmd> cmd = rx.recv()) {
    // Enqueue commands that wait one behind the other are stored together; any other command ends the run and is
    // served after it, so commands still take effect in arrival order.
    while (cmd && std::holds_alternative<Cmd::Enqueue>(cmd->command)) {
      batch.push_back(std::move(std::get<Cmd::Enqueue>(cmd->command)));
      cmd = batch.size() < kOutboxQueueCapacity ? rx.try_recv() : std::nullopt;
    }
    if (!batch.empty()) {
      serve_enqueues(*store, batch);
      batch.clear();
    }
    if (cmd) serve(*store, std::move(*cmd));
  }
}

OutboxHandle::OutboxHandle(Sender<Cmd> sender) : tx_(std::move(sender)) {}

Result<OutboxHandle> OutboxHandle::start(std::filesystem::path path) {
  auto [tx, rx] = bounded_channel<Cmd>(kOutboxQueueCapacity);
  // std::function needs a copyable callable, so the move-only receiver travels in a shared box.
  auto box = std::make_shared<Receiver<Cmd>>(std::move(rx));
  try {
    spawn_task("outbox", [path = std::move(path), box]() mutable {
      Receiver<Cmd> receiver = std::move(*box);
      box.reset();
      run_outbox_actor(path, std::move(receiver));
    });
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return OutboxHandle(std::move(tx));
}

Status OutboxHandle::enqueue_json(std::string kind, std::string endpoint, const nlohmann::ordered_json& payload,
                                  const nlohmann::ordered_json& headers) const {
  return enqueue_text(std::move(kind), std::move(endpoint), to_compact(payload), headers);
}

Status OutboxHandle::enqueue_text(std::string kind, std::string endpoint, std::string payload,
                                  const nlohmann::ordered_json& headers) const {
  Cmd::Enqueue c{std::move(kind), std::move(endpoint), std::move(payload), to_compact(headers), {}};
  return call<void>(tx_, std::move(c), kActorClosed);
}

Result<std::vector<OutboxRow>> OutboxHandle::fetch_batch(std::int64_t limit) const {
  return call<std::vector<OutboxRow>>(tx_, Cmd::FetchBatch{limit, {}}, nullptr);
}

Result<bool> OutboxHandle::has_row(std::string kind, std::string endpoint) const {
  return call<bool>(tx_, Cmd::HasRow{std::move(kind), std::move(endpoint), {}}, nullptr);
}

Status OutboxHandle::mark_success(std::int64_t id) const { return call<void>(tx_, Cmd::MarkSuccess{id, {}}, nullptr); }

Status OutboxHandle::mark_failure(std::int64_t id, std::string error) const {
  return call<void>(tx_, Cmd::MarkFailure{id, std::move(error), {}}, nullptr);
}

}  // namespace qm

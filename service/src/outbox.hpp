// The outbox store: undelivered backend requests kept as rows of one SQLite table.
// One `Outbox` owns one connection and is used by one thread at a time (the outbox actor).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qm/error.hpp"

struct sqlite3;

namespace qm {

// One stored request as a fetch returns it.
struct OutboxRow {
  std::int64_t id = 0;
  std::string endpoint;  // path below the backend base URL, e.g. "/api/ingest"
  std::string payload;   // request body bytes, unchanged
  std::string headers;   // compact JSON object of header names to strings
  std::int64_t attempts = 0;

  bool operator==(const OutboxRow&) const = default;
};

// The query of `fetch_batch`. It reads the rows in its order from an index, so a long backlog is never sorted.
extern const char* const kOutboxFetchQuery;

class Outbox {
 public:
  // Creates the parent directory, the database file (mode 0600) and the schema, and opens the
  // connection in WAL mode (DELETE journal when WAL cannot be set, with one warning on stderr).
  static Result<Outbox> open(const std::filesystem::path& path);

  Outbox(Outbox&&) noexcept;
  Outbox& operator=(Outbox&&) noexcept;
  ~Outbox();

  // Inserts one row; `created_at` is whole seconds since the Unix epoch.
  Status enqueue(std::string_view kind, std::string_view endpoint, std::string_view payload, std::string_view headers,
                 std::int64_t created_at);
  // Up to `limit` rows: fewest attempts first, then oldest first.
  Result<std::vector<OutboxRow>> fetch_batch(std::int64_t limit);
  // Deletes the row; an unknown id is no error.
  Status mark_success(std::int64_t id);
  // Counts one more failed attempt and records its error text; an unknown id is no error.
  Status mark_failure(std::int64_t id, std::string_view error);

 private:
  struct Close {
    void operator()(sqlite3* db) const;
  };
  explicit Outbox(sqlite3* db);
  std::unique_ptr<sqlite3, Close> db_;
};

}  // namespace qm

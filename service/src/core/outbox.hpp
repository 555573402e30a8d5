// The outbox store: undelivered backend requests kept as rows of one SQLite table.
// One `Outbox` owns one connection and is used by one thread at a time (the outbox actor).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qm/base/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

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
// The query of `has_row`; it looks the pair up in an index.
extern const char* const kOutboxHasRowQuery;

// One request to store, as enqueue takes it.
struct OutboxInsert {
  std::string_view kind;
  std::string_view endpoint;
  std::string_view payload;
  std::string_view headers;
  std::int64_t created_at = 0;  // whole seconds since the Unix epoch
};

class Outbox {
 public:
  // Creates the parent directory, the database file (mode 0600) and the schema, and opens the
  // connection in WAL mode (DELETE journal when WAL cannot be set, with one warning on stderr).
  // A file that SQLite finds damaged (malformed, or not a database) is moved aside under a dated name
  // ("outbox.sqlite.corrupt-20250301T101530Z") and a new outbox is created, with one line on stderr; the same
  // happens when a later command finds the file damaged, and that command then runs on the new outbox.
  static Result<Outbox> open(const std::filesystem::path& path);

  Outbox(Outbox&&) noexcept;
  Outbox& operator=(Outbox&&) noexcept;
  ~Outbox();

  // Inserts one row; `created_at` is whole seconds since the Unix epoch.
  Status enqueue(std::string_view kind, std::string_view endpoint, std::string_view payload, std::string_view headers,
                 std::int64_t created_at);
  // Inserts the rows in one transaction and gives each row's result, in order; when it returns, every row
  // reported stored is committed. When a row fails, or the commit does, the transaction is rolled back and
  // each row is inserted on its own as enqueue does, so one bad row fails alone.
  std::vector<Status> enqueue_all(const std::vector<OutboxInsert>& rows);
  // Up to `limit` rows (all of them when `limit` is negative): fewest attempts first, then oldest first. A row
  // that cannot be read (a column of the wrong type) is skipped and left in the table; each such row is named
  // once on stderr.
  Result<std::vector<OutboxRow>> fetch_batch(std::int64_t limit);
  // Whether a row of `kind` for exactly `endpoint` is stored (waiting to be sent again).
  Result<bool> has_row(std::string_view kind, std::string_view endpoint);
  // Deletes the row; an unknown id is no error.
  Status mark_success(std::int64_t id);
  // Counts one more failed attempt and records its error text; an unknown id is no error.
  Status mark_failure(std::int64_t id, std::string_view error);

 private:
  struct Close {
    void operator()(sqlite3* db) const;
  };
  struct StmtFinalize {
    void operator()(sqlite3_stmt* s) const;
  };
  Outbox(std::filesystem::path path, sqlite3* db);
  // Opens the connection and the schema; `damaged` tells whether SQLite found the file damaged.
  static Result<Outbox> connect(const std::filesystem::path& path, bool& damaged);
  // The open connection; after a failed reopen the next command tries again.
  Result<sqlite3*> connection();
  // After a failed command: when SQLite found the file damaged, moves it aside and opens a new outbox. True when
  // the command should run again, on the new file.
  bool replace_if_damaged(const Error& why);

  // Inserts one row through the kept INSERT statement (prepared on first use, per connection).
  Status insert(const OutboxInsert& row);
  // Forgets the kept statement and closes the connection.
  void close();

  std::filesystem::path path_;
  std::unique_ptr<sqlite3, Close> db_;
  // The INSERT statement of db_, kept prepared; declared after db_, so it is finalized first.
  std::unique_ptr<sqlite3_stmt, StmtFinalize> insert_;
  std::set<std::int64_t> reported_unreadable_;  // ids of skipped rows already named on stderr
};

}  // namespace qm

#include "core/outbox.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <utility>

#include "qm/base/console.hpp"
#include "qm/base/text.hpp"
#include "qm/base/time.hpp"
#include "qm/sys/files.hpp"

namespace qm {

namespace {

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

constexpr const char* kSchema =
    "PRAGMA synchronous=NORMAL;"
    "CREATE TABLE IF NOT EXISTS outbox ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "kind TEXT NOT NULL, "
    "endpoint TEXT NOT NULL, "
    "payload BLOB NOT NULL, "
    "headers TEXT NOT NULL, "
    "created_at INTEGER NOT NULL, "
    "attempts INTEGER NOT NULL DEFAULT 0, "
    "last_error TEXT"
    ");"
    "CREATE INDEX IF NOT EXISTS idx_outbox_created\n"
    "ON outbox(created_at);"
    // The order of the drain's query, so a fetch reads its rows from here instead of sorting the table.
    // Files made before it existed get it on their next open.
    "CREATE INDEX IF NOT EXISTS idx_outbox_attempts_created\n"
    "ON outbox(attempts, created_at);"
    // has_row runs before every remote action is carried out; with a long backlog of queued reports it finds
    // its answer here instead of reading the whole table.
    "CREATE INDEX IF NOT EXISTS idx_outbox_kind_endpoint\n"
    "ON outbox(kind, endpoint);";

constexpr const char* kInsert =
    "INSERT INTO outbox (kind, endpoint, payload, headers, created_at)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5)";

constexpr const char* kDelete = "DELETE FROM outbox WHERE id = ?1";

constexpr const char* kMarkFailure =
    "UPDATE outbox\n"
    "SET attempts = attempts + 1,\n"
    "last_error = ?2\n"
    "WHERE id = ?1";

// Suffixes of the files SQLite keeps beside the database.
constexpr const char* kSidecars[] = {"-wal", "-shm", "-journal"};

Error db_error(sqlite3* db) { return Error(sqlite3_errmsg(db)); }

// Whether the latest failed call on `db` found the file damaged. Every failure of a command comes from a SQLite
// call, and finalizing a failed statement keeps its code, so the connection's code is that of the failure.
bool found_damaged(sqlite3* db) {
  const int rc = sqlite3_errcode(db) & 0xff;
  return rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB;
}

struct Finalize {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, Finalize>;

Result<Stmt> prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return fail(db_error(db));
  }
  return Stmt(raw);
}

// An empty view may carry a null pointer, which SQLite would bind as NULL.
const char* non_null(std::string_view s) { return s.data() != nullptr ? s.data() : ""; }

Status bind_text(sqlite3* db, sqlite3_stmt* s, int index, std::string_view text) {
  if (sqlite3_bind_text64(s, index, non_null(text), text.size(), SQLITE_STATIC, SQLITE_UTF8) != SQLITE_OK) {
    return fail(db_error(db));
  }
  return {};
}

Status bind_blob(sqlite3* db, sqlite3_stmt* s, int index, std::string_view bytes) {
  int rc = bytes.empty() ? sqlite3_bind_zeroblob(s, index, 0)
                         : sqlite3_bind_blob64(s, index, bytes.data(), bytes.size(), SQLITE_STATIC);
  if (rc != SQLITE_OK) return fail(db_error(db));
  return {};
}

Status bind_int(sqlite3* db, sqlite3_stmt* s, int index, std::int64_t value) {
  if (sqlite3_bind_int64(s, index, value) != SQLITE_OK) return fail(db_error(db));
  return {};
}

// Runs a statement that returns no rows to its end.
Status run_to_done(sqlite3* db, sqlite3_stmt* s) {
  int rc = sqlite3_step(s);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return fail(db_error(db));
  while (rc == SQLITE_ROW) rc = sqlite3_step(s);
  if (rc != SQLITE_DONE) return fail(db_error(db));
  return {};
}

Status exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return fail(db_error(db));
  return {};
}

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

Status expect_type(sqlite3_stmt* s, int col, int type) {
  int actual = sqlite3_column_type(s, col);
  if (actual != type) {
    return fail(fmt::format("Invalid column type {} at index: {}, name: {}", type_name(actual), col,
                            sqlite3_column_name(s, col)));
  }
  return {};
}

Result<std::int64_t> column_int(sqlite3_stmt* s, int col) {
  QM_TRY(expect_type(s, col, SQLITE_INTEGER));
  return static_cast<std::int64_t>(sqlite3_column_int64(s, col));
}

Result<std::string> column_text(sqlite3_stmt* s, int col) {
  QM_TRY(expect_type(s, col, SQLITE_TEXT));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
  std::string text(p != nullptr ? p : "", static_cast<size_t>(sqlite3_column_bytes(s, col)));
  if (!is_valid_utf8(text)) {
    return fail(fmt::format("Conversion error from type Text at index: {}, invalid utf-8", col));
  }
  return text;
}

Result<std::string> column_blob(sqlite3_stmt* s, int col) {
  QM_TRY(expect_type(s, col, SQLITE_BLOB));
  const auto* p = static_cast<const char*>(sqlite3_column_blob(s, col));
  int n = sqlite3_column_bytes(s, col);
  if (p == nullptr || n <= 0) return std::string();
  return std::string(p, static_cast<size_t>(n));
}

Result<OutboxRow> read_row(sqlite3_stmt* s) {
  OutboxRow row;
  QM_TRY_ASSIGN(row.id, column_int(s, 0));
  QM_TRY_ASSIGN(row.endpoint, column_text(s, 1));
  QM_TRY_ASSIGN(row.payload, column_blob(s, 2));
  QM_TRY_ASSIGN(row.headers, column_text(s, 3));
  QM_TRY_ASSIGN(row.attempts, column_int(s, 4));
  return row;
}

// Creates the database file with mode 0600 when it is missing, whatever the umask, and takes
// group and other bits away from an existing one. SQLite gives its journal files the mode of
// the database file, so new ones are 0600 too; journal files left from an earlier run are
// tightened here as well.
Status secure_db_files(const std::string& path) {
  UniqueFd f(::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NONBLOCK, 0600));
  bool created = static_cast<bool>(f);
  if (!created) {
    if (errno != EEXIST) return fail_last_os();
    f.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!f) return fail_last_os();
  }
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return fail_last_os();
  // Anything but a regular file is left for SQLite to refuse.
  if (S_ISREG(st.st_mode) && (created || (st.st_mode & 07777 & ~0600) != 0)) {
    if (::fchmod(f.get(), 0600) != 0) return fail_last_os();
  }
  for (const char* suffix : kSidecars) {
    std::string side = path + suffix;
    const UniqueFd s(::open(side.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    if (!s) continue;  // absent (the usual case) or not ours to touch
    if (::fstat(s.get(), &st) != 0) return fail_last_os();
    if (S_ISREG(st.st_mode) && (st.st_mode & 07777 & ~0600) != 0 && ::fchmod(s.get(), 0600) != 0) {
      return fail_last_os();
    }
  }
  return {};
}

// Binds one row to the kept INSERT statement and runs it; the statement is reset and its bindings cleared in
// every case, so it holds no pointer into the caller's row afterwards.
Status insert_row(sqlite3* db, sqlite3_stmt* s, const OutboxInsert& row) {
  const auto run = [&]() -> Status {
    QM_TRY(bind_text(db, s, 1, row.kind));
    QM_TRY(bind_text(db, s, 2, row.endpoint));
    QM_TRY(bind_blob(db, s, 3, row.payload));
    QM_TRY(bind_text(db, s, 4, row.headers));
    QM_TRY(bind_int(db, s, 5, row.created_at));
    return run_to_done(db, s);
  };
  Status r = run();
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  return r;
}

// Steps through the rows in the query's order until `limit` readable ones are taken; the query has no LIMIT,
// so unreadable rows do not use up the batch. The index delivers rows one at a time, and stepping stops early.
Result<std::vector<OutboxRow>> select_rows(sqlite3* db, std::int64_t limit, std::set<std::int64_t>& reported) {
  QM_TRY_ASSIGN(Stmt s, prepare(db, kOutboxFetchQuery));
  std::vector<OutboxRow> rows;
  while (limit < 0 || static_cast<std::int64_t>(rows.size()) < limit) {
    int rc = sqlite3_step(s.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return fail(db_error(db));
    Result<OutboxRow> row = read_row(s.get());
    if (row) {
      rows.push_back(std::move(*row));
      continue;
    }
    // Left in place: such a row was not written by this store, and nothing here can repair it.
    const std::int64_t id = sqlite3_column_int64(s.get(), 0);
    if (reported.insert(id).second) {
      err_line(Severity::failure,
               fmt::format("Outbox: skipping row {} that cannot be read ({})", id, row.error().message()));
    }
  }
  return rows;
}

Result<bool> select_has_row(sqlite3* db, std::string_view kind, std::string_view endpoint) {
  QM_TRY_ASSIGN(Stmt s, prepare(db, kOutboxHasRowQuery));
  QM_TRY(bind_text(db, s.get(), 1, kind));
  QM_TRY(bind_text(db, s.get(), 2, endpoint));
  const int rc = sqlite3_step(s.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(db_error(db));
}

Status delete_row(sqlite3* db, std::int64_t id) {
  QM_TRY_ASSIGN(Stmt s, prepare(db, kDelete));
  QM_TRY(bind_int(db, s.get(), 1, id));
  return run_to_done(db, s.get());
}

Status record_failure(sqlite3* db, std::int64_t id, std::string_view error) {
  QM_TRY_ASSIGN(Stmt s, prepare(db, kMarkFailure));
  QM_TRY(bind_int(db, s.get(), 1, id));
  QM_TRY(bind_text(db, s.get(), 2, error));
  return run_to_done(db, s.get());
}

// Moves a damaged database and its journal files to "{path}.corrupt-{UTC time}" (with "-1", "-2", ... added when
// that name is taken), so they can be looked at later and never get mixed up with the new file, and says so in
// one line on stderr. `why` is SQLite's finding. Returns the new name of the database file.
Result<std::filesystem::path> move_damaged_aside(const std::filesystem::path& path, const Error& why) {
  const std::string stamp = format_utc(std::chrono::system_clock::now(), "%Y%m%dT%H%M%SZ");
  const std::string base = path.native() + ".corrupt-" + stamp;
  std::string aside = base;
  for (int n = 1;; ++n) {
    Status moved = rename_no_replace(path, aside);
    if (moved) break;
    if (moved.error().os_code() != EEXIST || n > 1000) return fail(std::move(moved).error());
    aside = base + "-" + std::to_string(n);
  }
  for (const char* suffix : kSidecars) {
    const std::string side = path.native() + suffix;
    // A journal left beside the new file would be played into it: what cannot be moved is removed.
    if (!rename_no_replace(side, aside + suffix)) (void)::unlink(side.c_str());
  }
  err_line(Severity::warning, fmt::format("Outbox: {} is damaged ({}); moved it to {} and started a new outbox",
                                          path.string(), why.message(), aside));
  return std::filesystem::path(aside);
}

}  // namespace

const char* const kOutboxHasRowQuery = "SELECT 1 FROM outbox WHERE kind = ?1 AND endpoint = ?2 LIMIT 1";

const char* const kOutboxFetchQuery =
    // Rows that keep failing go behind newer ones, so they cannot hold up fresh reports for ever.
    "SELECT id, endpoint, payload, headers, attempts\n"
    "FROM outbox\n"
    "ORDER BY attempts ASC, created_at ASC";

void Outbox::Close::operator()(sqlite3* db) const { sqlite3_close_v2(db); }
void Outbox::StmtFinalize::operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }

Outbox::Outbox(std::filesystem::path path, sqlite3* db) : path_(std::move(path)), db_(db) {}
Outbox::Outbox(Outbox&&) noexcept = default;
Outbox& Outbox::operator=(Outbox&&) noexcept = default;
Outbox::~Outbox() = default;

Result<Outbox> Outbox::open(const std::filesystem::path& path) {
  const std::string& native = path.native();
  // Checked first: every system call below would silently cut the name at the NUL.
  if (auto nul = native.find('\0'); nul != std::string::npos) {
    return fail(
        Error(fmt::format("nul byte found in provided data at position: {}", nul)).context("open outbox sqlite"));
  }

  std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail(Error::os(ec.value()).context(fmt::format("create outbox dir {}", debug_path(parent))));
  }

  bool damaged = false;
  Result<Outbox> store = connect(path, damaged);
  if (store || !damaged) return store;
  QM_TRY_CTX(move_damaged_aside(path, store.error()), fmt::format("move damaged outbox {} aside", debug_path(path)));
  return connect(path, damaged);
}

Result<Outbox> Outbox::connect(const std::filesystem::path& path, bool& damaged) {
  const std::string& native = path.native();
  damaged = false;
  QM_TRY_CTX(secure_db_files(native), "open outbox sqlite");

  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(native.c_str(), &raw, kOpenFlags, nullptr);
  if (rc != SQLITE_OK) {
    Error e(raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    damaged = raw != nullptr && found_damaged(raw);
    sqlite3_close_v2(raw);
    return fail(std::move(e).context("open outbox sqlite"));
  }
  Outbox store(path, raw);

  if (sqlite3_exec(raw, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr) != SQLITE_OK) {
    // A file that is not a database fails here first; that is not a question of the journal.
    if (found_damaged(raw)) {
      damaged = true;
      return fail(db_error(raw));
    }
    err_line(Severity::warning,
             fmt::format("Outbox: WAL not available ({}); falling back to DELETE journal mode", sqlite3_errmsg(raw)));
    if (Status r = exec(raw, "PRAGMA journal_mode=DELETE;"); !r) {
      damaged = found_damaged(raw);
      return fail(std::move(r).error());
    }
  }
  if (Status r = exec(raw, kSchema); !r) {
    damaged = found_damaged(raw);
    return fail(std::move(r).error());
  }
  return store;
}

Result<sqlite3*> Outbox::connection() {
  if (!db_) {
    QM_TRY_ASSIGN(Outbox fresh, open(path_));
    insert_.reset();
    db_ = std::move(fresh.db_);
    reported_unreadable_.clear();
  }
  return db_.get();
}

bool Outbox::replace_if_damaged(const Error& why) {
  if (!db_ || !found_damaged(db_.get())) return false;
  close();  // closed before its file moves
  if (Result<std::filesystem::path> aside = move_damaged_aside(path_, why); !aside) {
    err_line(Severity::failure, fmt::format("Outbox: {} is damaged ({}) and cannot be moved aside: {}", path_.string(),
                                            why.message(), aside.error().message()));
    return false;  // the next command opens the file again
  }
  // A failure to open the new file is left to the next command, which tries again.
  return connection().has_value();
}

void Outbox::close() {
  insert_.reset();
  db_.reset();
}

Status Outbox::insert(const OutboxInsert& row) {
  QM_TRY_ASSIGN(sqlite3 * db, connection());
  if (!insert_) {
    QM_TRY_ASSIGN(Stmt s, prepare(db, kInsert));
    insert_.reset(s.release());
  }
  return insert_row(db, insert_.get(), row);
}

// Each command runs once more on the new file when the first run found the file damaged and it was replaced.
Status Outbox::enqueue(std::string_view kind, std::string_view endpoint, std::string_view payload,
                       std::string_view headers, std::int64_t created_at) {
  const OutboxInsert row{kind, endpoint, payload, headers, created_at};
  Status r = insert(row);
  if (!r && replace_if_damaged(r.error())) r = insert(row);
  return r;
}

std::vector<Status> Outbox::enqueue_all(const std::vector<OutboxInsert>& rows) {
  std::vector<Status> results;
  results.reserve(rows.size());
  const auto one_by_one = [&] {
    results.clear();
    for (const OutboxInsert& row : rows) {
      results.push_back(enqueue(row.kind, row.endpoint, row.payload, row.headers, row.created_at));
    }
    return std::move(results);
  };
  if (rows.size() < 2) return one_by_one();
  Result<sqlite3*> db = connection();
  if (!db || !exec(*db, "BEGIN")) return one_by_one();
  bool all_stored = true;
  for (const OutboxInsert& row : rows) {
    if (!insert(row)) {
      all_stored = false;
      break;
    }
  }
  if (all_stored && exec(*db, "COMMIT")) return std::vector<Status>(rows.size());
  // Nothing of this transaction is kept (a failed COMMIT may leave it open): the rows go in one at a time, each
  // with its own result, as if no transaction had been tried.
  if (sqlite3_get_autocommit(*db) == 0) (void)exec(*db, "ROLLBACK");
  return one_by_one();
}

Result<std::vector<OutboxRow>> Outbox::fetch_batch(std::int64_t limit) {
  QM_TRY_ASSIGN(sqlite3 * db, connection());
  Result<std::vector<OutboxRow>> r = select_rows(db, limit, reported_unreadable_);
  if (!r && replace_if_damaged(r.error())) r = select_rows(db_.get(), limit, reported_unreadable_);
  return r;
}

Result<bool> Outbox::has_row(std::string_view kind, std::string_view endpoint) {
  QM_TRY_ASSIGN(sqlite3 * db, connection());
  Result<bool> r = select_has_row(db, kind, endpoint);
  if (!r && replace_if_damaged(r.error())) r = select_has_row(db_.get(), kind, endpoint);
  return r;
}

Status Outbox::mark_success(std::int64_t id) {
  QM_TRY_ASSIGN(sqlite3 * db, connection());
  Status r = delete_row(db, id);
  if (!r && replace_if_damaged(r.error())) r = delete_row(db_.get(), id);
  return r;
}

Status Outbox::mark_failure(std::int64_t id, std::string_view error) {
  QM_TRY_ASSIGN(sqlite3 * db, connection());
  Status r = record_failure(db, id, error);
  if (!r && replace_if_damaged(r.error())) r = record_failure(db_.get(), id, error);
  return r;
}

}  // namespace qm

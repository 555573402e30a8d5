/*
 * Keeps outgoing reports in a SQLite table so they survive restarts until delivered. open makes
 * the parent folder, limits the database files to mode 0600, opens the connection, tries WAL
 * journaling and applies the schema. After that, enqueue adds a row, fetch_batch reads rows with
 * the fewest attempts and oldest first, mark_success deletes a delivered row, and mark_failure
 * counts a failed attempt and keeps its error. Each call prepares its own statement, binds values
 * through helpers that turn SQLite codes into errors carrying sqlite3_errmsg, and finalizes the
 * statement when Stmt leaves scope.
 */
#include "outbox.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "qm/text.hpp"

namespace qm {

namespace {

// NOMUTEX opens the connection without SQLite's per-connection mutex, so one Outbox must not be
// used by two threads at once.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

// It runs on every open, and IF NOT EXISTS makes repeating it harmless.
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
    "ON outbox(attempts, created_at);";

// attempts starts at its default 0 and last_error at NULL.
constexpr const char* kInsert =
    "INSERT INTO outbox (kind, endpoint, payload, headers, created_at)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5)";

constexpr const char* kDelete = "DELETE FROM outbox WHERE id = ?1";

// An id with no row updates nothing, and run_to_done still reports success.
constexpr const char* kMarkFailure =
    "UPDATE outbox\n"
    "SET attempts = attempts + 1,\n"
    "last_error = ?2\n"
    "WHERE id = ?1";

// Suffixes of the files SQLite keeps beside the database.
constexpr const char* kSidecars[] = {"-wal", "-shm", "-journal"};

Error db_error(sqlite3* db) { return Error(sqlite3_errmsg(db)); }

struct Finalize {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, Finalize>;

// A failed prepare may still leave raw set, so it is finalized; finalizing a null statement does
// nothing.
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

// SQLITE_STATIC makes SQLite read the caller's bytes without copying them, so every caller binds
// and steps within one function while the views are still alive.
Status bind_text(sqlite3* db, sqlite3_stmt* s, int index, std::string_view text) {
  if (sqlite3_bind_text64(s, index, non_null(text), text.size(), SQLITE_STATIC, SQLITE_UTF8) != SQLITE_OK) {
    return fail(db_error(db));
  }
  return {};
}

// An empty view may hold a null pointer, and binding that as a blob would store NULL into a NOT
// NULL column, so a zero-length blob is bound instead.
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
  // A failure on the first step is reported at once; any rows that come back are stepped past
  // until DONE.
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
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

// For example, if column 0 holds text where an integer is expected, the error reads "Invalid
// column type Text at index: 0, name: id".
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
  // The length comes from sqlite3_column_bytes, so a NUL inside the text is kept rather than
  // cutting the string short.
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
  // SQLite gives a null pointer for a zero-length blob, which comes back as an empty string.
  if (p == nullptr || n <= 0) return std::string();
  return std::string(p, static_cast<size_t>(n));
}

// The column numbers follow the select list of kOutboxFetchQuery; if the query changes, these must
// change with it.
Result<OutboxRow> read_row(sqlite3_stmt* s) {
  OutboxRow row;
  QM_TRY_ASSIGN(row.id, column_int(s, 0));
  QM_TRY_ASSIGN(row.endpoint, column_text(s, 1));
  QM_TRY_ASSIGN(row.payload, column_blob(s, 2));
  QM_TRY_ASSIGN(row.headers, column_text(s, 3));
  QM_TRY_ASSIGN(row.attempts, column_int(s, 4));
  return row;
}

// The destructor closes the descriptor, so every early return below still closes it.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Creates the database file with mode 0600 when it is missing, whatever the umask, and takes
// group and other bits away from an existing one. SQLite gives its journal files the mode of
// the database file, so new ones are 0600 too; journal files left from an earlier run are
// tightened here as well.
Status secure_db_files(const std::string& path) {
  Fd f;
  // O_EXCL tells a newly created file apart from an existing one, and O_NONBLOCK keeps a FIFO at
  // the path from blocking the open.
  f.fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NONBLOCK, 0600);
  bool created = f.fd >= 0;
  if (!created) {
    if (errno != EEXIST) return fail_last_os();
    f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (f.fd < 0) return fail_last_os();
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return fail_last_os();
  // Anything but a regular file is left for SQLite to refuse.
  if (S_ISREG(st.st_mode) && (created || (st.st_mode & 07777 & ~0600) != 0)) {
    if (::fchmod(f.fd, 0600) != 0) return fail_last_os();
  }
  for (const char* suffix : kSidecars) {
    std::string side = path + suffix;
    Fd s;
    // O_NOFOLLOW makes a sidecar that is a symbolic link fail to open, so it is skipped and not
    // changed.
    s.fd = ::open(side.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (s.fd < 0) continue;  // absent (the usual case) or not ours to touch
    if (::fstat(s.fd, &st) != 0) return fail_last_os();
    if (S_ISREG(st.st_mode) && (st.st_mode & 07777 & ~0600) != 0 && ::fchmod(s.fd, 0600) != 0) {
      return fail_last_os();
    }
  }
  return {};
}

}  // namespace

// SQLite treats a negative LIMIT as no limit, so it returns every row, while a limit of 0 returns
// none.
const char* const kOutboxFetchQuery =
    // Rows that keep failing go behind newer ones, so they cannot hold up fresh reports for ever.
    "SELECT id, endpoint, payload, headers, attempts\n"
    "FROM outbox\n"
    "ORDER BY attempts ASC, created_at ASC\n"
    "LIMIT ?1";

void Outbox::Close::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

Outbox::Outbox(sqlite3* db) : db_(db) {}
Outbox::Outbox(Outbox&&) noexcept = default;
Outbox& Outbox::operator=(Outbox&&) noexcept = default;
Outbox::~Outbox() = default;

// The steps run in order: check the name, create the folder, secure the files, open the database,
// set the journal mode, then apply the schema.
Result<Outbox> Outbox::open(const std::filesystem::path& path) {
  const std::string& native = path.native();
  // Checked first: every system call below would silently cut the name at the NUL.
  if (auto nul = native.find('\0'); nul != std::string::npos) {
    return fail(Error(fmt::format("nul byte found in provided data at position: {}", nul)).context("open outbox sqlite"));
  }

  std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail(Error::os(ec.value()).context(fmt::format("create outbox dir {}", debug_path(parent))));
  }

  QM_TRY_CTX(secure_db_files(native), "open outbox sqlite");

  sqlite3* raw = nullptr;
  // SQLite can hand back a handle even when opening fails, so its message is read and the handle
  // is closed; closing a null handle does nothing.
  int rc = sqlite3_open_v2(native.c_str(), &raw, kOpenFlags, nullptr);
  if (rc != SQLITE_OK) {
    Error e(raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    sqlite3_close_v2(raw);
    return fail(std::move(e).context("open outbox sqlite"));
  }
  // From here on store owns the connection, so each early return below closes it.
  Outbox store(raw);

  // If WAL cannot be set, the code falls back to DELETE mode and stops only if that also fails.
  if (sqlite3_exec(raw, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "Outbox: WAL not available (%s); falling back to DELETE journal mode\n", sqlite3_errmsg(raw));
    QM_TRY(exec(raw, "PRAGMA journal_mode=DELETE;"));
  }
  QM_TRY(exec(raw, kSchema));
  return store;
}

Status Outbox::enqueue(std::string_view kind, std::string_view endpoint, std::string_view payload,
                       std::string_view headers, std::int64_t created_at) {
  sqlite3* db = db_.get();
  QM_TRY_ASSIGN(Stmt s, prepare(db, kInsert));
  QM_TRY(bind_text(db, s.get(), 1, kind));
  QM_TRY(bind_text(db, s.get(), 2, endpoint));
  QM_TRY(bind_blob(db, s.get(), 3, payload));
  QM_TRY(bind_text(db, s.get(), 4, headers));
  QM_TRY(bind_int(db, s.get(), 5, created_at));
  return run_to_done(db, s.get());
}

// A row whose columns have the wrong type or hold invalid UTF-8 fails the whole fetch, and the
// rows read before it are thrown away.
Result<std::vector<OutboxRow>> Outbox::fetch_batch(std::int64_t limit) {
  sqlite3* db = db_.get();
  QM_TRY_ASSIGN(Stmt s, prepare(db, kOutboxFetchQuery));
  QM_TRY(bind_int(db, s.get(), 1, limit));
  std::vector<OutboxRow> rows;
  while (true) {
    int rc = sqlite3_step(s.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return fail(db_error(db));
    QM_TRY_ASSIGN(OutboxRow row, read_row(s.get()));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Deleting an id that is already gone still succeeds, so marking the same row twice does no harm.
Status Outbox::mark_success(std::int64_t id) {
  sqlite3* db = db_.get();
  QM_TRY_ASSIGN(Stmt s, prepare(db, kDelete));
  QM_TRY(bind_int(db, s.get(), 1, id));
  return run_to_done(db, s.get());
}

Status Outbox::mark_failure(std::int64_t id, std::string_view error) {
  sqlite3* db = db_.get();
  QM_TRY_ASSIGN(Stmt s, prepare(db, kMarkFailure));
  QM_TRY(bind_int(db, s.get(), 1, id));
  QM_TRY(bind_text(db, s.get(), 2, error));
  return run_to_done(db, s.get());
}

}  // namespace qm

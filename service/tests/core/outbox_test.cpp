// Store-level tests of the outbox: schema, ordering and its index, marks, unreadable rows, file modes, open
// failures, damaged files and the DELETE-journal fallback.
#include "core/outbox.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "qm/base/time.hpp"
#include "support/capture.hpp"
#include "support/temp_dir.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

// A second, independent connection for looking at (or tampering with) the file behind the store's back.
class RawDb {
 public:
  // Opens without SQLITE_OPEN_CREATE, so the file must already exist, and the tests let the store
  // make it first. A failed open is recorded as a non-fatal test failure rather than thrown, and
  // the destructor still closes whatever handle SQLite returned.
  explicit RawDb(const fs::path& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "raw open: " << sqlite3_errmsg(db_);
    }
  }
  // sqlite3_close_v2 treats a null handle as a no-op, so the destructor needs no check.
  ~RawDb() { sqlite3_close_v2(db_); }
  // Copying is deleted because two copies would close the same handle twice.
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  // Runs one or more statements whose result rows are not wanted. Any error becomes a non-fatal
  // test failure, so the caller goes on and later expectations show the effect.
  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      ADD_FAILURE() << "raw exec " << sql << ": " << (err ? err : "?");
    }
    // sqlite3_exec allocates the message only on error, and freeing a null pointer does nothing.
    sqlite3_free(err);
  }
  // First column of the first row as text; nullopt for NULL or no row.
  std::optional<std::string> text(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    std::optional<std::string> out;
    // A failed prepare leaves s null, and sqlite3_finalize on null is a no-op, so both paths reach
    // the single finalize below.
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "raw prepare " << sql << ": " << sqlite3_errmsg(db_);
    } else if (sqlite3_step(s) == SQLITE_ROW && sqlite3_column_type(s, 0) != SQLITE_NULL) {
      // sqlite3_column_text renders numbers as decimal text, so counts and max(id) come back as
      // strings such as "5" and are compared as strings.
      out = std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    }
    sqlite3_finalize(s);
    return out;
  }
  // The detail lines of the query's plan.
  std::vector<std::string> plan(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    std::vector<std::string> out;
    // EXPLAIN QUERY PLAN is prepended here, so callers pass the query text exactly as the store
    // runs it.
    if (sqlite3_prepare_v2(db_, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &s, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "raw prepare " << sql << ": " << sqlite3_errmsg(db_);
    }
    // The null check keeps a failed prepare from being stepped. Each plan row's fourth column
    // (index 3) holds its detail text, such as "SCAN outbox USING INDEX ...".
    while (s != nullptr && sqlite3_step(s) == SQLITE_ROW) {
      out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 3)));
    }
    sqlite3_finalize(s);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// SQLite reports "USE TEMP B-TREE" when it must sort rows itself to satisfy ORDER BY. A plan
// containing it means every matching row is read and sorted before the LIMIT applies.
bool plan_sorts(const std::vector<std::string>& plan) {
  return std::any_of(plan.begin(), plan.end(),
                     [](const std::string& line) { return line.find("USE TEMP B-TREE") != std::string::npos; });
}

using test::mode_of;

// Each test gets a fresh temporary directory and a database path two directories below it, neither
// of which exists yet.
class OutboxStoreTest : public ::testing::Test {
 protected:
  // Because these nested directories are missing, every first open_store in a test exercises the
  // store's directory creation.
  void SetUp() override { db_path_ = dir_ / "state" / "nested" / "outbox.sqlite"; }

  // Opens the store at db_path_ and records a failure with the error's debug text if opening
  // fails. The store is moved out to the caller, whose scope decides when it closes.
  Outbox open_store() {
    auto store = Outbox::open(db_path_);
    EXPECT_TRUE(store) << store.error().debug();
    return std::move(*store);
  }
  // Reduces fetched rows to their payloads, so order checks read as lists like {"r1", "r0"}.
  static std::vector<std::string> payloads(const std::vector<OutboxRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.payload);
    return out;
  }

  // tmp_ is declared before dir_, so it is constructed first and dir_ can read its path during
  // member initialisation.
  test::TempDir tmp_{"qm-outbox-"};
  fs::path dir_ = tmp_.path();
  fs::path db_path_;
};

TEST_F(OutboxStoreTest, FreshPathGetsDirectoriesSchemaAndWal) {
  {
    // Scoped so the store is closed before the raw connection inspects the file.
    Outbox store = open_store();
    ASSERT_TRUE(store.enqueue("telemetry", "/api/ingest", R"({"a":1})", R"({"X-Agent-Key":"k"})", 1700000000));
    auto rows = store.fetch_batch(20);
    ASSERT_TRUE(rows) << rows.error().debug();
    ASSERT_EQ(rows->size(), 1u);
    // The row is compared as id, endpoint, payload, headers and attempts. The first id in a fresh
    // table is 1 and attempts start at 0. Kind and created_at are not part of the row, so they are
    // checked through the raw connection below.
    EXPECT_EQ((*rows)[0], (OutboxRow{1, "/api/ingest", R"({"a":1})", R"({"X-Agent-Key":"k"})", 0}));
  }
  RawDb raw(db_path_);
  // This is an exact text comparison: any change to the store's CREATE statements, including
  // whitespace and the newline inside the index statements, fails here.
  EXPECT_EQ(raw.text("SELECT sql FROM sqlite_master WHERE type='table' AND name='outbox'"),
            "CREATE TABLE outbox (id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, endpoint TEXT NOT NULL, "
            "payload BLOB NOT NULL, headers TEXT NOT NULL, created_at INTEGER NOT NULL, "
            "attempts INTEGER NOT NULL DEFAULT 0, last_error TEXT)");
  EXPECT_EQ(raw.text("SELECT sql FROM sqlite_master WHERE type='index' AND name='idx_outbox_created'"),
            "CREATE INDEX idx_outbox_created\nON outbox(created_at)");
  EXPECT_EQ(raw.text("SELECT sql FROM sqlite_master WHERE type='index' AND name='idx_outbox_attempts_created'"),
            "CREATE INDEX idx_outbox_attempts_created\nON outbox(attempts, created_at)");
  // The WAL setting is stored in the file itself, so a separate connection opened after the store
  // has closed still reads "wal".
  EXPECT_EQ(raw.text("PRAGMA journal_mode"), "wal");
  // typeof(payload) shows the string payload was stored with blob type, and last_error stays NULL
  // until a failure is marked.
  EXPECT_EQ(raw.text("SELECT kind || '|' || created_at || '|' || typeof(payload) || '|' || "
                     "coalesce(last_error, 'NULL') FROM outbox"),
            "telemetry|1700000000|blob|NULL");
}

// Every remote action asks whether its report is still queued: the question is answered from an index, also for
// a file made before the index existed.
TEST_F(OutboxStoreTest, HasRowLooksThePairUpInAnIndex) {
  // This is the table as it was before idx_outbox_kind_endpoint existed. It is created directly
  // through SQLite so the store meets it as an existing file.
  const std::string kOldLayout =
      "CREATE TABLE outbox (id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, endpoint TEXT NOT NULL, "
      "payload BLOB NOT NULL, headers TEXT NOT NULL, created_at INTEGER NOT NULL, "
      "attempts INTEGER NOT NULL DEFAULT 0, last_error TEXT);";
  fs::create_directories(db_path_.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path_.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, kOldLayout.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  Outbox store = open_store();
  // Fifty endpoints, "/e0" to "/e49", under one kind, each with a distinct created_at.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(store.enqueue("action_result", "/e" + std::to_string(i), "{}", "{}", i));
  RawDb raw(db_path_);
  // The plan is taken on the raw connection after the store has opened the file, which is when the
  // store could add its index.
  const std::vector<std::string> plan = raw.plan(kOutboxHasRowQuery);
  EXPECT_NE(std::find_if(plan.begin(), plan.end(),
                         [](const std::string& step) {
                           // "COVERING INDEX" means the answer comes from the index alone.
                           // starts_with allows for the column list that SQLite appends to the
                           // detail text.
                           return step.starts_with("SEARCH outbox USING COVERING INDEX idx_outbox_kind_endpoint");
                         }),
            plan.end())
      << ::testing::PrintToString(plan);
  // "/e70" was never stored although "/e7" was, so a prefix or pattern match would fail this case.
  // The telemetry case shows that kind is part of the lookup.
  for (const auto& [kind, endpoint, stored] : std::vector<std::tuple<const char*, const char*, bool>>{
           {"action_result", "/e7", true}, {"action_result", "/e70", false}, {"telemetry", "/e7", false}}) {
    Result<bool> found = store.has_row(kind, endpoint);
    ASSERT_TRUE(found) << found.error().debug();
    EXPECT_EQ(*found, stored) << kind << " " << endpoint;
  }
}

// (created_at, failed attempts) per row, in insertion order, and the expected fetch order by row index.
struct OrderCase {
  // Test-name suffix used by the instantiation below.
  const char* name;
  // One (created_at, failures) pair per row. Payload "rN" belongs to the Nth pair.
  std::vector<std::pair<std::int64_t, int>> rows;
  // Expected payloads in fetch order. An empty list means the order is left open.
  std::vector<std::string> expected;
};

class OutboxOrderTest : public OutboxStoreTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(OutboxOrderTest, FetchesFewestAttemptsThenOldest) {
  const OrderCase& c = GetParam();
  Outbox store = open_store();
  // Ids in a fresh AUTOINCREMENT table start at 1. Incrementing after each enqueue therefore makes
  // id the new row's id, so payload "r0" is id 1.
  std::int64_t id = 0;
  for (const auto& [created, failures] : c.rows) {
    ASSERT_TRUE(store.enqueue("k", "/e", "r" + std::to_string(id), "{}", created));
    ++id;
    // Each mark adds one attempt to the row just inserted and to no other row.
    for (int i = 0; i < failures; ++i) ASSERT_TRUE(store.mark_failure(id, "HTTP 503 Service Unavailable"));
  }
  auto rows = store.fetch_batch(20);
  ASSERT_TRUE(rows) << rows.error().debug();
  auto got = payloads(*rows);
  if (c.expected.empty()) {
    // Same second: both come back, in whatever order the database gives.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"r0", "r1"}));
  } else {
    EXPECT_EQ(got, c.expected);
  }
}

// Worked example for FewerAttemptsBeforeAge: rows are r0 (100, 3 failures), r1 (300, 1), r2 (200,
// 1) and r3 (400, 0). Fewest attempts first puts r3 ahead. r2 and r1 share one attempt and go
// oldest first, 200 before 300. r0, with three attempts, comes last, giving r3, r2, r1, r0.
INSTANTIATE_TEST_SUITE_P(Cases, OutboxOrderTest,
                         ::testing::Values(OrderCase{"OlderSecondFirst", {{101, 0}, {100, 0}}, {"r1", "r0"}},
                                           OrderCase{"SameSecondBothReturned", {{100, 0}, {100, 0}}, {}},
                                           OrderCase{"FailedRowGoesBehindNewer", {{100, 1}, {200, 0}}, {"r1", "r0"}},
                                           OrderCase{"FewerAttemptsBeforeAge",
                                                     {{100, 3}, {300, 1}, {200, 1}, {400, 0}},
                                                     {"r3", "r2", "r1", "r0"}},
                                           OrderCase{"ZeroSecondsSortFirst", {{5, 0}, {0, 0}}, {"r1", "r0"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// After a long outage the table holds a large backlog; each pass fetches its batch in index order instead of
// sorting every row. Files made before the index existed get it when the store opens them.
TEST_F(OutboxStoreTest, FetchReadsTheIndexInsteadOfSortingTheTable) {
  // This layout has only the created_at index, so its fetch plan must sort. The loop runs once on
  // a new file and once on this layout.
  const std::string kOldLayout =
      "CREATE TABLE outbox (id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, endpoint TEXT NOT NULL, "
      "payload BLOB NOT NULL, headers TEXT NOT NULL, created_at INTEGER NOT NULL, "
      "attempts INTEGER NOT NULL DEFAULT 0, last_error TEXT);"
      "CREATE INDEX idx_outbox_created ON outbox(created_at);";
  for (bool old_file : {false, true}) {
    SCOPED_TRACE(old_file ? "file of the older layout" : "new file");
    // Removes the previous pass's file, so each pass starts from either no file or the old layout.
    fs::remove_all(db_path_.parent_path());
    if (old_file) {
      fs::create_directories(db_path_.parent_path());
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(db_path_.c_str(), &db), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(db, kOldLayout.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(db);
      RawDb raw(db_path_);
      // Exactly one index exists before the store touches the file.
      EXPECT_EQ(raw.text("SELECT count(*) FROM sqlite_master WHERE type='index'"), "1");
      const std::vector<std::string> before = raw.plan(kOutboxFetchQuery);
      // Confirms the starting point: without the composite index, the fetch plan sorts.
      EXPECT_TRUE(plan_sorts(before)) << ::testing::PrintToString(before);
    }
    Outbox store = open_store();
    // created_at runs from 1000 down to 951, so r49 (id 50) is the oldest row.
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(store.enqueue("k", "/e", "r" + std::to_string(i), "{}", 1000 - i));
    // Failing id 50 gives r49 one attempt, which pushes it behind all 49 untried rows. The oldest
    // untried row is then r48 (created_at 952), which the check below expects to come first.
    ASSERT_TRUE(store.mark_failure(50, "x"));
    RawDb raw(db_path_);
    const std::vector<std::string> plan = raw.plan(kOutboxFetchQuery);
    EXPECT_FALSE(plan_sorts(plan)) << ::testing::PrintToString(plan);
    // A scan of the (attempts, created_at) index returns rows already in fetch order, so the LIMIT
    // can stop after 20 rows.
    EXPECT_NE(std::find(plan.begin(), plan.end(), "SCAN outbox USING INDEX idx_outbox_attempts_created"), plan.end())
        << ::testing::PrintToString(plan);
    auto rows = store.fetch_batch(20);
    ASSERT_TRUE(rows) << rows.error().debug();
    ASSERT_EQ(rows->size(), 20u);
    EXPECT_EQ(rows->front().payload, "r48");
  }
}

TEST_F(OutboxStoreTest, BatchLimitsAndDrain) {
  Outbox store = open_store();
  // Ascending created_at from 1000 to 1024 makes fetch order equal insertion order, r0 to r24.
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(store.enqueue("k", "/e", "r" + std::to_string(i), "{}", 1000 + i));

  // A zero limit succeeds with no rows rather than failing.
  auto empty = store.fetch_batch(0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  auto first = store.fetch_batch(20);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ((*first)[i].payload, "r" + std::to_string(i));
  // mark_success deletes the row, so the next batch starts after the 20 rows already delivered.
  for (const auto& r : *first) ASSERT_TRUE(store.mark_success(r.id));

  auto rest = store.fetch_batch(20);
  ASSERT_TRUE(rest);
  // Only the five remaining rows come back, still oldest first.
  EXPECT_EQ(payloads(*rest), (std::vector<std::string>{"r20", "r21", "r22", "r23", "r24"}));
}

// Rows stored together: every row that is not refused is stored and reported so, whatever the refusal does to
// the transaction they share (one statement undone, the whole transaction undone); the refused row alone fails.
TEST_F(OutboxStoreTest, RowsStoredTogetherFailOnlyOneByOne) {
  // One store is made per raise mode, and each trigger refuses only rows whose kind is 'bad'.
  struct Case {
    const char* name;
    const char* raise;  // how the refusing trigger ends the statement
  } cases[] = {{"statement undone", "ABORT"}, {"statement failed", "FAIL"}, {"transaction undone", "ROLLBACK"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the whole directory gives each case a new file without the previous case's trigger.
    std::filesystem::remove_all(db_path_.parent_path());
    Outbox store = open_store();
    // The trigger is created through a separate connection after the store has opened the file, so
    // the store first meets it when inserting.
    RawDb(db_path_).exec(std::string("CREATE TRIGGER refuse BEFORE INSERT ON outbox WHEN NEW.kind = 'bad' "
                                     "BEGIN SELECT RAISE(") +
                         c.raise + ", 'refused'); END;");
    // The third row is refused. The rows before and after it must still be stored, in their order.
    const std::vector<OutboxInsert> rows = {
        {"k", "/e", "a", "{}", 1}, {"k", "/e", "b", "{}", 1}, {"bad", "/e", "x", "{}", 1}, {"k", "/e", "c", "{}", 2}};
    // Returns one Status per input row, in input order.
    const std::vector<Status> results = store.enqueue_all(rows);
    ASSERT_EQ(results.size(), rows.size());
    EXPECT_TRUE(results[0] && results[1] && results[3]);
    ASSERT_FALSE(results[2]);
    // The trigger's RAISE message reaches the caller as the error's debug text.
    EXPECT_EQ(results[2].error().debug(), "refused");
    // With a negative limit, the fetch here returns all three stored rows.
    auto stored = store.fetch_batch(-1);
    ASSERT_TRUE(stored) << stored.error().debug();
    EXPECT_EQ(payloads(*stored), (std::vector<std::string>{"a", "b", "c"}));
    // The connection is out of the transaction: a later row commits on its own.
    EXPECT_TRUE(store.enqueue_all({{"k", "/e", "d", "{}", 3}, {"k", "/e", "e", "{}", 3}})[1]);
    // Five rows remain: a, b, c and the two later ones. The refused row was never kept.
    EXPECT_EQ(RawDb(db_path_).text("SELECT count(*) FROM outbox"), "5");
  }
}

// A row is found by its kind and its exact endpoint, as long as it is stored; text that looks like SQL or a
// pattern is only compared.
TEST_F(OutboxStoreTest, HasRowMatchesKindAndExactEndpoint) {
  Outbox store = open_store();
  // The two rows differ only in kind and in the segment of the endpoint between "actions/" and
  // "/complete".
  ASSERT_TRUE(store.enqueue("action_result", "/api/agent/actions/a1/complete", "{}", "{}", 1));
  ASSERT_TRUE(store.enqueue("telemetry", "/api/agent/actions/t1/complete", "{}", "{}", 2));
  struct Case {
    const char* kind;
    const char* endpoint;
    bool found;
  };
  // Case two is a prefix of a stored endpoint, case three puts a LIKE wildcard where the id goes,
  // case four pairs a stored endpoint with the wrong kind, and the last kind carries quote text.
  // Each must miss, so the lookup is a plain equality comparison of both values.
  for (const Case& c : {Case{"action_result", "/api/agent/actions/a1/complete", true},
                        Case{"action_result", "/api/agent/actions/a/complete", false},
                        Case{"action_result", "/api/agent/actions/%/complete", false},
                        Case{"action_result", "/api/agent/actions/t1/complete", false},
                        Case{"telemetry", "/api/agent/actions/t1/complete", true},
                        Case{"action_result' OR '1'='1", "/api/agent/actions/a1/complete", false}}) {
    auto has = store.has_row(c.kind, c.endpoint);
    ASSERT_TRUE(has) << has.error().debug();
    EXPECT_EQ(*has, c.found) << c.kind << " " << c.endpoint;
  }
  // Deleting id 1 removes the row, so the same lookup then answers false.
  ASSERT_TRUE(store.mark_success(1));
  auto gone = store.has_row("action_result", "/api/agent/actions/a1/complete");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

TEST_F(OutboxStoreTest, MarkFailureCountsAndKeepsLastError) {
  Outbox store = open_store();
  ASSERT_TRUE(store.enqueue("k", "/e", "p", "{}", 1));
  // After two failures, attempts is 2 and last_error holds only the latest message.
  ASSERT_TRUE(store.mark_failure(1, "first"));
  ASSERT_TRUE(store.mark_failure(1, "HTTP 401 Unauthorized"));
  auto rows = store.fetch_batch(20);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].attempts, 2);
  RawDb raw(db_path_);
  // last_error is not part of OutboxRow, so it is read through the raw connection.
  EXPECT_EQ(raw.text("SELECT last_error FROM outbox WHERE id = 1"), "HTTP 401 Unauthorized");
}

TEST_F(OutboxStoreTest, MarksOnUnknownIdSucceedAndChangeNothing) {
  Outbox store = open_store();
  ASSERT_TRUE(store.enqueue("k", "/e", "p", "{}", 1));
  // Ids 42 and -1 match no row, and marks on them succeed instead of reporting a missing row.
  EXPECT_TRUE(store.mark_success(42));
  EXPECT_TRUE(store.mark_failure(42, "x"));
  EXPECT_TRUE(store.mark_failure(-1, "x"));
  auto rows = store.fetch_batch(20);
  ASSERT_TRUE(rows);
  // The one real row is untouched and keeps attempts 0.
  EXPECT_EQ(*rows, (std::vector<OutboxRow>{{1, "/e", "p", "{}", 0}}));
}

TEST_F(OutboxStoreTest, DeletedIdsAreNeverReusedAcrossReopen) {
  {
    Outbox store = open_store();
    // This creates ids 1, 2 and 3. Deleting 3 and enqueuing q then gives q id 4, not 3.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(store.enqueue("k", "/e", "p", "{}", 1));
    ASSERT_TRUE(store.mark_success(3));
    ASSERT_TRUE(store.enqueue("k", "/e", "q", "{}", 2));
  }
  // After reopening, deleting 4 and enqueuing r gives r id 5. The highest id ever used survives
  // the close.
  Outbox store = open_store();
  ASSERT_TRUE(store.mark_success(4));
  ASSERT_TRUE(store.enqueue("k", "/e", "r", "{}", 3));
  auto rows = store.fetch_batch(20);
  ASSERT_TRUE(rows);
  std::vector<std::int64_t> ids;
  for (const auto& r : *rows) ids.push_back(r.id);
  // Rows 1 and 2 share created_at 1 and come before row 5, whose created_at is 3.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2, 5}));
}

TEST_F(OutboxStoreTest, ReopenKeepsRowsAndTheirState) {
  {
    Outbox store = open_store();
    ASSERT_TRUE(store.enqueue("telemetry", "/api/ingest", "a", "{}", 10));
    ASSERT_TRUE(store.enqueue("findings", "/api/agent/scan/findings", "b", "{}", 11));
    // Row 2 gets one attempt before the store closes.
    ASSERT_TRUE(store.mark_failure(2, "boom"));
  }
  Outbox store = open_store();
  auto rows = store.fetch_batch(20);
  ASSERT_TRUE(rows);
  // After reopening, row 2 still has one attempt, which also places it after row 1.
  EXPECT_EQ(*rows,
            (std::vector<OutboxRow>{{1, "/api/ingest", "a", "{}", 0}, {2, "/api/agent/scan/findings", "b", "{}", 1}}));
}

// Values come back byte for byte, including bytes SQL would mangle if it were ever built from text.
TEST_F(OutboxStoreTest, ValuesRoundTripUnchanged) {
  struct Case {
    std::string kind, endpoint, payload, headers;
  };
  // The cases are: all-empty strings; quotes and SQL text in every field; a payload holding a NUL
  // and bytes outside ASCII, built with an explicit length of 11 so the NUL is kept; non-ASCII
  // UTF-8 text; and a 1 MiB payload (1 << 20 bytes).
  const std::vector<Case> cases = {
      {"", "", "", ""},
      {"k'); DROP TABLE outbox; --", "/api/agent/actions/a'b/complete", "x'y", R"({"X-Agent-Key":"a'\"b"})"},
      {"k", "/e", std::string("\0\x01\xff\xfe binary", 11), "{}"},
      {"k", "/é/€", R"({"t":"ümlaut ✓"})", R"({"X-Agent-Key":"ключ"})"},
      {"k", "/e", std::string(1 << 20, 'z'), "{}"},
  };
  Outbox store = open_store();
  // All rows share created_at 7, so the fetch order among them is not fixed.
  for (const auto& c : cases) ASSERT_TRUE(store.enqueue(c.kind, c.endpoint, c.payload, c.headers, 7));
  auto rows = store.fetch_batch(20);
  ASSERT_TRUE(rows) << rows.error().debug();
  ASSERT_EQ(rows->size(), cases.size());
  // Sorting by id restores insertion order, so row i lines up with cases[i].
  std::sort(rows->begin(), rows->end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ((*rows)[i].endpoint, cases[i].endpoint) << i;
    EXPECT_EQ((*rows)[i].payload, cases[i].payload) << i;
    EXPECT_EQ((*rows)[i].headers, cases[i].headers) << i;
  }
  RawDb raw(db_path_);
  // Every payload, including those that look like text, is stored with blob type.
  EXPECT_EQ(raw.text("SELECT count(*) FROM outbox WHERE typeof(payload) = 'blob'"), std::to_string(cases.size()));
  // Kind is not returned by fetch, so the quoted kind of cases[1], which is row id 2, is read
  // through the raw connection.
  EXPECT_EQ(raw.text("SELECT kind FROM outbox WHERE id = 2"), cases[1].kind);
}

// Rows this store never writes (another program's, or an older layout) cannot be read: a fetch skips each one, names
// it once on stderr and leaves it in the table; the readable rows come back as usual and the store goes on working.
TEST_F(OutboxStoreTest, RowsThatCannotBeReadAreSkippedAndNamedOnce) {
  struct Case {
    const char* values;  // endpoint, payload, headers, attempts
    // The text expected inside the parentheses of the stderr line.
    const char* error;
  };
  // In these messages the fetched columns are numbered endpoint 1, payload 2, headers 3 and
  // attempts 4. Each case puts a value of the wrong type, or invalid text, into one of them.
  const std::vector<Case> cases = {
      {"'/e', 'text payload', '{}', 0", "Invalid column type Text at index: 2, name: payload"},
      {"'/e', 42, '{}', 0", "Invalid column type Integer at index: 2, name: payload"},
      {"x'2f65', x'00', '{}', 0", "Invalid column type Blob at index: 1, name: endpoint"},
      {"CAST(x'2fff' AS TEXT), x'00', '{}', 0", "Conversion error from type Text at index: 1, invalid utf-8"},
      {"'/e', x'00', CAST(x'c0af' AS TEXT), 0", "Conversion error from type Text at index: 3, invalid utf-8"},
      {"'/e', x'00', '{}', 1.5", "Invalid column type Real at index: 4, name: attempts"},
      {"'/e', x'00', '{}', 'two'", "Invalid column type Text at index: 4, name: attempts"},
  };
  { Outbox store = open_store(); }
  // The store was opened once just above, so the file and table exist before the raw connection,
  // which cannot create a file, opens it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values);
    RawDb raw(db_path_);
    raw.exec("DELETE FROM outbox");
    // The readable row /ok has created_at 1. The bad row below gets the case's values and
    // created_at 2.
    raw.exec("INSERT INTO outbox (kind, endpoint, payload, headers, created_at) VALUES ('k', '/ok', x'01', '{}', 1)");
    raw.exec(std::string("INSERT INTO outbox (kind, endpoint, payload, headers, attempts, created_at) VALUES ('k', ") +
             c.values + ", 2)");
    raw.exec("UPDATE outbox SET attempts = 0 WHERE endpoint = '/ok'");
    // The bad row was inserted last, so its id is the largest. The "?" fallback appears only if
    // the query returns nothing.
    const std::string bad_id = raw.text("SELECT max(id) FROM outbox").value_or("?");

    Outbox store = open_store();
    // Two passes run on the same store: the first must name the bad row, the second must print
    // nothing. The store therefore remembers which rows it has already named.
    for (int pass = 0; pass < 2; ++pass) {
      test::CapturedStderr captured;
      auto rows = store.fetch_batch(20);
      const std::string err = captured.take();
      ASSERT_TRUE(rows) << rows.error().debug();
      ASSERT_EQ(rows->size(), 1u);
      EXPECT_EQ((*rows)[0].endpoint, "/ok");
      // Worked example for the first case: ids are 1 and 2, so the line reads "Outbox: skipping
      // row 2 that cannot be read (Invalid column type Text at index: 2, name: payload)".
      EXPECT_EQ(err, pass == 0 ? "Outbox: skipping row " + bad_id + " that cannot be read (" + c.error + ")\n" : "")
          << "pass " << pass;
    }
    // The bad row is skipped but not deleted, so both rows remain.
    EXPECT_EQ(raw.text("SELECT count(*) FROM outbox"), "2");
    // bad_id - 1 is the readable row's id, since it was inserted just before. Deleting it still
    // works beside the unreadable row, leaving only that row.
    EXPECT_TRUE(store.mark_success(std::stoll(bad_id) - 1));
    EXPECT_EQ(raw.text("SELECT count(*) FROM outbox"), "1");
  }

  // Unreadable rows ahead of readable ones do not use up the batch.
  RawDb raw(db_path_);
  // Three unreadable rows at created_at 1 sort ahead of three readable rows at created_at 2.
  raw.exec("DELETE FROM outbox");
  for (int i = 0; i < 3; ++i) {
    raw.exec("INSERT INTO outbox (kind, endpoint, payload, headers, created_at) VALUES ('k', '/bad', 'text', '{}', 1)");
  }
  for (int i = 0; i < 3; ++i) {
    raw.exec("INSERT INTO outbox (kind, endpoint, payload, headers, created_at) VALUES ('k', '/ok', x'01', '{}', 2)");
  }
  Outbox store = open_store();
  test::CapturedStderr captured;
  // A limit of 2 still yields two readable rows, so the limit counts rows returned, not rows read.
  auto rows = store.fetch_batch(2);
  const std::string err = captured.take();
  ASSERT_TRUE(rows) << rows.error().debug();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].endpoint, "/ok");
  EXPECT_EQ((*rows)[1].endpoint, "/ok");
  // There is one line per unreadable row, because this store instance has not named them before.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3) << err;
  // A zero limit still returns an empty, successful result while unreadable rows are in the table.
  auto none = store.fetch_batch(0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(OutboxStoreTest, OpenFailures) {
  // A regular file placed where later cases expect a directory.
  fs::path file = dir_ / "plain-file";
  std::ofstream(file) << "x";
  // An existing directory that one case uses as the database path itself.
  fs::create_directories(dir_ / "a-directory");

  struct Case {
    fs::path path;
    std::string debug;
  };
  // The cases are: a file as the parent directory, a file two levels up, a directory as the
  // database, and a path with an embedded NUL.
  const std::vector<Case> cases = {
      {file / "outbox.sqlite",
       "create outbox dir \"" + file.string() + "\"\n\nCaused by:\n    Not a directory (os error 20)"},
      {file / "deeper" / "outbox.sqlite",
       "create outbox dir \"" + (file / "deeper").string() + "\"\n\nCaused by:\n    Not a directory (os error 20)"},
      {dir_ / "a-directory", "open outbox sqlite\n\nCaused by:\n    unable to open database file"},
      {fs::path(dir_.string() + std::string("/bad\0name.sqlite", 16)),
       "open outbox sqlite\n\nCaused by:\n    nul byte found in provided data at position: " +
           std::to_string(dir_.string().size() + 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    test::CapturedStderr captured;
    // Each failure must come back as an error value and write nothing to stderr.
    auto store = Outbox::open(c.path);
    std::string err = captured.take();
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().debug(), c.debug);
    EXPECT_EQ(err, "");
  }
  // The NUL case touched nothing at the shortened name.
  EXPECT_FALSE(fs::exists(dir_ / "bad"));
}

// Overwrites `length` bytes of the file at `offset` with 0xff.
void scribble(const fs::path& path, std::streamoff offset, size_t length) {
  // Opening for both input and output keeps the existing contents instead of truncating the file.
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  // Writing starts at offset. Bytes before it, and bytes from offset + length on, stay as they
  // were.
  f.seekp(offset);
  const std::string junk(length, '\xff');
  f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
}

// The file named by "moved it to {path}" in the store's line, checked against the dated form.
std::string moved_to(const std::string& db, const std::string& err) {
  // Group 1 is the finding in parentheses. Group 2 is the new path: the database path plus
  // ".corrupt-", then eight digits, "T", six digits and "Z", optionally followed by "-N".
  // regex_match must cover the whole string, so the output must be exactly this one line.
  const std::regex line("Outbox: " + db + " is damaged \\(([^)]*)\\); moved it to (" + db +
                        "\\.corrupt-[0-9]{8}T[0-9]{6}Z(-[0-9]+)?) and started a new outbox\n");
  std::smatch m;
  // An empty result tells the caller the line was missing, repeated or shaped differently.
  if (!std::regex_match(err, m, line)) return "";
  return m[2];
}

// A file that SQLite finds damaged would strand every report: it is moved aside under a dated name, with its
// journal, and a new outbox takes its place, with one line saying where the old one went. Found at open or by a
// later command, which then runs on the new outbox.
TEST_F(OutboxStoreTest, DamagedFileIsMovedAsideForANewOutbox) {
  const std::string db = db_path_.string();
  struct Case {
    const char* what;
    // Builds the damaged file inside a freshly emptied directory.
    std::function<void()> damage;
    // Whether open itself detects the damage and prints the line, or only the first fetch does.
    bool found_at_open;
    // SQLite's message, expected inside the line's parentheses.
    std::string finding;
  };
  const std::vector<Case> cases = {
      {"not a database",
       [&] {
         fs::create_directories(db_path_.parent_path());
         // 8192 bytes with no SQLite header, plus a fake WAL file whose content must not survive
         // beside the new database.
         test::put_file(db_path_, std::string(8192, 'g'));
         test::put_file(db + "-wal", "journal of the damaged file");
       },
       true, "file is not a database"},
      {"damaged table pages",
       [&] {
         {
           Outbox store = open_store();
           // 300 rows with 300-byte payloads extend the file well past the region overwritten
           // below.
           for (int i = 0; i < 300; ++i) ASSERT_TRUE(store.enqueue("k", "/e", std::string(300, 'p'), "{}", i));
         }
         // Overwrites three 4096-byte blocks starting at byte 20480. The start of the file
         // survives, so open succeeds and only reading the rows meets the damage.
         scribble(db_path_, 4096 * 5, 4096 * 3);
       },
       false, "database disk image is malformed"},
      {"damaged schema",
       [&] {
         { Outbox store = open_store(); }
         // Keeps the 100-byte SQLite file header and overwrites the rest of the first 4096 bytes,
         // where the schema begins, so open already detects the damage.
         scribble(db_path_, 100, 4096 - 100);
       },
       true, "database disk image is malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removing and recreating the temp directory clears every file the previous case left,
    // including earlier aside files.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    c.damage();
    // The bytes as they were before open, used to prove the aside file is the damaged file
    // unchanged.
    const std::string damaged_bytes = test::file_text(db_path_);

    test::CapturedStderr captured;
    auto store = Outbox::open(db_path_);
    std::string err = captured.take();
    ASSERT_TRUE(store) << store.error().debug();
    // The line must appear at open exactly when the case says the damage is found there.
    EXPECT_EQ(err.empty(), !c.found_at_open) << err;

    test::CapturedStderr captured_fetch;
    // In the late case this fetch detects the damage, moves the file and runs on the new outbox.
    // So in both kinds of case the result is empty and successful.
    auto rows = store->fetch_batch(20);
    err += captured_fetch.take();
    ASSERT_TRUE(rows) << rows.error().debug();
    EXPECT_TRUE(rows->empty());

    // err now holds the output of both open and the fetch, and together they must be exactly one
    // move line.
    const std::string aside = moved_to(db, err);
    ASSERT_NE(aside, "") << err;
    EXPECT_NE(err.find("(" + c.finding + ")"), std::string::npos) << err;
    EXPECT_EQ(test::file_text(aside), damaged_bytes);
    // The aside file is owner-only.
    EXPECT_EQ(mode_of(aside), 0600u);
    // No journal of the old file stays beside the new one (SQLite itself may empty a journal it cannot use).
    EXPECT_NE(test::file_text(db + "-wal"), "journal of the damaged file");
    // No shared-memory file is left under the aside name.
    EXPECT_FALSE(fs::exists(aside + "-shm"));

    // The new outbox works and is owner-only; opening it again says nothing.
    ASSERT_TRUE(store->enqueue("telemetry", "/api/ingest", "fresh", "{}", 5));
    rows = store->fetch_batch(20);
    ASSERT_TRUE(rows) << rows.error().debug();
    EXPECT_EQ(*rows, (std::vector<OutboxRow>{{1, "/api/ingest", "fresh", "{}", 0}}));
    EXPECT_EQ(mode_of(db_path_), 0600u);
    // Assigning an error result destroys the held Outbox, closing the new database before it is
    // opened again.
    store = fail("closed");
    test::CapturedStderr captured_reopen;
    // Reopening the fresh file finds no damage and prints nothing.
    EXPECT_TRUE(Outbox::open(db_path_));
    EXPECT_EQ(captured_reopen.take(), "");
  }
  // After the last case, the database path holds the new outbox.
  EXPECT_TRUE(fs::exists(dir_ / "state" / "nested" / "outbox.sqlite"));
}

// Moving aside never replaces an earlier file of the same name: the name gets a number instead.
TEST_F(OutboxStoreTest, DamagedFileNeverReplacesAnEarlierOneMovedAside) {
  const std::string db = db_path_.string();
  fs::create_directories(db_path_.parent_path());
  // Bytes that SQLite does not accept as a database, so open will move them aside.
  test::put_file(db_path_, std::string(8192, 'g'));
  // Every name the next few seconds can give is taken already.
  const auto now = std::chrono::system_clock::now();
  std::vector<std::string> taken;
  // Names for every second from one before now to five after are created. Whatever second the
  // store stamps, the plain name is already taken and it must add a number.
  for (int s = -1; s <= 5; ++s) {
    taken.push_back(db + ".corrupt-" + format_utc(now + std::chrono::seconds(s), "%Y%m%dT%H%M%SZ"));
    test::put_file(taken.back(), "moved aside earlier");
  }

  test::CapturedStderr captured;
  auto store = Outbox::open(db_path_);
  const std::string err = captured.take();
  ASSERT_TRUE(store) << store.error().debug();
  const std::string aside = moved_to(db, err);
  ASSERT_NE(aside, "") << err;
  // Each earlier file keeps its content.
  for (const auto& t : taken) EXPECT_EQ(test::file_text(t), "moved aside earlier") << t;
  // The numbered aside name holds the damaged file's 8192 bytes.
  EXPECT_EQ(test::file_text(aside), std::string(8192, 'g'));
}

// While another connection holds the write lock, WAL cannot be switched on: the store says so once and works in
// the rollback journal.
TEST_F(OutboxStoreTest, FallsBackToDeleteJournalWhenWalCannotBeSet) {
  { Outbox store = open_store(); }
  {
    RawDb raw(db_path_);
    // Switches the file back to the rollback journal, so the store must try to set WAL again when
    // it opens.
    raw.exec("PRAGMA journal_mode=DELETE");
  }
  RawDb locker(db_path_);
  // BEGIN IMMEDIATE with an uncommitted insert keeps the write lock, and changing to WAL needs
  // that lock.
  locker.exec("BEGIN IMMEDIATE");
  locker.exec(
      "INSERT INTO outbox (kind, endpoint, payload, headers, created_at) VALUES ('k', '/held', x'00', '{}', 1)");

  test::CapturedStderr captured;
  auto store = Outbox::open(db_path_);
  std::string err = captured.take();
  ASSERT_TRUE(store) << store.error().debug();
  // The open still succeeds, and the warning carries SQLite's reason in parentheses.
  EXPECT_EQ(err, "Outbox: WAL not available (database is locked); falling back to DELETE journal mode\n");

  // Committing releases the lock, so the store can now write.
  locker.exec("COMMIT");
  ASSERT_TRUE(store->enqueue("k", "/mine", "p", "{}", 2));
  auto rows = store->fetch_batch(20);
  ASSERT_TRUE(rows) << rows.error().debug();
  // Two rows come back: the locker's committed row and the store's own.
  EXPECT_EQ(rows->size(), 2u);
  // Seen from another connection, the file stayed in rollback mode.
  EXPECT_EQ(locker.text("PRAGMA journal_mode"), "delete");
  EXPECT_FALSE(fs::exists(db_path_.string() + "-wal"));
}

// A locked database is an error of that one command; the next command works.
TEST_F(OutboxStoreTest, BusyDatabaseFailsOneCommandOnly) {
  // A fresh store in WAL mode; the locker below acts as a second writer.
  Outbox store = open_store();
  {
    RawDb locker(db_path_);
    // Holds the write lock, so the store's insert cannot begin.
    locker.exec("BEGIN IMMEDIATE");
    auto r = store.enqueue("k", "/e", "p", "{}", 1);
    ASSERT_FALSE(r);
    // The command reports SQLite's busy message as its error.
    EXPECT_EQ(r.error().debug(), "database is locked");
    // Releases the lock before the next command.
    locker.exec("ROLLBACK");
  }
  // The same store writes once the lock is gone, so the failed command left it usable.
  EXPECT_TRUE(store.enqueue("k", "/e", "p", "{}", 1));
}

// Runs the mode tests under the umask given by the parameter.
class OutboxModeTest : public OutboxStoreTest, public ::testing::WithParamInterface<mode_t> {
 protected:
  void SetUp() override {
    OutboxStoreTest::SetUp();
    // Made first, so a umask without the owner's bits cannot keep the test itself out of the directory.
    fs::create_directories(db_path_.parent_path());
    // The previous mask is kept so TearDown can restore it. The umask is process-wide and would
    // otherwise carry into later tests.
    old_umask_ = ::umask(GetParam());
  }
  // Restores the umask before the base teardown runs.
  void TearDown() override {
    ::umask(old_umask_);
    OutboxStoreTest::TearDown();
  }
  // The umask in force before SetUp.
  mode_t old_umask_ = 0;
};

TEST_P(OutboxModeTest, DatabaseAndJournalFilesAreOwnerOnly) {
  const std::string db = db_path_.string();
  {
    Outbox store = open_store();
    // Under umask 0 nothing clears the group and other bits, so 0600 here shows the store narrows
    // the mode itself.
    EXPECT_EQ(mode_of(db_path_), 0600u);
    ASSERT_TRUE(store.enqueue("k", "/e", "secret", R"({"X-Agent-Key":"k"})", 1));
    // The write creates the WAL and shared-memory files, which must exist while the store is open.
    ASSERT_TRUE(fs::exists(db + "-wal"));
    ASSERT_TRUE(fs::exists(db + "-shm"));
    EXPECT_EQ(mode_of(db + "-wal"), 0600u);
    EXPECT_EQ(mode_of(db + "-shm"), 0600u);
  }
  // A rollback journal gets the database file's mode as well.
  {
    RawDb raw(db_path_);
    // The raw connection is the only one open, so it can switch to PERSIST. The insert then leaves
    // a -journal file on disk.
    raw.exec("PRAGMA journal_mode=PERSIST");
    raw.exec("INSERT INTO outbox (kind, endpoint, payload, headers, created_at) VALUES ('k', '/e', x'00', '{}', 1)");
    ASSERT_TRUE(fs::exists(db + "-journal"));
    EXPECT_EQ(mode_of(db + "-journal"), 0600u);
  }
}

// Files left wider by someone else (an older install, a copy) are narrowed when the store opens.
TEST_P(OutboxModeTest, ExistingWiderFilesAreNarrowed) {
  const std::string db = db_path_.string();
  { Outbox store = open_store(); }
  // The list includes "-journal", which a store in WAL mode does not create. Missing files are
  // made empty so all four can be widened.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::string p = db + suffix;
    if (!fs::exists(p)) std::ofstream(p).flush();
    // 0666 gives group and others read and write access.
    ASSERT_EQ(::chmod(p.c_str(), 0666), 0);
  }
  // Opening alone must narrow each of the four files back to 0600.
  Outbox store = open_store();
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::string p = db + suffix;
    EXPECT_EQ(mode_of(p), 0600u) << p;
  }
}

// Umasks range from none to 0277, which also clears the owner's write bit. The test names come out
// as umask0000, umask0022, umask0077 and umask0277.
INSTANTIATE_TEST_SUITE_P(Umasks, OutboxModeTest, ::testing::Values(mode_t{0}, mode_t{022}, mode_t{077}, mode_t{0277}),
                         [](const auto& info) {
                           char name[16];
                           // "umask" plus four octal digits and the terminator take 10 of the 16
                           // bytes.
                           std::snprintf(name, sizeof name, "umask%04o", static_cast<unsigned>(info.param));
                           return std::string(name);
                         });

}  // namespace
}  // namespace qm

// Two measurements, each against a baseline of the same run:
// - Enqueues through OutboxHandle (JSON writing, the command queue, the actor thread and the reply) against raw
//   SQLite inserts of the same rows into the store's own schema (the table and its three indexes, made by
//   Outbox::open) with the same settings (WAL, synchronous=NORMAL, the statement prepared once, autocommit, one
//   row per transaction), each row's JSON written inside the timed loop as enqueue_json writes it: the rate ratio
//   handle / raw with one caller (the target is at least 0.5). With one caller every enqueue waits for its reply,
//   so the actor stores one row per transaction, as the baseline does.
// - The drain's fetch of 20 rows from a large backlog (an outbox after a long outage), as time per fetch relative
//   to fetching 20 rows by primary key: the query and indexes of the older layout (every fetch sorts the table),
//   the store's query on its index, and Outbox::fetch_batch itself. The target is a small constant ratio that does
//   not grow with the backlog.
//
// Usage: bench_outbox [--dir DIR] [--rows N] [--rounds R] [--backlog B] [--fetches F]
//   DIR     where the temporary databases are created (default: the build's bench directory)
//   N       rows per timed round of enqueues (default 20000)
//   R       timed rounds per side, best one counts (default 3)
//   B       rows in the outbox the fetches read (default 100000)
//   F       fetches per timed round (default 2000; the older layout's fetch runs F / 200 times, at least 3)

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/outbox.hpp"
#include "core/outbox_actor.hpp"
#include "qm/json.hpp"

#ifndef QM_BENCH_DIR
#define QM_BENCH_DIR "."
#endif

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::ordered_json;

// A telemetry-sized report (a few hundred bytes of compact JSON).
ordered_json sample_payload(int i) {
  ordered_json procs = ordered_json::array();
  for (int p = 0; p < 4; ++p) {
    procs.push_back({{"pid", 1000 + p},
                     {"name", "proc-" + std::to_string(p)},
                     {"exePath", "/usr/bin/example"},
                     {"cpu", 0.5 * p},
                     {"memKb", 20480 + p}});
  }
  return {{"deviceId", "0f8fad5b-d9cb-469f-a165-70867728950e"},
          {"timestamp", "2025-03-01T10:15:30+00:00"},
          {"seq", i},
          {"processes", procs}};
}

const ordered_json kHeaders = {{"X-Agent-Key", "bench-agent-key-0123456789abcdef"}};

void remove_db(const fs::path& db) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(db.string() + suffix);
}

bool check(int rc, sqlite3* db, const char* what) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return true;
  std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
  return false;
}

// Raw inserts: the store's schema (made by Outbox::open, which also sets WAL), one connection opened like the
// store's with synchronous=NORMAL, the statement prepared once, one autocommit per row; each row's payload and
// headers written as compact JSON in the timed loop, as enqueue_json does.
double raw_rate(const fs::path& db_path, int rows) {
  remove_db(db_path);
  if (auto store = qm::Outbox::open(db_path); !store) {
    std::fprintf(stderr, "open: %s\n", store.error().debug().c_str());
    return 0;
  }
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  if (!check(sqlite3_open_v2(db_path.c_str(), &db, flags, nullptr), db, "open")) return 0;
  const char* setup = "PRAGMA journal_mode=WAL;PRAGMA synchronous=NORMAL;";
  if (!check(sqlite3_exec(db, setup, nullptr, nullptr, nullptr), db, "setup")) return 0;
  sqlite3_stmt* s = nullptr;
  const char* sql = "INSERT INTO outbox (kind, endpoint, payload, headers, created_at) VALUES (?1, ?2, ?3, ?4, ?5)";
  if (!check(sqlite3_prepare_v2(db, sql, -1, &s, nullptr), db, "prepare")) return 0;
  std::vector<ordered_json> payloads;
  payloads.reserve(rows);
  for (int i = 0; i < rows; ++i) payloads.push_back(sample_payload(i));

  auto t0 = Clock::now();
  for (int i = 0; i < rows; ++i) {
    const std::string p = qm::to_compact(payloads[i]);
    const std::string headers = qm::to_compact(kHeaders);
    sqlite3_bind_text(s, 1, "telemetry", -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 2, "/api/ingest", -1, SQLITE_STATIC);
    sqlite3_bind_blob64(s, 3, p.data(), p.size(), SQLITE_STATIC);
    sqlite3_bind_text64(s, 4, headers.data(), headers.size(), SQLITE_STATIC, SQLITE_UTF8);
    sqlite3_bind_int64(s, 5, 1740824130 + i / 1000);
    if (!check(sqlite3_step(s), db, "insert")) return 0;
    sqlite3_reset(s);
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  sqlite3_finalize(s);
  sqlite3_close_v2(db);
  return rows / secs;
}

// The same rows through the handle, from `callers` threads sharing the work.
double handle_rate(const fs::path& db_path, int rows, int callers) {
  remove_db(db_path);
  auto outbox = qm::OutboxHandle::start(db_path);
  if (!outbox) return 0;
  // Wait for the actor's start-up, so only enqueues are timed.
  if (!outbox->fetch_batch(0)) return 0;
  std::vector<ordered_json> payloads;
  payloads.reserve(rows);
  for (int i = 0; i < rows; ++i) payloads.push_back(sample_payload(i));

  std::atomic<bool> ok{true};
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&, c] {
      qm::OutboxHandle mine = *outbox;
      for (int i = c; i < rows; i += callers) {
        if (!mine.enqueue_json("telemetry", "/api/ingest", payloads[i], kHeaders)) ok = false;
      }
    });
  }
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!ok) {
    std::fprintf(stderr, "an enqueue failed\n");
    return 0;
  }
  return rows / secs;
}

// ---- fetch of one batch from a backlog --------------------------------------------------------------------

constexpr int kBatch = 20;

// The drain's query before its index existed; the table then had the created_at index only.
constexpr const char* kOldFetch =
    "SELECT id, endpoint, payload, headers, attempts FROM outbox ORDER BY attempts ASC, created_at ASC LIMIT ?1";
constexpr const char* kByPrimaryKey =
    "SELECT id, endpoint, payload, headers, attempts FROM outbox ORDER BY id ASC LIMIT ?1";

// A backlog of `rows` telemetry rows in the store's own layout: an outage in which some rows failed once or twice.
bool make_backlog(const fs::path& db_path, int rows) {
  remove_db(db_path);
  {
    auto store = qm::Outbox::open(db_path);
    if (!store) {
      std::fprintf(stderr, "open: %s\n", store.error().debug().c_str());
      return false;
    }
  }
  sqlite3* db = nullptr;
  if (!check(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), db, "open")) return false;
  bool ok = check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
  sqlite3_stmt* s = nullptr;
  const char* sql =
      "INSERT INTO outbox (kind, endpoint, payload, headers, created_at, attempts) VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
  ok = ok && check(sqlite3_prepare_v2(db, sql, -1, &s, nullptr), db, "prepare");
  const std::string headers = qm::to_compact(kHeaders);
  for (int i = 0; ok && i < rows; ++i) {
    const std::string p = qm::to_compact(sample_payload(i));
    sqlite3_bind_text(s, 1, "telemetry", -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 2, "/api/ingest", -1, SQLITE_STATIC);
    sqlite3_bind_blob64(s, 3, p.data(), p.size(), SQLITE_TRANSIENT);
    sqlite3_bind_text64(s, 4, headers.data(), headers.size(), SQLITE_STATIC, SQLITE_UTF8);
    sqlite3_bind_int64(s, 5, 1740824130 + i / 10);
    sqlite3_bind_int64(s, 6, i % 7 == 0 ? 2 : (i % 3 == 0 ? 1 : 0));
    ok = check(sqlite3_step(s), db, "insert");
    sqlite3_reset(s);
  }
  sqlite3_finalize(s);
  ok = ok && check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  sqlite3_close_v2(db);
  return ok;
}

// The same backlog as the older layout had it: without the index of the drain's order.
bool copy_without_fetch_index(const fs::path& from, const fs::path& to) {
  remove_db(to);
  std::error_code ec;
  fs::copy_file(from, to, ec);
  if (ec) {
    std::fprintf(stderr, "copy: %s\n", ec.message().c_str());
    return false;
  }
  sqlite3* db = nullptr;
  bool ok = check(sqlite3_open_v2(to.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), db, "open") &&
            check(sqlite3_exec(db, "DROP INDEX idx_outbox_attempts_created", nullptr, nullptr, nullptr), db, "drop");
  sqlite3_close_v2(db);
  return ok;
}

// Seconds per fetch of up to 20 rows with `sql` (a LIMIT parameter is bound to 20; without one, stepping stops
// at 20 rows as the store does), each prepared afresh like the store's, best round of `rounds`.
double fetch_seconds(const fs::path& db_path, const char* sql, int fetches, int rounds) {
  sqlite3* db = nullptr;
  if (!check(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr), db, "open")) {
    return 0;
  }
  double best = 0;
  std::size_t sink = 0;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    for (int f = 0; f < fetches; ++f) {
      sqlite3_stmt* s = nullptr;
      if (!check(sqlite3_prepare_v2(db, sql, -1, &s, nullptr), db, "prepare")) return 0;
      if (sqlite3_bind_parameter_count(s) > 0) sqlite3_bind_int64(s, 1, kBatch);
      for (int n = 0; n < kBatch && sqlite3_step(s) == SQLITE_ROW; ++n) {
        std::string payload(static_cast<const char*>(sqlite3_column_blob(s, 2)),
                            static_cast<size_t>(sqlite3_column_bytes(s, 2)));
        sink += payload.size() + static_cast<size_t>(sqlite3_column_int64(s, 0));
      }
      sqlite3_finalize(s);
    }
    double secs = std::chrono::duration<double>(Clock::now() - t0).count() / fetches;
    if (r == 0 || secs < best) best = secs;
  }
  sqlite3_close_v2(db);
  return sink > 0 ? best : 0;
}

// The same through the store itself.
double store_fetch_seconds(const fs::path& db_path, int fetches, int rounds) {
  auto store = qm::Outbox::open(db_path);
  if (!store) return 0;
  double best = 0;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    for (int f = 0; f < fetches; ++f) {
      auto rows = store->fetch_batch(kBatch);
      if (!rows || rows->size() != static_cast<size_t>(kBatch)) return 0;
    }
    double secs = std::chrono::duration<double>(Clock::now() - t0).count() / fetches;
    if (r == 0 || secs < best) best = secs;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = QM_BENCH_DIR;
  int rows = 20000;
  int rounds = 3;
  int backlog = 100000;
  int fetches = 2000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--dir") == 0)
      dir = argv[i + 1];
    else if (std::strcmp(argv[i], "--rows") == 0)
      rows = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--rounds") == 0)
      rounds = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--backlog") == 0)
      backlog = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--fetches") == 0)
      fetches = std::atoi(argv[i + 1]);
    else {
      std::fprintf(stderr, "usage: %s [--dir DIR] [--rows N] [--rounds R] [--backlog B] [--fetches F]\n", argv[0]);
      return 2;
    }
  }
  if (rows <= 0 || rounds <= 0 || backlog < kBatch || fetches <= 0) return 2;
  const fs::path raw_db = dir / ("bench_outbox_raw_" + std::to_string(::getpid()) + ".sqlite");
  const fs::path handle_db = dir / ("bench_outbox_handle_" + std::to_string(::getpid()) + ".sqlite");

  double best_raw = 0, best_handle = 0, best_handle4 = 0;
  for (int r = 0; r < rounds; ++r) {
    best_raw = std::max(best_raw, raw_rate(raw_db, rows));
    best_handle = std::max(best_handle, handle_rate(handle_db, rows, 1));
    best_handle4 = std::max(best_handle4, handle_rate(handle_db, rows, 4));
  }
  // Let the last actor close its database before the files go.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  remove_db(raw_db);
  remove_db(handle_db);
  if (best_raw <= 0 || best_handle <= 0) {
    std::fprintf(stderr, "benchmark failed\n");
    return 1;
  }
  std::printf("rows per round:             %d (best of %d)\n", rows, rounds);
  std::printf("raw SQLite inserts:         %.0f rows/s\n", best_raw);
  std::printf("OutboxHandle, 1 caller:     %.0f rows/s\n", best_handle);
  std::printf("OutboxHandle, 4 callers:    %.0f rows/s\n", best_handle4);
  std::printf("ratio handle/raw (1 caller): %.2f (target >= 0.5)\n", best_handle / best_raw);
  std::printf("ratio handle/raw (4 callers): %.2f\n", best_handle4 / best_raw);

  const fs::path after_db = dir / ("bench_outbox_backlog_" + std::to_string(::getpid()) + ".sqlite");
  const fs::path before_db = dir / ("bench_outbox_backlog_old_" + std::to_string(::getpid()) + ".sqlite");
  bool built = make_backlog(after_db, backlog) && copy_without_fetch_index(after_db, before_db);
  double by_key = 0, before = 0, after = 0, store = 0;
  if (built) {
    by_key = fetch_seconds(after_db, kByPrimaryKey, fetches, rounds);
    // Each of these sorts the whole backlog, so fewer of them are enough.
    before = fetch_seconds(before_db, kOldFetch, std::max(3, fetches / 200), rounds);
    after = fetch_seconds(after_db, qm::kOutboxFetchQuery, fetches, rounds);
    store = store_fetch_seconds(after_db, fetches, rounds);
  }
  remove_db(after_db);
  remove_db(before_db);
  if (by_key <= 0 || before <= 0 || after <= 0 || store <= 0) {
    std::fprintf(stderr, "fetch benchmark failed\n");
    return 1;
  }
  std::printf("\nfetch of %d from %d rows:   %d fetches per round (best of %d)\n", kBatch, backlog, fetches, rounds);
  std::printf("by primary key:             %.1f us\n", by_key * 1e6);
  std::printf("before (sorts the table):   %.1f us, ratio %.1f\n", before * 1e6, before / by_key);
  std::printf("after (drain index):        %.1f us, ratio %.1f\n", after * 1e6, after / by_key);
  std::printf("Outbox::fetch_batch(20):    %.1f us, ratio %.1f\n", store * 1e6, store / by_key);
  return 0;
}

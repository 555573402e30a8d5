// Tests of the outbox actor and its handle: round trips, the bounded queue, start-up failure, shutdown when the
// last handle goes, many concurrent callers, and durability of acknowledged rows across kill -9.
#include "core/outbox_actor.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qm/base/env.hpp"
#include "qm/base/time.hpp"
#include "qm/json.hpp"
#include "support/capture.hpp"
#include "support/temp_dir.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// ---- crash child ---------------------------------------------------------------------------------------------
// The crash test runs this test program again with these variables set; the child then only enqueues in a loop
// and reports each acknowledged sequence number on the pipe, until it is killed.
constexpr const char* kChildDbVar = "QM_OUTBOX_CRASH_CHILD_DB";
constexpr const char* kChildFdVar = "QM_OUTBOX_CRASH_CHILD_FD";
constexpr const char* kChildStartVar = "QM_OUTBOX_CRASH_CHILD_START";

// Callers at once in the crash child, so their enqueues wait behind each other and share transactions.
constexpr int kCrashChildCallers = 4;

[[noreturn]] void run_crash_child(const char* db, int fd, std::int64_t first) {
  auto handle = OutboxHandle::start(db);
  if (!handle) _exit(3);
  std::vector<std::thread> callers;
  for (int c = 0; c < kCrashChildCallers; ++c) {
    callers.emplace_back([&handle, fd, seq = first + c]() mutable {
      for (;; seq += kCrashChildCallers) {
        ordered_json payload = {{"seq", seq}, {"pad", std::string(200, 'p')}};
        if (!handle->enqueue_json("telemetry", "/api/ingest", payload, {{"X-Agent-Key", "k"}})) _exit(4);
        if (::write(fd, &seq, sizeof seq) != static_cast<ssize_t>(sizeof seq)) _exit(5);
      }
    });
  }
  for (auto& t : callers) t.join();
  _exit(6);
}

// Runs before the test framework starts when this process is a crash child.
const bool kIsCrashChild = [] {
  const auto db = process_env(kChildDbVar);
  const auto fd = process_env(kChildFdVar);
  const auto start = process_env(kChildStartVar);
  if (!db || !fd || !start) return false;
  run_crash_child(db->c_str(), std::atoi(fd->c_str()), std::atoll(start->c_str()));
}();

// ---- helpers ---------------------------------------------------------------------------------------------------

std::optional<std::string> query_text(const fs::path& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::optional<std::string> out;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    // The actor may still be finishing its close on a loaded machine.
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW &&
        sqlite3_column_type(s, 0) != SQLITE_NULL) {
      out = std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    } else {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    }
    sqlite3_finalize(s);
  } else {
    ADD_FAILURE() << "open " << db_path << ": " << sqlite3_errmsg(db);
  }
  sqlite3_close_v2(db);
  return out;
}

// Sends a raw enqueue command and hands back its reply.
std::future<Status> send_raw_enqueue(Sender<Cmd>& tx, const std::string& payload) {
  Cmd::Enqueue c{"k", "/e", payload, "{}", {}};
  auto reply = c.reply.get_future();
  EXPECT_TRUE(tx.send(Cmd{std::move(c)}));
  return reply;
}

class OutboxActorTest : public ::testing::Test {
 protected:
  void SetUp() override { db_path_ = dir_ / "var" / "lib" / "outbox.sqlite"; }

  OutboxHandle start() {
    auto h = OutboxHandle::start(db_path_);
    EXPECT_TRUE(h) << h.error().debug();
    return std::move(*h);
  }

  // The actor closes the connection when it ends; the last close of a WAL database removes its -wal file.
  bool wait_until_closed() {
    const fs::path wal = db_path_.string() + "-wal";
    for (int i = 0; i < 2000; ++i) {
      if (fs::exists(db_path_) && !fs::exists(wal)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  test::TempDir tmp_{"qm-outbox-actor-"};
  fs::path dir_ = tmp_.path();
  fs::path db_path_;
};

TEST_F(OutboxActorTest, EnqueueFetchAndMarkThroughTheHandle) {
  OutboxHandle outbox = start();
  const auto before = static_cast<std::int64_t>(unix_seconds_now());
  ordered_json payload = {{"deviceId", "dev-1"}, {"kind", "quick_scan"}, {"findings", ordered_json::array({1, "x"})}};
  ASSERT_TRUE(outbox.enqueue_json("findings", "/api/agent/scan/findings", payload, {{"X-Agent-Key", "key \"1\""}}));
  ASSERT_TRUE(outbox.enqueue_json("telemetry", "/api/ingest", {{"a", 1}}, {{"X-Agent-Key", "k2"}}));
  const auto after = static_cast<std::int64_t>(unix_seconds_now());

  auto rows = outbox.fetch_batch(20);
  ASSERT_TRUE(rows) << rows.error().debug();
  ASSERT_EQ(rows->size(), 2u);
  const OutboxRow& first = (*rows)[0].id == 1 ? (*rows)[0] : (*rows)[1];
  EXPECT_EQ(first,
            (OutboxRow{1, "/api/agent/scan/findings", R"({"deviceId":"dev-1","kind":"quick_scan","findings":[1,"x"]})",
                       R"({"X-Agent-Key":"key \"1\""})", 0}));
  auto headers = json::read_json<std::map<std::string, std::string>>(first.headers);
  ASSERT_TRUE(headers) << headers.error().debug();
  EXPECT_EQ(*headers, (std::map<std::string, std::string>{{"X-Agent-Key", "key \"1\""}}));

  auto created = query_text(db_path_, "SELECT created_at FROM outbox WHERE id = 1");
  ASSERT_TRUE(created);
  EXPECT_GE(std::stoll(*created), before);
  EXPECT_LE(std::stoll(*created), after);
  EXPECT_EQ(query_text(db_path_, "SELECT kind FROM outbox WHERE id = 2"), "telemetry");

  auto queued = outbox.has_row("telemetry", "/api/ingest");
  ASSERT_TRUE(queued) << queued.error().debug();
  EXPECT_TRUE(*queued);
  queued = outbox.has_row("findings", "/api/ingest");
  ASSERT_TRUE(queued);
  EXPECT_FALSE(*queued);

  ASSERT_TRUE(outbox.mark_failure(2, "HTTP 503 Service Unavailable"));
  ASSERT_TRUE(outbox.mark_success(1));
  ASSERT_TRUE(outbox.mark_success(99));
  rows = outbox.fetch_batch(20);
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (std::vector<OutboxRow>{{2, "/api/ingest", R"({"a":1})", R"({"X-Agent-Key":"k2"})", 1}}));
  EXPECT_EQ(query_text(db_path_, "SELECT last_error FROM outbox WHERE id = 2"), "HTTP 503 Service Unavailable");
}

// A database error is that command's reply; the actor goes on serving. A row that cannot be read is skipped by the
// fetch, said once on stderr, and the readable rows still come.
TEST_F(OutboxActorTest, DatabaseErrorIsOneReplyOnly) {
  OutboxHandle outbox = start();
  ASSERT_TRUE(outbox.enqueue_json("k", "/ok", 1, ordered_json::object()));
  ASSERT_EQ(query_text(db_path_, "SELECT count(*) FROM outbox"), "1");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db_path_.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "INSERT INTO outbox (kind, endpoint, payload, headers, created_at) "
                         "VALUES ('k', '/bad', 'text', '{}', 0)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);

  ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto locked = outbox.enqueue_json("k", "/e", 2, ordered_json::object());
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().debug(), "database is locked");
  ASSERT_EQ(sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close_v2(db);

  test::CapturedStderr captured;
  auto first = outbox.fetch_batch(20);
  auto second = outbox.fetch_batch(20);
  EXPECT_EQ(captured.take(),
            "Outbox: skipping row 2 that cannot be read (Invalid column type Text at index: 2, name: payload)\n");
  for (const auto* rows : {&first, &second}) {
    ASSERT_TRUE(*rows) << rows->error().debug();
    ASSERT_EQ((*rows)->size(), 1u);
    EXPECT_EQ((*rows)->front().endpoint, "/ok");
  }
  ASSERT_TRUE(outbox.mark_success(1));
  ASSERT_TRUE(outbox.enqueue_json("k", "/later", 3, ordered_json::object()));
  auto good = outbox.fetch_batch(20);
  ASSERT_TRUE(good) << good.error().debug();
  ASSERT_EQ(good->size(), 1u);
  EXPECT_EQ(good->front().endpoint, "/later");
}

// Commands queue while the actor is busy (here: not yet started); the 201st sender waits for room and then
// proceeds, and every command is answered.
TEST_F(OutboxActorTest, FullQueueMakesTheNextSenderWait) {
  auto ch = bounded_channel<Cmd>(kOutboxQueueCapacity);
  auto outbox = std::make_optional<OutboxHandle>(ch.first);
  std::vector<std::future<Status>> replies;
  for (size_t i = 0; i < kOutboxQueueCapacity; ++i)
    replies.push_back(send_raw_enqueue(ch.first, "p" + std::to_string(i)));
  {
    Cmd::Enqueue extra{"k", "/e", "x", "{}", {}};
    Cmd cmd{std::move(extra)};
    EXPECT_FALSE(ch.first.try_send(cmd)) << "the queue should hold exactly 200 commands";
  }

  std::atomic<bool> done{false};
  Status last_result;
  std::thread late([&] {
    last_result = outbox->enqueue_json("k", "/e", "late", ordered_json::object());
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done.load()) << "a sender must wait while 200 commands are queued";

  std::thread actor([&] { run_outbox_actor(db_path_, std::move(ch.second)); });
  for (auto& r : replies) EXPECT_TRUE(await_reply(std::move(r)));
  late.join();
  EXPECT_TRUE(last_result) << last_result.error().debug();

  // Dropping every sender ends the actor.
  outbox.reset();
  { auto gone = std::move(ch.first); }
  actor.join();
  EXPECT_EQ(query_text(db_path_, "SELECT count(*) FROM outbox"), "201");
  EXPECT_FALSE(fs::exists(db_path_.string() + "-wal"));
}

// Enqueues that wait together are stored together, but never past another command: a fetch between them sees
// the rows queued before it and not those queued after it.
TEST_F(OutboxActorTest, CommandsTakeEffectInArrivalOrder) {
  auto ch = bounded_channel<Cmd>(kOutboxQueueCapacity);
  std::vector<std::future<Status>> before, after;
  for (const char* p : {"a", "b", "c"}) before.push_back(send_raw_enqueue(ch.first, p));
  Cmd::FetchBatch fetch{100, {}};
  auto fetched = fetch.reply.get_future();
  ASSERT_TRUE(ch.first.send(Cmd{std::move(fetch)}));
  for (const char* p : {"d", "e"}) after.push_back(send_raw_enqueue(ch.first, p));
  { auto gone = std::move(ch.first); }  // the actor serves what waits, then ends

  run_outbox_actor(db_path_, std::move(ch.second));
  for (auto* replies : {&before, &after}) {
    for (auto& r : *replies) EXPECT_TRUE(await_reply(std::move(r)));
  }
  auto rows = await_reply(std::move(fetched));
  ASSERT_TRUE(rows) << rows.error().debug();
  std::vector<std::string> seen;
  for (const auto& r : *rows) seen.push_back(r.payload);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(query_text(db_path_, "SELECT count(*) FROM outbox"), "5");
}

// A failed start-up closes the queue: waiting commands are discarded with their replies, later sends fail, and
// nobody hangs.
TEST_F(OutboxActorTest, FailedOpenClosesTheQueueForGood) {
  fs::path file = dir_ / "not-a-dir";
  std::ofstream(file) << "x";
  const fs::path bad = file / "outbox.sqlite";

  auto ch = bounded_channel<Cmd>(kOutboxQueueCapacity);
  OutboxHandle outbox(ch.first);
  std::vector<std::future<Status>> waiting;
  for (int i = 0; i < 5; ++i) waiting.push_back(send_raw_enqueue(ch.first, "w"));

  test::CapturedStderr captured;
  run_outbox_actor(bad, std::move(ch.second));
  EXPECT_EQ(captured.take(), "Outbox open failed: create outbox dir \"" + file.string() +
                                 "\"\n\nCaused by:\n    Not a directory (os error 20)\n");

  for (auto& w : waiting) {
    auto r = await_reply(std::move(w));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().debug(), "channel closed");
  }
  auto e = outbox.enqueue_json("k", "/e", 1, ordered_json::object());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().debug(), "outbox actor channel closed");
  auto f = outbox.fetch_batch(20);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().debug(), "channel closed");
  auto s = outbox.mark_success(1);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().debug(), "channel closed");
  auto m = outbox.mark_failure(1, "x");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().debug(), "channel closed");
}

// The same through start(): it returns a handle at once; the failure shows once on stderr, and every call ends
// with one of the two closed errors, the enqueue's own text once the queue is closed.
TEST_F(OutboxActorTest, StartOnUnopenableDatabaseReportsOnceAndNeverHangs) {
  fs::path file = dir_ / "not-a-dir";
  std::ofstream(file) << "x";
  db_path_ = file / "outbox.sqlite";

  test::CapturedStderr captured;
  OutboxHandle outbox = start();
  Status r;
  for (int i = 0; i < 100000; ++i) {
    r = outbox.enqueue_json("k", "/e", i, ordered_json::object());
    ASSERT_FALSE(r);
    if (r.error().message() == "outbox actor channel closed") break;
    ASSERT_EQ(r.error().message(), "channel closed");
  }
  std::string err = captured.take();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "outbox actor channel closed");
  EXPECT_EQ(err, "Outbox open failed: create outbox dir \"" + file.string() +
                     "\"\n\nCaused by:\n    Not a directory (os error 20)\n");
  auto f = outbox.fetch_batch(20);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "channel closed");
}

TEST_F(OutboxActorTest, LastHandleGoneClosesDatabaseAndRestartKeepsRows) {
  {
    OutboxHandle outbox = start();
    OutboxHandle copy = outbox;  // NOLINT(performance-unnecessary-copy-initialization): a second handle
    ASSERT_TRUE(copy.enqueue_json("telemetry", "/api/ingest", {{"n", 1}}, {{"X-Agent-Key", "k"}}));
    ASSERT_TRUE(fs::exists(db_path_.string() + "-wal"));
  }
  ASSERT_TRUE(wait_until_closed()) << "the actor should close the database once every handle is gone";
  EXPECT_EQ(query_text(db_path_, "SELECT count(*) FROM outbox"), "1");

  OutboxHandle outbox = start();
  ASSERT_TRUE(outbox.enqueue_json("telemetry", "/api/ingest", {{"n", 2}}, {{"X-Agent-Key", "k"}}));
  auto rows = outbox.fetch_batch(20);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  std::set<std::string> payloads{(*rows)[0].payload, (*rows)[1].payload};
  EXPECT_EQ(payloads, (std::set<std::string>{R"({"n":1})", R"({"n":2})"}));
  std::set<std::int64_t> ids{(*rows)[0].id, (*rows)[1].id};
  EXPECT_EQ(ids, (std::set<std::int64_t>{1, 2}));
}

// Many threads enqueue through their own copies while others drain; nothing is lost or duplicated, and each
// caller gets its own answer.
TEST_F(OutboxActorTest, ManyConcurrentCallers) {
  constexpr int kProducers = 8;
  constexpr int kPerProducer = 250;
  OutboxHandle outbox = start();
  std::atomic<int> failures{0};
  std::atomic<bool> producing{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < kProducers; ++t) {
    threads.emplace_back([outbox, t, &failures] {
      for (int i = 0; i < kPerProducer; ++i) {
        ordered_json payload = {{"t", t}, {"i", i}};
        if (!outbox.enqueue_json("telemetry", "/api/ingest", payload, {{"X-Agent-Key", "k"}})) ++failures;
      }
    });
  }
  std::vector<std::thread> drainers;
  for (int d = 0; d < 2; ++d) {
    drainers.emplace_back([outbox, &producing, &failures] {
      while (producing) {
        auto rows = outbox.fetch_batch(20);
        if (!rows) {
          ++failures;
          continue;
        }
        for (const auto& r : *rows) {
          if (!outbox.mark_failure(r.id, "HTTP 500 Internal Server Error")) ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  producing = false;
  for (auto& d : drainers) d.join();
  EXPECT_EQ(failures.load(), 0);

  auto rows = outbox.fetch_batch(1'000'000);
  ASSERT_TRUE(rows) << rows.error().debug();
  std::set<std::string> seen;
  for (const auto& r : *rows) seen.insert(r.payload);
  EXPECT_EQ(rows->size(), static_cast<size_t>(kProducers * kPerProducer));
  EXPECT_EQ(seen.size(), static_cast<size_t>(kProducers * kPerProducer));
  for (int t = 0; t < kProducers; ++t) {
    for (int i = 0; i < kPerProducer; i += 49) {
      EXPECT_TRUE(seen.count(to_compact(ordered_json{{"t", t}, {"i", i}}))) << t << "/" << i;
    }
  }
  // Fewest attempts first holds across the whole result.
  for (size_t i = 1; i < rows->size(); ++i) ASSERT_LE((*rows)[i - 1].attempts, (*rows)[i].attempts);
}

// Every enqueue that was answered survives kill -9 of the process right after, also while several callers' rows
// are stored in one transaction; the database stays sound.
TEST_F(OutboxActorTest, AcknowledgedRowsSurviveKillNine) {
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::set<std::int64_t> acknowledged;
  std::int64_t next_seq = 0;
  // Kill after different amounts of work; each round reopens what the previous round left.
  for (int kill_after : {1, 150, 600}) {
    SCOPED_TRACE(kill_after);
    // Everything the child needs is built before fork; after it the child only duplicates a descriptor and execs.
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    env_text.push_back(std::string(kChildDbVar) + "=" + db_path_.string());
    env_text.push_back(std::string(kChildFdVar) + "=3");
    env_text.push_back(std::string(kChildStartVar) + "=" + std::to_string(next_seq));
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* const argv[] = {const_cast<char*>(exe.c_str()), nullptr};

    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(fds[1], 3);  // the copy does not close on exec
      ::execve(exe.c_str(), argv, envp.data());
      _exit(127);
    }
    ::close(fds[1]);
    std::int64_t seq = 0;
    int got = 0;
    bool killed = false;
    while (::read(fds[0], &seq, sizeof seq) == static_cast<ssize_t>(sizeof seq)) {
      acknowledged.insert(seq);
      next_seq = std::max(next_seq, seq + 1);
      if (++got == kill_after && !killed) {
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        killed = true;
      }
    }
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(killed) << "child ended by itself with status " << status;
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    next_seq += 1000;  // numbers the child may have stored without reporting them stay unique
    // No clean close happened: the log is still there and the reopen below has to recover from it.
    EXPECT_TRUE(fs::exists(db_path_.string() + "-wal"));

    auto store = Outbox::open(db_path_);
    ASSERT_TRUE(store) << store.error().debug();
    auto rows = store->fetch_batch(10'000'000);
    ASSERT_TRUE(rows) << rows.error().debug();
    std::set<std::int64_t> stored;
    for (const auto& r : *rows) {
      auto doc = json::parse(r.payload);
      ASSERT_TRUE(doc) << doc.error().debug();
      const json::Value* seq_value = doc->find("seq");
      ASSERT_TRUE(seq_value != nullptr && seq_value->as_i64()) << r.payload;
      stored.insert(*seq_value->as_i64());
    }
    for (std::int64_t s : acknowledged) ASSERT_TRUE(stored.count(s)) << "acknowledged row " << s << " lost";
    EXPECT_EQ(query_text(db_path_, "PRAGMA integrity_check"), "ok");
  }
  EXPECT_GE(acknowledged.size(), 751u);
}

}  // namespace
}  // namespace qm

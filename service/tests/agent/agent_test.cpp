/*
 * Tests the agent service end to end and piece by piece, with real HTTP against a loopback
 * backend. The piece tests cover five areas: parsing of the header JSON stored with outbox rows,
 * resending of outbox rows through a FakeOutbox that records fetch limits and outcomes, and the
 * draining of service events with the deep-scan gates. They also cover loading the bloom filter at
 * start-up and whole runs of run_agent_service. AgentRun drives those runs with a stop already
 * requested, so each run does start-up and exactly one pass, and reads its input from a fake /proc
 * tree that fake_machine writes. The tests then check stdout and stderr line by line, the requests
 * the server saw, the saved config and the outbox database.
 */
#include "agent/agent.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>
#include "support/http_server.hpp"
#include "support/loopback.hpp"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/stats.hpp"
#include "core/support/fake_outbox.hpp"
#include "detection/intel/local_bloom.hpp"
#include "qm/net/http.hpp"
#include "qm/sys/files.hpp"
#include "qm/sys/sha256.hpp"
#include "support/capture.hpp"
#include "support/temp_dir.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::Pair;

// ---------------------------------------------------------------------------------------------- test doubles

using test::SeenRequest;

// One canned answer; TestServer fails the test when reason is not the standard phrase for status.
struct ServerReply {
  int status = 200;
  std::string reason = "OK";  // the standard phrase of `status`, which is what the server sends
  std::string body;
};

// A backend on 127.0.0.1 that answers every request with `handler` (no Content-Type) and records it.
class TestServer {
 public:
  explicit TestServer(std::function<ServerReply(const SeenRequest&)> handler) {
    // Every method and path reaches the handler, which sees the request as recorded.
    server_.any([handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
      const ServerReply reply = handler(SeenRequest::of(req));
      // http_status_text gives "<code> <phrase>", so the check compares it with the status and
      // reason joined the same way.
      if (http_status_text(reply.status) != std::to_string(reply.status) + " " + reply.reason)
        ADD_FAILURE() << "not the standard reason phrase: " << reply.status << " " << reply.reason;
      // The empty third field means the reply carries no Content-Type.
      test::Reply{reply.status, reply.body, ""}.write_to(res);
    });
  }
  std::string url() const { return server_.url(); }
  std::vector<SeenRequest> requests() const { return server_.seen(); }
  std::vector<SeenRequest> requests_to(const std::string& path) const { return server_.seen_at(path); }

 private:
  test::LoopbackServer server_;
};

using test::FakeOutbox;

OutboxRow row(std::int64_t id, std::string endpoint, std::string payload, std::string headers) {
  return OutboxRow{id, std::move(endpoint), std::move(payload), std::move(headers), 0};
}

using Captured = test::Printed;
using test::capture;
using test::lines_of;

using test::TempDir;

// ----------------------------------------------------------------------------------------- stored headers

TEST(StoredRequestHeaders, KeepsStringEntriesOfAnObjectOnly) {
  struct Case {
    const char* text;
    HttpHeaders expected;
  };
  // Only an object parsed in full counts: empty text, non-JSON, arrays, bare strings and trailing
  // text all give no headers. Numbers, nulls and nested objects are dropped, empty strings are
  // kept, and a repeated name keeps its last value.
  const Case cases[] = {
      {"", {}},
      {"not json", {}},
      {"[\"X-A\", \"b\"]", {}},
      {"\"X-A\"", {}},
      {"{}", {}},
      {"{\"X-Agent-Key\":\"k1\",\"X-Num\":5,\"X-Null\":null,\"X-Obj\":{\"a\":\"b\"},\"X-B\":\"\"}",
       {{"X-Agent-Key", "k1"}, {"X-B", ""}}},
      {"{\"X-A\":\"1\",\"X-B\":\"2\",\"X-A\":\"3\"}", {{"X-A", "3"}, {"X-B", "2"}}},
      {"{\"X-A\":\"1\"} trailing", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(stored_request_headers(c.text), c.expected) << c.text;
}

// ---------------------------------------------------------------------------------------------- outbox flush

TEST(FlushOutbox, ResendsEveryRowAndRecordsEachOutcome) {
  // Routing by target gives one outcome per row: rows 1 and 3 are refused, row 2 is accepted with
  // 202.
  TestServer server([](const SeenRequest& r) {
    if (r.target == "/api/a") return ServerReply{401, "Unauthorized", "who?"};
    if (r.target == "/api/c") return ServerReply{503, "Service Unavailable", ""};
    return ServerReply{202, "Accepted", ""};
  });
  FakeOutbox outbox({.batch = std::vector<OutboxRow>{
                         row(1, "/api/a", "{\"x\":1}", "not json"),
                         row(2, "/api/b", "raw \x01 bytes", "{\"X-Agent-Key\":\"key-1\",\"X-Count\":3}"),
                         row(3, "/api/c", "", "{}"),
                     }});
  RwLocked<ConnectivityHealth> health;
  // The trailing "//" on the base address checks that it is joined to each row's endpoint with a
  // single slash.
  const Captured io =
      capture([&] { flush_outbox(test::loopback_client(), outbox.handle(), server.url() + "//", 20, health); });

  EXPECT_EQ(io.out, "");
  EXPECT_EQ(io.err, "");
  // The flush fetches once, with the batch limit it was given.
  EXPECT_THAT(outbox.fetch_limits(), ElementsAre(20));
  EXPECT_THAT(outbox.successes(), ElementsAre(2));
  // A refused row is recorded as "HTTP <code> <reason>"; the response body ("who?") is not
  // included.
  EXPECT_THAT(outbox.failures(),
              ElementsAre(Pair(1, "HTTP 401 Unauthorized"), Pair(3, "HTTP 503 Service Unavailable")));
  // Row 2's 2xx answer counts as a backend contact even though other rows in the pass failed.
  EXPECT_TRUE(health.get().last_ok.has_value());

  const std::vector<SeenRequest> seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/a");  // one '/' however many the base address ends with
  EXPECT_EQ(seen[0].body, "{\"x\":1}");
  EXPECT_EQ(seen[1].body, "raw \x01 bytes");
  // Only string headers from the stored JSON are sent, so X-Count (a number) is not, and the
  // unparsable headers of row 1 send nothing extra.
  EXPECT_EQ(seen[1].header("x-agent-key"), "key-1");
  EXPECT_EQ(seen[1].header("x-count"), std::nullopt);
  for (const SeenRequest& r : seen) {
    // Resent rows carry only their stored headers, never a Content-Type.
    EXPECT_EQ(r.header("content-type"), std::nullopt) << r.target;
    if (r.target != "/api/b") {
      EXPECT_EQ(r.header("x-agent-key"), std::nullopt) << r.target;
    }
  }
}

// A read-only outbox cannot drop delivered rows, which go out again every pass: each failed mark_success is said.
TEST(FlushOutbox, FailedMarksOfDeliveredRowsArePrinted) {
  TestServer server([](const SeenRequest& r) {
    if (r.target == "/api/refused") return ServerReply{503, "Service Unavailable", ""};
    return ServerReply{200, "OK", ""};
  });
  FakeOutbox outbox(
      {.batch = std::vector<OutboxRow>{row(3, "/api/ingest", "{}", "{}"), row(4, "/api/refused", "{}", "{}"),
                                       row(5, "/api/ingest", "{}", "{}")},
       .marks = fail(Error("attempt to write a readonly database"))});
  RwLocked<ConnectivityHealth> health;
  const Captured io =
      capture([&] { flush_outbox(test::loopback_client(), outbox.handle(), server.url(), 20, health); });
  EXPECT_EQ(io.out, "");
  // Each delivered row whose mark_success fails gets one stderr line with its id; row 4 was
  // refused, so it gets no such line.
  EXPECT_EQ(io.err,
            "Outbox mark_success failed for row 3: attempt to write a readonly database\n"
            "Outbox mark_success failed for row 5: attempt to write a readonly database\n");
  EXPECT_THAT(outbox.successes(), ElementsAre(3, 5));
  EXPECT_THAT(outbox.failures(), ElementsAre(Pair(4, "HTTP 503 Service Unavailable")));
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST(FlushOutbox, FailedAnswersLeaveTheHealthAlone) {
  // A pass in which every answer is a failure does not touch last_ok.
  TestServer server([](const SeenRequest&) { return ServerReply{500, "Internal Server Error", "no"}; });
  FakeOutbox outbox({.batch = std::vector<OutboxRow>{row(7, "/api/ingest", "{}", "{}")}});
  RwLocked<ConnectivityHealth> health;
  flush_outbox(test::loopback_client(), outbox.handle(), server.url(), 20, health);
  EXPECT_THAT(outbox.failures(), ElementsAre(Pair(7, "HTTP 500 Internal Server Error")));
  EXPECT_FALSE(health.get().last_ok.has_value());
}

TEST(FlushOutbox, TransportFailureRecordsTheClientError) {
  FakeOutbox outbox(
      {.batch = std::vector<OutboxRow>{row(4, "/api/ingest?token=secret", "{}", "{}"), row(5, "/x", "", "{}")}});
  RwLocked<ConnectivityHealth> health;
  // The closed port makes every send fail at the transport, so each row gets a failure and the
  // flush goes on to the next one.
  flush_outbox(test::loopback_client(), outbox.handle(), test::closed_port_url(), 20, health);
  const auto failures = outbox.failures();
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].first, 4);
  EXPECT_THAT(failures[0].second, HasSubstr("error sending request for url ("));
  // The recorded error names the URL but must not contain its query string.
  EXPECT_THAT(failures[0].second, Not(HasSubstr("secret")));
  EXPECT_EQ(failures[1].first, 5);
  EXPECT_THAT(outbox.successes(), IsEmpty());
}

TEST(FlushOutbox, EmptyOutboxSendsNothing) {
  TestServer server([](const SeenRequest&) { return ServerReply{}; });
  FakeOutbox outbox({.batch = std::vector<OutboxRow>{}});
  RwLocked<ConnectivityHealth> health;
  const Captured io =
      capture([&] { flush_outbox(test::loopback_client(), outbox.handle(), server.url(), 20, health); });
  EXPECT_EQ(io.out + io.err, "");
  EXPECT_THAT(server.requests(), IsEmpty());
  // Even an empty batch costs one fetch, with the given limit.
  EXPECT_THAT(outbox.fetch_limits(), ElementsAre(20));
}

TEST(FlushOutbox, FetchFailureIsReportedWithItsOutermostText) {
  TestServer server([](const SeenRequest&) { return ServerReply{}; });
  FakeOutbox outbox({.batch = fail(Error("disk I/O error").context("outbox fetch"))});
  RwLocked<ConnectivityHealth> health;
  const Captured io =
      capture([&] { flush_outbox(test::loopback_client(), outbox.handle(), server.url(), 20, health); });
  EXPECT_EQ(io.out, "");
  // Only the outermost context ("outbox fetch") is printed, not the inner "disk I/O error", and
  // nothing is sent.
  EXPECT_EQ(io.err, "Outbox fetch failed: outbox fetch\n");
  EXPECT_THAT(server.requests(), IsEmpty());
}

// ---------------------------------------------------------------------------------------------- event drain

AgentPolicy policy_with(bool deep_scan_enabled, bool skip_if_on_battery) {
  AgentPolicy p;
  AgentRuntimePolicy runtime;
  runtime.scans.deep_scan_enabled = deep_scan_enabled;
  runtime.performance.skip_if_on_battery = skip_if_on_battery;
  p.agent = runtime;
  return p;
}

// The references below point into the shared states inside handles, so a test can read and change
// what drain_events sees.
struct DrainFixture {
  std::pair<ServiceEventSender, ServiceEventReceiver> channel = service_event_channel();
  RunHandles handles = [] {
    RunHandles h;
    h.protection_paused = std::make_shared<std::atomic<bool>>(false);
    h.deep_scan_state = make_shared_deep_scan_state();
    h.policy_state = make_shared_policy_state();
    return h;
  }();
  std::atomic<bool>& paused = *handles.protection_paused;
  RwLocked<DeepScanState>& deep_scan = *handles.deep_scan_state;
  bool manual_update = false;
  RwLocked<AgentPolicyState>& policy = *handles.policy_state;
  Config& config = handles.config;
  int battery_reads = 0;
  int cpu_samples = 0;
  bool cpu_busy = false;
  bool on_battery = false;
  int scans_started = 0;

  Captured drain(const std::vector<ServiceEvent>& events) {
    // All events are queued before draining, so one drain sees them together in order.
    for (const ServiceEvent& e : events) EXPECT_TRUE(channel.first.send(e).has_value());
    DrainContext context{handles, channel.second, manual_update,
                         ScanGates{[this](const EffectivePolicy&) {
                                     ++cpu_samples;
                                     return cpu_busy;
                                   },
                                   [this] {
                                     ++battery_reads;
                                     return on_battery;
                                   }},
                         [this] {
                           // The state is marked running before the task starts.
                           EXPECT_TRUE(deep_scan.get().running);
                           ++scans_started;
                         }};
    // The receiver is borrowed, so later drains on the same fixture see whatever earlier ones left
    // in the channel.
    return capture([&] { drain_events(context); });
  }
};

TEST(DrainEvents, PauseRequestsAreAppliedInOrderAndTheLastOneWins) {
  DrainFixture f;
  // One stdout line per pause event, applied in order; after true then false the flag ends false.
  const Captured io = f.drain({ServiceEvent::pause_requested(true), ServiceEvent::pause_requested(false)});
  EXPECT_EQ(io.out, "Protection paused: true\nProtection paused: false\n");
  EXPECT_FALSE(f.paused.load());
  f.drain({ServiceEvent::pause_requested(true)});
  EXPECT_TRUE(f.paused.load());
}

TEST(DrainEvents, CancelAndUpdateRequestsSetTheirFlags) {
  DrainFixture f;
  const Captured io = f.drain({ServiceEvent::deep_scan_cancel_requested(), ServiceEvent::update_check_requested()});
  EXPECT_EQ(io.out + io.err, "");
  // A cancel request only sets cancel_requested; it neither starts nor stops a scan.
  EXPECT_TRUE(f.deep_scan.get().cancel_requested);
  EXPECT_FALSE(f.deep_scan.get().running);
  // The update-check event raises the fixture's manual_update flag through the context.
  EXPECT_TRUE(f.manual_update);
}

TEST(DrainEvents, EmptiesTheQueueAndStopsAtAClosedChannel) {
  DrainFixture f;
  f.drain({ServiceEvent::update_check_requested()});
  // The first drain left nothing in the queue.
  EXPECT_FALSE(f.channel.second.try_recv().has_value());
  f.channel.first = service_event_channel().first;  // the agent's channel loses its only sender
  // With no sender left, the drain must return rather than wait, and print nothing.
  const Captured io = f.drain({});
  EXPECT_EQ(io.out + io.err, "");
}

TEST(DrainEvents, DeepScanRequestGates) {
  struct Case {
    const char* name;
    std::optional<AgentPolicy> policy;
    bool cpu_busy, on_battery, running;
    std::string err;
    int battery_reads;
  };
  // The rows trace the gate order. A disabled policy stops before any gate. A busy CPU stops
  // before the battery is read, so battery_reads is 0. Battery is read only when
  // skip_if_on_battery is set: the "battery not asked for" row gets past it even on battery and
  // reaches the running check. With no policy, the battery is not read.
  const Case cases[] = {
      {"disabled by policy", policy_with(false, true), false, true, false,
       "Deep scan request ignored: deepScanEnabled=false\n", 0},
      {"cpu gate", policy_with(true, true), true, true, false,
       "Deep scan request ignored: skip gate hit (cpu/battery)\n", 0},
      {"battery gate", policy_with(true, true), false, true, false,
       "Deep scan request ignored: skip gate hit (cpu/battery)\n", 1},
      {"battery not asked for", policy_with(true, false), false, true, true,
       "Deep scan request ignored: already running\n", 0},
      {"already running", std::nullopt, false, false, true, "Deep scan request ignored: already running\n", 0},
      {"allowed", std::nullopt, false, false, false, "", 0},
  };
  for (const Case& c : cases) {
    DrainFixture f;
    f.policy.set(AgentPolicyState{c.policy, std::nullopt});
    f.cpu_busy = c.cpu_busy;
    f.on_battery = c.on_battery;
    f.deep_scan.write([&](DeepScanState& s) {
      s.running = c.running;
      // Non-zero progress and a pending cancel make both outcomes visible: a refusal must leave
      // these fields as they are, and an acceptance must reset them.
      s.cancel_requested = true;
      s.percent = 100;
      s.scanned = s.total = 7;
      s.last_path = "/last";
    });
    const DeepScanState before = f.deep_scan.get();
    const Captured io = f.drain({ServiceEvent::deep_scan_requested()});
    EXPECT_EQ(io.err, c.err) << c.name;
    EXPECT_EQ(io.out, "") << c.name;
    EXPECT_EQ(f.battery_reads, c.battery_reads) << c.name;
    if (c.err.empty()) {
      // Accepted: marked running with its progress reset (an old cancel request cleared), and started once.
      DeepScanState started = before;
      // The expected state is derived from the same starting state through reset_for_start, so the
      // test does not repeat which fields it resets.
      started.reset_for_start();
      EXPECT_EQ(f.deep_scan.get(), started) << c.name;
      EXPECT_EQ(f.scans_started, 1) << c.name;
    } else {
      EXPECT_EQ(f.deep_scan.get(), before) << c.name;
      EXPECT_EQ(f.scans_started, 0) << c.name;
    }
  }
}

TEST(DrainEvents, RepeatedDeepScanRequestsAskTheGatesOncePerDrain) {
  struct Case {
    const char* name;
    std::optional<AgentPolicy> policy;
    bool cpu_busy, on_battery, running;
    std::string line;
    int cpu_samples, battery_reads;  // per drain
  };
  const Case cases[] = {
      {"disabled by policy", policy_with(false, true), false, false, false,
       "Deep scan request ignored: deepScanEnabled=false\n", 0, 0},
      {"cpu gate", policy_with(true, true), true, false, false,
       "Deep scan request ignored: skip gate hit (cpu/battery)\n", 1, 0},
      {"battery gate", policy_with(true, true), false, true, false,
       "Deep scan request ignored: skip gate hit (cpu/battery)\n", 1, 1},
      {"already running", policy_with(true, true), false, false, true, "Deep scan request ignored: already running\n",
       1, 1},
      {"allowed", std::nullopt, false, false, false, "", 1, 0},
  };
  // Many identical requests in one drain show the gates are sampled once per drain, not once per
  // request.
  constexpr int kRequests = 400;
  for (const Case& c : cases) {
    DrainFixture f;
    f.policy.set(AgentPolicyState{c.policy, std::nullopt});
    f.cpu_busy = c.cpu_busy;
    f.on_battery = c.on_battery;
    f.deep_scan.write([&](DeepScanState& s) { s.running = c.running; });
    std::vector<ServiceEvent> events;
    for (int i = 0; i < kRequests; ++i) {
      events.push_back(ServiceEvent::deep_scan_requested());
      if (i == 1) events.push_back(ServiceEvent::update_check_requested());  // other events between them
    }
    // An accepted first request starts the scan; every later one finds it running.
    const bool accepted = c.line.empty();
    std::string every_line;
    for (int i = 0; i < kRequests; ++i)
      every_line += accepted && i > 0 ? "Deep scan request ignored: already running\n" : c.line;

    const Captured io = f.drain(events);
    // Each request still gets the line of the verdict; the gates were asked once.
    EXPECT_EQ(io.err, every_line) << c.name;
    // In the "already running" row the gates are still sampled once, because the running check
    // comes after them.
    EXPECT_EQ(f.cpu_samples, c.cpu_samples) << c.name;
    EXPECT_EQ(f.battery_reads, c.battery_reads) << c.name;
    EXPECT_EQ(f.scans_started, accepted ? 1 : 0) << c.name;
    // The next drain asks again.
    f.drain({ServiceEvent::deep_scan_requested(), ServiceEvent::deep_scan_requested()});
    // Each fresh drain samples the gates one more time, so the counts double.
    EXPECT_EQ(f.cpu_samples, 2 * c.cpu_samples) << c.name;
    EXPECT_EQ(f.battery_reads, 2 * c.battery_reads) << c.name;
  }
}

// ------------------------------------------------------------------------------------------------ agent run

// Every row of a query as texts. The outbox's actor may still be closing the database when the run returns, so
// the connection waits for its lock.
std::vector<std::vector<std::string>> query_rows(const fs::path& db_path, const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  sqlite3* db = nullptr;
  // The connection is read-only; when it cannot be opened, no rows are returned.
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    // Waits up to 10,000 ms for a lock instead of failing with SQLITE_BUSY.
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
          // Each column is read as raw bytes with its length, so embedded zero bytes survive; a
          // NULL column becomes an empty string.
          const void* blob = sqlite3_column_blob(stmt, i);
          const auto size = static_cast<size_t>(sqlite3_column_bytes(stmt, i));
          row.emplace_back(blob ? static_cast<const char*>(blob) : "", size);
        }
        rows.push_back(std::move(row));
      }
    }
    // sqlite3_finalize and sqlite3_close accept null pointers, so the failure paths need no extra
    // checks.
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return rows;
}

// A machine of one process (pid 7, its executable a small file) with fixed memory, CPU and network readings, no
// firewall table and no wait between the CPU readings.
TelemetryHost fake_machine(const fs::path& root) {
  const fs::path proc = root / "proc";
  EXPECT_TRUE(create_dir_all(proc / "7").has_value());
  EXPECT_TRUE(create_dir_all(proc / "net").has_value());
  EXPECT_TRUE(write_file(proc / "meminfo", "MemTotal: 2048 kB\nMemFree: 100 kB\nMemAvailable: 1024 kB\n").has_value());
  EXPECT_TRUE(write_file(proc / "cpuinfo", "processor\t: 0\ncore id\t: 0\n").has_value());
  // The aggregate cpu line and a single cpu0 line, both with the same counters.
  EXPECT_TRUE(write_file(proc / "stat", "cpu  10 0 0 10 0 0 0 0\ncpu0 10 0 0 10 0 0 0 0\n").has_value());
  // Two header lines come first, then eth0 with its received and transmitted byte counters.
  EXPECT_TRUE(write_file(proc / "net" / "dev", "h\nh\n  eth0: 2048 0 0 0 0 0 0 0 4096 0 0 0 0 0 0 0\n").has_value());
  EXPECT_TRUE(write_file(proc / "7" / "stat", "7 (tool) S 1 1 1 0 -1 0 0 0 0 0 5 0 0 0 20 0 1 0 100 1000 4 0 0 0 0 0\n")
                  .has_value());
  EXPECT_TRUE(write_file(root / "tool", "the tool's program").has_value());
  // The exe link makes the process's path resolve to the small file, whose hash the report test
  // checks.
  fs::create_symlink(root / "tool", proc / "7" / "exe");

  TelemetryHost host;
  host.proc_root = proc;
  host.page_size = 4096;
  host.sleep = [](std::chrono::milliseconds) {};
  // Every command fails, which yields the firewall-less state the report shows as isolation
  // disabled.
  host.run_command = [](const std::string&, const std::vector<std::string>&) -> Status { return fail("no firewall"); };
  host.os_version = [] { return std::string("TestOS 3"); };
  host.now = [] { return std::chrono::steady_clock::now(); };
  return host;
}

// One agent run in a fresh temporary tree, with its own shared states and event channel, which the
// test inspects afterwards.
struct AgentRun {
  TempDir tmp;
  QuillMarchDirs dirs = quillmarch_dirs_under(tmp.path());
  SharedEnrolState enrol = make_shared_enrol_state();
  ProtectionPaused paused = std::make_shared<std::atomic<bool>>(false);
  SharedHealth health = make_shared_health();
  SharedDeepScanState deep_scan = make_shared_deep_scan_state();
  std::pair<ServiceEventSender, ServiceEventReceiver> channel = service_event_channel();
  std::stop_source stop;

  AgentRun() {
    // Proxy settings in the environment would otherwise affect how the agent reaches the loopback
    // backend.
    test::unset_proxy_variables();
    EXPECT_TRUE(create_dir_all(dirs.config_dir).has_value());
    stop.request_stop();  // one pass, then the run returns at the pass sleep
  }

  // channel.second is moved into the service, so each fixture can run only once.
  std::pair<Status, Captured> run(const Config& config) {
    AgentOptions options;
    // Counters and the deep-scan cache live under agent-state inside the temporary tree.
    options.agent_state_dir = tmp.path() / "agent-state";
    // The short poll interval keeps the enrolment wait in the tests brief.
    options.enrol_poll_interval = std::chrono::milliseconds(10);
    options.stop = stop.get_token();
    options.telemetry_host = fake_machine(tmp.path() / "machine");
    Status status;
    Captured io = capture([&] {
      status = run_agent_service(config, std::make_shared<const QuillMarchDirs>(dirs), enrol, paused, health, deep_scan,
                                 std::move(channel.second), options);
    });
    return {std::move(status), std::move(io)};
  }
};

// A fixed 7-second interval; the device id and key are passed through as given, blanks included.
Config config_for(const std::string& url, std::string device_id, std::string agent_key) {
  Config c;
  c.api_base_url = url;
  c.interval_seconds = 7;
  c.device_id = std::move(device_id);
  c.agent_key = std::move(agent_key);
  return c;
}

TEST(RunAgentService, FreshDeviceGetsAnIdentifierEnrolsRegistersAndRunsAPass) {
  TestServer server([](const SeenRequest& r) {
    // The query is stripped so the enrolment status poll matches whatever parameters it carries.
    const std::string path = r.target.substr(0, r.target.find('?'));
    if (path == "/api/agent/enrol/start")
      return ServerReply{200, "OK", R"({"status":"ok","enrolCode":"C-1","pollToken":"tok-9"})"};
    if (path == "/api/agent/enrol/status") return ServerReply{200, "OK", R"({"status":"approved","agentKey":"key-7"})"};
    if (path == "/api/register") return ServerReply{200, "OK", "{}"};
    if (path == "/api/ingest") return ServerReply{202, "Accepted", "ignored"};
    return ServerReply{404, "Not Found", "not found"};
  });
  AgentRun agent;
  // Queued before the run, so the pass's drain prints the pause line between "A" and "B".
  ASSERT_TRUE(agent.channel.first.send(ServiceEvent::pause_requested(true)).has_value());
  // An id made only of blanks counts as missing, and an empty key starts enrolment.
  auto [status, io] = agent.run(config_for(server.url(), " \t ", ""));
  ASSERT_TRUE(status.has_value()) << status.error().debug();

  const std::vector<std::string> out = lines_of(io.out);
  ASSERT_EQ(out.size(), 19u) << io.out;
  EXPECT_EQ(out[0], "QuillMarch Service starting...");
  // The generated id has the textual form of a random (version 4) UUID.
  EXPECT_THAT(out[1], MatchesRegex("No device_id found in config; generating new one: "
                                   "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  // The id is the last word of the line.
  const std::string device_id = out[1].substr(out[1].rfind(' ') + 1);
  const std::vector<std::string> rest(out.begin() + 2, out.end());
  EXPECT_THAT(rest, ElementsAre("Device ID: " + device_id, "Backend: " + server.url(), "Interval: 7 seconds",
                                "No agent_key configured. Starting enrolment...",
                                "ENROL URL: " + server.url() + "/enrol?code=C-1", "ENROL CODE: C-1",
                                "Enrolment approved. Received agent key.", "Saved agent_key into config.toml",
                                "Registered device successfully", "main loop tick", "A: drained events",
                                "Protection paused: true", "B: flushed outbox start", "C: flushed outbox done",
                                "D: telemetry start", "Sent telemetry successfully", "E: telemetry done"));
  EXPECT_EQ(io.err, "");
  EXPECT_TRUE(agent.paused->load());
  // The delivered report counts as a backend contact.
  EXPECT_TRUE(agent.health->get().last_ok.has_value());
  // After approval the shared enrolment state is back to its default.
  EXPECT_EQ(agent.enrol->get(), EnrolState{});

  Result<std::string> saved = read_file(config_toml_path(agent.dirs));
  ASSERT_TRUE(saved.has_value());
  Result<Config> config = parse_config_toml(*saved);
  ASSERT_TRUE(config.has_value());
  // Both the new identifier and the received key are written to config.toml.
  EXPECT_EQ(config->device_id, device_id);
  EXPECT_EQ(config->agent_key, "key-7");
  EXPECT_TRUE(fs::exists(agent.dirs.state_dir / "outbox.sqlite"));

  const auto registrations = server.requests_to("/api/register");
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_EQ(registrations[0].header("x-agent-key"), "key-7");
  EXPECT_THAT(registrations[0].body, HasSubstr("\"deviceId\":\"" + device_id + "\""));

  // One report for the pass, built from the machine the agent was given, with the key it just received.
  const auto reports = server.requests_to("/api/ingest");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].method, "POST");
  EXPECT_EQ(reports[0].header("x-agent-key"), "key-7");
  // A live report is sent with a JSON Content-Type, unlike rows resent from the outbox.
  EXPECT_EQ(reports[0].header("content-type"), "application/json");
  const auto report = nlohmann::ordered_json::parse(reports[0].body);
  std::vector<std::string> keys;
  for (const auto& item : report.items()) keys.push_back(item.key());
  // The report's members arrive in this fixed order; ordered_json keeps it while parsing.
  EXPECT_THAT(keys, ElementsAre("deviceId", "agentVersion", "os", "osVersion", "timestamp", "processes", "resources",
                                "scanStats", "networkIsolation"));
  EXPECT_EQ(report["deviceId"], device_id);
  EXPECT_EQ(report["osVersion"], "TestOS 3");
  ASSERT_EQ(report["processes"].size(), 1u);
  const auto& process = report["processes"][0];
  EXPECT_EQ(process["pid"], "7");
  // The process path is where the exe link points, not the link itself.
  EXPECT_EQ(process["path"], (agent.tmp.path() / "machine" / "tool").string());
  EXPECT_EQ(process["hash"], sha256_hex("the tool's program"));
  EXPECT_EQ(process["sigStatus"], "unsigned");
  EXPECT_EQ(process["memoryRssMb"], 16);                  // 4 pages of 4,096 bytes, divided by 1,024 once
  EXPECT_EQ(report["resources"]["memoryTotalMb"], 2048);  // 2,048 kB in bytes, divided by 1,024 once
  // The loop's first sample gives no rates yet.
  EXPECT_FALSE(report["resources"].contains("networkOutKbPerSec"));
  EXPECT_FALSE(report["resources"].contains("networkInKbPerSec"));
  EXPECT_EQ(report["scanStats"]["quickScansStarted"], 0);
  EXPECT_EQ(report["networkIsolation"].dump(), R"({"enabled":false,"mode":"none"})");
}

TEST(RunAgentService, EnrolledDeviceRegistersAtOnceAndGoesOnAfterAFailedRegistration) {
  TestServer server([](const SeenRequest& r) {
    // The base address ends in '/', so the registration arrives at "//api/register".
    if (r.target == "//api/register") return ServerReply{500, "Internal Server Error", "down"};
    return ServerReply{404, "Not Found", "not found"};
  });
  AgentRun agent;
  // A stored identifier is kept as it is, and a configuration file that is not there is not needed.
  auto [status, io] = agent.run(config_for(server.url() + "/", "dev-1", " key-with-blanks "));
  ASSERT_TRUE(status.has_value()) << status.error().debug();
  EXPECT_THAT(lines_of(io.out),
              ElementsAre("QuillMarch Service starting...", "Device ID: dev-1", "Backend: " + server.url() + "/",
                          "Interval: 7 seconds", "main loop tick", "A: drained events", "B: flushed outbox start",
                          "C: flushed outbox done", "D: telemetry start", "E: telemetry done"));
  // Both failures go to stderr and the pass still finishes; the registration error includes the
  // body ("down").
  EXPECT_EQ(io.err,
            "Failed to register device (will continue anyway): register: HTTP 500 Internal Server Error - down\n"
            "Telemetry failed HTTP 404 Not Found (queued). Body: not found\n");
  // Nothing new was learned, so no config file is written.
  EXPECT_FALSE(fs::exists(config_toml_path(agent.dirs)));
  EXPECT_THAT(server.requests_to("/api/agent/enrol/start"), IsEmpty());
  const auto registrations = server.requests_to("//api/register");
  ASSERT_EQ(registrations.size(), 1u);  // the registration keeps the configured address as it is
  EXPECT_THAT(registrations[0].header("x-agent-key").value_or(""), HasSubstr("key-with-blanks"));

  // The undelivered report waits in the outbox for the next pass's flush, with the key it was sent with.
  ASSERT_EQ(server.requests_to("/api/ingest").size(), 1u);
  const std::vector<std::vector<std::string>> rows =
      query_rows(agent.dirs.state_dir / "outbox.sqlite", "SELECT kind, endpoint, payload, headers FROM outbox");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "telemetry");
  EXPECT_EQ(rows[0][1], "/api/ingest");
  EXPECT_EQ(rows[0][2], server.requests_to("/api/ingest")[0].body);
  // The stored headers hold the key with its blanks, exactly as it was sent.
  EXPECT_EQ(nlohmann::ordered_json::parse(rows[0][3]), nlohmann::ordered_json({{"X-Agent-Key", " key-with-blanks "}}));
  // A 500 and a 404 are no backend contact.
  EXPECT_FALSE(agent.health->get().last_ok.has_value());
}

TEST(RunAgentService, FailedSaveOfTheNewIdentifierEndsTheRun) {
  AgentRun agent;
  // The config folder's parent does not exist, so saving the generated id fails.
  agent.dirs.config_dir = agent.tmp.path() / "missing" / "config";
  auto [status, io] = agent.run(config_for(test::closed_port_url(), "", "key"));
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "Failed to save updated config with device_id");
  // Two levels: the save message on top, then the file system error.
  ASSERT_EQ(status.error().chain().size(), 2u);
  EXPECT_THAT(status.error().chain()[1], HasSubstr("(os error 2)"));
  // The run stops right after announcing the new id, before any other start-up line.
  EXPECT_THAT(lines_of(io.out), ElementsAre("QuillMarch Service starting...",
                                            MatchesRegex("No device_id found in config; generating new one: .*")));
}

TEST(RunAgentService, EnrolmentErrorEndsTheRun) {
  TestServer server([](const SeenRequest&) { return ServerReply{403, "Forbidden", "nope"}; });
  AgentRun agent;
  // A key made only of blanks counts as missing, so the run enrols, and the 403 on start ends it.
  auto [status, io] = agent.run(config_for(server.url(), "dev-1", "   "));
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "enrol_start: HTTP 403 Forbidden - nope");
  EXPECT_THAT(io.out, Not(HasSubstr("main loop tick")));
  EXPECT_THAT(server.requests_to("/api/register"), IsEmpty());
}

TEST(RunAgentService, OutboxFolderThatCannotBeCreatedEndsTheRun) {
  AgentRun agent;
  // A regular file where the state folder's parent should be makes the outbox folder impossible to
  // create.
  agent.dirs.state_dir = agent.tmp.path() / "blocker" / "state";
  ASSERT_TRUE(write_file(agent.tmp.path() / "blocker", "a file in the way").has_value());
  auto [status, io] = agent.run(config_for(test::closed_port_url(), "dev-1", "key"));
  ASSERT_FALSE(status.has_value());
  EXPECT_THAT(status.error().message(), HasSubstr("(os error 20)"));
  // The registration is attempted before the outbox is opened, so its failure is printed first.
  EXPECT_THAT(io.err, HasSubstr("Failed to register device (will continue anyway): error sending request for url"));
  EXPECT_THAT(io.out, Not(HasSubstr("main loop tick")));
}

TEST(RunAgentService, UnreadableCountersAndDeepScanCacheAreNoStartUpFailure) {
  AgentRun agent;
  ASSERT_TRUE(create_dir_all(agent.tmp.path() / "agent-state").has_value());
  // Corrupt counters and a corrupt deep-scan cache must not stop start-up; the pass still runs to
  // its end.
  ASSERT_TRUE(write_file(agent.tmp.path() / "agent-state" / "stats.json", "{broken").has_value());
  ASSERT_TRUE(write_file(agent.tmp.path() / "agent-state" / "deep_scan_cache.json", "[").has_value());
  auto [status, io] = agent.run(config_for(test::closed_port_url(), "dev-1", "key"));
  EXPECT_TRUE(status.has_value()) << status.error().debug();
  EXPECT_THAT(io.out, HasSubstr("E: telemetry done\n"));
}

// ------------------------------------------------------------------------------------------ bloom at start-up

BloomManifestSigned bloom_manifest(std::uint64_t m_bits, std::uint32_t k_hashes) {
  return BloomManifestSigned{"qm", "sha256", "v3", "2024-01-01T00:00:00Z", m_bits, k_hashes, 1, "00", 0, "u", "s"};
}

struct BloomFiles {
  std::optional<std::string> manifest;  // absent: no manifest file
  std::optional<std::string> bitset;    // absent: no bit-set file of version v3
};

void write_bloom(const fs::path& intel, const BloomFiles& files) {
  ASSERT_TRUE(create_dir_all(intel).has_value());
  if (files.manifest) {
    ASSERT_TRUE(write_file(intel / kBloomManifestFileName, *files.manifest).has_value());
  }
  if (files.bitset) {
    // The bit-set file name is derived from the version, so it must match the manifest's "v3".
    ASSERT_TRUE(write_file(intel / bloom_bitset_file_name("v3"), *files.bitset).has_value());
  }
}

struct BloomCase {
  const char* name;
  BloomFiles files;
  bool loads;
};

const std::vector<BloomCase>& bloom_cases() {
  static const std::vector<BloomCase> cases = {
      {"no files", {std::nullopt, std::nullopt}, false},
      {"a filter", {render_bloom_manifest(bloom_manifest(1000, 3)), std::string(125, '\0')}, true},
      {"manifest without its bit set", {render_bloom_manifest(bloom_manifest(1000, 3)), std::nullopt}, false},
      {"bit set without a manifest", {std::nullopt, std::string(125, '\0')}, false},
      {"manifest that does not parse", {std::string("{\"product\": "), std::string(125, '\0')}, false},
      {"manifest missing a member", {std::string("{\"version\": \"v3\"}"), std::string(125, '\0')}, false},
      {"bit set one byte short", {render_bloom_manifest(bloom_manifest(1000, 3)), std::string(124, '\0')}, false},
      {"bit set one byte long", {render_bloom_manifest(bloom_manifest(1000, 3)), std::string(126, '\0')}, false},
      {"zero bits", {render_bloom_manifest(bloom_manifest(0, 3)), std::string()}, false},
  };
  return cases;
}

TEST(LoadBloomOnStartup, StoresALoadedFilterAndDropsEverythingElseSilently) {
  for (const BloomCase& c : bloom_cases()) {
    TempDir tmp;
    const fs::path intel = tmp.path() / "intel";
    write_bloom(intel, c.files);
    RwLocked<std::optional<LocalBloom>> holder;
    bool held = false;
    // The return value tells whether a filter is held after the call.
    const Captured io = capture([&] { held = load_bloom_on_startup(intel, holder); });
    EXPECT_EQ(held, c.loads) << c.name;
    EXPECT_EQ(holder.get().has_value(), c.loads) << c.name;
    // A refused or missing filter produces no output on either stream.
    EXPECT_EQ(io.out, c.loads ? "Loaded local bloom on startup\n" : "") << c.name;
    EXPECT_EQ(io.err, "") << c.name;
    if (c.loads) {
      EXPECT_EQ(holder.get()->m_bits(), 1000u);
      EXPECT_EQ(holder.get()->k_hashes(), 3u);
    }
  }
}

TEST(LoadBloomOnStartup, AHeldFilterStaysWhenNothingLoads) {
  TempDir tmp;
  RwLocked<std::optional<LocalBloom>> holder;
  Result<LocalBloom> filter = LocalBloom::from_parts(std::string(2, '\xff'), 16, 2);
  ASSERT_TRUE(filter.has_value());
  // A 16-bit filter (2 bytes) with 2 hashes is already held before the load.
  holder.set(std::move(*filter));
  write_bloom(tmp.path() / "intel", {std::string("not json"), std::nullopt});
  // Loading fails, yet the call reports a held filter because the old one stays in place.
  EXPECT_TRUE(load_bloom_on_startup(tmp.path() / "intel", holder));
  ASSERT_TRUE(holder.get().has_value());
  EXPECT_EQ(holder.get()->m_bits(), 16u);
}

// With the backend out of reach, the start-up reading makes Degraded the candidate only when a filter loaded;
// otherwise the candidate is the Impaired state the health starts in. Either way the loop runs.
TEST(RunAgentService, StartUpHealthReadingSeesWhetherTheBloomFilterLoaded) {
  for (const BloomCase& c : bloom_cases()) {
    AgentRun agent;
    // The filter files go under the state folder's intel directory, where the service looks at
    // start-up.
    write_bloom(agent.dirs.state_dir / "intel", c.files);
    auto [status, io] = agent.run(config_for(test::closed_port_url(), "dev-1", "key"));
    ASSERT_TRUE(status.has_value()) << c.name << ": " << status.error().debug();
    EXPECT_THAT(io.out, HasSubstr("E: telemetry done\n")) << c.name;
    EXPECT_EQ(io.out.find("Loaded local bloom on startup\n") != std::string::npos, c.loads) << c.name;
    // No health change is announced: the start-up reading only sets a pending value.
    EXPECT_THAT(io.out, Not(HasSubstr("Protection health changed"))) << c.name;
    EXPECT_THAT(io.err, Not(HasSubstr("bloom"))) << c.name;
    const ConnectivityHealth health = agent.health->get();
    EXPECT_EQ(health.current, ProtectionHealth::Impaired) << c.name;
    const std::optional<ProtectionHealth> expected_pending =
        c.loads ? std::optional(ProtectionHealth::Degraded) : std::nullopt;
    // Pending is Degraded only when a filter loaded; otherwise it is empty, because Impaired is
    // already current.
    EXPECT_EQ(health.pending, expected_pending) << c.name;
  }
}

}  // namespace
}  // namespace qm

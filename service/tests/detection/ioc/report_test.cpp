/*
 * Checks how one IOC finding becomes a hit object, how a sweep report body is built, and how
 * post_ioc_sweep_report delivers it. A 2xx reply leaves both the outbox and ioc_sweep.log
 * untouched. A refused or unreachable send queues the exact body with its key header and appends
 * one log line in which the agent key is masked.
 */
#include "detection/ioc/report.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/support/fake_outbox.hpp"
#include "qm/json.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace qm;

namespace {

// A finding with only its required fields set; the negative score comes out as -5 in the hit.
IocFinding bare() {
  IocFinding f;
  f.kind = "cron_hit";
  f.severity = "high";
  f.title = "T";
  f.detail = "line=1";
  f.score = -5;
  return f;
}

TEST(IocHitPost, EveryKeyPresentInOrder) {
  // The expected text fixes the layout: type, value (the title), path and sha256 sit at the top
  // level, and every other field goes under meta with its keys in alphabetical order. Unset
  // optionals are written as null, not left out.
  EXPECT_EQ(to_compact(finding_to_hit(bare())),
            R"({"type":"cron_hit","value":"T","path":null,"sha256":null,"meta":{"confidence":null,"detail":"line=1",)"
            R"("label":null,"pid":null,"score":-5,"severity":"high","title":"T"}})");
  IocFinding full = bare();
  full.path = "/p";
  full.sha256 = "ab";
  full.label = "L";
  full.pid = 7;
  full.confidence = 90;
  // Setting each optional fills its null in place; the key order stays the same.
  EXPECT_EQ(to_compact(finding_to_hit(full)),
            R"({"type":"cron_hit","value":"T","path":"/p","sha256":"ab","meta":{"confidence":90,"detail":"line=1",)"
            R"("label":"L","pid":7,"score":-5,"severity":"high","title":"T"}})");
}

TEST(IocSweepReportPost, StartReportForm) {
  IocSweepReport report{"dev", "v9", {}};
  // In this form progressPct is 100 and stage is "complete" even though status is "started". An
  // empty finding list gives "hits":[] rather than null.
  EXPECT_EQ(to_compact(ioc_sweep_report_post(report, "run-1", "started")),
            R"({"deviceId":"dev","runId":"run-1","packVersion":"v9","status":"started","progressPct":100,)"
            R"("stage":"complete","message":"IOC sweep finished","error":null,"hits":[]})");
}

class IocReportDelivery : public ::testing::Test {
 protected:
  test::TempDir tmp;
  QuillMarchDirs dirs = quillmarch_dirs_under(tmp.path());
  test::FakeOutbox outbox;
  HttpClient client;
  Config config;
  // One bare finding, so each posted body carries exactly one hit.
  IocSweepReport report{"dev", "v1", {bare()}};

  void SetUp() override {
    fs::create_directories(dirs.logs_dir);
    // Sent as X-Agent-Key, and the text that failure lines must mask.
    config.agent_key = "secret-key";
  }
  std::string log() { return test::file_text(dirs.logs_dir / "ioc_sweep.log"); }
};

TEST_F(IocReportDelivery, DeliveredWritesNothing) {
  test::LoopbackServer server;
  server.script("POST", "/api/agent/ioc-sweep/report", {test::Reply{200, "{}"}});
  // The base ends in a slash, yet the target below is exactly the report path, so joining does not
  // double it.
  config.api_base_url = server.url("/");
  post_ioc_sweep_report(dirs, client, config, outbox.handle(), "r", "finished", report);
  const auto seen = server.seen_at("/api/agent/ioc-sweep/report");
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].target, "/api/agent/ioc-sweep/report");
  EXPECT_EQ(seen[0].get("X-Agent-Key"), "secret-key");
  EXPECT_EQ(seen[0].body, to_compact(ioc_sweep_report_post(report, "r", "finished")));
  EXPECT_TRUE(outbox.queued().empty());
  EXPECT_EQ(log(), "");
}

TEST_F(IocReportDelivery, RefusedOrUnreachableIsQueued) {
  test::LoopbackServer server;
  // The reply body holds the agent key and a newline. The log line must show the key as *** and
  // the newline as backslash-n, so that one failure stays on one line.
  server.script("POST", "/api/agent/ioc-sweep/report", {test::Reply{401, "no secret-key\nhere"}});
  config.api_base_url = server.url();
  post_ioc_sweep_report(dirs, client, config, outbox.handle(), "r", "finished", report);
  // Nothing listens on loopback port 1, so this send fails before any reply and takes the
  // send-error path.
  config.api_base_url = "http://127.0.0.1:1";
  post_ioc_sweep_report(dirs, client, config, outbox.handle(), "r", "started", report);
  const auto queued = outbox.queued();
  ASSERT_EQ(queued.size(), 2U);
  // A queued entry holds a kind, the request path, the compact body and the headers as a JSON
  // object.
  EXPECT_EQ(queued[0], (std::vector<std::string>{"ioc_sweep_report", "/api/agent/ioc-sweep/report",
                                                 to_compact(ioc_sweep_report_post(report, "r", "finished")),
                                                 R"({"X-Agent-Key":"secret-key"})"}));
  const std::string text = log();
  EXPECT_NE(text.find("] ioc-sweep report failed HTTP 401 Unauthorized (queued): no ***\\nhere\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("] ioc-sweep report send error (queued): error sending request for url"), std::string::npos)
      << text;
}

}  // namespace

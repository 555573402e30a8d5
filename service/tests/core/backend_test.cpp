/*
 * Exercises post_or_queue and backend_url. Each test scripts a loopback HTTP server, or uses a URL
 * nobody listens on, and posts the one findings report through send. It then checks the returned
 * BackendDelivery, the lines printed, the request the server saw and the rows left in a
 * FakeOutbox. A 2xx answer delivers; an error status or a failed request queues the report as
 * kQueuedRow; if the enqueue fails too, the report is dropped and both lines are printed. Proxy
 * variables are unset before each test so the environment cannot redirect the requests.
 */
#include "core/backend.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/support/enrolled_config.hpp"
#include "core/support/fake_outbox.hpp"
#include "qm/run/channel.hpp"
#include "support/capture.hpp"
#include "support/http_server.hpp"
#include "support/loopback.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;

using test::FakeOutbox;

// A backend on 127.0.0.1 that answers every POST with a fixed status and body.
void answer_every_post(test::LoopbackServer& backend, int status, std::string body) {
  backend.script("POST", ".*", {{status, std::move(body)}});
}

// The base URL of `backend` with trailing slashes, which the address of the report must not double.
std::string base_url(const test::LoopbackServer& backend) { return backend.url("//"); }

// Fields in order: the label that starts each printed line, the words used in the drop message,
// the outbox kind, the path and the body; the body's unsorted keys and null show that it is sent
// and queued byte for byte.
BackendReport findings_report() {
  return {"Findings", "report findings", "findings", "/api/agent/scan/findings",
          R"({"deviceId":"dev-1","b":[1,2],"a":null})"};
}

struct Sent {
  BackendDelivery delivery;
  std::string out, err;
};

// The result is filled inside the captured callable and dereferenced after it, so post_or_queue
// must return normally; out and err hold all it printed to stdout and stderr.
Sent send(const Config& config, const OutboxHandle& outbox) {
  std::optional<BackendDelivery> delivery;
  test::Printed printed =
      test::capture([&] { delivery = post_or_queue(HttpClient{}, outbox, config, findings_report()); });
  return {*delivery, std::move(printed.out), std::move(printed.err)};
}

// The outbox row expected for findings_report: kind, path, body, then the request headers as a
// JSON object carrying the agent key.
const std::vector<std::string> kQueuedRow = {"findings", "/api/agent/scan/findings",
                                             R"({"deviceId":"dev-1","b":[1,2],"a":null})",
                                             R"({"X-Agent-Key":"key-secret-7"})"};

class PostOrQueue : public ::testing::Test {
 protected:
  void SetUp() override { test::unset_proxy_variables(); }
};

TEST_F(PostOrQueue, AnsweredRequestsAreDeliveredOrQueuedWithTheirLine) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    BackendDelivery delivery;
    std::string err;
  };
  // The 500 case shows the key echoed in the body printed as *** and the control byte written as
  // an escape; the 599 case shows a status without a reason phrase and an empty body still ending
  // in "Body: ".
  const Case cases[] = {
      {"2xx", 202, "ignored", BackendDelivery::Delivered, ""},
      {"500 echoing the key", 500, "oops key-secret-7\x01", BackendDelivery::Queued,
       "Findings failed HTTP 500 Internal Server Error (queued). Body: oops ***\\u{1}\n"},
      {"unknown status", 599, "", BackendDelivery::Queued,
       "Findings failed HTTP 599 <unknown status code> (queued). Body: \n"},
  };
  for (const Case& c : cases) {
    // A fresh server and outbox per case, so seen() and queued() hold only this case's traffic.
    test::LoopbackServer backend;
    answer_every_post(backend, c.status, c.body);
    FakeOutbox outbox;
    const Sent sent = send(test::enrolled_config(base_url(backend)), outbox.handle());
    EXPECT_EQ(sent.delivery, c.delivery) << c.name;
    EXPECT_EQ(sent.out, "") << c.name;
    EXPECT_EQ(sent.err, c.err) << c.name;
    const auto seen = backend.seen();
    // Exactly one request whatever the status: a failure answer is queued, not resent.
    ASSERT_EQ(seen.size(), 1u) << c.name;
    EXPECT_EQ(seen[0].path, "/api/agent/scan/findings") << c.name;
    EXPECT_EQ(seen[0].get("X-Agent-Key"), "key-secret-7") << c.name;
    EXPECT_EQ(seen[0].get("Content-Type"), "application/json") << c.name;
    EXPECT_EQ(seen[0].body, kQueuedRow[2]) << c.name;
    if (c.delivery == BackendDelivery::Delivered) {
      EXPECT_TRUE(outbox.queued().empty()) << c.name;
    } else {
      EXPECT_EQ(outbox.queued(), std::vector<std::vector<std::string>>{kQueuedRow}) << c.name;
    }
  }
}

TEST_F(PostOrQueue, AFailedRequestIsQueuedWithTheClientsError) {
  FakeOutbox outbox;
  // Nothing listens here, so the request fails without a status and the client's error text,
  // naming the full URL, is printed.
  const std::string base = test::closed_port_url();
  const Sent sent = send(test::enrolled_config(base + "/"), outbox.handle());
  EXPECT_EQ(sent.delivery, BackendDelivery::Queued);
  EXPECT_EQ(sent.out, "");
  EXPECT_EQ(sent.err,
            "Findings send error (queued): error sending request for url (" + base + "/api/agent/scan/findings)\n");
  EXPECT_EQ(outbox.queued(), std::vector<std::vector<std::string>>{kQueuedRow});
}

TEST_F(PostOrQueue, AReportThatCannotBeQueuedIsDroppedWithBothLines) {
  {
    test::LoopbackServer backend;
    answer_every_post(backend, 503, "later");
    FakeOutbox outbox({.enqueues = fail("disk full")});
    const Sent sent = send(test::enrolled_config(base_url(backend)), outbox.handle());
    EXPECT_EQ(sent.delivery, BackendDelivery::Dropped);
    // The enqueue failure is printed before the send failure line.
    EXPECT_EQ(sent.err,
              "Outbox enqueue failed (dropping report findings): disk full\n"
              "Findings failed HTTP 503 Service Unavailable (queued). Body: later\n");
  }
  {
    // The actor is gone: its queue is closed.
    auto [tx, rx] = bounded_channel<Cmd>(1);
    // The receiver is moved into the inner block and destroyed there, leaving the handle a channel
    // with no reader, so the enqueue fails with the closed-channel message.
    const OutboxHandle closed(std::move(tx));
    { auto gone = std::move(rx); }
    const std::string base = test::closed_port_url();
    const Sent sent = send(test::enrolled_config(base), closed);
    EXPECT_EQ(sent.delivery, BackendDelivery::Dropped);
    EXPECT_EQ(sent.err,
              "Outbox enqueue failed (dropping report findings): outbox actor channel closed\n"
              "Findings send error (queued): error sending request for url (" +
                  base + "/api/agent/scan/findings)\n");
  }
}

// Trailing slashes of the base are removed before the path is appended; a query is kept, and an
// empty base yields the path alone.
TEST(BackendUrl, DropsTrailingSlashesOfTheBase) {
  EXPECT_EQ(backend_url("https://b.example//", "/api/ingest"), "https://b.example/api/ingest");
  EXPECT_EQ(backend_url("https://b.example", "/api/x?y=1"), "https://b.example/api/x?y=1");
  EXPECT_EQ(backend_url("", "/api/ingest"), "/api/ingest");
}

}  // namespace
}  // namespace qm

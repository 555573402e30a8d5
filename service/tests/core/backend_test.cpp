#include "core/backend.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qm/run/channel.hpp"
#include "support/loopback.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;

// A stand-in for the outbox actor: records each enqueue (kind, endpoint, payload, headers) and answers `answer`.
class RecordingOutbox {
 public:
  explicit RecordingOutbox(Status answer = {}) : answer_(std::move(answer)) {
    auto [tx, rx] = bounded_channel<Cmd>(8);
    handle_.emplace(std::move(tx));
    thread_ = std::thread([this, rx = std::move(rx)]() mutable {
      while (auto cmd = rx.recv()) {
        if (auto* e = std::get_if<Cmd::Enqueue>(&cmd->command)) {
          {
            std::lock_guard lock(mutex_);
            queued_.push_back({e->kind, e->endpoint, e->payload, e->headers});
          }
          e->reply.set_value(answer_);
        }
      }
    });
  }
  ~RecordingOutbox() {
    handle_.reset();
    thread_.join();
  }
  const OutboxHandle& handle() const { return *handle_; }
  std::vector<std::vector<std::string>> queued() {
    std::lock_guard lock(mutex_);
    return queued_;
  }

 private:
  Status answer_;
  std::optional<OutboxHandle> handle_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::vector<std::string>> queued_;
};

struct Seen {
  std::string path, agent_key, content_type, body;
};

// A backend on 127.0.0.1 that answers every POST with a fixed status and body.
class Backend {
 public:
  Backend(int status, std::string body) {
    server_.Post(".*", [this, status, body](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        seen_.push_back({req.path, req.get_header_value("X-Agent-Key"), req.get_header_value("Content-Type"),
                         req.body});
      }
      res.status = status;
      res.set_content(body, "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) std::abort();
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~Backend() {
    server_.stop();
    thread_.join();
  }
  // With trailing slashes, which the address of the report must not double.
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "//"; }
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

const nlohmann::ordered_json& payload() {
  static const nlohmann::ordered_json p = nlohmann::ordered_json::parse(R"({"deviceId":"dev-1","b":[1,2],"a":null})");
  return p;
}

Config config_for(std::string url) {
  Config c;
  c.api_base_url = std::move(url);
  c.device_id = "dev-1";
  c.agent_key = "key-secret-7";
  return c;
}

BackendReport findings_report() {
  return {"Findings", "report findings", "findings", "/api/agent/scan/findings", payload()};
}

struct Sent {
  BackendDelivery delivery;
  std::string out, err;
};

Sent send(const Config& config, const OutboxHandle& outbox) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const BackendDelivery delivery = post_or_queue(HttpClient{}, outbox, config, findings_report());
  std::string out = testing::internal::GetCapturedStdout();
  return {delivery, out, testing::internal::GetCapturedStderr()};
}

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
  const Case cases[] = {
      {"2xx", 202, "ignored", BackendDelivery::Delivered, ""},
      {"500 echoing the key", 500, "oops key-secret-7\x01", BackendDelivery::Queued,
       "Findings failed HTTP 500 Internal Server Error (queued). Body: oops ***\\u{1}\n"},
      {"unknown status", 599, "", BackendDelivery::Queued,
       "Findings failed HTTP 599 <unknown status code> (queued). Body: \n"},
  };
  for (const Case& c : cases) {
    Backend backend(c.status, c.body);
    RecordingOutbox outbox;
    const Sent sent = send(config_for(backend.base_url()), outbox.handle());
    EXPECT_EQ(sent.delivery, c.delivery) << c.name;
    EXPECT_EQ(sent.out, "") << c.name;
    EXPECT_EQ(sent.err, c.err) << c.name;
    const auto seen = backend.seen();
    ASSERT_EQ(seen.size(), 1u) << c.name;
    EXPECT_EQ(seen[0].path, "/api/agent/scan/findings") << c.name;
    EXPECT_EQ(seen[0].agent_key, "key-secret-7") << c.name;
    EXPECT_EQ(seen[0].content_type, "application/json") << c.name;
    EXPECT_EQ(seen[0].body, kQueuedRow[2]) << c.name;
    if (c.delivery == BackendDelivery::Delivered) {
      EXPECT_TRUE(outbox.queued().empty()) << c.name;
    } else {
      EXPECT_EQ(outbox.queued(), std::vector<std::vector<std::string>>{kQueuedRow}) << c.name;
    }
  }
}

TEST_F(PostOrQueue, AFailedRequestIsQueuedWithTheClientsError) {
  RecordingOutbox outbox;
  const std::string base = test::closed_port_url();
  const Sent sent = send(config_for(base + "/"), outbox.handle());
  EXPECT_EQ(sent.delivery, BackendDelivery::Queued);
  EXPECT_EQ(sent.out, "");
  EXPECT_EQ(sent.err, "Findings send error (queued): error sending request for url (" + base +
                          "/api/agent/scan/findings)\n");
  EXPECT_EQ(outbox.queued(), std::vector<std::vector<std::string>>{kQueuedRow});
}

TEST_F(PostOrQueue, AReportThatCannotBeQueuedIsDroppedWithBothLines) {
  {
    Backend backend(503, "later");
    RecordingOutbox outbox(fail("disk full"));
    const Sent sent = send(config_for(backend.base_url()), outbox.handle());
    EXPECT_EQ(sent.delivery, BackendDelivery::Dropped);
    EXPECT_EQ(sent.err,
              "Outbox enqueue failed (dropping report findings): disk full\n"
              "Findings failed HTTP 503 Service Unavailable (queued). Body: later\n");
  }
  {
    // The actor is gone: its queue is closed.
    auto [tx, rx] = bounded_channel<Cmd>(1);
    const OutboxHandle closed(std::move(tx));
    { auto gone = std::move(rx); }
    const std::string base = test::closed_port_url();
    const Sent sent = send(config_for(base), closed);
    EXPECT_EQ(sent.delivery, BackendDelivery::Dropped);
    EXPECT_EQ(sent.err,
              "Outbox enqueue failed (dropping report findings): outbox actor channel closed\n"
              "Findings send error (queued): error sending request for url (" + base +
                  "/api/agent/scan/findings)\n");
  }
}

TEST(BackendUrl, DropsTrailingSlashesOfTheBase) {
  EXPECT_EQ(backend_url("https://b.example//", "/api/ingest"), "https://b.example/api/ingest");
  EXPECT_EQ(backend_url("https://b.example", "/api/x?y=1"), "https://b.example/api/x?y=1");
  EXPECT_EQ(backend_url("", "/api/ingest"), "/api/ingest");
}

}  // namespace
}  // namespace qm

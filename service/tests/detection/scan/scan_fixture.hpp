// Test support for the scan tests: a backend on 127.0.0.1 that answers the hash check from a set of known-bad
// hashes and accepts findings, and ScanServices over it with recorded counts and no real quarantine.
#pragma once

#include <gtest/gtest.h>
#include <chrono>

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "core/support/fake_outbox.hpp"
#include "detection/scan/scan_services.hpp"
#include "qm/sys/sha256.hpp"
#include "support/http_server.hpp"

namespace qm::test {

struct ScanFixture {
  LoopbackServer server;
  FakeOutbox outbox;
  HttpClient client;
  Config config;
  ScanPolicy policy;
  std::mutex mutex;
  std::set<std::string> bad;                    // hashes the backend knows
  std::vector<std::vector<std::string>> asked;  // hash lists of the checks, in order
  std::vector<nlohmann::json> findings;         // findings reports received
  std::vector<ScanCount> counts;
  std::vector<std::string> quarantined;
  // Runs inside each hash check before the answer, outside the fixture's lock, with the check's arrival number
  // (from 0); gives the answer's status: 200 answers the hits, any other status the body "backend down".
  std::function<int(std::size_t)> on_check;

  ScanFixture() {
    config.api_base_url = server.url();
    config.device_id = "dev-1";
    config.agent_key = "key-1";
    server.post("/api/agent/intel/check-hashes", [this](const httplib::Request& req, httplib::Response& res) {
      const nlohmann::json body = nlohmann::json::parse(req.body);
      nlohmann::json hits = nlohmann::json::array();
      std::size_t arrival = 0;
      {
        std::lock_guard lock(mutex);
        arrival = asked.size();
        asked.push_back(body.at("hashes").get<std::vector<std::string>>());
        for (const std::string& h : asked.back()) {
          if (bad.contains(h)) hits.push_back({{"sha256", h}, {"label", "known_bad"}, {"confidence", 100}});
        }
      }
      const int status = on_check ? on_check(arrival) : 200;
      if (status != 200) {
        res.status = status;
        res.set_content("backend down", "text/plain");
        return;
      }
      res.set_content(nlohmann::json{{"hits", hits}}.dump(), "application/json");
    });
    server.post("/api/agent/scan/findings", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      findings.push_back(nlohmann::json::parse(req.body));
      res.set_content("{}", "application/json");
    });
  }

  ScanServices services() {
    ScanServices s;
    s.client = &client;
    s.config = &config;
    s.outbox = &outbox.handle();
    s.sig_cache = make_shared_sig_cache();
    s.bloom = make_bloom_holder();
    s.health = make_shared_health();
    s.read_policy = [this] { return policy; };
    s.gates.cpu_busy = [](const ScanPolicy&) { return false; };
    s.gates.on_battery = [] { return false; };
    // A clock that stands still: the quick scan's hashing budget never runs out in a test, however slow the
    // machine; the tests of the budget set a clock of their own.
    s.clock = [] { return std::chrono::steady_clock::time_point{}; };
    s.count = [this](ScanCount c) {
      std::lock_guard lock(mutex);
      counts.push_back(c);
    };
    s.quarantine_policy = [] { return AutoQuarantinePolicy{}; };
    s.quarantine = [this](const std::filesystem::path& p, std::optional<std::string_view>,
                          std::optional<std::string_view>) -> Status {
      std::lock_guard lock(mutex);
      quarantined.push_back(p.string());
      return {};
    };
    return s;
  }

  // Every hash asked about, over all checks.
  std::vector<std::string> all_asked() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& list : asked) out.insert(out.end(), list.begin(), list.end());
    return out;
  }
  std::size_t checks() {
    std::lock_guard lock(mutex);
    return asked.size();
  }
};

}  // namespace qm::test

// Peak memory per backend body kind: each body (about 15 MiB unless --mib says otherwise, shaped to cost the most
// per byte: many small records, long lists of short texts, a large free-form value) is served by a local server
// and read by the service's own request function (the HTTP client, the body buffer and the record reader) in a
// child process. The figure is the rise of the child's peak resident memory (VmHWM, reset just before the
// request) over the body's size; the goal is at most 4x. A warm-up request with a small body of the same shape
// comes first, so one-time start-up is not counted: the client's, and for the manifests the key decoding of the
// signature check (the crypto library's decoders, about 2.3 MiB, held once per process).
//
// Usage: bench_bodies [--mib M] [--only NAME]
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "agent/actions/action_poller.hpp"
#include "agent/policy.hpp"
#include "core/update.hpp"
#include "detection/intel/bloom_refresh.hpp"
#include "detection/intel/reputation.hpp"
#include "detection/ioc/sweep.hpp"
#include "qm/sys/process.hpp"
#include "support/http_server.hpp"
#include "support/memory.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace qm;

namespace {

// A JSON list of `count` copies of `item`, comma-separated.
std::string repeated(const std::string& item, std::size_t count) {
  std::string out;
  out.reserve(count * (item.size() + 1));
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) out += ',';
    out += item;
  }
  return out;
}

// `count` distinct object members "k{i}":0.
std::string distinct_members(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) out += ',';
    out += fmt::format("\"{:x}\":0", i);
  }
  return out;
}

const char* const kPolicyHead =
    R"({"autoQuarantineEnabled":true,"quarantineMinConfidencePct":90,"allowUnsigned":false,"allowInvalid":false,)";

struct Case {
  std::string name;
  std::string body;
  std::string small;
  // Sends the request once; what it returns does not matter.
  std::function<void(const HttpClient&, const Config&, const fs::path&)> call;
};

std::vector<Case> cases(std::size_t bytes) {
  auto fill = [&](const std::string& head, const std::string& item, const std::string& tail) {
    return head + repeated(item, (bytes - head.size() - tail.size()) / (item.size() + 1)) + tail;
  };
  // The list is read, then walked as the poller walks it (each action read again from the body), without handlers.
  auto actions = [](const HttpClient& client, const Config& config, const fs::path&) {
    RwLocked<ConnectivityHealth> health;
    Result<PendingActions> list = fetch_pending_actions(client, config, health);
    if (list) list->for_each([](AgentAction&&) {});
  };
  auto hashes = [](const HttpClient& client, const Config& config, const fs::path&) {
    RwLocked<ConnectivityHealth> health;
    (void)check_hashes_batch({std::string(64, 'a')}, client, config, health);
  };
  auto policy = [](const HttpClient& client, const Config& config, const fs::path&) {
    RwLocked<ConnectivityHealth> health;
    RwLocked<AgentPolicyState> state;
    (void)fetch_agent_policy_once(client, config, state, health);
  };
  auto ioc = [](const HttpClient& client, const Config& config, const fs::path& dir) {
    (void)fetch_ioc_pack(quillmarch_dirs_under(dir), client, config);
  };
  auto bloom = [](const HttpClient& client, const Config& config, const fs::path& dir) {
    (void)fetch_and_store_bloom(client, config, dir / "intel");
  };
  auto update = [](const HttpClient& /*client*/, const Config& config, const fs::path& dir) {
    UpdateCheckOptions options;
    options.staging_root = dir / "staging";
    (void)check_and_stage_update(agent_update_query(config.api_base_url, config.device_id, config.agent_key), options);
  };
  const std::string tiny_actions = R"({"actions":[]})";
  // A signature of the right length, so the check goes as far as the signed text.
  const std::string sig = std::string(86, 'A') + "==";
  const std::string bloom_head =
      R"({"available":true,"manifest":{"product":"p","kind":"k","version":"1","published_at":"t","m_bits":8,)"
      R"("k_hashes":1,"count":1,"sha256":"s","size":1,"signature":")" +
      sig + R"(","url":"https://x/)";
  const std::string update_head =
      R"({"updateAvailable":true,"manifest":{"product":"p","channel":"c","platform":"l","arch":"a","version":"1",)"
      R"("min_supported":null,"published_at":"t","notes":null,"signature":")" +
      sig + R"(","artifacts":[)";
  const std::string ioc_lists =
      R"("suspiciousExecDirs":[],"suspiciousFileNames":[],"suspiciousPathContains":[],"suspiciousCronRegex":[],)"
      R"("suspiciousSystemdUnitRegex":[])";
  return {
      {"actions: many small actions", fill(R"({"actions":[)", R"({"_id":"a","type":"t"})", "]}"), tiny_actions,
       actions},
      {"actions: array-form actions", fill(R"({"actions":[)", R"(["a","t",null,null,null,null,null])", "]}"),
       tiny_actions, actions},
      {"actions: one large params value", fill(R"({"actions":[{"_id":"a","type":"t","params":[)", "0", "]}]}"),
       tiny_actions, actions},
      {"actions: scope with many extra keys",
       R"({"actions":[{"_id":"a","type":"t","scope":{"kind":"p",)" + distinct_members(bytes / 10) + "}}]}",
       tiny_actions, actions},
      {"actions: scope with one large extra value",
       R"({"actions":[{"_id":"a","type":"t","scope":{"kind":"p","big":")" + std::string(bytes - 64, 'x') + "\"}}]}",
       tiny_actions, actions},
      {"check-hashes: many small hits", fill(R"({"hits":[)", R"({"sha256":"a"})", "]}"), R"({"hits":[]})", hashes},
      {"check-hashes: 10,000 hits with long labels",
       R"({"hits":[)" +
           repeated(R"({"sha256":"a","label":")" + std::string(bytes / 10'000 - 30, 'x') + R"("})", 10'000) + "]}",
       R"({"hits":[]})", hashes},
      {"policy: many trusted publishers", fill(std::string(kPolicyHead) + R"("trustedPublishers":[)", R"("")", "]}"),
       std::string(kPolicyHead) + R"("trustedPublishers":[]})", policy},
      {"IOC pack: many process indicators",
       fill(R"({"version":"v","processIndicators":[)", R"(["","","",0])", "],\"rules\":{" + ioc_lists + "}}"),
       R"({"version":"v","processIndicators":[],"rules":{)" + ioc_lists + "}}", ioc},
      {"IOC pack: many short rule texts",
       fill(R"({"version":"v","processIndicators":[],"rules":{"suspiciousFileNames":[)", R"("")",
            R"(],"suspiciousExecDirs":[],"suspiciousPathContains":[],"suspiciousCronRegex":[],)"
            R"("suspiciousSystemdUnitRegex":[]}})"),
       R"({"version":"v","processIndicators":[],"rules":{)" + ioc_lists + "}}", ioc},
      {"bloom manifest: one long text", fill(bloom_head, "x", "\"}}"), bloom_head + "x\"}}", bloom},
      {"update manifest: many artifacts", fill(update_head, R"(["a",1,"s","u"])", "]}}"),
       update_head + R"(["a",1,"s","u"]]}})", update},
      {"update manifest: artifacts with empty texts", fill(update_head, R"(["",1,"",""])", "]}}"),
       update_head + R"(["",1,"",""]]}})", update},
  };
}

// Runs one case in a child process and gives the rise of its peak memory in KiB (or -1).
long run_case(const Case& c, test::LoopbackServer& server) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const test::TempDir dir;
    Config config;
    config.api_base_url = server.url();
    config.device_id = "bench-device";
    config.agent_key = "bench-key";
    const HttpClient client;
    c.call(client, config, dir.path());  // the small body: warms up the client and the code
    // Freed memory inherited from the parent goes back first: a reader that gives freed pages back to the system
    // would otherwise drop those pages from the figure and show less than its own rise.
    release_free_memory();
    (void)test::reset_peak();
    const long long before = test::memory().rss;
    c.call(client, config, dir.path());
    const auto rise = static_cast<long>((test::memory().peak - before) / 1024);
    (void)!::write(fds[1], &rise, sizeof rise);
    ::_exit(0);
  }
  ::close(fds[1]);
  long rise = -1;
  if (::read(fds[0], &rise, sizeof rise) != sizeof rise) rise = -1;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return rise;
}

}  // namespace

int main(int argc, char** argv) {
  double mib = 15;
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--mib") == 0) mib = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
  }
  const auto bytes = static_cast<std::size_t>(mib * 1024 * 1024);
  // Answers go out without Nagle's delay, as production servers send them: otherwise the client's delayed
  // acknowledgement holds every answer on a kept-alive connection for up to 40 ms.
  auto server_impl = std::make_unique<httplib::Server>();
  server_impl->set_tcp_nodelay(true);
  test::LoopbackServer server(std::move(server_impl), 1000);
  const Case* current = nullptr;
  std::atomic<int> served{0};
  server.any([&](const httplib::Request&, httplib::Response& res) {
    // The first request of each child gets the small body, every later one the large body.
    const std::string& body = served++ % 2 == 0 ? current->small : current->body;
    res.set_content(body, "application/json");
  });

  std::printf("%-44s %10s %12s %7s\n", "body", "size MiB", "peak rise MiB", "ratio");
  for (const Case& c : cases(bytes)) {
    if (!only.empty() && c.name.find(only) == std::string::npos) continue;
    current = &c;
    served = 0;
    const long rise = run_case(c, server);
    const double size = static_cast<double>(c.body.size()) / (1024.0 * 1024.0);
    const double rise_mib = static_cast<double>(rise) / 1024.0;
    std::printf("%-44s %10.2f %12.1f %6.2fx\n", c.name.c_str(), size, rise_mib, rise_mib / size);
    std::fflush(stdout);
  }
  std::printf("goal: at most 4x\n");
  if (!only.empty()) return 0;

  // 50 check-hashes requests of 400 hashes, the way a rescan sends them: one client (kept-alive connection) and a
  // new client for each request (a new connection each, as every request made before connections were kept).
  const Case small{"hits", R"({"hits":[]})", R"({"hits":[]})", {}};
  current = &small;
  Config config;
  config.api_base_url = server.url();
  config.agent_key = "bench-key";
  const std::vector<std::string> batch(400, std::string(64, 'a'));
  RwLocked<ConnectivityHealth> health;
  auto time_ms = [&](bool fresh) {
    const HttpClient shared;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 50; ++i) {
      if (fresh) {
        (void)check_hashes_batch(batch, HttpClient(), config, health);
      } else {
        (void)check_hashes_batch(batch, shared, config, health);
      }
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };
  const double kept = time_ms(false);
  const double fresh = time_ms(true);
  std::printf("50 check-hashes requests: one client %.1f ms, a new connection each %.1f ms (%.2fx)\n", kept, fresh,
              fresh / kept);
  return 0;
}

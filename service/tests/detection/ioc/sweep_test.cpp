/*
 * Exercises the IOC sweep: fetching the indicator pack with an ETag cache under state_dir/ioc, and
 * enriching findings with a hash reputation check that falls back on a local Bloom filter. It also
 * covers WalkedFiles, which records hashes read during walks, and a whole run_ioc_sweep that posts
 * a started and a finished report under one run id. Every test talks to a LoopbackServer scripted
 * per method and path, whose replies are served one per request in the order given. The tests read
 * ioc_sweep.log through log_lines.
 */
#include "detection/ioc/sweep.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/support/fake_outbox.hpp"
#include "qm/base/text.hpp"
#include "qm/json.hpp"
#include "qm/sys/sha256.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace qm;

namespace {

// One process indicator matching the name "evil" with score 90, and one cron regex; all other rule
// lists are empty. The whole-sweep test relies on both entries.
const std::string kPack =
    R"({"version":"v7","processIndicators":[{"kind":"name","name":"evil","severity":"high","score":90}],)"
    R"("rules":{"suspiciousExecDirs":[],"suspiciousFileNames":[],"suspiciousPathContains":[],)"
    R"("suspiciousCronRegex":["curl.*sh"],"suspiciousSystemdUnitRegex":[]}})";
const std::string kPackPath = "/api/agent/ioc-pack";
const std::string kHashesPath = "/api/agent/intel/check-hashes";
const std::string kReportPath = "/api/agent/ioc-sweep/report";

// The log's texts without their time stamps.
std::vector<std::string> log_lines(const QuillMarchDirs& dirs) {
  std::vector<std::string> out;
  const std::string text = test::file_text(dirs.logs_dir / "ioc_sweep.log");
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    // Everything up to and including the first "] " is dropped, which removes the bracketed time
    // stamp.
    out.push_back(line.substr(line.find("] ") + 2));
    start = end + 1;
  }
  return out;
}

class IocSweepTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  QuillMarchDirs dirs = quillmarch_dirs_under(tmp.path());
  test::LoopbackServer server;
  HttpClient client;
  Config config;
  SharedHealth health = make_shared_health();
  // Starts empty, so a failed hash check logs "no bloom" until a filter is set.
  BloomHolder bloom = make_bloom_holder();

  void SetUp() override {
    fs::create_directories(dirs.logs_dir);
    config.api_base_url = server.url("//");
    config.agent_key = "k-123";
    config.device_id = "dev-1";
  }
  test::ReplyScript& pack_replies(std::vector<test::Reply> replies) {
    return server.script("GET", kPackPath, std::move(replies));
  }
  // The pack and its tag are cached as ioc_pack.json and ioc_pack.etag in this folder.
  fs::path cache_file(const char* name) { return dirs.state_dir / "ioc" / name; }
};

test::Reply json(int status, std::string body, httplib::Headers headers = {}) {
  // Adds the application/json content type that the pack and hash replies are sent with.
  return test::Reply{status, std::move(body), "application/json", std::move(headers)};
}

TEST_F(IocSweepTest, PackIsCachedWithItsTagAndSentBack) {
  // Served to the five fetches below, in order: a tagged pack, a 304 that needs the cache, a 500
  // answered from the cache, a 2xx body that does not parse, and a good pack whose tag holds
  // non-ASCII bytes.
  pack_replies({json(200, kPack, {{"ETag", "\"t1\""}}), test::Reply{304, ""}, json(500, "oops"), json(200, "{broken"),
                json(200, kPack, {{"ETag", "\"caf\xc3\xa9\""}})});
  auto first = fetch_ioc_pack(dirs, client, config);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->version, "v7");
  // The tag is stored with its quotes, exactly as received.
  EXPECT_EQ(test::file_text(cache_file("ioc_pack.etag")), "\"t1\"");
  // The cached pack file holds write_ioc_pack's text of the parsed pack, not the raw reply body.
  EXPECT_EQ(test::file_text(cache_file("ioc_pack.json")), write_ioc_pack(*first));

  auto second = fetch_ioc_pack(dirs, client, config);  // 304
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  auto third = fetch_ioc_pack(dirs, client, config);  // 500 with a cache
  ASSERT_TRUE(third);
  EXPECT_FALSE(fetch_ioc_pack(dirs, client, config));  // a 2xx body that is not a pack: never the cache
  ASSERT_TRUE(fetch_ioc_pack(dirs, client, config));   // a tag that is not visible ASCII is not saved
  // After the fifth fetch the first tag is still on disk, which is why every request after the
  // first sends "t1".
  EXPECT_EQ(test::file_text(cache_file("ioc_pack.etag")), "\"t1\"");

  const auto seen = server.seen_at(kPackPath);
  ASSERT_EQ(seen.size(), 5U);
  EXPECT_EQ(seen[0].target, kPackPath);
  EXPECT_FALSE(seen[0].has("If-None-Match"));
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i].get("If-None-Match"), "\"t1\"");
  EXPECT_EQ(seen[0].get("X-Agent-Key"), "k-123");
  // Only the 500 is logged. The 304, the successes and the unparsable body write nothing; the
  // parse failure comes back as the returned error instead.
  EXPECT_EQ(log_lines(dirs),
            (std::vector<std::string>{"ioc-pack fetch failed HTTP 500 Internal Server Error (using cache): oops"}));
}

TEST_F(IocSweepTest, FailuresWithoutACache) {
  struct Case {
    test::Reply reply;
    std::string error;
  };
  // No cache exists at any point here, because no failing fetch writes one.
  const std::vector<Case> cases = {
      {test::Reply{304, ""}, "ioc-pack: 304 but no cached pack present"},
      {json(500, "oops k-123"), "ioc-pack: HTTP 500 Internal Server Error - oops ***"},
      // A refused pack fails with the reader's own message.
      {json(200, R"({"version":"v"})"), "missing field `processIndicators` at line 1 column 15"},
      {json(200, R"({"version":"v","version":"v"})"), "duplicate field `version` at line 1 column 24"},
      {json(200, R"({"version":7})"), "invalid type: integer `7`, expected a string at line 1 column 12"},
  };
  std::vector<test::Reply> replies;
  for (const Case& c : cases) replies.push_back(c.reply);
  pack_replies(replies);
  for (const Case& c : cases) {
    auto pack = fetch_ioc_pack(dirs, client, config);
    ASSERT_FALSE(pack) << c.error;
    // An HTTP failure reads "ioc-pack: HTTP <status> - <body>", with the agent key in the body
    // replaced by ***.
    EXPECT_EQ(pack.error().display(), c.error);
  }
  config.api_base_url = "http://127.0.0.1:1";
  EXPECT_FALSE(fetch_ioc_pack(dirs, client, config));
  EXPECT_FALSE(fs::exists(cache_file("ioc_pack.json")));
}

TEST_F(IocSweepTest, UnreachableBackendUsesTheCache) {
  // A nullopt tag caches the pack without an ETag file. The unreachable backend then gets the
  // cached pack back with one "using cache" line.
  save_ioc_pack_cache(dirs, *read_ioc_pack(kPack), std::nullopt);
  config.api_base_url = "http://127.0.0.1:1";
  auto pack = fetch_ioc_pack(dirs, client, config);
  ASSERT_TRUE(pack);
  const auto lines = log_lines(dirs);
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_TRUE(lines[0].starts_with("ioc-pack fetch error (using cache): error sending request for url")) << lines[0];
}

// A finding that only names a path; enrichment reads the files that findings name.
IocFinding naming(const fs::path& path) {
  IocFinding f;
  f.kind = "tmp_exec";
  f.path = path.string();
  return f;
}

TEST_F(IocSweepTest, ReputationOfTheNamedFiles) {
  test::put_file(tmp / "a", "same");
  test::put_file(tmp / "b", "same");
  // a and b share content, so they share one hash; c differs.
  test::put_file(tmp / "c", "other");
  fs::create_directories(tmp / "dir");
  const std::string same = sha256_hex("same");
  const std::string other = sha256_hex("other");
  // The reply lists both requested hashes plus an unrequested "ffff". Only c's hash carries a
  // label, confidence, source and a signature holding a quote.
  server.script("POST", kHashesPath,
                {json(200, R"({"hits":[{"sha256":")" + same + R"("},{"sha256":"ffff"},)" + R"({"sha256":")" + other +
                               R"(","label":"Trojan","confidence":95,"source":"backend","signature":"s\"q"}]})")});
  // c, a twice, b, a folder, a missing path and a finding with no path. Only hashes of readable
  // regular files are sent.
  std::vector<IocFinding> findings = {naming(tmp / "c"), naming(tmp / "a"),   naming(tmp / "b"),
                                      naming(tmp / "a"), naming(tmp / "dir"), naming(tmp / "missing"),
                                      IocFinding{}};
  const auto out = enrich_findings_with_intel(findings, dirs, client, config, bloom, health);
  const auto seen = server.seen_at(kHashesPath);
  ASSERT_EQ(seen.size(), 1U);
  std::vector<std::string> sorted = {same, other};
  std::sort(sorted.begin(), sorted.end());
  // The body holds just two hashes, sorted and without repeats, although three files were read.
  EXPECT_EQ(seen[0].body, R"({"hashes":[")" + sorted[0] + R"(",")" + sorted[1] + R"("]})");
  // The input findings come back first. Exactly three intel_hit findings follow: one for a (named
  // twice), one for b and one for c. The unrequested "ffff" hit adds nothing.
  ASSERT_EQ(out.size(), findings.size() + 3);
  // An unlabelled hit gets the title suffix "malware", severity high and score 80, with confidence
  // unset. Its detail writes absent source and signature as None.
  EXPECT_EQ(out[findings.size()], (IocFinding{"intel_hit", "high", "Hash matched known threat malware",
                                              "sha256=" + same + " source=None sig=None", (tmp / "a").string(), same,
                                              std::nullopt, std::nullopt, std::nullopt, 80}));
  EXPECT_EQ(out[findings.size() + 1].path, (tmp / "b").string());
  const IocFinding& labelled = out.back();
  EXPECT_EQ(labelled.title, "Hash matched known threat Trojan");
  EXPECT_EQ(labelled.score, 95);
  EXPECT_EQ(labelled.confidence, 95);
  // Present values are written as Some("...") with inner quotes escaped, so the signature s"q
  // appears as Some("s\"q").
  EXPECT_EQ(labelled.detail, "sha256=" + other + " source=Some(\"backend\") sig=Some(\"s\\\"q\")");
  // A successful check records last_ok in the shared health.
  EXPECT_TRUE(health->get().last_ok.has_value());
}

// A file the walks reported takes the hash its walk read: its path is not opened again (by now it may lead to
// another file, or be longer than PATH_MAX), and one the walk could not read is not sent.
TEST_F(IocSweepTest, AWalkedFileIsSentWithTheHashItsWalkRead) {
  fs::create_directories(tmp / "walked");
  // The stored content differs from what the walk hashed. The body holding "examined" and not this
  // content's hash shows the file was not read again.
  test::put_file(tmp / "walked" / "x", "root's file since");
  const std::string swapped = (tmp / "walked" / "x").string();
  const std::string unread = (tmp / "walked" / "gone").string();
  const std::string deep = tmp.path().string() + "/" + std::string(4100, 'n');  // no path of that text can be opened
  server.script("POST", kHashesPath, {json(200, R"({"hits":[]})")});
  WalkedFiles walked;
  walked.add(swapped, [] { return std::optional<std::string>(sha256_hex("examined")); });
  // A callback returning nullopt marks a file the walk could not read; no hash is sent for it.
  walked.add(unread, [] { return std::optional<std::string>(); });
  walked.add(deep, [] { return std::optional<std::string>(sha256_hex("deep")); });
  (void)enrich_findings_with_intel({naming(swapped), naming(unread), naming(deep)}, dirs, client, config, bloom, health,
                                   walked);
  const auto seen = server.seen_at(kHashesPath);
  ASSERT_EQ(seen.size(), 1U);
  const std::string body = seen.back().body;
  EXPECT_NE(body.find(sha256_hex("examined")), std::string::npos) << body;
  EXPECT_NE(body.find(sha256_hex("deep")), std::string::npos) << body;
  EXPECT_EQ(body.find(sha256_hex("root's file since")), std::string::npos) << body;
}

// Walked files past the first kMaxIocHashedFiles in path order are never read: the hash of each is asked for only
// while its path is among the first, whatever order the walks meet them in.
TEST(IocWalkedFiles, OnlyTheFirstPathsInPathOrderAreHashed) {
  // Walks arrive in both orders. Ascending, only the first kMaxIocHashedFiles callbacks run, since
  // each later path sorts after them. Descending, each new path is the smallest seen so far, so
  // all 3 * kMaxIocHashedFiles callbacks run; still only the final smallest paths keep a hash.
  for (const bool ascending : {true, false}) {
    WalkedFiles walked;
    std::size_t asked = 0;
    for (std::size_t n = 0; n < 3 * kMaxIocHashedFiles; ++n) {
      const std::size_t i = ascending ? n : 3 * kMaxIocHashedFiles - 1 - n;
      // Zero padding to four digits makes text order match numeric order.
      const std::string path = fmt::format("/d/{:04}", i);
      walked.add(path, [&] {
        ++asked;
        return std::optional<std::string>(path);
      });
    }
    EXPECT_EQ(walked.size(), 3 * kMaxIocHashedFiles);
    EXPECT_EQ(asked, ascending ? kMaxIocHashedFiles : 3 * kMaxIocHashedFiles) << ascending;
    for (std::size_t i = 0; i < 3 * kMaxIocHashedFiles; ++i) {
      const std::string path = fmt::format("/d/{:04}", i);
      EXPECT_TRUE(walked.contains(path));
      // contains is true for every path, so a path past the cap is still known as walked; it just
      // has no hash.
      EXPECT_EQ(walked.hash_of(path).has_value(), i < kMaxIocHashedFiles) << path;
    }
  }
}

TEST_F(IocSweepTest, AtMostTwoHundredFilesAndNoRequestWithoutFiles) {
  server.script("POST", kHashesPath, {json(200, R"({"hits":[]})")});
  // A finding whose path has no file comes back alone, and no request is made.
  EXPECT_EQ(enrich_findings_with_intel({naming(tmp / "none")}, dirs, client, config, bloom, health).size(), 1U);
  EXPECT_TRUE(server.seen_at(kHashesPath).empty());
  std::vector<IocFinding> findings;
  for (int i = 0; i < 250; ++i) {
    // Names f1000 to f1249 sort in the same order as the files were made. The first file holds "0"
    // and the last holds "249".
    test::put_file(tmp / ("f" + std::to_string(1000 + i)), std::to_string(i));
    findings.push_back(naming(tmp / ("f" + std::to_string(1000 + i))));
  }
  (void)enrich_findings_with_intel(findings, dirs, client, config, bloom, health);
  const auto seen = server.seen_at(kHashesPath);
  ASSERT_EQ(seen.size(), 1U);
  const std::string hash_of_first = sha256_hex("0");
  const std::string hash_of_last = sha256_hex("249");
  EXPECT_NE(seen[0].body.find(hash_of_first), std::string::npos);
  EXPECT_EQ(seen[0].body.find(hash_of_last), std::string::npos);
  // Hex hashes hold no commas, so 199 commas means 200 hashes in the list.
  EXPECT_EQ(std::count(seen[0].body.begin(), seen[0].body.end(), ','), 199);
}

TEST_F(IocSweepTest, FailedCheckFallsBackOnTheBloomFilter) {
  test::put_file(tmp / "a", "x");
  server.script("POST", kHashesPath, {json(503, "down")});
  // A 503 with no filter loaded adds no finding and logs "no bloom".
  const auto none = enrich_findings_with_intel({naming(tmp / "a")}, dirs, client, config, bloom, health);
  EXPECT_EQ(none.size(), 1U);
  // A filter of one byte with every bit set holds every hash.
  bloom->set(*LocalBloom::from_parts(std::string(1, '\xff'), 8, 1));
  const auto hit = enrich_findings_with_intel({naming(tmp / "a")}, dirs, client, config, bloom, health);
  ASSERT_EQ(hit.size(), 2U);
  // A filter match reports source "bloom", no signature and score 100.
  EXPECT_EQ(hit[1].detail, "sha256=" + sha256_hex("x") + " source=Some(\"bloom\") sig=None");
  EXPECT_EQ(hit[1].score, 100);
  // Each failed check writes one line quoting the HTTP error. Its suffix tells whether the Bloom
  // filter was consulted.
  EXPECT_EQ(log_lines(dirs),
            (std::vector<std::string>{
                "intel check failed (check-hashes: HTTP 503 Service Unavailable - down); no bloom",
                "intel check failed (check-hashes: HTTP 503 Service Unavailable - down); bloom fallback",
            }));
}

TEST_F(IocSweepTest, WholeSweepReportsTwiceUnderOneRun) {
  pack_replies({json(200, kPack)});
  // check-hashes is not scripted, so that request gets a 404 from the server.
  server.script("POST", kReportPath, {json(200, "{}")});
  test::put_file(tmp / "evil-bin", "bin");
  fs::create_directories(tmp / "root/etc");
  // The match is reported as line=2, because line numbers count from 1 and include the comment
  // line.
  test::put_file(tmp / "root/etc/crontab", "# c\n* * * * * root curl x | sh\n");
  IocHost host;
  host.list_processes = [&] {
    // "Evil" still matches the indicator named "evil". Process 43 has no executable path.
    return std::vector<IocProcess>{{42, "Evil", (tmp / "evil-bin").string()}, {43, "ok", {}}};
  };
  host.proc_root = tmp / "no-proc";
  // The cron search is rooted here, so root/etc/crontab is the file read.
  host.root = tmp / "root";
  test::FakeOutbox outbox;
  ASSERT_TRUE(run_ioc_sweep(dirs, client, config, outbox.handle(), bloom, health, host));
  const auto reports = server.seen_at(kReportPath);
  ASSERT_EQ(reports.size(), 2U);
  const auto s = nlohmann::json::parse(reports[0].body);
  const auto e = nlohmann::json::parse(reports[1].body);
  EXPECT_EQ(s["status"], "started");
  EXPECT_EQ(e["status"], "finished");
  EXPECT_EQ(s["runId"], e["runId"]);
  // Both posts share one 36-character run id.
  EXPECT_EQ(s["runId"].get<std::string>().size(), 36U);
  EXPECT_EQ(s["packVersion"], "v7");
  EXPECT_EQ(s["deviceId"], "dev-1");
  // The started report carries no hits; they appear only in the finished one.
  EXPECT_TRUE(s["hits"].empty());
  ASSERT_EQ(e["hits"].size(), 2U);
  // The process indicator comes before the cron hit in the finished report.
  EXPECT_EQ(e["hits"][0]["type"], "process_indicator");
  EXPECT_EQ(e["hits"][1]["type"], "cron_hit");
  EXPECT_EQ(e["hits"][1]["meta"]["detail"], "line=2 regex=curl.*sh text=* * * * * root curl x | sh");
  // The hash check finds no route: no reputation finding, one line.
  EXPECT_EQ(log_lines(dirs),
            (std::vector<std::string>{"ioc_sweep: starting", "ioc_sweep: pack version=v7",
                                      "intel check failed (check-hashes: HTTP 404 Not Found - ); no bloom",
                                      "ioc_sweep: finished"}));
  // Both reports were delivered, so nothing was queued.
  EXPECT_TRUE(outbox.queued().empty());
}

TEST_F(IocSweepTest, NoPackNoReport) {
  // A 304 with no cached pack fails the fetch. The sweep then stops after logging "starting" and
  // posts no report.
  pack_replies({test::Reply{304, ""}});
  test::FakeOutbox outbox;
  auto done = run_ioc_sweep(dirs, client, config, outbox.handle(), bloom, health, IocHost{});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().display(), "ioc-pack: 304 but no cached pack present");
  EXPECT_TRUE(server.seen_at(kReportPath).empty());
  EXPECT_EQ(log_lines(dirs), (std::vector<std::string>{"ioc_sweep: starting"}));
}

}  // namespace

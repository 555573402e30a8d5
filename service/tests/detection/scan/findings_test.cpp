/*
 * Tests how scan hits become findings reports: the rules that decide whether a hit is
 * auto-quarantined, how publishers are matched against the trusted list, how signature status
 * becomes text, and how report_findings sends one POST per batch. RecordingQuarantine replaces the
 * quarantine step in most tests, so they can record the calls and make chosen paths fail. The
 * ReportFindings fixture runs report_findings under output capture against a scripted loopback
 * backend and a fake outbox. The tests then compare the exact request bodies, the printed lines
 * and the outbox rows.
 */
#include "detection/scan/findings.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/support/enrolled_config.hpp"
#include "core/support/fake_outbox.hpp"
#include "detection/quarantine/quarantine.hpp"
#include "qm/sys/sha256.hpp"
#include "support/capture.hpp"
#include "support/http_server.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"

namespace qm {
namespace {

using test::FakeOutbox;

// Upper- and lower-case forms of one hash: the report body always carries the lower-case form,
// while the quarantine call receives the hit's hash exactly as given.
const std::string kHashA(64, 'a');
const std::string kUpperA(64, 'A');

// Builds a policy from positional fields in this order: enabled, threshold, allow_unsigned,
// allow_invalid, then the trusted publisher list.
AutoQuarantinePolicy policy(bool enabled, std::int32_t threshold, bool allow_unsigned, bool allow_invalid,
                            TextList trusted = {}) {
  return {enabled, threshold, allow_unsigned, allow_invalid, std::move(trusted)};
}

// The cases show the order of checks. A disabled policy, a confidence below the threshold (a
// missing confidence counts as 0) or a missing status means no quarantine. Unsigned and invalid
// hits then need their allow flag, and valid hits are quarantined unless the publisher is trusted.
TEST(AutoQuarantineDecision, RulesApplyInOrder) {
  const std::optional<std::string> unsigned_ = "unsigned", valid = "valid", invalid = "invalid", none;
  // The padded publisher checks that the publisher is trimmed before it is compared.
  const std::optional<std::string> corp = " Example Corp ";
  struct Case {
    const char* name;
    AutoQuarantinePolicy p;
    std::optional<std::int32_t> confidence;
    std::optional<std::string> status, publisher;
    bool want;
  };
  // Worked examples: threshold 80 with confidence 80 quarantines and 79 does not. Threshold 0 with
  // no confidence passes because the missing value counts as 0. A status spelled "Unsigned" is
  // unknown, because status text is matched case-sensitively.
  const std::vector<Case> cases = {
      {"defaults: unsigned kept", AutoQuarantinePolicy{}, 100, unsigned_, none, false},
      {"off", policy(false, 0, true, true), 100, unsigned_, none, false},
      {"at the threshold", policy(true, 80, true, false), 80, unsigned_, none, true},
      {"below the threshold", policy(true, 80, true, false), 79, unsigned_, none, false},
      {"no confidence counts 0", policy(true, 1, true, false), std::nullopt, unsigned_, none, false},
      {"no confidence, threshold 0", policy(true, 0, true, false), std::nullopt, unsigned_, none, true},
      {"negative threshold", policy(true, -5, true, false), -5, unsigned_, none, true},
      {"no status", policy(true, 0, true, true), 100, none, none, false},
      {"unsigned not allowed", policy(true, 0, false, true), 100, unsigned_, none, false},
      {"invalid allowed", policy(true, 0, false, true), 100, invalid, none, true},
      {"invalid not allowed", policy(true, 0, true, false), 100, invalid, none, false},
      {"valid untrusted", policy(true, 0, false, false), 100, valid, corp, true},
      {"valid without publisher", policy(true, 0, false, false, {"example corp"}), 100, valid, none, true},
      {"valid trusted", policy(true, 0, false, false, {"example corp"}), 100, valid, corp, false},
      {"unknown status", policy(true, 0, true, true), 100, std::string("Unsigned"), none, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(should_auto_quarantine_hit(c.p, c.confidence, c.status, c.publisher), c.want) << c.name;
  }
}

// Only the hit's publisher is trimmed and folded, never the trusted entries. A missing publisher
// never matches, even an empty entry, and neither does an empty trusted list.
TEST(AutoQuarantineDecision, PublishersMatchTrimmedWithAsciiCaseFolding) {
  struct Case {
    std::optional<std::string> publisher;
    TextList trusted;
    bool want;
  };
  const std::vector<Case> cases = {
      {" Example Corp\t", {"other", "example corp"}, true},
      {"Example Corp", {" example corp"}, false},  // entries are not trimmed
      {"Example Corp", {}, false},
      {std::nullopt, {""}, false},
      {"\xC3\x89"
       "cole",
       {"\xC3\xA9"
        "cole"},
       false},  // only A-Z fold
      {"\xE2\x80\x83"
       "ACME\xE2\x80\x83",
       {"acme"},
       true},  // Unicode white space trimmed
  };
  for (const Case& c : cases) {
    EXPECT_EQ(publisher_is_trusted(c.publisher, c.trusted), c.want) << c.publisher.value_or("<none>");
  }
}

// The status becomes lower-case text, and the publisher passes through untouched, untrimmed and
// absent for unsigned files.
TEST(SigToStrings, MapsEveryStatus) {
  EXPECT_EQ(sig_to_strings({std::nullopt, SigStatus::Unsigned}),
            std::make_pair(std::string("unsigned"), std::optional<std::string>{}));
  EXPECT_EQ(sig_to_strings({"Corp", SigStatus::Valid}),
            std::make_pair(std::string("valid"), std::optional<std::string>("Corp")));
  EXPECT_EQ(sig_to_strings({std::nullopt, SigStatus::Invalid}).first, "invalid");
}

// A stand-in for quarantine_file that records its calls and fails for the paths it is told to.
struct RecordingQuarantine {
  // The defaulted equality lets a whole vector of calls be compared in a single expectation.
  struct Call {
    std::string path, hash, reason;
    bool operator==(const Call&) const = default;
  };
  std::vector<Call> calls;
  std::vector<std::string> failing;
  // The returned function captures this, so the recorder must outlive every use of it. Failing
  // paths return the OS-style error text, which report_findings prints after "Auto-quarantine
  // failed: ".
  QuarantineFn fn() {
    return [this](const std::filesystem::path& p, std::optional<std::string_view> hash,
                  std::optional<std::string_view> reason) -> Status {
      calls.push_back({p.string(), std::string(hash.value_or("<none>")), std::string(reason.value_or("<none>"))});
      for (const auto& f : failing)
        if (f == p.string()) return fail("No such file or directory (os error 2)");
      return {};
    };
  }
};

class ReportFindings : public ::testing::Test {
 protected:
  // Proxy variables are cleared so the HTTP client connects straight to the loopback server.
  void SetUp() override { test::unset_proxy_variables(); }

  // Reports with kind "quick_scan". The policy is passed as a callable that counts its reads, so
  // tests can check that it is read once per non-empty batch and not at all for an empty one.
  test::Printed report(PathHits hits, const std::string& url, const OutboxHandle& outbox, AutoQuarantinePolicy p,
                       SharedSigCache cache) {
    return test::capture([&] {
      report_findings(
          std::move(hits), client_, test::enrolled_config(url), outbox, "quick_scan", std::move(cache),
          [&] {
            ++policy_reads_;
            return p;
          },
          quarantine_.fn());
    });
  }

  HttpClient client_;
  RecordingQuarantine quarantine_;
  int policy_reads_ = 0;
};

// An empty batch short-circuits: no request, no output, no policy read and no outbox row.
TEST_F(ReportFindings, AnEmptyBatchDoesNothing) {
  test::LoopbackServer backend;
  FakeOutbox outbox;
  const test::Printed printed =
      report({}, backend.url(), outbox.handle(), AutoQuarantinePolicy{}, make_shared_sig_cache());
  EXPECT_EQ(printed.all(), "");
  EXPECT_TRUE(backend.seen().empty());
  EXPECT_EQ(policy_reads_, 0);
  EXPECT_TRUE(outbox.queued().empty());
}

// Traced with threshold 80, unsigned allowed and "corp" trusted. full.exe (80, unsigned) is
// quarantined. The bad-name file (79) is not. gone.exe (100, unsigned) is tried, fails and is
// still reported. signed.exe is valid from " Corp", which trims and folds to "corp", so it is
// trusted and skipped.
TEST_F(ReportFindings, OneReportPerBatchWithQuarantineDecidedFirst) {
  test::LoopbackServer backend;
  backend.script("POST", ".*", {{200, "ignored"}});
  FakeOutbox outbox;
  // The cache examines only files that exist: signed.exe is "valid" from Corp; the others are unsigned.
  test::TempDir dir;
  const std::string signed_path = (dir / "signed.exe").string();
  test::put_file(signed_path, "MZ");
  auto cache =
      std::make_shared<GuardedSigCache>(SigCache(100, std::chrono::seconds(60), {}, [](const std::filesystem::path& p) {
        return p.filename() == "signed.exe" ? SignatureInfo{" Corp", SigStatus::Valid} : SignatureInfo{};
      }));
  const std::string bad_utf8 = std::string("/t/bad\xff") + "name.exe";
  // The first hit fills every optional field, so one entry shows the full field order of the JSON.
  // The other hits show that missing fields are left out.
  PathHits hits = {
      {"/t/full.exe", IntelHit{kUpperA, "evil", "desc", 80, "intel", "sig-1"}},
      {bad_utf8, IntelHit{kHashA, {}, {}, 79, {}, {}}},
      {"/t/gone.exe", IntelHit{kHashA, {}, {}, 100, {}, {}}},
      {signed_path, IntelHit{kHashA, {}, {}, 100, {}, {}}},
  };
  // gone.exe's quarantine fails so the test can show that a failure prints one error line and
  // still leaves the hit in the report.
  quarantine_.failing = {"/t/gone.exe"};
  const test::Printed printed =
      report(std::move(hits), backend.url("/"), outbox.handle(), policy(true, 80, true, false, {"corp"}), cache);

  EXPECT_EQ(policy_reads_, 1);
  EXPECT_EQ(quarantine_.calls, (std::vector<RecordingQuarantine::Call>{
                                   {"/t/full.exe", kUpperA, "auto_quarantine: intel_hit"},
                                   {"/t/gone.exe", kHashA, "auto_quarantine: intel_hit"},
                               }));
  EXPECT_EQ(printed.out, "");
  EXPECT_EQ(printed.err, "Auto-quarantine failed: No such file or directory (os error 2)\n");
  const auto seen = backend.seen_at("/api/agent/scan/findings");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].get("X-Agent-Key"), "key-secret-7");
  EXPECT_EQ(seen[0].get("Content-Type"), "application/json");
  // The invalid UTF-8 byte in the path is replaced in the JSON body, and the publisher is sent
  // with its original spacing.
  EXPECT_EQ(
      seen[0].body,
      R"({"deviceId":"dev-1","kind":"quick_scan","findings":[)"
      R"({"path":"/t/full.exe","sha256":")" +
          kHashA +
          R"(","confidence":80,"label":"evil","signature":"sig-1","source":"intel","description":"desc","sigStatus":"unsigned"},)"
          R"({"path":"/t/bad)"
          "\xEF\xBF\xBD"
          R"(name.exe","sha256":")" +
          kHashA +
          R"(","confidence":79,"sigStatus":"unsigned"},)"
          R"({"path":"/t/gone.exe","sha256":")" +
          kHashA +
          R"(","confidence":100,"sigStatus":"unsigned"},)"
          R"({"path":")" +
          signed_path + R"(","sha256":")" + kHashA +
          R"(","confidence":100,"sigStatus":"valid","publisher":" Corp"}]})");
  // A successful delivery queues nothing.
  EXPECT_TRUE(outbox.queued().empty());
}

TEST_F(ReportFindings, DefaultPolicyQuarantinesNothingAndNoCacheMeansNoStatus) {
  test::LoopbackServer backend;
  backend.script("POST", ".*", {{204, ""}});
  FakeOutbox outbox;
  // Duplicate hits for one path are both kept and both reported.
  PathHits hits = {{"/t/a.exe", IntelHit{kHashA, {}, {}, 100, {}, {}}},
                   {"/t/a.exe", IntelHit{kHashA, {}, {}, 100, {}, {}}}};
  // The first report uses a signature cache, so each finding gets a sigStatus. The second passes
  // no cache, so the bodies at index 1 carry no sigStatus field.
  EXPECT_EQ(report(hits, backend.url(), outbox.handle(), AutoQuarantinePolicy{}, make_shared_sig_cache()).all(), "");
  // Without a signature status nothing is quarantined, whatever the policy allows.
  EXPECT_EQ(report(hits, backend.url(), outbox.handle(), policy(true, 0, true, true), nullptr).all(), "");
  EXPECT_TRUE(quarantine_.calls.empty());
  const auto seen = backend.seen();
  ASSERT_EQ(seen.size(), 2u);
  const std::string one = R"({"path":"/t/a.exe","sha256":")" + kHashA + R"(","confidence":100)";
  EXPECT_EQ(seen[0].body, R"({"deviceId":"dev-1","kind":"quick_scan","findings":[)" + one +
                              R"(,"sigStatus":"unsigned"},)" + one + R"(,"sigStatus":"unsigned"}]})");
  EXPECT_EQ(seen[1].body, R"({"deviceId":"dev-1","kind":"quick_scan","findings":[)" + one + "}," + one + "}]}");
}

// Runs the real quarantine on a temporary tree. kill_pause of zero keeps the test from waiting.
TEST_F(ReportFindings, TwoHitsForOneFileQuarantineItOnceAndReportBoth) {
  // The quarantine itself on a temporary tree: a home folder, a quarantine folder, an empty process table.
  test::TempDir tmp;
  QuarantineHost host;
  host.dirs = quillmarch_dirs_under(tmp / "root");
  host.home = tmp / "home";
  host.proc_root = tmp / "proc";
  host.kill_pause = std::chrono::milliseconds(0);
  std::filesystem::create_directories(host.proc_root);
  const std::filesystem::path file = tmp / "home" / "Downloads" / "evil.exe";
  std::filesystem::create_directories(file.parent_path());
  test::put_file(file, "evil bytes");
  std::string upper = sha256_hex("evil bytes");
  // An upper-case hash shows that the manifest stores the hash as the hit gave it.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  test::LoopbackServer backend;
  backend.script("POST", ".*", {{200, ""}});
  FakeOutbox outbox;
  const IntelHit hit{upper, "evil", {}, 100, {}, {}};
  const test::Printed printed = test::capture([&] {
    report_findings(
        {{file, hit}, {file, hit}}, client_, test::enrolled_config(backend.url()), outbox.handle(), "deep_scan",
        make_shared_sig_cache(), [] { return policy(true, 80, true, false); },
        [&](const std::filesystem::path& p, std::optional<std::string_view> h, std::optional<std::string_view> r) {
          // The second identical hit tries again after the file has already been moved away. That
          // attempt fails with "File does not exist", so only one manifest entry appears, while
          // both findings are still sent.
          return quarantine_file(host, p, h, r);
        });
  });
  EXPECT_FALSE(std::filesystem::exists(file));
  Result<std::vector<QuarantineEntry>> entries = load_manifest(host.dirs.quarantine_dir);
  ASSERT_TRUE(entries) << entries.error().debug();
  ASSERT_EQ(entries->size(), 1u) << printed.out << printed.err;
  EXPECT_EQ((*entries)[0].hash, upper);
  EXPECT_EQ(test::lines_of(printed.err),
            std::vector<std::string>{"Auto-quarantine failed: File does not exist: " + file.string()});
  const auto seen = backend.seen();
  ASSERT_EQ(seen.size(), 1u);
  const std::string one = R"({"path":")" + file.string() + R"(","sha256":")" + sha256_hex("evil bytes") +
                          R"(","confidence":100,"label":"evil","sigStatus":"unsigned"})";
  EXPECT_EQ(seen[0].body, R"({"deviceId":"dev-1","kind":"deep_scan","findings":[)" + one + "," + one + "]}");
}

// A queued row holds the kind "findings", the endpoint path, the exact body and the headers as
// JSON.
TEST_F(ReportFindings, UndeliveredReportsAreQueuedUnderTheFindingsKind) {
  PathHits hits = {{"/t/x", IntelHit{kHashA, {}, {}, {}, {}, {}}}};
  const std::string body = R"({"deviceId":"dev-1","kind":"quick_scan","findings":[{"path":"/t/x","sha256":")" + kHashA +
                           R"(","sigStatus":"unsigned"}]})";
  const std::vector<std::string> row = {"findings", "/api/agent/scan/findings", body,
                                        R"({"X-Agent-Key":"key-secret-7"})"};
  {
    test::LoopbackServer backend;
    backend.script("POST", ".*", {{500, "oops"}});
    FakeOutbox outbox;
    const test::Printed printed =
        report(hits, backend.url(), outbox.handle(), AutoQuarantinePolicy{}, make_shared_sig_cache());
    // An HTTP error status prints the status line and the backend's response body, then queues the
    // report.
    EXPECT_EQ(printed.err, "Findings failed HTTP 500 Internal Server Error (queued). Body: oops\n");
    EXPECT_EQ(outbox.queued(), std::vector<std::vector<std::string>>{row});
    ASSERT_EQ(backend.seen().size(), 1u);
    EXPECT_EQ(backend.seen()[0].body, body);  // the same bytes go to the backend and into the outbox
  }
  {
    // A closed port yields a send error instead of an HTTP status. The enqueue failure is printed
    // before the send error line.
    const std::string base = test::closed_port_url();
    // This fake outbox fails every enqueue, yet it still lists the attempted row, which the next
    // expectation relies on.
    FakeOutbox outbox({.enqueues = fail("disk full")});
    const test::Printed printed = report(hits, base, outbox.handle(), AutoQuarantinePolicy{}, make_shared_sig_cache());
    EXPECT_EQ(printed.err,
              "Outbox enqueue failed (dropping report findings): disk full\n"
              "Findings send error (queued): error sending request for url (" +
                  base + "/api/agent/scan/findings)\n");
    EXPECT_EQ(outbox.queued(), std::vector<std::vector<std::string>>{row});
  }
}

}  // namespace
}  // namespace qm

/*
 * Tests the hash reputation check against a scripted loopback server that records each request it
 * receives. check_hashes_batch posts the hashes as JSON, parses the hits, and reports failures
 * through the error's message() and debug() texts. It sets the shared health's last_ok on any 2xx
 * reply, even one whose body then fails to parse. check_hashes_or_fallback turns a failed check
 * into bloom-filter hits plus one stderr line. batch_hash_list prepares the hashes to send, and
 * match_hits pairs the returned hits with the files that carry those hashes.
 */
#include "detection/intel/reputation.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/support/enrolled_config.hpp"
#include "support/capture.hpp"
#include "support/http_server.hpp"
#include "support/loopback.hpp"

namespace qm {
namespace {

// Two 64-character hex texts, the length of a SHA-256 digest written in hex.
const std::string kA(64, 'a');
const std::string kB(64, 'b');

// A filter that holds every hash (all bits set).
std::optional<LocalBloom> full_filter() {
  // Eight bytes of 0xff give 64 set bits, matching the 64-bit size passed, so every probe finds
  // its bit set and any hash is reported present.
  Result<LocalBloom> f = LocalBloom::from_parts(std::string(8, '\xff'), 64, 3);
  EXPECT_TRUE(f);
  return std::move(*f);
}

class CheckHashes : public ::testing::Test {
 protected:
  // Clears the proxy settings from the environment so the client's requests go straight to the
  // loopback server.
  void SetUp() override { test::unset_proxy_variables(); }
  // Shared by every call within one test, so the transport-failure test can see last_ok stay empty
  // and then become set by a later 2xx.
  SharedHealth health_ = make_shared_health();
  HttpClient client_;
};

TEST_F(CheckHashes, PostsTheHashesAsGivenToOneAddressWhateverTheTrailingSlashes) {
  // All three tails must reach the same target, which shows that trailing slashes are trimmed
  // before the path is appended.
  for (const std::string tail : {"", "/", "//"}) {
    test::LoopbackServer backend;
    backend.script("POST", ".*", {{200, R"({"hits":[]})", "application/json"}});
    // The input holds a duplicate, a short non-hex entry and JSON specials; the body check below
    // shows they are sent unsorted and unfiltered, and escaped only as JSON.
    Result<IntelHitList> hits =
        check_hashes_batch({kB, "A", "q\"\\", kB}, client_, test::enrolled_config(backend.url(tail)), *health_);
    ASSERT_TRUE(hits) << hits.error().debug();
    EXPECT_TRUE(hits->empty());
    const auto seen = backend.seen();
    ASSERT_EQ(seen.size(), 1u) << tail;
    EXPECT_EQ(seen[0].target, "/api/agent/intel/check-hashes") << tail;
    EXPECT_EQ(seen[0].method, "POST");
    // Sent as given, escaped as JSON text.
    EXPECT_EQ(seen[0].body, R"({"hashes":[")" + kB + R"(","A","q\"\\",")" + kB + R"("]})");
    EXPECT_EQ(seen[0].get("Content-Type"), "application/json");
    // The agent key comes from the enrolled config and travels in this header.
    EXPECT_EQ(seen[0].get("X-Agent-Key"), "key-secret-7");
  }
  EXPECT_EQ(check_hashes_url("https://b.example//"), "https://b.example/api/agent/intel/check-hashes");
}

TEST_F(CheckHashes, AnswersGiveHitsOrOneClearErrorAndOnly2xxCountsAsContact) {
  // A null label becomes nullopt, the negative confidence -5 is kept, and the unknown key "x" is
  // skipped.
  const std::string hit_a = R"({"sha256":")" + std::string(64, 'A') + R"(","label":null,"confidence":-5,"x":[1]})";
  std::string many = R"({"hits":[)";
  // 10,001 elements, one more than the bound of 10000 named in the expected error.
  for (int i = 0; i < 10'001; ++i) many += std::string(i ? "," : "") + R"({"sha256":"a"})";
  many += "]}";
  // Past the bound the elements are only checked as JSON and counted, not read as hits.
  std::string past_bound = many.substr(0, many.size() - 2) + R"(,"not a hit",[1,2]]})";
  // A trailing comma after the bound is still a parse error, so elements past the bound are
  // syntax-checked even though they are not read.
  std::string broken_past_bound = many.substr(0, many.size() - 2) + R"(,[1,]]})";
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<IntelHitList> hits;  // nullopt: an error
    // Only this many leading characters of the error message are compared.
    std::string error;                 // its start
    // Whether last_ok is expected to be set after the reply.
    bool contact;
  };
  // Besides the object form, a status of 201 with a bare outer array is accepted, and a hit may be
  // a six-element positional array in which null means absent.
  const std::vector<Case> cases = {
      {"empty list", 200, R"({"hits":[]})", IntelHitList{}, "", true},
      {"hits in reply order, repeated, unknown keys skipped", 200,
       R"({"other":1,"hits":[)" + hit_a + R"(,{"sha256":")" + kB + R"("},)" + hit_a + "]}",
       IntelHitList{{std::string(64, 'A'), std::nullopt, std::nullopt, -5, std::nullopt, std::nullopt},
                    {kB, {}, {}, {}, {}, {}},
                    {std::string(64, 'A'), std::nullopt, std::nullopt, -5, std::nullopt, std::nullopt}},
       "", true},
      {"every field, empty texts apart from absent ones", 200,
       R"({"hits":[{"sha256":"s","label":"","description":"d\u00e9","confidence":0,"source":"","signature":"g"},)"
       R"(["t",null,"",null,"src",null]]})",
       IntelHitList{{"s", "", "d\xc3\xa9", 0, "", "g"}, {"t", std::nullopt, "", std::nullopt, "src", std::nullopt}}, "",
       true},
      {"array form", 201, R"([[{"sha256":"x"}]])", IntelHitList{{"x", {}, {}, {}, {}, {}}}, "", true},
      {"empty body", 200, "", std::nullopt, "EOF while parsing a value at line 1 column 0", true},
      {"hits missing", 200, R"({"hit":[]})", std::nullopt, "missing field `hits`", true},
      {"hits twice", 200, R"({"hits":[],"hits":[]})", std::nullopt, "duplicate field `hits`", true},
      {"hits null", 200, R"({"hits":null})", std::nullopt, "invalid type: null", true},
      {"confidence as text", 200, R"({"hits":[{"sha256":"a","confidence":"90"}]})", std::nullopt,
       "invalid type: string \"90\", expected i32", true},
      {"confidence out of range", 200, R"({"hits":[{"sha256":"a","confidence":2147483648}]})", std::nullopt,
       "invalid value", true},
      {"element not a record", 200, R"({"hits":["a"]})", std::nullopt, "invalid type: string \"a\"", true},
      {"too many hits", 200, many, std::nullopt, "check-hashes: reply holds 10001 hits, more than 10000", true},
      {"elements past the bound are counted, not read", 200, past_bound, std::nullopt,
       "check-hashes: reply holds 10003 hits, more than 10000", true},
      {"a syntax fault past the bound", 200, broken_past_bound, std::nullopt, "trailing comma at line 1", true},
      {"server error", 500, "oops", std::nullopt, "check-hashes: HTTP 500 Internal Server Error - oops", false},
      {"echoed key masked", 403, "bad key-secret-7", std::nullopt, "check-hashes: HTTP 403 Forbidden - bad ***", false},
      {"unknown status", 599, "", std::nullopt, "check-hashes: HTTP 599 <unknown status code> - ", false},
  };
  for (const Case& c : cases) {
    test::LoopbackServer backend;
    backend.script("POST", ".*", {{c.status, c.body, "application/json"}});
    // A fresh health for each case, so last_ok reflects only this case's reply.
    SharedHealth health = make_shared_health();
    Result<IntelHitList> got = check_hashes_batch({kA}, client_, test::enrolled_config(backend.url()), *health);
    if (c.hits) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().debug();
      EXPECT_EQ(*got, *c.hits) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message().substr(0, c.error.size()), c.error) << c.name << ": " << got.error().message();
    }
    // Every 2xx counts as contact, even an empty or malformed body; the 403, 500 and 599 cases
    // leave last_ok unset.
    EXPECT_EQ(health->get().last_ok.has_value(), c.contact) << c.name;
  }
}

TEST_F(CheckHashes, TransportFailuresAndOversizedBodiesAreErrors) {
  Result<IntelHitList> refused =
      check_hashes_batch({kA}, client_, test::enrolled_config(test::closed_port_url()), *health_);
  ASSERT_FALSE(refused);
  // rfind with position 0 returns 0 only when the message starts with the prefix.
  EXPECT_EQ(refused.error().message().rfind("error sending request for url (", 0), 0u) << refused.error().message();
  EXPECT_FALSE(health_->get().last_ok);

  // 50 MB of a reply: refused at the body bound, memory stays bounded; the 2xx still counts as contact.
  test::LoopbackServer backend;
  // 52,428,800 bytes of spaces, larger than the reply body limit.
  backend.script("POST", ".*", {{200, std::string(50 * 1024 * 1024, ' '), "application/json"}});
  Result<IntelHitList> big = check_hashes_batch({kA}, client_, test::enrolled_config(backend.url()), *health_);
  ASSERT_FALSE(big);
  // The size-limit text is looked for in debug(), not in message().
  EXPECT_NE(big.error().debug().find("response body larger than"), std::string::npos) << big.error().debug();
  // The error comes after a 200 status had already set last_ok.
  EXPECT_TRUE(health_->get().last_ok);
}

TEST_F(CheckHashes, AFailedCheckFallsBackOnTheLoadedFilterWithOneLine) {
  const std::string base = test::closed_port_url();
  // The transport error names the full request URL, which is base plus the check-hashes path.
  const std::string error = "error sending request for url (" + base + "/api/agent/intel/check-hashes)";
  struct Case {
    const char* name;
    bool loaded;
    std::string line;
    std::size_t hits;
  };
  const Case cases[] = {
      {"no filter", false, "check-hashes failed (" + error + "); no bloom loaded\n", 0},
      {"filter loaded", true, "check-hashes failed (" + error + "); using bloom fallback\n", 2},
  };
  for (const Case& c : cases) {
    BloomHolder bloom = make_bloom_holder();
    if (c.loaded) bloom->set(full_filter());
    IntelHitList hits;
    // Captures stdout and stderr separately while the call runs.
    const test::Printed printed = test::capture([&] {
      hits = check_hashes_or_fallback({kA, kB}, client_, test::enrolled_config(base), *health_, *bloom);
    });
    EXPECT_EQ(printed.out, "") << c.name;
    // The failure produces exactly one stderr line, whose wording says whether a filter was
    // loaded.
    EXPECT_EQ(printed.err, c.line) << c.name;
    ASSERT_EQ(hits.size(), c.hits) << c.name;
    if (c.hits > 0) {
      EXPECT_EQ(hits[0].sha256, kA);
      // Hits produced by the fallback are marked with source "bloom".
      EXPECT_EQ(hits[0].source, "bloom");
      EXPECT_EQ(hits[1].sha256, kB);
    }
  }

  // An answered check is never judged by the filter, even an empty one.
  test::LoopbackServer backend;
  // The reply holds no hits, yet the loaded filter would match everything; empty hits and empty
  // output show the filter is not consulted.
  backend.script("POST", ".*", {{200, R"({"hits":[]})", "application/json"}});
  BloomHolder bloom = make_bloom_holder();
  bloom->set(full_filter());
  IntelHitList hits;
  const test::Printed printed = test::capture(
      [&] { hits = check_hashes_or_fallback({kA}, client_, test::enrolled_config(backend.url()), *health_, *bloom); });
  EXPECT_EQ(printed.all(), "");
  EXPECT_TRUE(hits.empty());

  // The sweep's own words use the bare fallback.
  EXPECT_FALSE(bloom_fallback({kA}, *make_bloom_holder()).bloom_loaded);
  // Even with the full filter, only one of the two entries becomes a hit, so "not a hash" is not
  // reported.
  const BloomFallback held = bloom_fallback({kA, "not a hash"}, *bloom);
  EXPECT_TRUE(held.bloom_loaded);
  EXPECT_EQ(held.hits.size(), 1u);
}

TEST(BatchHashes, ListsAreLowerCasedSortedAndFreeOfDuplicates) {
  const std::vector<PendingItem> items = {{"/t/3", kB}, {"/t/1", std::string(64, 'A')}, {"/t/2", kA}, {"/t/4", kB}};
  // The upper-case copy of kA folds into kA and the duplicate kB collapses, leaving the sorted
  // pair {kA, kB}.
  EXPECT_EQ(batch_hash_list(items), (std::vector<std::string>{kA, kB}));
  EXPECT_TRUE(batch_hash_list({}).empty());
}

TEST(BatchHashes, HitsPairWithEveryFileOfTheirHashInOrder) {
  const std::vector<PendingItem> items = {{"/t/b1", kB}, {"/t/a", kA}, {"/t/b2", kB}};
  // The upper-case B hash still matches the files listed with kB.
  IntelHit upper_b{std::string(64, 'B'), "evil", {}, 90, {}, {}};
  IntelHit other{std::string(64, 'c'), {}, {}, {}, {}, {}};
  IntelHit a{kA, {}, {}, {}, {}, {}};
  // The hash of "other" matches no file and yields no pair; the repeated hit a yields its pair
  // twice.
  const auto matched = match_hits(items, {upper_b, other, a, a});
  using Pair = std::pair<std::filesystem::path, IntelHit>;
  // Pairs follow the order of the hits first, then the order of the files within each hit: b1 and
  // b2 for upper_b, then a once for each copy of a.
  EXPECT_EQ(matched, (std::vector<Pair>{{"/t/b1", upper_b}, {"/t/b2", upper_b}, {"/t/a", a}, {"/t/a", a}}));
  EXPECT_TRUE(match_hits(items, {}).empty());
}

}  // namespace
}  // namespace qm

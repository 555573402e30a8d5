/*
 * Tests for the agent update check: building the manifest URL, fetching and verifying a signed
 * manifest, checking artifact fields and staging names, downloading artifacts into a per-version
 * staging directory, and the file-safety helpers around it. The UpdateCheck fixture runs one
 * loopback server whose manifest reply and file bodies the tests set before calling run().
 * manifest_of must come before offer, because offer serializes the manifest at that moment and
 * later edits to the test's copy are never served. The standalone tests call the validation, URL,
 * spawn and atomic-write functions directly.
 */
#include "core/update.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "qm/base/text.hpp"
#include "qm/json.hpp"
#include "qm/sys/sha256.hpp"
#include "qm/trust/base64.hpp"
#include "qm/trust/staging.hpp"
#include "support/env.hpp"
#include "support/http_server.hpp"
#include "support/signing.hpp"
#include "support/temp_dir.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::file_text;
using test::mode_of;

// Agent key sent with the manifest request. The 404 case expects it to appear as *** in the error
// text, and other tests check it is absent from downloads and redirects.
constexpr const char* kKey = "agent-key-42";

// A backend on one loopback server: the manifest endpoint answers `reply` (signed unless told otherwise), and
// "/files/{name}" serves `bodies`.
class UpdateCheck : public testing::Test {
 protected:
  void SetUp() override {
    // With no test private key the fixture cannot produce signatures the build's verifier accepts,
    // so every fixture test is skipped.
    if (std::string(QM_TEST_SIGNING_KEY).empty()) GTEST_SKIP() << "built with a supplied verification key";
    key_ = test::read_private_key(test::file_text(QM_TEST_SIGNING_KEY));
    ASSERT_NE(key_, nullptr);
    // The handler reads manifest_status_ and manifest_body_ at request time, so a test can change
    // them between calls to run().
    server_.get("/api/agent/update/manifest", [this](const httplib::Request&, httplib::Response& res) {
      res.status = manifest_status_;
      res.set_content(manifest_body_, "application/json");
    });
    // Capture group 1 is the requested file name. Unknown names get a 404, which the "missing
    // artifact" case relies on.
    server_.get(R"(/files/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      auto it = bodies_.find(req.matches[1]);
      if (it == bodies_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    // The staging root starts absent. Several tests check that failures before any download never
    // create it.
    options_.staging_root = tmp_ / "staging";
    options_.http.timeout = std::chrono::seconds(30);
    // The loopback server speaks plain http, so artifact URLs are only accepted with this set. One
    // refusal case unsets it to show the https rule.
    env_.set("QM_ALLOW_INSECURE_HTTP", "1");
  }
  void TearDown() override {
    // SetUp can skip before the key is read, leaving key_ null.
    if (key_) EVP_PKEY_free(key_);
  }

  // A manifest of version 1.3.0 offering the given files, each served by the server.
  ManifestSigned manifest_of(const std::vector<std::pair<std::string, std::string>>& files) {
    ManifestSigned m = test::manifest_header();
    // Each body is registered under its name, and the artifact's size and hash come from that
    // body, so a fresh manifest passes every check. Tests then edit single fields to break one
    // rule.
    for (const auto& [name, body] : files) {
      bodies_[name] = body;
      m.artifacts.push_back(Artifact{name, body.size(), sha256_hex(body), server_.url("/files/" + name)});
    }
    return m;
  }
  void offer(ManifestSigned m, bool sign = true) {
    // m is taken by value, so signing here leaves the caller's copy with its old signature.
    // sign=false lets a caller sign first and tamper afterwards.
    if (sign) test::sign_manifest(key_, m);
    nlohmann::ordered_json reply = {{"updateAvailable", true}, {"manifest", to_json(m)}};
    manifest_body_ = to_compact(reply);
  }
  // Uses the query's defaults for platform, arch, channel and current version, which appear in the
  // target checked in StagesEveryArtifactAndTheManifest.
  UpdateQuery query() const { return agent_update_query(server_.url(), "dev-1", kKey); }
  // The result is an error, an empty optional when no update is offered, or the path of the staged
  // version directory.
  Result<std::optional<fs::path>> run() { return check_and_stage_update(query(), options_); }
  fs::path dir() const { return options_.staging_root / "1.3.0"; }
  // Only requests under /files/ count, so manifest requests and the /slow endpoint are excluded.
  // The server's log spans every run in a test, so counts are cumulative.
  std::vector<test::SeenRequest> downloads() const {
    std::vector<test::SeenRequest> out;
    for (const auto& r : server_.seen())
      if (r.path_of_target().starts_with("/files/")) out.push_back(r);
    return out;
  }

  test::TempDir tmp_;
  test::EnvGuard env_;
  test::LoopbackServer server_;
  EVP_PKEY* key_ = nullptr;
  int manifest_status_ = 200;
  // The default reply offers no update, so run() succeeds with nothing staged until a test calls
  // offer.
  std::string manifest_body_ = R"({"updateAvailable":false})";
  std::map<std::string, std::string> bodies_;
  UpdateCheckOptions options_;
};

TEST(UpdateQueryUrl, EncodesEveryValueAndTrimsTheBase) {
  // Both trailing slashes of the base are dropped before the path is joined, giving "/x/api". In
  // the device id, the space becomes %20, '+' becomes %2B, and é becomes its two UTF-8 bytes
  // %C3%A9, while ~ . _ - stay literal.
  UpdateQuery q = agent_update_query("https://b.example/x//", "dev 1+é~._-", "k");
  q.current = "1.2.12 beta";
  EXPECT_EQ(update_manifest_url(q),
            "https://b.example/x/api/agent/update/manifest?platform=linux&arch=x86_64&channel=stable"
            "&deviceId=dev%201%2B%C3%A9~._-&current=1.2.12%20beta");
  // Every value, channel and version included, is fully percent-encoded: URL-safe bytes such as '+', '/', '&'
  // and an existing escape are encoded too.
  q.platform = "li/nux";
  q.arch = "x86&64";
  q.channel = "beta+1";
  q.device_id = "d%41";
  q.current = "1.3/rc";
  EXPECT_EQ(update_manifest_url(q),
            "https://b.example/x/api/agent/update/manifest?platform=li%2Fnux&arch=x86%2664&channel=beta%2B1"
            "&deviceId=d%2541&current=1.3%2Frc");
}

// The whole path: the query with the agent key, artifacts fetched without it, staged with exact modes whatever
// the umask, manifest.json in its pretty form; READY only from write_ready_marker. A second check of the same
// version downloads nothing and rewrites manifest.json.
TEST_F(UpdateCheck, StagesEveryArtifactAndTheManifest) {
  // Umask 077 would strip group and other bits from anything created with default modes. The
  // expected 0755 and 0644 therefore show that the code sets modes explicitly.
  test::UmaskScope umask(077);
  ManifestSigned m = manifest_of({{"quillmarch-service", "#!/bin/sh\necho new\n"}, {"notes.txt", "hello"}});
  // One hash is padded with whitespace and the other is upper-cased. Both are accepted, so hash
  // checks trim and ignore case, yet manifest.json below keeps each hash exactly as sent.
  m.artifacts[1].sha256 = " " + ascii_lower(m.artifacts[1].sha256) + "\t";
  m.artifacts[0].sha256 = [&] {
    std::string s = m.artifacts[0].sha256;
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }();
  offer(m);
  auto staged = run();
  ASSERT_TRUE(staged) << staged.error().debug();
  ASSERT_TRUE(*staged);
  EXPECT_EQ(**staged, dir());

  // A single manifest request carries the agent key, and its target shows the default query
  // values.
  const auto manifest_requests = server_.seen_at("/api/agent/update/manifest");
  ASSERT_EQ(manifest_requests.size(), 1u);
  EXPECT_EQ(manifest_requests[0].target,
            "/api/agent/update/manifest?platform=linux&arch=x86_64&channel=stable&deviceId=dev-1&current=1.2.12");
  EXPECT_EQ(manifest_requests[0].get("X-Agent-Key"), kKey);
  ASSERT_EQ(downloads().size(), 2u);
  for (const auto& d : downloads()) EXPECT_FALSE(d.has("X-Agent-Key")) << d.target;

  EXPECT_EQ(mode_of(dir()), 0755u);
  EXPECT_EQ(file_text(dir() / "quillmarch-service"), "#!/bin/sh\necho new\n");
  EXPECT_EQ(mode_of(dir() / "quillmarch-service"), 0644u);
  EXPECT_EQ(mode_of(dir() / "notes.txt"), 0644u);
  EXPECT_EQ(mode_of(dir() / "manifest.json"), 0644u);
  // Staging leaves no READY marker and no temporary files behind.
  EXPECT_FALSE(test::exists_no_follow(dir() / "READY"));
  EXPECT_FALSE(test::exists_no_follow(dir() / "manifest.tmp"));
  EXPECT_FALSE(test::exists_no_follow(dir() / "notes.txt.tmp"));

  const std::string a0 = m.artifacts[0].url, a1 = m.artifacts[1].url;
  // offer signed a copy, so the test signs again to learn the served signature. This relies on
  // signing the same manifest producing the same signature.
  test::sign_manifest(key_, m);
  // Two-space indentation in declared field order, with nulls kept. Size 19 is the byte length of
  // "#!/bin/sh\necho new\n" (9 + 1 + 8 + 1), and 5 is "hello". The padded hash goes through
  // to_compact so its space and tab appear JSON-escaped.
  const std::string expected =
      "{\n  \"product\": \"quillmarch\",\n  \"channel\": \"stable\",\n  \"platform\": \"linux\",\n"
      "  \"arch\": \"x86_64\",\n  \"version\": \"1.3.0\",\n  \"min_supported\": null,\n"
      "  \"published_at\": \"2024-05-01T12:00:00Z\",\n  \"notes\": null,\n  \"artifacts\": [\n"
      "    {\n      \"name\": \"quillmarch-service\",\n      \"size\": 19,\n      \"sha256\": \"" +
      m.artifacts[0].sha256 + "\",\n      \"url\": \"" + a0 +
      "\"\n    },\n    {\n      \"name\": \"notes.txt\",\n      \"size\": 5,\n      \"sha256\": " +
      to_compact(nlohmann::ordered_json(m.artifacts[1].sha256)) + ",\n      \"url\": \"" + a1 +
      "\"\n    }\n  ],\n  \"signature\": \"" + m.signature + "\"\n}";
  EXPECT_EQ(file_text(dir() / "manifest.json"), expected);
  // The pretty manifest written by staging must read back through read_staged_manifest.
  auto reread = read_staged_manifest(dir());
  EXPECT_TRUE(reread) << reread.error().debug();

  // The marker is separate from staging: run() never writes READY, and this call writes "ready\n"
  // with mode 0644.
  ASSERT_TRUE(write_ready_marker(dir()));
  EXPECT_EQ(file_text(dir() / "READY"), "ready\n");
  EXPECT_EQ(mode_of(dir() / "READY"), 0644u);

  // Corrupting manifest.json shows that a repeated check rewrites it, while the already matching
  // artifacts are not downloaded again.
  test::put_file(dir() / "manifest.json", "old");
  auto again = run();
  ASSERT_TRUE(again) << again.error().debug();
  EXPECT_EQ(downloads().size(), 2u);  // nothing fetched again
  EXPECT_EQ(file_text(dir() / "manifest.json"), expected);
}

// A file at an artifact's place with other content is replaced; a matching one stays.
TEST_F(UpdateCheck, ReplacesOnlyWhatDoesNotMatch) {
  // "a" already holds the right content and is kept. "b" is stale, so it is the only download and
  // is replaced.
  ManifestSigned m = manifest_of({{"a", "AAAA"}, {"b", "BBBB"}});
  offer(m);
  fs::create_directories(dir());
  test::put_file(dir() / "a", "AAAA");
  test::put_file(dir() / "b", "stale");
  auto staged = run();
  ASSERT_TRUE(staged) << staged.error().debug();
  const auto d = downloads();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].path_of_target(), "/files/b");
  EXPECT_EQ(file_text(dir() / "b"), "BBBB");
}

TEST_F(UpdateCheck, NoUpdateAndManifestFailures) {
  // A Case expects either success with nothing staged, or the full debug text in "context, blank
  // line, Caused by:, indented cause" form.
  struct Case {
    int status;
    std::string body;
    std::string debug;  // empty: no update
  };
  // In the first case, updateAvailable=false makes the check ignore an attached manifest that
  // would fail every rule. The 404 body contains kKey, which the expected message shows masked.
  const std::vector<Case> cases = {
      {200,
       R"({"updateAvailable":false,"manifest":{"product":"p","channel":"c","platform":"l","arch":"a",)"
       R"("version":"../x","published_at":"t","artifacts":[{"name":"/x","size":0,"sha256":"","url":""}],)"
       R"("signature":"bad"}})",
       ""},
      {200, R"({"updateAvailable":false})", ""},
      {200, R"({"updateAvailable":true})", "updateAvailable=true but manifest is null"},
      {200, R"({"updateAvailable":true,"manifest":null})", "updateAvailable=true but manifest is null"},
      {200, R"({"updateAvailable":"yes"})",
       "parse manifest json\n\nCaused by:\n    invalid type: string \"yes\", expected a boolean at line 1 column 24"},
      {200, R"([true, 5])",
       "parse manifest json\n\nCaused by:\n    invalid type: integer `5`, expected struct ManifestSigned at line 1 "
       "column 8"},
      {200, R"({"manifest":null})",
       "parse manifest json\n\nCaused by:\n    missing field `updateAvailable` at line 1 column 17"},
      {404, std::string("gone ") + kKey, "manifest request failed: 404 Not Found gone ***"},
  };
  for (const Case& c : cases) {
    manifest_status_ = c.status;
    manifest_body_ = c.body;
    auto result = run();
    if (c.debug.empty()) {
      ASSERT_TRUE(result) << c.body << ": " << result.error().debug();
      EXPECT_FALSE(*result) << c.body;
    } else {
      ASSERT_FALSE(result) << c.body;
      EXPECT_EQ(result.error().debug(), c.debug) << c.body;
    }
    // No-update replies and manifest failures never create the staging root.
    EXPECT_FALSE(test::exists_no_follow(options_.staging_root)) << c.body;
  }
  // None of these replies leads to a download.
  EXPECT_TRUE(downloads().empty());
}

// Each refusal leaves no READY and stages nothing it should not; the refusals that come before any download leave
// no staging directory at all.
TEST_F(UpdateCheck, RefusesBadManifestsAndDownloads) {
  // change runs before signing and after_sign runs after it. creates_dir is true only for faults
  // found once downloading has started.
  struct Case {
    std::string what;
    std::function<void(ManifestSigned&)> change;  // before signing
    std::string debug;
    bool creates_dir = false;
    bool sign = true;
    std::function<void(ManifestSigned&)> after_sign = nullptr;
  };
  // A 64-byte raw signature, base64-encoded. The test expects it to be refused with the same
  // message as a manifest altered after signing.
  const std::string forged_sig = [] {
    std::string raw(64, '\0');
    raw[0] = 1;  // R = the identity point, s = 0
    return base64_encode(raw);
  }();
  // Cases run from the earliest check to the latest: signature, version, names, size, hash format,
  // URL scheme, then download faults. Only the last four reach the network and create the version
  // directory. "tool.tmp" is refused because it is the temporary name of artifact "tool". The
  // oversized case declares size 1 but the body is 5 bytes, over three times that.
  const std::vector<Case> cases = {
      {"bad signature", nullptr, "verify manifest signature\n\nCaused by:\n    manifest signature verification failed",
       false, true, [](ManifestSigned& m) { m.notes = "changed after signing"; }},
      {"small-order forgery", nullptr,
       "verify manifest signature\n\nCaused by:\n    manifest signature verification failed", false, true,
       [&](ManifestSigned& m) { m.signature = forged_sig; }},
      {"version with solidus", [](ManifestSigned& m) { m.version = "1.3/../../x"; },
       "manifest field `version` is not a plain file name: \"1.3/../../x\""},
      {"version dot-dot", [](ManifestSigned& m) { m.version = ".."; },
       "manifest field `version` is not a plain file name: \"..\""},
      {"name with solidus", [](ManifestSigned& m) { m.artifacts[0].name = "../evil"; },
       "artifact name must be a simple file name"},
      {"name with dot-dot", [](ManifestSigned& m) { m.artifacts[0].name = "a..b"; },
       "artifact name must be a simple file name"},
      {"name dot", [](ManifestSigned& m) { m.artifacts[0].name = "."; }, "artifact name must be a simple file name"},
      {"name READY", [](ManifestSigned& m) { m.artifacts[0].name = "READY"; },
       "manifest field `artifacts[0].name` is reserved in the staging directory: \"READY\""},
      {"name manifest.json", [](ManifestSigned& m) { m.artifacts[1].name = "manifest.json"; },
       "manifest field `artifacts[1].name` is reserved in the staging directory: \"manifest.json\""},
      {"name manifest.tmp", [](ManifestSigned& m) { m.artifacts[1].name = "manifest.tmp"; },
       "manifest field `artifacts[1].name` is reserved in the staging directory: \"manifest.tmp\""},
      {"temporary of another", [](ManifestSigned& m) { m.artifacts[1].name = "tool.tmp"; },
       "manifest field `artifacts[1].name` is reserved in the staging directory: \"tool.tmp\""},
      {"repeated name", [](ManifestSigned& m) { m.artifacts[1].name = "tool"; },
       "manifest field `artifacts[1].name` repeats an earlier artifact: \"tool\""},
      {"size 0", [](ManifestSigned& m) { m.artifacts[1].size = 0; }, "invalid artifact size"},
      {"malformed sha256", [](ManifestSigned& m) { m.artifacts[1].sha256 = "abc"; }, "invalid artifact sha256"},
      {"http without the setting", [this](ManifestSigned&) { env_.unset("QM_ALLOW_INSECURE_HTTP"); },
       "artifact url must be https (or set QM_ALLOW_INSECURE_HTTP=1 for dev)"},
      {"wrong sha256", [](ManifestSigned& m) { m.artifacts[1].sha256 = std::string(64, 'a'); },
       "sha256 mismatch for extra (got " + sha256_hex("EXTRA") + ", want " + std::string(64, 'a') + ")", true},
      {"body over three times the size", [](ManifestSigned& m) { m.artifacts[1].size = 1; },
       "download exceeded reasonable size for extra", true},
      {"empty body", [this](ManifestSigned&) { bodies_["extra"] = ""; }, "downloaded empty file for extra", true},
      {"missing artifact", [this](ManifestSigned&) { bodies_.erase("extra"); },
       "download failed 404 Not Found for " + server_.url("/files/extra"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each iteration starts clean: the staging root is removed and the variable is restored after
    // the case that unsets it. manifest_of re-registers both bodies, undoing the empty-body and
    // missing-artifact changes.
    fs::remove_all(options_.staging_root);
    env_.set("QM_ALLOW_INSECURE_HTTP", "1");
    ManifestSigned m = manifest_of({{"tool", "TOOL"}, {"extra", "EXTRA"}});
    if (c.change) c.change(m);
    if (c.sign) test::sign_manifest(key_, m);
    if (c.after_sign) c.after_sign(m);
    // Signing was already handled above, so the manifest is served exactly as prepared, tampering
    // included.
    offer(m, false);
    auto result = run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().debug(), c.debug);
    // The version directory exists only for failures after downloading began. Even then, no READY,
    // manifest.json or failed artifact is left.
    EXPECT_EQ(test::exists_no_follow(dir()), c.creates_dir);
    if (c.creates_dir) {
      EXPECT_FALSE(test::exists_no_follow(dir() / "READY"));
      EXPECT_FALSE(test::exists_no_follow(dir() / "manifest.json"));
      EXPECT_FALSE(test::exists_no_follow(dir() / "extra"));
    }
  }
}

// A body that stops coming ends with the check's whole-request time-out (shortened here); a manifest of 10,000
// artifacts with one bad entry at the end is refused before anything is fetched.
TEST_F(UpdateCheck, SlowBodiesAndLongManifests) {
  ManifestSigned slow = manifest_of({{"big", "x"}});
  // The huge declared size rules out the size limit, so only the time-out can end the download of
  // this endless body.
  slow.artifacts[0].size = 1'000'000'000;
  slow.artifacts[0].url = server_.url("/slow");
  server_.get("/slow", [](const httplib::Request&, httplib::Response& res) {
    // Each call writes 3 bytes and pauses 200 ms without ever finishing, so the 2-second time-out
    // ends the request mid-body.
    res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
      sink.write("abc", 3);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return true;
    });
  });
  offer(slow);
  options_.http.timeout = std::chrono::seconds(2);
  auto timed_out = run();
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message(), "download chunk error");
  EXPECT_FALSE(test::exists_no_follow(dir() / "READY"));
  EXPECT_FALSE(test::exists_no_follow(dir() / "big"));

  std::vector<std::pair<std::string, std::string>> files;
  // 10,000 valid one-byte artifacts, with only the last given size 0 below.
  for (int i = 0; i < 10'000; ++i) files.emplace_back("f" + std::to_string(i), "x");
  ManifestSigned many = manifest_of(files);
  many.artifacts.back().size = 0;
  offer(many);
  // The normal time-out is restored so the second check cannot fail by timing out.
  options_.http.timeout = std::chrono::seconds(30);
  auto refused = run();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid artifact size");
  // Every artifact is validated before any is fetched, so the bad last entry stops the check with
  // no requests under /files/. The slow download above was at /slow and is not counted either.
  EXPECT_TRUE(downloads().empty());
}

// The manifest request redirected to another origin: followed, but the agent key stays behind.
TEST_F(UpdateCheck, RedirectToAnotherOriginCarriesNoAgentKey) {
  test::LoopbackServer other;
  // The redirect target answers no update, so the check succeeds with nothing staged.
  other.script("GET", "/api/agent/update/manifest", {{200, R"({"updateAvailable":false})", "application/json"}});
  test::LoopbackServer front;
  front.get("/api/agent/update/manifest", [&](const httplib::Request& req, httplib::Response& res) {
    res.status = 302;
    // The Location keeps the original target, path and query included, on the other server's
    // origin.
    res.set_header("Location", other.url(req.target));
  });
  auto result = check_and_stage_update(agent_update_query(front.url(), "dev-1", kKey), options_);
  ASSERT_TRUE(result) << result.error().debug();
  EXPECT_FALSE(*result);
  ASSERT_EQ(front.seen().size(), 1u);
  // The front origin receives the agent key, while the redirected request to the other origin
  // carries none.
  EXPECT_EQ(front.seen()[0].get("X-Agent-Key"), kKey);
  ASSERT_EQ(other.seen().size(), 1u);
  EXPECT_FALSE(other.seen()[0].has("X-Agent-Key"));
}

// A staging directory that is a symbolic link or a regular file is refused; nothing is written through it.
TEST_F(UpdateCheck, RefusesAStagingDirectoryThatIsNotADirectory) {
  offer(manifest_of({{"tool", "TOOL"}}));
  fs::create_directories(options_.staging_root);
  fs::create_directories(tmp_ / "elsewhere");
  // A directory symlink at the version directory's path, pointing outside the staging root.
  fs::create_directory_symlink(tmp_ / "elsewhere", dir());
  auto linked = run();
  ASSERT_FALSE(linked);
  // Creation fails with the "create <path>" message, and nothing is written into the link's
  // target.
  EXPECT_EQ(linked.error().message(), "create " + debug_path(dir()));
  EXPECT_TRUE(fs::is_empty(tmp_ / "elsewhere"));
  fs::remove(dir());
  // A regular file in the same place is refused with the same message.
  test::put_file(dir(), "file");
  auto file = run();
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "create " + debug_path(dir()));
  // Directory creation comes before any download, so neither refusal fetches anything.
  EXPECT_TRUE(downloads().empty());
}

// Links planted under the names of the staging files are replaced, never written through: the files they point at
// keep their content and mode.
TEST_F(UpdateCheck, PlantedLinksAtTheTemporaryNamesAreNotFollowed) {
  offer(manifest_of({{"tool", "TOOL"}}));
  fs::create_directories(dir());
  // Links are planted at the artifact's temporary name, the manifest's temporary name and the
  // marker. Each points at a 0600 victim file outside the staging directory.
  const std::vector<std::string> names = {"tool.tmp", "manifest.tmp", "READY"};
  for (const std::string& name : names) {
    const fs::path victim = tmp_ / ("victim-" + name);
    test::put_file(victim, "victim");
    fs::permissions(victim, fs::perms(0600));
    fs::create_symlink(victim, dir() / name);
  }
  auto staged = run();
  ASSERT_TRUE(staged) << staged.error().debug();
  ASSERT_TRUE(write_ready_marker(dir()));
  for (const std::string& name : names) {
    const fs::path victim = tmp_ / ("victim-" + name);
    // Victims keep both content and mode, so none of the links was opened for writing or chmod.
    EXPECT_EQ(file_text(victim), "victim") << name;
    EXPECT_EQ(mode_of(victim), 0600u) << name;
  }
  EXPECT_EQ(file_text(dir() / "tool"), "TOOL");
  EXPECT_FALSE(test::exists_no_follow(dir() / "tool.tmp"));
  EXPECT_FALSE(test::exists_no_follow(dir() / "manifest.tmp"));
  // The marker is a regular file in the link's place, not written through it.
  EXPECT_FALSE(fs::is_symlink(dir() / "READY"));
  EXPECT_EQ(file_text(dir() / "READY"), "ready\n");
}

// The folders made above the version folder are 0755 whatever the umask, as the version folder is.
TEST_F(UpdateCheck, FoldersAboveTheStagingDirectoryAreNotOpenToOthers) {
  // With umask 0, directories created with default modes would come out 0777. The 0755 checks
  // below therefore show that every created level gets its mode set explicitly.
  test::UmaskScope umask(0);
  options_.staging_root = tmp_ / "state" / "updates" / "staging";
  offer(manifest_of({{"tool", "TOOL"}}));
  auto staged = run();
  ASSERT_TRUE(staged) << staged.error().debug();
  // Covers the two new parents, the staging root and the version directory.
  for (const fs::path& folder : {tmp_ / "state", tmp_ / "state" / "updates", options_.staging_root, dir()})
    EXPECT_EQ(mode_of(folder), 0755u) << folder;
}

// The first artifact in list order that breaks a rule names the fault, wherever the name it clashes with stands.
TEST(StagingNames, FirstFaultInListOrder) {
  struct Case {
    std::vector<std::string> names;
    std::string error;  // empty: accepted
  };
  // An empty list is accepted. "a.tmp.x" and "tmp" do not clash, because only a name equal to
  // another's name plus ".tmp" is reserved. "a.tmp" is flagged at index 0 even though "a" comes
  // after it. Repeats are reported at the second occurrence, and the first faulty index wins, as
  // in ["x","x","READY"]. Empty names pass this check and only clash with each other or with
  // ".tmp".
  const std::vector<Case> cases = {
      {{}, ""},
      {{"a", "b", "a.tmp.x", "tmp"}, ""},
      {{"a.tmp", "a"}, "manifest field `artifacts[0].name` is reserved in the staging directory: \"a.tmp\""},
      {{"b", "a", "c", "a", "b"}, "manifest field `artifacts[3].name` repeats an earlier artifact: \"a\""},
      {{"x", "x", "READY"}, "manifest field `artifacts[1].name` repeats an earlier artifact: \"x\""},
      {{"x", "READY", "x"}, "manifest field `artifacts[1].name` is reserved in the staging directory: \"READY\""},
      {{"", ""}, "manifest field `artifacts[1].name` repeats an earlier artifact: \"\""},
      {{".tmp", ""}, "manifest field `artifacts[0].name` is reserved in the staging directory: \".tmp\""},
  };
  for (const Case& c : cases) {
    ManifestSigned m = test::manifest_header();
    // Only names matter here, so size, hash and URL are left as placeholders.
    for (const std::string& name : c.names) m.artifacts.push_back(Artifact{name, 1, "", ""});
    Status s = check_staging_names(test::packed(m));
    const std::string shown = testing::PrintToString(c.names);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << shown << ": " << s.error().debug();
    } else {
      ASSERT_FALSE(s) << shown;
      EXPECT_EQ(s.error().message(), c.error) << shown;
    }
  }
}

TEST(ValidateArtifact, RulesInOrder) {
  test::EnvGuard env;
  const std::string sha(64, 'a');
  struct Case {
    Artifact a;
    std::optional<std::string> insecure;
    std::string error;  // empty: accepted
  };
  // Names up to 200 bytes pass and 201 fail. A whitespace-only name is invalid. Backslash and
  // newline make a name not simple. The hash may be upper case with surrounding whitespace, but
  // one non-hex character fails. Plain http passes only when the variable is exactly "1": "true",
  // "01" and "1 " are refused, and ftp is refused even with "1".
  const std::vector<Case> cases = {
      {{std::string(200, 'n'), 1, sha, "https://x/a"}, std::nullopt, ""},
      {{std::string(201, 'n'), 1, sha, "https://x/a"}, std::nullopt, "invalid artifact name"},
      {{"  ", 1, sha, "https://x/a"}, std::nullopt, "invalid artifact name"},
      {{"a\\b", 1, sha, "https://x/a"}, std::nullopt, "artifact name must be a simple file name"},
      {{"a\nb", 1, sha, "https://x/a"}, std::nullopt, "artifact name must be a simple file name"},
      {{"a", 1, " " + std::string(64, 'A') + "\n", "https://x/a"}, std::nullopt, ""},
      {{"a", 1, std::string(63, 'a') + "g", "https://x/a"}, std::nullopt, "invalid artifact sha256"},
      {{"a", 1, sha, "not a url"}, std::nullopt, "invalid artifact url"},
      {{"a", 1, sha, "http://x/a"}, "1", ""},
      {{"a", 1, sha, "http://x/a"},
       std::nullopt,
       "artifact url must be https (or set QM_ALLOW_INSECURE_HTTP=1 for dev)"},
      {{"a", 1, sha, "http://x/a"}, "true", "artifact url must be https (or set QM_ALLOW_INSECURE_HTTP=1 for dev)"},
      {{"a", 1, sha, "http://x/a"}, "01", "artifact url must be https (or set QM_ALLOW_INSECURE_HTTP=1 for dev)"},
      {{"a", 1, sha, "http://x/a"}, "1 ", "artifact url must be https (or set QM_ALLOW_INSECURE_HTTP=1 for dev)"},
      {{"a", 1, sha, "ftp://x/a"}, "1", "artifact url must be https (or set QM_ALLOW_INSECURE_HTTP=1 for dev)"},
  };
  for (const Case& c : cases) {
    // Each case sets or clears the variable itself, so no case inherits an earlier one's setting.
    if (c.insecure)
      env.set("QM_ALLOW_INSECURE_HTTP", *c.insecure);
    else
      env.unset("QM_ALLOW_INSECURE_HTTP");
    Status s = validate_artifact(c.a);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << c.a.name << " " << c.a.url << ": " << s.error().debug();
    } else {
      ASSERT_FALSE(s) << c.a.name << " " << c.a.url;
      EXPECT_EQ(s.error().message(), c.error) << c.a.name << " " << c.a.url;
    }
  }
}

TEST(SpawnUpdater, ReturnsTheErrorForAMissingDirectory) {
  test::TempDir tmp;
  // For a missing directory, the function returns the OS "No such file or directory" error instead
  // of exiting the test process.
  Status s = spawn_updater_and_exit(tmp / "gone");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "No such file or directory (os error 2)");
}

TEST(AtomicWrite, ReplacesThroughTheTmpSibling) {
  test::TempDir tmp;
  test::put_file(tmp / "manifest.json", "old");
  // The temporary sibling swaps the extension ("manifest.json" becomes "manifest.tmp") and is gone
  // once the new content is in place.
  ASSERT_TRUE(atomic_write(tmp / "manifest.json", "new"));
  EXPECT_EQ(file_text(tmp / "manifest.json"), "new");
  EXPECT_FALSE(test::exists_no_follow(tmp / "manifest.tmp"));
  // With a missing parent, the write fails while creating the temporary sibling, and the error
  // names that temporary path.
  Status missing = atomic_write(tmp / "nope" / "manifest.json", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "create " + debug_path(tmp / "nope" / "manifest.tmp"));
}

}  // namespace
}  // namespace qm

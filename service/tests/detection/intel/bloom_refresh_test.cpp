/*
 * Tests the bloom refresh from end to end. A backend loopback server answers the manifest request
 * with `manifest_status_` and `manifest_body_`, and an HTTPS download server serves `served_`;
 * each handler reads these fields on every request. A test builds a manifest with `manifest_of`,
 * signs it with the test private key and hands it to `publish`. It then calls `refresh`, which
 * runs `fetch_and_store_bloom` against the temporary intel folder and the matching public PEM.
 * Results are judged by the returned path, the files under `intel_`, the requests each server saw,
 * and what `reload_bloom_after_refresh` prints and leaves in the shared holder.
 */
#include "detection/intel/bloom_refresh.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qm/json.hpp"
#include "qm/sys/sha256.hpp"
#include "qm/trust/base64.hpp"
#include "support/capture.hpp"
#include "support/http_server.hpp"
#include "support/loopback.hpp"
#include "support/pki.hpp"
#include "support/signing.hpp"
#include "support/temp_dir.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

// Upper-cases ASCII letters only and leaves every other byte as it is, so a trailing line feed
// survives.
std::string test_upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Every file under `dir` with its content, for "nothing changed" checks.
std::map<std::string, std::string> files_under(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // A missing folder yields an empty map, so "nothing stored" compares equal to `{}`. The
  // error_code overload keeps `exists` from throwing.
  if (!fs::exists(dir, ec)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // Directories are recorded as "<dir>", so a directory standing where a file belongs still
    // shows up in a comparison.
    out[fs::relative(e.path(), dir).string()] = e.is_regular_file() ? test::file_text(e.path()) : "<dir>";
  }
  return out;
}

class BloomRefresh : public ::testing::Test {
 protected:
  // The PKI is built once per suite. It must exist before any fixture is constructed, because
  // `client_` reads `ca.pem` through `client_options()` during member initialization.
  static void SetUpTestSuite() { pki_ = new test::Pki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  void SetUp() override {
    // Proxy variables are cleared so requests to the loopback servers go straight to them.
    test::unset_proxy_variables();
    // Without a test signing key no manifest could be signed, so every test of this fixture is
    // skipped.
    if (std::string(QM_TEST_SIGNING_KEY).empty()) GTEST_SKIP() << "built with a supplied verification key";
    key_ = test::read_private_key(test::file_text(QM_TEST_SIGNING_KEY));
    ASSERT_NE(key_, nullptr);
    public_pem_ = test::public_pem_of(key_);

    // The download server speaks TLS with the PKI's server certificate, which the client trusts
    // only through the PKI's `ca.pem`.
    downloads_ = std::make_unique<test::LoopbackServer>(
        std::make_unique<httplib::SSLServer>(pki_->path("server.pem").c_str(), pki_->path("server.key").c_str()));
    downloads_->set_scheme("https");
    // The body is read at request time, so a later `publish` changes what the next download
    // returns.
    downloads_->get("/bits", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(served_, "application/octet-stream");
    });
    // Status and body are read per request, so a case only has to set `manifest_status_` and
    // `manifest_body_` before calling `refresh`.
    backend_.get("/api/agent/intel/bloom/manifest", [this](const httplib::Request&, httplib::Response& res) {
      res.status = manifest_status_;
      res.set_content(manifest_body_, "application/json");
    });
    // The base ends in slashes, yet the first test expects a single slash before `/api`, so
    // trailing slashes must be dropped.
    config_.api_base_url = backend_.url("//");
    // A space, a slash and a two-byte UTF-8 letter must all be percent-encoded in the query:
    // "dev%201%2F%C3%A4".
    config_.device_id = "dev 1/\xC3\xA4";
    // Sent as X-Agent-Key to the backend only. Error texts show it as `***`.
    config_.agent_key = "key-secret-7";
  }
  void TearDown() override {
    // `key_` stays null when `SetUp` skipped before reading the key.
    if (key_ != nullptr) EVP_PKEY_free(key_);
  }

  // A signed manifest of `bits` (8 bits per byte, 3 probes) published at the download server.
  BloomManifestSigned manifest_of(const std::string& version, const std::string& bits) {
    // `m_bits` is the byte length times 8, so `size` fits exactly; for example, 24 bytes give 192
    // bits. The signature member is blank while `to_json(m)` is signed and is filled in
    // afterwards.
    BloomManifestSigned m{"quillmarch",
                          "sha256",
                          version,
                          "2026-12-01T00:00:00Z",
                          bits.size() * 8,
                          3,
                          2,
                          sha256_hex(bits),
                          bits.size(),
                          downloads_->url("/bits"),
                          ""};
    m.signature = test::sign_object(key_, to_json(m));
    return m;
  }
  // The backend publishes `manifest` (as an object, members as given) and the download serves `bits`.
  void publish(const nlohmann::ordered_json& manifest, std::string bits) {
    // An ordered object keeps "available" before "manifest" and keeps the manifest's members in
    // the order given.
    nlohmann::ordered_json reply = nlohmann::ordered_json::object();
    reply["available"] = true;
    reply["manifest"] = manifest;
    manifest_body_ = to_compact(reply);
    served_ = std::move(bits);
  }
  // One full refresh: manifest request, checks, download and store. It returns the stored bit
  // set's path, an empty optional when nothing is published, or an error whose chain names the
  // failing step.
  Result<std::optional<fs::path>> refresh() { return fetch_and_store_bloom(client_, config_, intel_, public_pem_); }

  static HttpClientOptions client_options() {
    HttpClientOptions options;
    options.ca_file = pki_->path("ca.pem");
    return options;
  }

  static test::Pki* pki_;
  EVP_PKEY* key_ = nullptr;
  std::string public_pem_;
  std::unique_ptr<test::LoopbackServer> downloads_;
  test::LoopbackServer backend_;
  std::string served_, manifest_body_;
  int manifest_status_ = 200;
  Config config_;
  // Constructed with each fixture, after `SetUpTestSuite` has made `pki_`.
  HttpClient client_{client_options()};
  test::TempDir dir_;
  // The folder is not created beforehand; the refresh must make the missing `state/intel` parents
  // itself.
  fs::path intel_ = dir_ / "state" / "intel";
  // The holder starts empty; only `reload_bloom_after_refresh` or `refresh_bloom` fill it.
  BloomHolder bloom_ = make_bloom_holder();
};
test::Pki* BloomRefresh::pki_ = nullptr;

// 16 and 24 bytes, that is 128 and 192 bits, with different contents, so a test can tell which
// filter the holder has.
const std::string kBits1(16, '\x0f');
const std::string kBits2 = std::string(24, '\xff');

TEST_F(BloomRefresh, StoresAVerifiedBitSetAndItsManifestThenTheReloadSwapsTheFilter) {
  const BloomManifestSigned m = manifest_of("7", kBits2);
  publish(to_json(m), kBits2);
  Result<std::optional<fs::path>> stored = refresh();
  ASSERT_TRUE(stored) << stored.error().debug();
  ASSERT_TRUE(*stored);
  // The bit set is named after the manifest's version, `malhashes-<version>.bf`.
  EXPECT_EQ(**stored, intel_ / "malhashes-7.bf");
  EXPECT_EQ(files_under(intel_), (std::map<std::string, std::string>{
                                     {"malhashes-7.bf", kBits2},
                                     {"malhashes.manifest.json", render_bloom_manifest(m)},
                                 }));

  const auto asked = backend_.seen();
  ASSERT_EQ(asked.size(), 1u);
  // The device id goes in the query, percent-encoded, and the agent key in a header.
  EXPECT_EQ(asked[0].target, "/api/agent/intel/bloom/manifest?deviceId=dev%201%2F%C3%A4");
  EXPECT_EQ(asked[0].get("X-Agent-Key"), "key-secret-7");
  const auto fetched = downloads_->seen();
  ASSERT_EQ(fetched.size(), 1u);
  // The agent key goes to the backend only and never to the download server.
  EXPECT_FALSE(fetched[0].has("X-Agent-Key"));

  // The reload reads the stored files back from disk and swaps the result into the shared holder.
  const test::Printed printed = test::capture([&] { reload_bloom_after_refresh(intel_, *bloom_); });
  EXPECT_EQ(printed.out, "Reloaded local bloom after refresh\n");
  EXPECT_EQ(printed.err, "");
  const std::optional<LocalBloom> held = bloom_->get();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->bits(), kBits2);

  // The version on disk is not fetched again and its manifest not rewritten, even when it is not https.
  test::put_file(intel_ / "malhashes.manifest.json", render_bloom_manifest(manifest_of("other", kBits1)));
  BloomManifestSigned again = m;
  // Any fetch of this address would fail, so the success below shows that no download is attempted
  // for version 7, whose bit set is already stored.
  again.url = "http://127.0.0.1:1/bits";
  again.signature = test::sign_object(key_, to_json(again));
  publish(to_json(again), "");
  stored = refresh();
  ASSERT_TRUE(stored) << stored.error().debug();
  EXPECT_EQ(*stored, intel_ / "malhashes-7.bf");
  EXPECT_EQ(downloads_->seen().size(), 1u);
  EXPECT_EQ(test::file_text(intel_ / "malhashes.manifest.json"), render_bloom_manifest(manifest_of("other", kBits1)));
}

// A signed manifest with a long text (here 2 MiB) is stored and read back at the next load.
TEST_F(BloomRefresh, AStoredManifestWithALongTextLoadsAgain) {
  BloomManifestSigned m = manifest_of("long", kBits2);
  // 2 << 20 is 2,097,152 characters, that is 2 MiB. The field is changed after `manifest_of`
  // signed, so the signature must be made again.
  m.published_at = std::string(2 << 20, 't');
  m.signature = test::sign_object(key_, to_json(m));
  publish(to_json(m), kBits2);
  Result<std::optional<fs::path>> stored = refresh();
  ASSERT_TRUE(stored) << stored.error().debug();
  auto loaded = LocalBloom::load_from_dir(intel_);
  ASSERT_TRUE(loaded) << loaded.error().debug();
  ASSERT_TRUE(*loaded);
  EXPECT_EQ((*loaded)->bits(), kBits2);
}

// In `edit` cases the odd form is signed as written, so only the refresh's tolerance of that form
// is under test. In `after` cases only the published signature text changes.
TEST_F(BloomRefresh, AcceptsTheFormsTheBackendMayWrite) {
  struct Case {
    const char* name;
    std::function<void(BloomManifestSigned&)> edit;   // before signing
    std::function<void(BloomManifestSigned&)> after;  // after signing
  };
  const std::vector<Case> cases = {
      {"sha256 upper-case with a line feed",
       [](BloomManifestSigned& m) { m.sha256 = test_upper(m.sha256) + "\n"; },
       {}},
      {"signature with blanks around it", {}, [](BloomManifestSigned& m) { m.signature = "  " + m.signature + "\n"; }},
      {"scheme in upper case",
       [this](BloomManifestSigned& m) { m.url = "HTTPS" + downloads_->url("/bits").substr(5); },
       {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Versions "v1", "v2" and "v3" differ per case, so each case stores a new bit set instead of
    // finding its version already on disk.
    BloomManifestSigned m{"quillmarch",       "sha256",      "v" + std::to_string(++n), "t", kBits1.size() * 8, 3, 1,
                          sha256_hex(kBits1), kBits1.size(), downloads_->url("/bits"),  ""};
    if (c.edit) c.edit(m);
    m.signature = test::sign_object(key_, to_json(m));
    if (c.after) c.after(m);
    publish(to_json(m), kBits1);
    Result<std::optional<fs::path>> stored = refresh();
    ASSERT_TRUE(stored) << c.name << ": " << stored.error().debug();
    // Each accepted form must have stored the downloaded bytes under the file name its version
    // gives.
    EXPECT_EQ(test::file_text(intel_ / bloom_bitset_file_name(m.version)), kBits1) << c.name;
  }
}

TEST_F(BloomRefresh, NothingPublishedStoresNothing) {
  const std::string published = to_compact(to_json(manifest_of("1", kBits1)));
  // With "available" false nothing is stored, even when a signed manifest is attached.
  for (const std::string& body :
       {R"({"available":false,"manifest":)" + published + "}", std::string(R"({"available":false})")}) {
    manifest_body_ = body;
    Result<std::optional<fs::path>> stored = refresh();
    ASSERT_TRUE(stored) << stored.error().debug();
    EXPECT_FALSE(*stored);
  }
  // The download server is never contacted and no file or folder is made.
  EXPECT_TRUE(downloads_->seen().empty());
  EXPECT_TRUE(files_under(intel_).empty());
  // Nothing on disk: the reload leaves the holder empty and says nothing.
  EXPECT_EQ(test::capture([&] { reload_bloom_after_refresh(intel_, *bloom_); }).all(), "");
  EXPECT_FALSE(bloom_->get());
}

TEST_F(BloomRefresh, RefusedManifestsAndDownloadsLeaveTheStoredFilterInForce) {
  // Version 1 is stored and loaded.
  publish(to_json(manifest_of("1", kBits1)), kBits1);
  // Version 1 is stored, so every refused case below can be checked against a filter already in
  // force.
  ASSERT_TRUE(refresh());
  (void)test::capture([&] { reload_bloom_after_refresh(intel_, *bloom_); });
  const auto before = files_under(intel_);
  // Two files: the bit set and its manifest.
  ASSERT_EQ(before.size(), 2u);

  using Edit = std::function<void(BloomManifestSigned&)>;
  const std::string bits_url = downloads_->url("/bits");
  struct Case {
    const char* name;
    Edit edit;   // before signing
    Edit after;  // after signing
    std::string served;
    std::vector<std::string> chain;  // the error's first texts
  };
  // `sha2` is the true hash of `kBits2`, so only the wrong-hash case has a mismatching hash.
  const std::string sha2 = sha256_hex(kBits2);
  // Each `chain` is a prefix of the error chain. For example, the much longer body is 24 + 100,000
  // bytes, hence "got 100024". The refused download names its URL without the `?token=secret`
  // query.
  const std::vector<Case> cases = {
      {"tampered",
       {},
       [](BloomManifestSigned& m) { m.count += 1; },
       kBits2,
       {"verify bloom manifest signature", "signature verification failed"}},
      {"signature not Base64",
       {},
       [](BloomManifestSigned& m) { m.signature.pop_back(); },
       kBits2,
       {"verify bloom manifest signature", "decode signature base64"}},
      {"signature of 63 bytes",
       {},
       [](BloomManifestSigned& m) { m.signature = base64_encode(std::string(63, 'x')); },
       kBits2,
       {"verify bloom manifest signature", "invalid ed25519 signature length"}},
      {"signature of 65 bytes",
       {},
       [](BloomManifestSigned& m) { m.signature = base64_encode(std::string(65, 'x')); },
       kBits2,
       {"verify bloom manifest signature", "invalid ed25519 signature length"}},
      {"version with a slash",
       [](BloomManifestSigned& m) { m.version = "../2"; },
       {},
       kBits2,
       {"bloom manifest field `version` is not a plain file name: \"../2\""}},
      {"m_bits 0", [](BloomManifestSigned& m) { m.m_bits = 0; }, {}, kBits2, {"bloom manifest refused: m_bits=0"}},
      {"k_hashes 0",
       [](BloomManifestSigned& m) { m.k_hashes = 0; },
       {},
       kBits2,
       {"bloom manifest refused: k_hashes=0"}},
      {"size not the length m_bits needs",
       [](BloomManifestSigned& m) { m.m_bits = 8; },
       {},
       kBits2,
       {"bloom manifest refused: size 24 does not fit m_bits=8 (1 bytes)"}},
      {"http",
       [](BloomManifestSigned& m) { m.url = "http" + m.url.substr(5); },
       {},
       kBits2,
       {"bloom url must be https"}},
      {"wrong hash",
       [](BloomManifestSigned& m) { m.sha256 = std::string(64, '0'); },
       {},
       kBits2,
       {"bloom sha256 mismatch: got " + sha2 + ", want " + std::string(64, '0')}},
      {"shorter", {}, {}, kBits2.substr(1), {"bloom size mismatch: got 23, want 24"}},
      {"longer", {}, {}, kBits2 + "x", {"bloom size mismatch: got 25, want 24"}},
      {"much longer", {}, {}, kBits2 + std::string(100'000, 'x'), {"bloom size mismatch: got 100024, want 24"}},
      {"empty", {}, {}, "", {"bloom download returned empty"}},
      // A size of 0 is not refused before the download: the empty body fails as such, any other as a mismatch.
      {"size 0, empty", [](BloomManifestSigned& m) { m.size = 0; }, {}, "", {"bloom download returned empty"}},
      {"size 0, not empty",
       [](BloomManifestSigned& m) { m.size = 0; },
       {},
       kBits2,
       {"bloom size mismatch: got 24, want 0"}},
      {"download refused",
       [&](BloomManifestSigned& m) { m.url = downloads_->url("/missing?token=secret"); },
       {},
       kBits2,
       {"download failed 404 Not Found for " + downloads_->url("/missing")}},
  };
  for (const Case& c : cases) {
    // Version "2" with `kBits2` is a valid manifest. Each case spoils exactly one thing before or
    // after signing.
    BloomManifestSigned m{"quillmarch", "sha256", "2", "t", kBits2.size() * 8, 3, 9, sha2, kBits2.size(), bits_url, ""};
    if (c.edit) c.edit(m);
    m.signature = test::sign_object(key_, to_json(m));
    if (c.after) c.after(m);
    publish(to_json(m), c.served);
    Result<std::optional<fs::path>> stored = refresh();
    ASSERT_FALSE(stored) << c.name;
    const auto& chain = stored.error().chain();
    ASSERT_GE(chain.size(), c.chain.size()) << c.name << ": " << stored.error().debug();
    // Only the first `c.chain.size()` texts are compared; further causes may follow.
    EXPECT_EQ(std::vector<std::string>(chain.begin(), chain.begin() + static_cast<long>(c.chain.size())), c.chain)
        << c.name;
    // A refused refresh leaves the folder byte for byte as it was.
    EXPECT_EQ(files_under(intel_), before) << c.name;
    const test::Printed printed = test::capture([&] { reload_bloom_after_refresh(intel_, *bloom_); });
    EXPECT_EQ(printed.out, "Reloaded local bloom after refresh\n") << c.name;
    // The reload still finds version 1 and keeps it in force.
    EXPECT_EQ(bloom_->get()->bits(), kBits1) << c.name;
  }
}

TEST_F(BloomRefresh, UnusableManifestRepliesAreRefusedWithTheirStep) {
  // A member the backend added is not part of what is verified: a signature that covered it fails.
  nlohmann::ordered_json extra = to_json(manifest_of("2", kBits2));
  extra["note"] = "x";
  // The old signature is erased before signing, then added back as the last member.
  extra.erase("signature");
  extra["signature"] = test::sign_object(key_, extra);

  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string error;
  };
  // "available missing" fails as a JSON parse error even though "manifest" is null. The 503 body
  // holds the agent key, which must come back masked.
  const std::vector<Case> cases = {
      {"extra member signed", 200, to_compact(nlohmann::ordered_json{{"available", true}, {"manifest", extra}}),
       "verify bloom manifest signature"},
      {"manifest null", 200, R"({"available":true,"manifest":null})", "available=true but manifest is null"},
      {"manifest missing", 200, R"({"available":true})", "available=true but manifest is null"},
      {"not JSON", 200, "<html>", "parse bloom manifest json"},
      {"available missing", 200, R"({"manifest":null})", "parse bloom manifest json"},
      {"refused, key masked", 503, "busy key-secret-7",
       "bloom manifest request failed: 503 Service Unavailable busy ***"},
  };
  for (const Case& c : cases) {
    manifest_status_ = c.status;
    manifest_body_ = c.body;
    Result<std::optional<fs::path>> stored = refresh();
    ASSERT_FALSE(stored) << c.name;
    EXPECT_EQ(stored.error().message(), c.error) << c.name << ": " << stored.error().debug();
  }
  // No reply in this list reaches the download step or stores a file.
  EXPECT_TRUE(downloads_->seen().empty());
  EXPECT_TRUE(files_under(intel_).empty());

  // No answer at all: the address is named without its query.
  config_.api_base_url = test::closed_port_url();
  Result<std::optional<fs::path>> stored = refresh();
  ASSERT_FALSE(stored);
  // The error names the manifest URL without its `deviceId` query.
  EXPECT_EQ(stored.error().message(), "GET bloom manifest " + config_.api_base_url + "/api/agent/intel/bloom/manifest");
}

TEST_F(BloomRefresh, AFailedReloadKeepsTheHeldFilter) {
  publish(to_json(manifest_of("1", kBits1)), kBits1);
  ASSERT_TRUE(refresh());
  (void)test::capture([&] { reload_bloom_after_refresh(intel_, *bloom_); });
  // A bit set whose length no longer fits its manifest.
  test::put_file(intel_ / "malhashes-1.bf", kBits1 + "x");
  const test::Printed printed = test::capture([&] { reload_bloom_after_refresh(intel_, *bloom_); });
  EXPECT_EQ(printed.out, "");
  // A failed load is reported on standard error only, and the holder keeps version 1.
  EXPECT_EQ(printed.err, "Bloom load failed: bloom bitset size mismatch: got 17 bytes, want 16 (m_bits=128)\n");
  EXPECT_EQ(bloom_->get()->bits(), kBits1);
}

TEST_F(BloomRefresh, TheAgentLoopsRefreshDropsItsResultAndReloads) {
  // The build's key is the test key here, so the built-in key verifies.
  publish(to_json(manifest_of("3", kBits1)), kBits1);
  // `refresh_bloom` takes no PEM and verifies with the built-in key. It then reloads from the
  // folder.
  test::Printed printed = test::capture([&] { refresh_bloom(client_, config_, intel_, *bloom_); });
  EXPECT_EQ(printed.out, "Reloaded local bloom after refresh\n");
  EXPECT_EQ(printed.err, "");
  ASSERT_TRUE(bloom_->get());
  EXPECT_EQ(bloom_->get()->bits(), kBits1);

  // A failed refresh says nothing itself; the stored filter is loaded again.
  manifest_status_ = 503;
  printed = test::capture([&] { refresh_bloom(client_, config_, intel_, *bloom_); });
  EXPECT_EQ(printed.out, "Reloaded local bloom after refresh\n");
  EXPECT_EQ(printed.err, "");

  // Nothing stored and nothing published: silence, and the holder stays empty.
  BloomHolder empty = make_bloom_holder();
  // A folder that does not exist: nothing to reload and nothing to say.
  printed = test::capture([&] { refresh_bloom(client_, config_, dir_ / "other", *empty); });
  EXPECT_EQ(printed.all(), "");
  EXPECT_FALSE(empty->get());
}

TEST(BloomManifestUrl, EncodesTheDeviceIdAndDropsTrailingSlashes) {
  // Zero, one and three trailing slashes all give the same address. In the device id, space, `&`,
  // `=` and `/` are encoded, while `~ . _ -`, letters and digits stay as they are.
  for (const char* base : {"https://b.example", "https://b.example/", "https://b.example///"}) {
    EXPECT_EQ(bloom_manifest_url(base, "a b&c=d/~._-Z9"),
              "https://b.example/api/agent/intel/bloom/manifest?deviceId=a%20b%26c%3Dd%2F~._-Z9");
  }
}

TEST(EnsureHttps, OnlyAbsoluteHttpsAddresses) {
  EXPECT_TRUE(ensure_https("https://b.example/x"));
  // The scheme is compared without regard to case.
  EXPECT_TRUE(ensure_https("HtTpS://b.example/x"));
  for (const char* bad : {"http://b.example/x", "ftp://b.example/x"}) {
    Status s = ensure_https(bad);
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(s.error().message(), "bloom url must be https") << bad;
  }
  // A relative address fails with a different error from the non-https one.
  Status relative = ensure_https("/bits");
  ASSERT_FALSE(relative);
  EXPECT_NE(relative.error().message(), "bloom url must be https");
}

TEST(VerifySignedJson, TheKeyMustReadAsAnEd25519PublicKey) {
  BloomManifestSigned m{"p", "k", "1", "t", 8, 1, 1, "s", 1, "https://x/", base64_encode(std::string(64, 'x'))};
  // An empty PEM and a PEM whose body is not an Ed25519 key both fail at "parse pubkey pem", with
  // at least one cause under it.
  for (const char* pem : {"", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"}) {
    Status s = verify_signed_json(m, pem);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "parse pubkey pem");
    EXPECT_GE(s.error().chain().size(), 2u);
  }
  // The built-in key does not verify a made-up signature.
  Status builtin = verify_signed_json(m);
  ASSERT_FALSE(builtin);
  EXPECT_EQ(builtin.error().message(), "signature verification failed");
}

TEST(IntelBloomAtomicWrite, ReplacesThroughTheTmpSiblingAndClearsTheWay) {
  test::TempDir dir;
  // A stale temporary file of an earlier attempt is taken over: the last extension is replaced by "tmp".
  for (const char* name : {"malhashes.manifest", "malhashes-7"}) {
    test::put_file(dir / (std::string(name) + ".tmp"), "stale");
    ASSERT_TRUE(intel_bloom::atomic_write(dir / (std::string(name) + (name[9] == '.' ? ".json" : ".bf")), "new"));
    // After a successful write no temporary file remains beside the target.
    EXPECT_FALSE(fs::exists(dir / (std::string(name) + ".tmp"))) << name;
  }
  EXPECT_EQ(test::file_text(dir / "malhashes-7.bf"), "new");

  // Missing parents are made.
  ASSERT_TRUE(intel_bloom::atomic_write(dir / "a" / "b" / "malhashes-7.bf", "bits"));
  EXPECT_EQ(test::file_text(dir / "a" / "b" / "malhashes-7.bf"), "bits");
  // A directory in the way is not a file to remove: the operating system's error, and no temporary file stays.
  fs::create_directories(dir / "in_way" / "malhashes.manifest.json");
  Status in_way = intel_bloom::atomic_write(dir / "in_way" / "malhashes.manifest.json", "{}");
  ASSERT_FALSE(in_way);
  EXPECT_EQ(in_way.error().message(), "Is a directory (os error 21)");
  // The directory is left in place and no `.tmp` sibling stays behind.
  EXPECT_EQ(files_under(dir / "in_way"), (std::map<std::string, std::string>{{"malhashes.manifest.json", "<dir>"}}));

  // A bare file name has no parent directory and is refused.
  Status no_parent = intel_bloom::atomic_write("malhashes-7.bf", "bits");
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().message(), "no parent dir");
}

}  // namespace
}  // namespace qm

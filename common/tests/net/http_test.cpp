#include "qm/net/http.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "support/env.hpp"
#include "support/http_server.hpp"
#include "support/ipc.hpp"
#include "support/loopback.hpp"
#include "support/pki.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// ---- helpers -----------------------------------------------------------------------------------------------------

using qm::test::EnvGuard;

// Clears every variable that changes where or how the client connects.
void clear_network_env(EnvGuard& env) {
  for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR", "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                           "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
    env.unset(name);
}

using qm::test::TempDir;

using qm::test::closed_port;
using qm::test::LoopbackServer;
using qm::test::RawServer;

qm::HttpClient client_with_timeout(std::chrono::milliseconds timeout) {
  qm::HttpClientOptions o;
  o.timeout = timeout;
  return qm::HttpClient(o);
}

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_network_env(env_); }
  EnvGuard env_;
};

// ---- texts -------------------------------------------------------------------------------------------------------

TEST(HttpStatusText, StandardPhrasesAndUnknownCodes) {
  const std::vector<std::pair<int, std::string>> cases = {
      {100, "100 Continue"},
      {200, "200 OK"},
      {203, "203 Non Authoritative Information"},
      {204, "204 No Content"},
      {301, "301 Moved Permanently"},
      {304, "304 Not Modified"},
      {400, "400 Bad Request"},
      {401, "401 Unauthorized"},
      {404, "404 Not Found"},
      {413, "413 Payload Too Large"},
      {418, "418 I'm a teapot"},
      {429, "429 Too Many Requests"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {511, "511 Network Authentication Required"},
      {299, "299 <unknown status code>"},
      {306, "306 <unknown status code>"},
      {599, "599 <unknown status code>"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(qm::http_status_text(code), text) << code;
}

TEST(RedactUrl, DropsQueryAndFragmentAndMasksPassword) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://h.example/api/x?token=secret&a=b", "https://h.example/api/x"},
      {"https://h.example/api/x#frag", "https://h.example/api/x"},
      {"https://h.example/a?b#c", "https://h.example/a"},
      {"https://h.example", "https://h.example"},
      {"https://h.example?x=1", "https://h.example"},
      {"https://user:pw@h.example:8443/p?q", "https://user:***@h.example:8443/p"},
      {"https://user@h.example/p", "https://user@h.example/p"},
      {"https://user:@h.example/p", "https://user:@h.example/p"},
      {"http://[::1]:8080/p?q=1", "http://[::1]:8080/p"},
      {"http://h.example/p@q:x", "http://h.example/p@q:x"},
      {"not a url?x", "not a url"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(qm::redact_url(in), out) << in;
}

TEST(UrlHostPort, HostAsWrittenAndTheSchemesDefaultPort) {
  struct Case {
    std::string url;
    std::string host;
    std::optional<std::uint16_t> port;
  };
  for (const Case& c :
       {Case{"https://H.Example/api", "h.example", 443}, Case{"http://h.example", "h.example", 80},
        Case{"https://h.example:8443", "h.example", 8443}, Case{"http://[FD00::1]:9/", "[fd00::1]", 9},
        Case{"https://user:pw@10.0.0.1/x?q", "10.0.0.1", 443}, Case{"file:///etc/x", "", std::nullopt},
        Case{"gopher://h.example", "h.example", 70}, Case{"qm-unknown://h.example", "h.example", std::nullopt}}) {
    auto parts = qm::url_host_port(c.url);
    ASSERT_TRUE(parts) << c.url << ": " << parts.error().debug();
    EXPECT_EQ(parts->host, c.host) << c.url;
    EXPECT_EQ(parts->port, c.port) << c.url;
  }
  EXPECT_FALSE(qm::url_host_port("not a url"));
  EXPECT_FALSE(qm::url_host_port("https://"));
}

TEST(UrlScheme, LowerCasedSchemeOfAnAbsoluteUrlOnly) {
  EXPECT_EQ(qm::url_scheme("HTTPS://h.example/p").value(), "https");
  EXPECT_EQ(qm::url_scheme("ftp://h.example").value(), "ftp");
  for (const char* bad : {"/relative/path", "", "://h.example"}) EXPECT_FALSE(qm::url_scheme(bad)) << bad;
}

// ---- plain requests ----------------------------------------------------------------------------------------------

TEST_F(HttpTest, GetGivesStatusHeadersAndBody) {
  LoopbackServer srv;
  srv.get("/hello", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("ETag", "\"v1\"");
    res.set_content("hi there", "text/plain");
  });
  qm::HttpClient client;
  auto r = client.get(srv.url("/hello"));
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->status(), 200);
  EXPECT_EQ(r->status_text(), "200 OK");
  EXPECT_TRUE(r->is_success());
  EXPECT_EQ(r->header("etag"), "\"v1\"");
  EXPECT_EQ(r->header("ETAG"), "\"v1\"");
  EXPECT_EQ(r->header("X-Missing"), std::nullopt);
  EXPECT_EQ(r->text().value(), "hi there");
  // The body has been read; further reads give an empty rest.
  EXPECT_EQ(r->bytes().value(), "");
}

TEST_F(HttpTest, RequestCarriesOnlyItsOwnHeaders) {
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  qm::HttpClient client;
  // The exact head of each request, as it goes over the wire.
  auto head_of = [&](qm::HttpRequest request) {
    RawServer raw(reply, RawServer::Then::hold);
    request.url = fmt::format("http://127.0.0.1:{}/p", raw.port());
    auto r = client.send(request);
    EXPECT_TRUE(r) << r.error().debug();
    if (r) {
      EXPECT_EQ(r->text().value(), "ok");
    }
    return raw.request_head();
  };
  auto host_line = [](const std::string& head) {
    auto host = head.find("Host: ");
    return head.substr(host, head.find("\r\n", host) + 2 - host);
  };

  std::string get = head_of(qm::HttpRequest::get("", {{"X-Agent-Key", "key-1"}, {"X-Empty", ""}, {"X-Blank", "  "}}));
  EXPECT_EQ(get, "GET /p HTTP/1.1\r\n" + host_line(get) +
                     "Accept: */*\r\nX-Agent-Key: key-1\r\nX-Empty:\r\nX-Blank:\r\n\r\n");

  // A large body would make libcurl ask "Expect: 100-continue"; it must not.
  std::string big(2 * 1024 * 1024, 'x');
  std::string post = head_of(qm::HttpRequest::post_json("", big, {{"X-Agent-Key", ""}}));
  EXPECT_EQ(post,
            "POST /p HTTP/1.1\r\n" + host_line(post) +
                "Accept: */*\r\nX-Agent-Key:\r\nContent-Type: application/json\r\nContent-Length: 2097152\r\n\r\n");

  // A POST without body and content type gets no form content type.
  qm::HttpRequest bare = qm::HttpRequest::get("");
  bare.method = qm::HttpMethod::Post;
  std::string empty_post = head_of(bare);
  EXPECT_EQ(empty_post, "POST /p HTTP/1.1\r\n" + host_line(empty_post) + "Accept: */*\r\nContent-Length: 0\r\n\r\n");
}

TEST_F(HttpTest, OneClientSharedByThreads) {
  LoopbackServer srv;
  srv.get(R"(/n/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("n=" + std::string(req.matches[1]), "text/plain");
  });
  const qm::HttpClient client;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        int n = t * 100 + i;
        auto r = client.get(srv.url(fmt::format("/n/{}", n)));
        if (r && r->text_or_empty() == fmt::format("n={}", n)) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 20);
}

TEST_F(HttpTest, PostBodyArrivesWhole) {
  LoopbackServer srv;
  srv.post("/p", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  std::string big;
  for (int i = 0; i < 3 * 1024 * 1024; ++i) big += static_cast<char>('0' + i % 10);
  auto r = qm::HttpClient().post_json(srv.url("/p"), big, {{"X-Agent-Key", "k"}});
  ASSERT_TRUE(r) << r.error().debug();
  auto seen = srv.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].body == big);
  EXPECT_EQ(seen[0].get("Content-Type"), "application/json");
}

TEST_F(HttpTest, UserAgentOnlyWhenConfigured) {
  LoopbackServer srv;
  srv.get("/h", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  qm::HttpClientOptions o;
  o.user_agent = "quillmarch-test/1";
  ASSERT_TRUE(qm::HttpClient(o).get(srv.url("/h")));
  EXPECT_EQ(srv.seen().at(0).get("User-Agent"), "quillmarch-test/1");
}

TEST_F(HttpTest, ConditionalGetWithEntityTag) {
  LoopbackServer srv;
  srv.get("/policy", [](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("If-None-Match") == "\"p7\"") {
      res.status = 304;
      return;
    }
    res.set_header("ETag", "\"p7\"");
    res.set_content("{\"a\":1}", "application/json");
  });
  qm::HttpClient client;
  auto first = client.get(srv.url("/policy"), {{"X-Agent-Key", "k"}});
  ASSERT_TRUE(first) << first.error().debug();
  EXPECT_EQ(first->status(), 200);
  auto tag = first->header("ETag");
  ASSERT_TRUE(tag);
  EXPECT_EQ(first->bytes().value(), "{\"a\":1}");

  auto second = client.get(srv.url("/policy"), {{"X-Agent-Key", "k"}, {"If-None-Match", *tag}});
  ASSERT_TRUE(second) << second.error().debug();
  EXPECT_EQ(second->status(), 304);
  EXPECT_EQ(second->status_text(), "304 Not Modified");
  EXPECT_FALSE(second->is_success());
  EXPECT_EQ(second->bytes().value(), "");
  EXPECT_EQ(srv.seen().at(1).get("If-None-Match"), "\"p7\"");
}

TEST_F(HttpTest, FailedStatusBecomesHttpError) {
  struct Case {
    int status;
    std::string body;
    std::string expected;
  };
  const std::string long_body = std::string(5000, 'a');
  const std::vector<Case> cases = {
      {404, "nope", "policy: HTTP 404 Not Found - nope"},
      {500, "boom", "policy: HTTP 500 Internal Server Error - boom"},
      {599, "", "policy: HTTP 599 <unknown status code> - "},
      {401, std::string("bad \xff key"), "policy: HTTP 401 Unauthorized - bad \xEF\xBF\xBD key"},
      {401, "bad key key-SECRET!", "policy: HTTP 401 Unauthorized - bad key ***!"},
      {500, long_body, "policy: HTTP 500 Internal Server Error - " + long_body.substr(0, 4096) + "... [truncated]"},
  };
  for (const auto& c : cases) {
    LoopbackServer srv;
    srv.get("/x", [&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, "text/plain");
    });
    auto r = qm::HttpClient().get(srv.url("/x"));
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(r->status(), c.status);
    EXPECT_FALSE(r->is_success());
    EXPECT_EQ(qm::http_error("policy", *r, {"key-SECRET"}).debug(), c.expected);
  }
}

TEST_F(HttpTest, BodyInChunksEqualsWholeBody) {
  std::string payload;
  for (int i = 0; i < 300000; ++i) payload += static_cast<char>('a' + i % 26);
  LoopbackServer srv;
  srv.get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(payload, "application/octet-stream");
  });
  srv.get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [&](size_t offset, httplib::DataSink& sink) {
      if (offset < payload.size()) {
        sink.write(payload.data() + offset, std::min<size_t>(7000, payload.size() - offset));
      } else {
        sink.done();
      }
      return true;
    });
  });
  qm::HttpClient client;
  for (const char* path : {"/big", "/chunked"}) {
    auto r = client.get(srv.url(path));
    ASSERT_TRUE(r) << r.error().debug();
    std::string collected;
    while (true) {
      auto chunk = r->next_chunk();
      ASSERT_TRUE(chunk) << chunk.error().debug();
      if (!*chunk) break;
      EXPECT_FALSE((*chunk)->empty());
      collected += **chunk;
    }
    EXPECT_EQ(collected, payload) << path;
    EXPECT_EQ(r->next_chunk().value(), std::nullopt);
  }
  // The whole body read at once, and after a first chunk: bytes() goes on from where the chunks stopped, what
  // came with the head included.
  for (const char* path : {"/big", "/chunked"}) {
    for (const bool chunk_first : {false, true}) {
      auto r = client.get(srv.url(path));
      ASSERT_TRUE(r) << r.error().debug();
      std::string collected;
      if (chunk_first) {
        auto chunk = r->next_chunk();
        ASSERT_TRUE(chunk && *chunk) << path;
        collected = std::move(**chunk);
      }
      auto rest = r->bytes();
      ASSERT_TRUE(rest) << rest.error().debug();
      collected += *rest;
      EXPECT_EQ(collected, payload) << path << " " << chunk_first;
      EXPECT_EQ(r->bytes().value(), "") << path;
    }
  }
}

TEST_F(HttpTest, BodyLimit) {
  const std::string payload(5000, 'z');
  LoopbackServer srv;
  srv.get("/sized", [&](const httplib::Request&, httplib::Response& res) { res.set_content(payload, "x/y"); });
  srv.get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("x/y", [&](size_t offset, httplib::DataSink& sink) {
      if (offset < payload.size())
        sink.write(payload.data() + offset, std::min<size_t>(1000, payload.size() - offset));
      else
        sink.done();
      return true;
    });
  });
  struct Case {
    const char* path;
    std::uint64_t limit;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"/sized", 5000, true},   {"/sized", 4999, false},   {"/sized", 0, false},
      {"/chunked", 5000, true}, {"/chunked", 4999, false}, {"/chunked", 2500, false},
  };
  qm::HttpClient client;
  for (const auto& c : cases) {
    auto req = qm::HttpRequest::get(srv.url(c.path));
    req.max_body = c.limit;
    auto r = client.send(req);
    ASSERT_TRUE(r) << r.error().debug();
    auto body = r->bytes();
    if (c.ok) {
      ASSERT_TRUE(body) << body.error().debug();
      EXPECT_EQ(*body, payload);
    } else {
      ASSERT_FALSE(body) << c.path << " " << c.limit;
      EXPECT_EQ(body.error().debug(), fmt::format("response body larger than {} bytes", c.limit));
    }
  }
  // Chunks up to the limit are handed out; the chunk that crosses it is an error.
  auto req = qm::HttpRequest::get(srv.url("/chunked"));
  req.max_body = 2500;
  auto r = client.send(req);
  ASSERT_TRUE(r);
  std::uint64_t got = 0;
  qm::Result<std::optional<std::string>> chunk;
  while ((chunk = r->next_chunk()) && *chunk) got += (*chunk)->size();
  EXPECT_FALSE(chunk);
  EXPECT_LE(got, 2500u);
}

TEST_F(HttpTest, ApiBodiesAreBoundedByDefault) {
  // 16 MiB and one byte, declared or sent without end: both fail at the default bound, not at the end of memory.
  LoopbackServer srv;
  const std::string block(64 * 1024, 'e');
  srv.get("/declared", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(qm::kMaxApiBodyBytes + 1, "x/y",
                             [&](size_t offset, size_t length, httplib::DataSink& sink) {
                               (void)offset;
                               return sink.write(block.data(), std::min(length, block.size()));
                             });
  });
  srv.get("/endless", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider(
        "x/y", [&](size_t, httplib::DataSink& sink) { return sink.write(block.data(), block.size()); });
  });
  qm::HttpClient client;
  for (const char* path : {"/declared", "/endless"}) {
    auto r = client.get(srv.url(path));
    ASSERT_TRUE(r) << r.error().debug();
    auto body = r->bytes();
    ASSERT_FALSE(body) << path;
    EXPECT_EQ(body.error().debug(), "response body larger than 16777216 bytes") << path;
  }
}

TEST(ShownBackendText, MasksSecretsAndCutsWithAMarker) {
  const std::string secret = "key-SECRET";
  const std::string euro = "\xe2\x82\xac";
  struct Case {
    const char* name;
    std::string text;
    bool more_follows;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"short", "no such device", false, "no such device"},
      {"echoed secret", "bad " + secret + " given", false, "bad *** given"},
      {"exactly the limit", std::string(4096, 'a'), false, std::string(4096, 'a')},
      {"one over", std::string(4097, 'a'), false, std::string(4096, 'a') + "... [truncated]"},
      // Masked first, so the secret at the cut is not shown in part.
      {"secret across the cut", std::string(4090, 'a') + secret + "bbbb", false,
       std::string(4090, 'a') + "***bbb... [truncated]"},
      {"character across the cut", std::string(4095, 'a') + euro, false, std::string(4095, 'a') + "... [truncated]"},
      {"invalid bytes replaced", "a\xff", false, "a\xef\xbf\xbd"},
      // The start of a longer body: marked however short it is, a secret cut off at its end dropped.
      {"prefix", "abc", true, "abc... [truncated]"},
      {"prefix ending in part of the secret", "abc key-SEC", true, "abc ... [truncated]"},
      {"prefix ending inside a character", "abc\xe2\x82", true, "abc... [truncated]"},
      {"prefix ending in part of the secret, then inside a character", "abc key-S\xe2\x82", true,
       "abc ... [truncated]"},
  };
  for (const auto& c : cases) EXPECT_EQ(qm::shown_backend_text(c.text, {secret}, c.more_follows), c.expected) << c.name;
}

TEST_F(HttpTest, ShownBodyReadsOnlyTheStartOfALongBody) {
  // A body far beyond the API bound, declared or without end, and one made of the echoed secret: each is shown by
  // its start, masked, without reading the rest.
  const std::string secret = "key-SECRET";
  LoopbackServer srv;
  const std::string block(64 * 1024, 'e');
  std::string echoes;
  while (echoes.size() < 64 * 1024) echoes += secret;
  srv.get("/declared", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content_provider(200ull << 20, "x/y", [&](size_t, size_t length, httplib::DataSink& sink) {
      return sink.write(block.data(), std::min(length, block.size()));
    });
  });
  srv.get("/endless", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_chunked_content_provider(
        "x/y", [&](size_t, httplib::DataSink& sink) { return sink.write(block.data(), block.size()); });
  });
  srv.get("/echoes", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    res.set_content(echoes, "text/plain");
  });
  qm::HttpClient client;
  for (const char* path : {"/declared", "/endless"}) {
    auto r = client.get(srv.url(path));
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(qm::http_error("x", *r, {secret}).message(),
              "x: HTTP 500 Internal Server Error - " + std::string(4096, 'e') + "... [truncated]")
        << path;
  }
  auto r = client.get(srv.url("/echoes"));
  ASSERT_TRUE(r) << r.error().debug();
  const std::string shown = qm::shown_body(*r, {secret});
  EXPECT_TRUE(shown.ends_with("***... [truncated]")) << shown.substr(shown.size() - 40);
  EXPECT_EQ(shown.find("key-"), std::string::npos);
  EXPECT_EQ(shown.find_first_not_of("*"), shown.size() - std::string("... [truncated]").size());
}

// ---- transport failures ------------------------------------------------------------------------------------------

TEST_F(HttpTest, TimeOutWithoutAnswer) {
  RawServer silent;
  auto url = fmt::format("http://127.0.0.1:{}/api/agent/enrol/status?pollToken=secret-token", silent.port());
  auto r = client_with_timeout(300ms).get(url);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug(), fmt::format("error sending request for url (http://127.0.0.1:{}/api/agent/enrol/status)"
                                           "\n\nCaused by:\n    operation timed out",
                                           silent.port()));
}

TEST_F(HttpTest, TimeOutCoversTheBody) {
  RawServer stalling("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhello", RawServer::Then::hold);
  // The status and the first body bytes must come within the limit even on a busy machine; the rest never comes.
  auto r = client_with_timeout(5000ms).get(fmt::format("http://127.0.0.1:{}/slow", stalling.port()));
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->status(), 200);
  auto first = r->next_chunk();
  ASSERT_TRUE(first) << first.error().debug();
  EXPECT_EQ(*first, "hello");
  auto rest = r->next_chunk();
  ASSERT_FALSE(rest);
  EXPECT_EQ(rest.error().debug(), "request or response body error\n\nCaused by:\n    operation timed out");
}

TEST_F(HttpTest, ConnectionRefused) {
  int port = closed_port();
  auto r = qm::HttpClient().post_json(fmt::format("http://user:hunter2@127.0.0.1:{}/api/ingest?k=secret", port), "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            fmt::format("error sending request for url (http://user:***@127.0.0.1:{}/api/ingest)", port));
  ASSERT_EQ(r.error().chain().size(), 2u);
  EXPECT_FALSE(r.error().chain()[1].empty());
  EXPECT_EQ(r.error().debug().find("secret"), std::string::npos);
  EXPECT_EQ(r.error().debug().find("hunter2"), std::string::npos);
}

TEST_F(HttpTest, RefusedRequestsSendNothing) {
  LoopbackServer srv;
  srv.get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  const std::string url = srv.url("/x?token=t0k");
  const std::string shown = srv.url("/x");
  struct Case {
    std::string url;
    qm::HttpHeaders headers;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {url,
       {{"X-Agent-Key", "a\r\nX-Evil: 1"}},
       "builder error for url (" + shown + ")\n\nCaused by:\n    value of header X-Agent-Key holds CR, LF or NUL"},
      {url,
       {{"If-None-Match", "\"a\nb\""}},
       "builder error for url (" + shown + ")\n\nCaused by:\n    value of header If-None-Match holds CR, LF or NUL"},
      {url,
       {{"X-Agent-Key", std::string("a\0b", 3)}},
       "builder error for url (" + shown + ")\n\nCaused by:\n    value of header X-Agent-Key holds CR, LF or NUL"},
      {url,
       {{"X-Agent-Key", "tail\r"}},
       "builder error for url (" + shown + ")\n\nCaused by:\n    value of header X-Agent-Key holds CR, LF or NUL"},
      {url, {{"Bad Name", "v"}}, "builder error for url (" + shown + ")\n\nCaused by:\n    invalid HTTP header name"},
      {url, {{"", "v"}}, "builder error for url (" + shown + ")\n\nCaused by:\n    invalid HTTP header name"},
      {"ftp://127.0.0.1/x?y",
       {},
       "builder error for url (ftp://127.0.0.1/x)\n\nCaused by:\n    URL scheme is not allowed"},
  };
  qm::HttpClient client;
  for (const auto& c : cases) {
    auto r = client.get(c.url, c.headers);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().debug(), c.expected);
  }
  auto bad = client.get("no scheme at all");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "builder error for url (no scheme at all)");
  EXPECT_TRUE(srv.seen().empty());
}

// ---- redirects ---------------------------------------------------------------------------------------------------

TEST_F(HttpTest, RedirectsKeepTheAgentKeyOnlyWithinTheOrigin) {
  LoopbackServer a, b;
  for (LoopbackServer* s : {&a, &b})
    s->get("/final", [](const httplib::Request&, httplib::Response& res) { res.set_content("final", "text/plain"); });
  a.get("/same", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/final?z=1", 302); });
  a.get("/other-port",
        [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(b.url("/final"), 301); });
  a.get("/other-host",
        [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(a.url("/final", "localhost"), 307); });
  a.get("/to-https", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(fmt::format("https://127.0.0.1:{}/final", b.port()), 302);
  });

  struct Case {
    const char* path;
    LoopbackServer* target;
    bool key_kept;
  };
  const std::vector<Case> cases = {{"/same", &a, true}, {"/other-port", &b, false}, {"/other-host", &a, false}};
  qm::HttpClient client;
  for (const auto& c : cases) {
    size_t before = c.target->seen().size();
    auto r = client.get(a.url(c.path), {{"X-Agent-Key", "secret-key"}, {"X-Other", "o"}});
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(r->status(), 200);
    EXPECT_EQ(r->text().value(), "final");
    auto seen = c.target->seen();
    ASSERT_GT(seen.size(), before);
    const auto& last = seen.back();
    EXPECT_EQ(last.target.substr(0, 6), "/final");
    EXPECT_EQ(last.has("X-Agent-Key"), c.key_kept) << c.path;
    EXPECT_EQ(last.get("X-Other"), "o");
  }

  // A scheme change is not followed; the error names the target without its query.
  size_t b_before = b.seen().size();
  auto r = client.get(a.url("/to-https?q=secret"), {{"X-Agent-Key", "secret-key"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug(),
            fmt::format("error following redirect for url (https://127.0.0.1:{}/final)\n\nCaused by:\n"
                        "    redirect to another scheme refused",
                        b.port()));
  EXPECT_EQ(b.seen().size(), b_before);
}

TEST_F(HttpTest, RedirectChainLimit) {
  LoopbackServer srv;
  // /hop/N redirects to /hop/N-1; /hop/0 answers.
  srv.get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    int n = std::stoi(req.matches[1]);
    if (n == 0)
      res.set_content("end", "text/plain");
    else
      res.set_redirect(fmt::format("/hop/{}?t=secret", n - 1), 302);
  });
  qm::HttpClient client;
  auto ten = client.get(srv.url("/hop/10"));
  ASSERT_TRUE(ten) << ten.error().debug();
  EXPECT_EQ(ten->text().value(), "end");

  auto eleven = client.get(srv.url("/hop/11"));
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().debug(),
            "error following redirect for url (" + srv.url("/hop/0") + ")\n\nCaused by:\n    too many redirects");
}

TEST_F(HttpTest, RedirectMethodRules) {
  LoopbackServer srv;
  srv.post("/see-other", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/landing", 303); });
  srv.post("/temporary", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/landing", 307); });
  srv.get("/landing", [](const httplib::Request&, httplib::Response& res) { res.set_content("got", "text/plain"); });
  srv.post("/landing", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("posted " + req.body, "text/plain");
  });
  qm::HttpClient client;
  auto see_other = client.post_json(srv.url("/see-other"), "{\"a\":1}");
  ASSERT_TRUE(see_other) << see_other.error().debug();
  EXPECT_EQ(see_other->text().value(), "got");
  auto seen = srv.seen();
  EXPECT_EQ(seen.back().method, "GET");
  EXPECT_FALSE(seen.back().has("Content-Type"));

  auto temporary = client.post_json(srv.url("/temporary"), "{\"a\":1}");
  ASSERT_TRUE(temporary) << temporary.error().debug();
  EXPECT_EQ(temporary->text().value(), "posted {\"a\":1}");
  seen = srv.seen();
  EXPECT_EQ(seen.back().method, "POST");
  EXPECT_EQ(seen.back().get("Content-Type"), "application/json");
}

TEST_F(HttpTest, RedirectWithoutLocationIsTheAnswer) {
  LoopbackServer srv;
  srv.get("/x", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_content("no location", "text/plain");
  });
  auto r = qm::HttpClient().get(srv.url("/x"));
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->status(), 302);
  EXPECT_EQ(qm::http_error("fetch_pending_actions", *r, {}).message(),
            "fetch_pending_actions: HTTP 302 Found - no location");
}

// ---- proxies from the environment -------------------------------------------------------------------------------

TEST_F(HttpTest, ProxyFromTheEnvironment) {
  LoopbackServer proxy, direct;
  proxy.get(".*", [](const httplib::Request&, httplib::Response& res) { res.set_content("via proxy", "text/plain"); });
  direct.get("/d", [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
  env_.set("http_proxy", proxy.url(""));

  // Port 1 on localhost has no server: only the proxy can answer.
  auto r = qm::HttpClient().get("http://localhost:1/api/agent/policy?x=1", {{"X-Agent-Key", "k"}});
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->text().value(), "via proxy");
  auto seen = proxy.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "http://localhost:1/api/agent/policy?x=1");
  EXPECT_EQ(seen[0].get("X-Agent-Key"), "k");

  env_.set("no_proxy", "localhost");
  auto d = qm::HttpClient().get(direct.url("/d", "localhost"));
  ASSERT_TRUE(d) << d.error().debug();
  EXPECT_EQ(d->text().value(), "direct");
  EXPECT_EQ(proxy.seen().size(), 1u);
}

// ---- kept-alive connections -------------------------------------------------------------------------------------

// The client ports the server saw, one per connection.
class PortLog {
 public:
  void add(int port) {
    std::lock_guard lock(mutex_);
    ports_.insert(port);
  }
  std::size_t connections() const {
    std::lock_guard lock(mutex_);
    return ports_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::set<int> ports_;
};

TEST_F(HttpTest, OneKeptAliveConnectionServesEveryCallOfAClientAndItsCopies) {
  PortLog ports;
  LoopbackServer srv(std::make_unique<httplib::Server>(), 1000);
  srv.post("/check", [&](const httplib::Request& req, httplib::Response& res) {
    ports.add(req.remote_port);
    res.set_content(R"({"hits":[]})", "application/json");
  });
  srv.get("/poll", [&](const httplib::Request& req, httplib::Response& res) {
    ports.add(req.remote_port);
    res.set_content("{}", "application/json");
  });
  const qm::HttpClient client;
  const qm::HttpClient copy = client;  // NOLINT(performance-unnecessary-copy-initialization): copies share
  for (int i = 0; i < 50; ++i) {
    const qm::HttpClient& which = i % 2 == 0 ? client : copy;
    auto r = i % 5 == 0 ? which.get(srv.url("/poll")) : which.post_json(srv.url("/check"), R"({"hashes":[]})");
    ASSERT_TRUE(r) << i << ": " << r.error().debug();
    ASSERT_TRUE(r->bytes()) << i;
  }
  EXPECT_EQ(ports.connections(), 1u);
  // Another client has its own connections.
  ASSERT_TRUE(qm::HttpClient().get(srv.url("/poll")));
  EXPECT_EQ(ports.connections(), 2u);
}

TEST_F(HttpTest, CallsGoOnWhenTheServerEndsEachConnection) {
  PortLog ports;
  LoopbackServer srv(std::make_unique<httplib::Server>(), 1);
  srv.get("/poll", [&](const httplib::Request& req, httplib::Response& res) {
    ports.add(req.remote_port);
    res.set_content("ok", "text/plain");
  });
  const qm::HttpClient client;
  for (int i = 0; i < 10; ++i) {
    auto r = client.get(srv.url("/poll"));
    ASSERT_TRUE(r) << i << ": " << r.error().debug();
    EXPECT_EQ(r->text().value(), "ok") << i;
  }
  EXPECT_EQ(ports.connections(), 10u);
}

TEST_F(HttpTest, ConcurrentCallsOfOneClientEachGetAConnection) {
  LoopbackServer srv;
  srv.get("/poll", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  const qm::HttpClient client;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto r = client.get(srv.url("/poll"));
        if (r && r->text().value_or("") == "ok") ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 100);
}

// Backend calls from eight threads at once, each on its own copy of one client, against a server that keeps
// connections: every call succeeds, each thread goes on over a connection of its own (fewer connections than
// calls), and no connection carries calls of two threads. `server` answers "/poll" through `route`.
void eight_threads_keep_their_own_connections(LoopbackServer& server,
                                              const std::function<void(LoopbackServer::Handler)>& route,
                                              const std::string& scheme) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 20;
  std::mutex mutex;
  std::map<int, std::set<std::string>> threads_of_port;
  std::map<std::string, std::set<int>> ports_of_thread;
  route([&](const httplib::Request& req, httplib::Response& res) {
    const std::string thread = req.get_header_value("X-Thread");
    {
      std::lock_guard lock(mutex);
      threads_of_port[req.remote_port].insert(thread);
      ports_of_thread[thread].insert(req.remote_port);
    }
    res.set_content("ok " + thread, "text/plain");
  });
  server.set_scheme(scheme);
  const qm::HttpClient client;
  std::atomic<int> good{0};
  std::vector<std::string> failures(kThreads);
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t, copy = client] {
        const std::string name = std::to_string(t);
        for (int i = 0; i < kCalls; ++i) {
          auto r = copy.get(server.url("/poll"), {{"X-Thread", name}});
          const std::string got = r ? r->text().value_or("<body error>") : r.error().debug();
          if (got == "ok " + name) {
            ++good;
          } else if (failures[t].empty()) {
            failures[t] = got;
          }
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
  EXPECT_EQ(good.load(), kThreads * kCalls);
  std::lock_guard lock(mutex);
  ASSERT_EQ(ports_of_thread.size(), static_cast<std::size_t>(kThreads));
  for (const auto& [thread, ports] : ports_of_thread)
    EXPECT_LT(ports.size(), static_cast<std::size_t>(kCalls / 2))
        << "thread " << thread << " did not keep a connection";
  for (const auto& [port, threads] : threads_of_port)
    EXPECT_EQ(threads.size(), 1u) << "the connection from port " << port << " carried calls of several threads";
}

// A server that keeps each connection for many requests and long enough for a busy machine.
std::unique_ptr<httplib::Server> keeping(std::unique_ptr<httplib::Server> server) {
  server->set_keep_alive_timeout(120);
  return server;
}

TEST_F(HttpTest, ThreadsEachKeepAConnectionOfTheirOwn) {
  LoopbackServer srv(keeping(std::make_unique<httplib::Server>()), 1000);
  eight_threads_keep_their_own_connections(
      srv, [&](LoopbackServer::Handler h) { srv.get("/poll", std::move(h)); }, "http");
}

TEST_F(HttpTest, AThreadThatEndsClosesItsConnections) {
  LoopbackServer srv(keeping(std::make_unique<httplib::Server>()), 1000);
  PortLog ports;
  srv.get("/poll", [&](const httplib::Request& req, httplib::Response& res) {
    ports.add(req.remote_port);
    res.set_content("ok", "text/plain");
  });
  const qm::HttpClient client;
  const std::size_t before = qm::test::open_fd_count();
  // Each short-lived thread reuses its own connection, which goes with the thread: both ends of it are closed
  // (the server's end when it sees the client's close), so no descriptor is left behind.
  auto call = [&] {
    auto r = client.get(srv.url("/poll"));
    return r && r->text().value_or("") == "ok";
  };
  for (int t = 0; t < 3; ++t) {
    std::thread([&] {
      for (int i = 0; i < 3; ++i) EXPECT_TRUE(call());
    }).join();
  }
  EXPECT_EQ(ports.connections(), 3u);
  EXPECT_TRUE(qm::test::eventually([&] { return qm::test::open_fd_count() == before; }))
      << qm::test::open_fd_count() << " descriptors open, " << before << " before";
  EXPECT_TRUE(call());
  EXPECT_TRUE(call());
  EXPECT_EQ(ports.connections(), 4u);
}

// ---- TLS ---------------------------------------------------------------------------------------------------------

using qm::test::Pki;

class HttpsTest : public HttpTest {
 protected:
  static void SetUpTestSuite() { pki_ = new Pki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  static std::unique_ptr<LoopbackServer> tls_server(const std::string& cert = "server") {
    auto s = std::make_unique<LoopbackServer>(
        std::make_unique<httplib::SSLServer>(pki_->path(cert + ".pem").c_str(), pki_->path(cert + ".key").c_str()));
    s->set_scheme("https");
    s->get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
    return s;
  }
  static Pki* pki_;
};
Pki* HttpsTest::pki_ = nullptr;

TEST_F(HttpsTest, TrustedThroughTheEnvironment) {
  auto srv = tls_server();
  struct Case {
    const char* name;
    std::function<void(EnvGuard&)> setup;
  };
  const std::vector<Case> cases = {
      {"SSL_CERT_FILE", [](EnvGuard& e) { e.set("SSL_CERT_FILE", pki_->path("ca.pem")); }},
      {"SSL_CERT_DIR", [](EnvGuard& e) { e.set("SSL_CERT_DIR", pki_->certdir()); }},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    c.setup(env);
    auto r = qm::HttpClient().get(srv->url("/hello"));
    ASSERT_TRUE(r) << c.name << ": " << r.error().debug();
    EXPECT_EQ(r->text().value(), "secure");
  }
}

TEST_F(HttpsTest, UnverifiedCertificatesFail) {
  auto good = tls_server();
  auto wrong_host = tls_server("wrong_host");
  struct Case {
    const char* name;
    std::string ca;
    LoopbackServer* server;
  };
  const std::vector<Case> cases = {
      {"unknown CA", pki_->path("other_ca.pem"), good.get()},
      {"host not in certificate", pki_->path("ca.pem"), wrong_host.get()},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    env.set("SSL_CERT_FILE", c.ca);
    auto r = qm::HttpClient().get(c.server->url("/hello?token=s"));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), "error sending request for url (" + c.server->url("/hello") + ")") << c.name;
    ASSERT_EQ(r.error().chain().size(), 2u);
    EXPECT_FALSE(r.error().chain()[1].empty());
  }
}

TEST_F(HttpsTest, OneTlsConnectionServesEveryCall) {
  env_.set("SSL_CERT_FILE", pki_->path("ca.pem"));
  auto srv = std::make_unique<LoopbackServer>(
      std::make_unique<httplib::SSLServer>(pki_->path("server.pem").c_str(), pki_->path("server.key").c_str()), 1000);
  srv->set_scheme("https");
  PortLog ports;
  srv->get("/poll", [&](const httplib::Request& req, httplib::Response& res) {
    ports.add(req.remote_port);
    res.set_content("secure", "text/plain");
  });
  const qm::HttpClient client;
  for (int i = 0; i < 20; ++i) {
    auto r = client.get(srv->url("/poll"), {{"X-Agent-Key", "k"}});
    ASSERT_TRUE(r) << i << ": " << r.error().debug();
    EXPECT_EQ(r->text().value(), "secure") << i;
  }
  EXPECT_EQ(ports.connections(), 1u);
}

TEST_F(HttpsTest, ThreadsEachKeepATlsConnectionOfTheirOwn) {
  env_.set("SSL_CERT_FILE", pki_->path("ca.pem"));
  LoopbackServer srv(
      keeping(std::make_unique<httplib::SSLServer>(pki_->path("server.pem").c_str(), pki_->path("server.key").c_str())),
      1000);
  eight_threads_keep_their_own_connections(
      srv, [&](LoopbackServer::Handler h) { srv.get("/poll", std::move(h)); }, "https");
}

TEST_F(HttpsTest, RedirectRulesOverTls) {
  env_.set("SSL_CERT_FILE", pki_->path("ca.pem"));
  auto a = tls_server();
  auto b = tls_server();
  LoopbackServer plain;
  plain.get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("plain", "text/plain"); });
  a->get("/to-b", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(b->url("/hello"), 302); });
  a->get("/to-self", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect("/hello", 308); });
  a->get("/to-http",
         [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(plain.url("/hello"), 302); });

  qm::HttpClient client;
  auto same = client.get(a->url("/to-self"), {{"X-Agent-Key", "k"}});
  ASSERT_TRUE(same) << same.error().debug();
  EXPECT_EQ(a->seen().back().get("X-Agent-Key"), "k");

  auto other = client.get(a->url("/to-b"), {{"X-Agent-Key", "k"}});
  ASSERT_TRUE(other) << other.error().debug();
  EXPECT_EQ(other->text().value(), "secure");
  ASSERT_EQ(b->seen().size(), 1u);
  EXPECT_FALSE(b->seen()[0].has("X-Agent-Key"));

  auto down = client.get(a->url("/to-http"), {{"X-Agent-Key", "k"}});
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().debug(), "error following redirect for url (" + plain.url("/hello") +
                                      ")\n\nCaused by:\n    redirect from https to http refused");
  EXPECT_TRUE(plain.seen().empty());
}

}  // namespace

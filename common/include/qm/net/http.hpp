// HTTP client over libcurl: whole-request time-outs, TLS with verified peers, proxies from the environment,
// redirects followed under the agent key's origin rule, response status with its standard reason phrase.
//
// Environment, read when a client is built:
// - SSL_CERT_FILE / SSL_CERT_DIR: the trusted CA bundle / hashed CA directory (libcurl itself ignores them, so the
//   client applies them). When unset, libcurl's built-in system store is used.
// - http_proxy, https_proxy (or HTTPS_PROXY), all_proxy (ALL_PROXY), no_proxy (NO_PROXY): read by libcurl itself on
//   every request. libcurl deliberately ignores the upper-case HTTP_PROXY (it can be set by a CGI "Proxy:" header).
//   Custom request headers never reach a proxy's CONNECT request.
#pragma once

#include "qm/base/error.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The bound of a response body unless the request sets its own (backend API answers; downloads set the size
// their manifest declares).
inline constexpr std::uint64_t kMaxApiBodyBytes = 16 * 1024 * 1024;

enum class HttpMethod { Get, Post };

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  // Sent in this order. An empty value is sent as an empty header (not dropped). A value holding CR, LF or NUL
  // makes the request fail before anything is sent.
  HttpHeaders headers;
  // The request body (POST). Without a Content-Type header none is sent.
  std::optional<std::string> body;
  // Reading more body bytes than this is an error: "response body larger than {max_body} bytes".
  std::uint64_t max_body = kMaxApiBodyBytes;

  static HttpRequest get(std::string url, HttpHeaders headers = {});
  // POST with "Content-Type: application/json" and `json` as the body.
  static HttpRequest post_json(std::string url, std::string json, HttpHeaders headers = {});
};

struct HttpClientOptions {
  // Bounds each request as a whole, from its start (redirects included) to the last byte of the body.
  std::chrono::milliseconds timeout{10'000};
  // Sent as User-Agent when set; no User-Agent header otherwise.
  std::optional<std::string> user_agent;
  // Trusted CA bundle / directory; when unset, SSL_CERT_FILE / SSL_CERT_DIR of the environment.
  std::optional<std::string> ca_file;
  std::optional<std::string> ca_dir;
};

class HttpResponse;

// Safe to share between threads. Each request uses its own libcurl handles (HTTP/1.1); the requests of one client
// and of its copies share name lookups and TLS sessions. Kept-alive connections are kept per thread and never used
// by two threads: a series of calls to one backend from one thread reuses that thread's connection (a request on
// a connection the server has closed goes out on a new one), and a thread's connections close when it ends.
class HttpClient {
 public:
  class Shared;
  explicit HttpClient(HttpClientOptions options = {});

  // Sends the request and waits for the response head (status and headers); the body is read from the response.
  // Redirects (301, 302, 303, 307, 308) are followed up to 10 in a row, only to the same scheme; a redirect to
  // another origin (scheme, host, port) drops X-Agent-Key and the other credential headers. 301/302/303 turn a
  // POST into a GET without body.
  // Errors: "error sending request for url ({url})" over libcurl's text ("operation timed out" for the time-out);
  // "error following redirect for url ({url})" over the reason; "builder error for url ({url})" over the reason for
  // a request that cannot be built (bad URL or scheme, refused header). URLs are written by `redact_url`.
  Result<HttpResponse> send(const HttpRequest& request) const;

  Result<HttpResponse> get(std::string url, HttpHeaders headers = {}) const;
  Result<HttpResponse> post_json(std::string url, std::string json, HttpHeaders headers = {}) const;

  const HttpClientOptions& options() const { return options_; }

 private:
  HttpClientOptions options_;
  std::shared_ptr<const Shared> shared_;
};

// A received response head and the body still to be read. Move-only; dropping it ends the transfer.
// Body read errors: "request or response body error" over libcurl's text ("operation timed out" for the
// time-out), or "response body larger than {n} bytes" when the request's `max_body` is exceeded (by a declared
// length before anything is read, or by what arrives: an endless body ends there).
class HttpResponse {
 public:
  struct Transfer;
  explicit HttpResponse(std::unique_ptr<Transfer> transfer);
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  int status() const;
  // "404 Not Found", see http_status_text.
  std::string status_text() const;
  // Status 200 to 299.
  bool is_success() const;
  // Response headers in the order received, values without surrounding blanks.
  const HttpHeaders& headers() const;
  // The first value of a header, the name matched without regard to case.
  std::optional<std::string> header(std::string_view name) const;

  // The next chunk of the body; an empty optional at its end.
  Result<std::optional<std::string>> next_chunk();
  // The rest of the body as bytes.
  Result<std::string> bytes();
  // The rest of the body as text (invalid UTF-8 replaced by U+FFFD).
  Result<std::string> text();
  // The rest of the body as text, or an empty text when it cannot be read.
  std::string text_or_empty();
  // At most `limit` bytes of the rest of the body, reading no further than needed; `more` tells whether the body
  // goes on beyond them. Only what is read counts against the request's `max_body`, not a declared length.
  Result<std::string> bytes_prefix(std::size_t limit, bool& more);
  // Reads the rest of the body without keeping it and gives its length (still bound by the request's `max_body`).
  Result<std::uint64_t> discard_rest();

 private:
  std::unique_ptr<Transfer> t_;
};

// The three-digit code, a blank and the standard reason phrase ("200 OK", "304 Not Modified"), or
// "{code} <unknown status code>" for a code without one.
std::string http_status_text(int code);

// How much of a backend text a printed line or an error text shows.
inline constexpr std::size_t kMaxShownBodyBytes = 4096;

// The secrets of the running agent that no printed backend text may show: the agent key, the enrolment poll token.
using BodySecrets = std::initializer_list<std::string_view>;

// A backend text (a response body, or a value taken from one) as every printed line and error text shows it: each
// secret replaced by "***" (blank secrets are left alone) and the result cut to kMaxShownBodyBytes, ending in
// "... [truncated]" when cut. `more_follows` says the text is only the start of a longer body: it is then marked
// as cut whatever its length, and a secret cut off at its end is dropped rather than shown in part.
std::string shown_backend_text(std::string_view text, BodySecrets secrets, bool more_follows = false);

// The rest of the body, read as text only as far as shown_backend_text needs; empty when it cannot be read.
std::string shown_body(HttpResponse& response, BodySecrets secrets);

// "{name}: HTTP {status_text} - {body}", the body as shown_body gives it.
Error http_error(std::string_view name, HttpResponse& response, BodySecrets secrets);

// The host and port of a URL as the client's URL parser reads them.
struct UrlHostPort {
  std::string host;                   // lower case; an IPv6 literal keeps its brackets ("[::1]"); empty: none
  std::optional<std::uint16_t> port;  // the explicit port, else the scheme's default; none for a scheme without one
};

// A text that does not parse as a URL gives the parser's error ("Bad scheme", "Malformed input to a URL
// function"); a URL without a host ("file:///x") gives an empty host.
Result<UrlHostPort> url_host_port(const std::string& url);
// The scheme of an absolute URL, lower-cased, as the client's URL parser reads it; the parser's error text when
// the text is not an absolute URL.
Result<std::string> url_scheme(std::string_view url);

// A URL fit for an error text or a log line: no query string or fragment, a password in the userinfo written as
// "***".
std::string redact_url(std::string_view url);

}  // namespace qm

#include "qm/net/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "qm/base/env.hpp"
#include "qm/base/text.hpp"

namespace qm {

namespace {

constexpr int kMaxRedirects = 10;

// Headers that carry credentials; they never follow a redirect to another origin.
constexpr std::array<std::string_view, 4> kCredentialHeaders = {"X-Agent-Key", "Authorization", "Cookie",
                                                                "Proxy-Authorization"};

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
         });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Sockets are opened close-on-exec: a kept-alive connection must not leak into the programs the service starts.
curl_socket_t open_socket(void* /*unused*/, curlsocktype /*purpose*/, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

// What the requests of one client and its copies share: name lookups and TLS sessions (libcurl locks each kind
// of data through the callbacks), and the kept-alive connections, which are never used by two threads at once:
// they live in a libcurl multi handle that one transfer owns while it runs and that is then parked for the thread
// that ended it, so the next request of that thread reuses its connection. A thread that ends closes the
// connections it parked.
class HttpClient::Shared : public std::enable_shared_from_this<HttpClient::Shared> {
 public:
  Shared() {
    share_ = curl_share_init();
    if (share_ == nullptr) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Shared() {
    // The connections go before the share handle whose TLS sessions they may hold.
    for (auto& [thread, multi] : idle_) curl_multi_cleanup(multi);
    if (share_ != nullptr) curl_share_cleanup(share_);
  }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  CURLSH* handle() const { return share_; }

  // The calling thread's parked connections, or a new multi handle without any (nullptr when none can be made).
  CURLM* take_connections() const {
    {
      std::lock_guard lock(idle_mutex_);
      if (auto it = idle_.find(std::this_thread::get_id()); it != idle_.end()) {
        CURLM* multi = it->second;
        idle_.erase(it);
        return multi;
      }
    }
    return curl_multi_init();
  }

  // Parks `multi` (no transfer attached) for the calling thread; a thread that already has one keeps that one.
  void park_connections(CURLM* multi) const {
    {
      std::lock_guard lock(idle_mutex_);
      if (idle_.emplace(std::this_thread::get_id(), multi).second) {
        thread_exit_hook().parked_in.push_back(weak_from_this());
        return;
      }
    }
    curl_multi_cleanup(multi);
  }

 private:
  // Closes, when its thread ends, the connections the thread parked in clients that are still alive.
  struct ThreadExitHook {
    std::vector<std::weak_ptr<const Shared>> parked_in;
    ThreadExitHook() = default;
    ThreadExitHook(const ThreadExitHook&) = delete;
    ThreadExitHook& operator=(const ThreadExitHook&) = delete;
    ~ThreadExitHook() {
      for (const auto& weak : parked_in)
        if (auto shared = weak.lock()) shared->close_parked(std::this_thread::get_id());
    }
  };
  static ThreadExitHook& thread_exit_hook() {
    thread_local ThreadExitHook hook;
    return hook;
  }

  void close_parked(std::thread::id thread) const {
    CURLM* multi = nullptr;
    {
      std::lock_guard lock(idle_mutex_);
      auto it = idle_.find(thread);
      if (it == idle_.end()) return;
      multi = it->second;
      idle_.erase(it);
    }
    curl_multi_cleanup(multi);
  }

  static std::mutex& mutex_of(void* self, curl_lock_data data) {
    auto& locks = static_cast<Shared*>(self)->locks_;
    return locks[static_cast<std::size_t>(data) % locks.size()];
  }
  static void lock(CURL* /*easy*/, curl_lock_data data, curl_lock_access /*access*/, void* self) {
    mutex_of(self, data).lock();
  }
  static void unlock(CURL* /*easy*/, curl_lock_data data, void* self) { mutex_of(self, data).unlock(); }

  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  mutable std::mutex idle_mutex_;
  mutable std::unordered_map<std::thread::id, CURLM*> idle_;
};

namespace {

// RFC 9110 token characters, the only ones allowed in a header name.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c >= '0' && c <= '9') continue;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') continue;
    if (std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0) continue;
    return false;
  }
  return true;
}

// The parts of a URL the client works with, from libcurl's parser.
struct UrlParts {
  std::string normalized;  // the URL as libcurl writes it back (scheme lower-cased, "/" for an empty path)
  std::string scheme;
  std::string host;
  std::string port;  // the default port of the scheme when none is written
};

struct CurlUrl {
  CURLU* h = curl_url();
  ~CurlUrl() { curl_url_cleanup(h); }
  CurlUrl() = default;
  CurlUrl(const CurlUrl&) = delete;
  CurlUrl& operator=(const CurlUrl&) = delete;

  std::optional<std::string> part(CURLUPart which, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(h, which, &out, flags) != CURLUE_OK) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

Result<UrlParts> parts_of(const CurlUrl& u) {
  UrlParts p;
  auto normalized = u.part(CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
  auto scheme = u.part(CURLUPART_SCHEME);
  auto host = u.part(CURLUPART_HOST);
  auto port = u.part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!normalized || !scheme || !host || !port) return fail("URL without scheme, host or port");
  p.normalized = std::move(*normalized);
  p.scheme = lower(*scheme);
  p.host = lower(*host);
  p.port = std::move(*port);
  return p;
}

Result<UrlParts> parse_url(const std::string& url) {
  CurlUrl u;
  if (u.h == nullptr) return fail("out of memory");
  CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));
  return parts_of(u);
}

// Resolves a Location value against the URL that answered with it.
Result<UrlParts> resolve_location(const std::string& base, const std::string& location) {
  CurlUrl u;
  if (u.h == nullptr) return fail("out of memory");
  CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_OK) rc = curl_url_set(u.h, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));
  return parts_of(u);
}

// The URL as error texts show it: normalized where it parses, then redacted.
std::string shown_url(const std::string& url) {
  auto parts = parse_url(url);
  return redact_url(parts ? parts->normalized : url);
}

// Removes any copy of the raw URL (query string included) from a text of libcurl.
std::string scrub(std::string text, const std::string& url) {
  if (url.empty()) return text;
  const std::string shown = redact_url(url);
  for (size_t pos = text.find(url); pos != std::string::npos; pos = text.find(url, pos + shown.size()))
    text.replace(pos, url.size(), shown);
  return text;
}

bool is_followed_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

Result<UrlHostPort> url_host_port(const std::string& url) {
  CurlUrl u;
  if (u.h == nullptr) return fail("out of memory");
  const CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));
  UrlHostPort out;
  out.host = lower(u.part(CURLUPART_HOST).value_or(""));
  if (auto port = u.part(CURLUPART_PORT, CURLU_DEFAULT_PORT)) {
    unsigned long value = std::strtoul(port->c_str(), nullptr, 10);
    if (value > 0 && value <= 65535) out.port = static_cast<std::uint16_t>(value);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------------------------

HttpRequest HttpRequest::get(std::string url, HttpHeaders headers) {
  HttpRequest r;
  r.method = HttpMethod::Get;
  r.url = std::move(url);
  r.headers = std::move(headers);
  return r;
}

HttpRequest HttpRequest::post_json(std::string url, std::string json, HttpHeaders headers) {
  HttpRequest r;
  r.method = HttpMethod::Post;
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(json);
  return r;
}

// One request in flight: the current hop's libcurl handles and what has arrived of its response.
struct HttpResponse::Transfer {
  // Request, as it stands for the current hop.
  HttpMethod method = HttpMethod::Get;
  std::string url;
  HttpHeaders headers;
  std::optional<std::string> body;
  std::uint64_t max_body = kMaxApiBodyBytes;
  std::optional<std::string> user_agent;
  std::optional<std::string> ca_file;
  std::optional<std::string> ca_dir;
  std::chrono::steady_clock::time_point deadline;
  // The client's shared name lookups and TLS sessions; kept alive by the transfer while it runs.
  std::shared_ptr<const HttpClient::Shared> shared;

  // The connections this transfer owns (taken from its thread's parked ones, given back at its end), and the
  // libcurl state of the current hop.
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  bool done = false;
  CURLcode result = CURLE_OK;

  // Response of the current hop.
  int status = 0;
  HttpHeaders response_headers;
  bool head_done = false;
  std::string pending;
  // While the whole body is read, the reader's buffer: what arrives goes straight there, not through `pending`.
  std::string* sink = nullptr;
  std::uint64_t received = 0;
  bool limit_exceeded = false;
  bool length_checked = false;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    end_hop();
    if (multi == nullptr) return;
    if (shared != nullptr)
      shared->park_connections(multi);
    else
      curl_multi_cleanup(multi);
  }

  // Ends the current hop's request; a connection it left unfinished is closed by libcurl, a finished one stays
  // in `multi` for the next request.
  void end_hop() {
    if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (header_list != nullptr) curl_slist_free_all(header_list);
    easy = nullptr;
    header_list = nullptr;
  }

  static size_t on_header(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string_view line(data, size * n);
    if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
      // A status line starts a new header block (interim 1xx answers come before the final one).
      t->response_headers.clear();
      t->status = 0;
      size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        int code = 0;
        size_t i = sp + 1;
        for (; i < line.size() && line[i] >= '0' && line[i] <= '9' && i < sp + 4; ++i)
          code = code * 10 + (line[i] - '0');
        t->status = code;
      }
    } else if (line == "\r\n" || line == "\n") {
      if (t->status >= 200) t->head_done = true;
    } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      // Obsolete line folding: continues the previous value.
      if (!t->response_headers.empty()) {
        auto& value = t->response_headers.back().second;
        value += ' ';
        value += trim_blanks(line);
      }
    } else {
      size_t colon = line.find(':');
      if (colon != std::string_view::npos)
        t->response_headers.emplace_back(std::string(trim_blanks(line.substr(0, colon))),
                                         std::string(trim_blanks(line.substr(colon + 1))));
    }
    return size * n;
  }

  static size_t on_body(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    size_t len = size * n;
    t->head_done = true;
    if (t->received + len > t->max_body) {
      t->limit_exceeded = true;
      return 0;  // ends the transfer with a write error
    }
    std::string& into = t->sink != nullptr ? *t->sink : t->pending;
    // A body bounded for reading whole gets its declared length at its first bytes: growing the buffer by
    // doubling would hold up to twice the body, and three times while it moves. A body without a bound of its own
    // (a download, read in chunks) is not sized ahead.
    if (t->received == 0 && t->max_body <= kMaxApiBodyBytes) {
      if (auto n = t->declared_length(); n && *n <= t->max_body) into.reserve(static_cast<std::size_t>(*n));
    }
    into.append(data, len);
    t->received += len;
    return len;
  }

  Status start_hop() {
    end_hop();
    done = false;
    result = CURLE_OK;
    errbuf[0] = '\0';
    status = 0;
    response_headers.clear();
    head_done = false;
    pending.clear();
    received = 0;
    limit_exceeded = false;
    length_checked = false;

    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (remaining.count() <= 0) {
      done = true;
      result = CURLE_OPERATION_TIMEDOUT;
      return {};
    }

    if (multi == nullptr) multi = shared != nullptr ? shared->take_connections() : curl_multi_init();
    easy = curl_easy_init();
    if (multi == nullptr || easy == nullptr) return fail("cannot create a libcurl handle");

    bool has_content_type = false;
    for (const auto& [name, value] : headers) {
      if (iequals(name, "Content-Type")) has_content_type = true;
      // "Name;" is libcurl's form for a header with an empty value ("Name:" would remove the header); a value of
      // blanks alone counts as empty.
      std::string line = trim_blanks(value).empty() ? name + ";" : name + ": " + value;
      header_list = curl_slist_append(header_list, line.c_str());
    }
    // Suppress libcurl's own defaults: "Expect: 100-continue" and the form content type of POST bodies.
    header_list = curl_slist_append(header_list, "Expect:");
    if (method == HttpMethod::Post && !has_content_type) header_list = curl_slist_append(header_list, "Content-Type:");
    if (header_list == nullptr) return fail("out of memory");

    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (ca_file) curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file->c_str());
    if (ca_dir) curl_easy_setopt(easy, CURLOPT_CAPATH, ca_dir->c_str());
    if (user_agent) curl_easy_setopt(easy, CURLOPT_USERAGENT, user_agent->c_str());
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
    if (shared != nullptr && shared->handle() != nullptr) curl_easy_setopt(easy, CURLOPT_SHARE, shared->handle());
    if (method == HttpMethod::Post) {
      static const char kEmpty[] = "";
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body ? body->data() : kEmpty);
    } else {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }

    if (curl_multi_add_handle(multi, easy) != CURLM_OK) return fail("cannot start a libcurl transfer");
    return {};
  }

  // Runs the transfer until `ready()` holds or it has ended.
  template <class Pred>
  void drive(Pred ready) {
    while (!ready() && !done) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        done = true;
        result = CURLE_RECV_ERROR;
        std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
        break;
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          done = true;
          result = msg->data.result;
        }
      }
      if (ready() || done) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        // libcurl enforces the time-out itself; this only guards against a missed wake-up.
        done = true;
        result = CURLE_OPERATION_TIMEDOUT;
        break;
      }
      curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
  }

  // The declared-length check, once per hop, before the first body bytes are handed out.
  Status check_declared_length();
  // After the last body bytes: the body bound's error, libcurl's error, or none.
  Status end_status() const;
  Error too_large() const { return Error(fmt::format("response body larger than {} bytes", max_body)); }

  std::string cause_text() const {
    if (result == CURLE_OPERATION_TIMEDOUT) return "operation timed out";
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    return scrub(std::move(text), url);
  }

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : response_headers)
      if (iequals(k, name)) return v;
    return std::nullopt;
  }

  // The Content-Length header as a whole decimal number, or nothing when it is missing or not one.
  std::optional<unsigned long long> declared_length() const {
    auto length = header("Content-Length");
    if (!length) return std::nullopt;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(length->c_str(), &end, 10);
    if (end == length->c_str() || *end != '\0') return std::nullopt;
    return n;
  }
};

// ---------------------------------------------------------------------------------------------------------------

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {
  global_init();
  shared_ = std::make_shared<const Shared>();
  if (!options_.ca_file) options_.ca_file = process_env_nonempty("SSL_CERT_FILE");
  if (!options_.ca_dir) options_.ca_dir = process_env_nonempty("SSL_CERT_DIR");
}

Result<HttpResponse> HttpClient::get(std::string url, HttpHeaders headers) const {
  return send(HttpRequest::get(std::move(url), std::move(headers)));
}

Result<HttpResponse> HttpClient::post_json(std::string url, std::string json, HttpHeaders headers) const {
  return send(HttpRequest::post_json(std::move(url), std::move(json), std::move(headers)));
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
  auto builder_error = [&](std::string cause) {
    return fail(Error(std::move(cause)).context(fmt::format("builder error for url ({})", shown_url(request.url))));
  };
  auto parsed = parse_url(request.url);
  if (!parsed) return builder_error(parsed.error().message());
  if (parsed->scheme != "http" && parsed->scheme != "https") return builder_error("URL scheme is not allowed");
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name)) return builder_error("invalid HTTP header name");
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return builder_error(fmt::format("value of header {} holds CR, LF or NUL", name));
  }

  auto t = std::make_unique<HttpResponse::Transfer>();
  t->method = request.method;
  t->url = request.url;
  t->headers = request.headers;
  t->body = request.body;
  t->max_body = request.max_body;
  t->user_agent = options_.user_agent;
  t->ca_file = options_.ca_file;
  t->ca_dir = options_.ca_dir;
  t->deadline = std::chrono::steady_clock::now() + options_.timeout;
  t->shared = shared_;

  UrlParts current = std::move(*parsed);
  for (int redirects = 0;;) {
    QM_TRY(t->start_hop());
    t->drive([&] { return t->head_done; });
    if (!t->head_done) {
      long code = 0;
      if (t->done && t->result == CURLE_OK && t->easy != nullptr &&
          curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code >= 200) {
        t->status = static_cast<int>(code);
        t->head_done = true;
      } else {
        return fail(
            Error(t->cause_text()).context(fmt::format("error sending request for url ({})", shown_url(t->url))));
      }
    }

    auto location = t->header("Location");
    if (!is_followed_redirect(t->status) || !location) break;

    auto redirect_error = [&](const std::string& url, std::string cause) {
      return fail(
          Error(std::move(cause)).context(fmt::format("error following redirect for url ({})", shown_url(url))));
    };
    auto next = resolve_location(t->url, *location);
    if (!next) return redirect_error(t->url, "invalid redirect location: " + next.error().message());
    if (++redirects > kMaxRedirects) return redirect_error(next->normalized, "too many redirects");
    if (next->scheme != current.scheme) {
      if (current.scheme == "https" && next->scheme == "http")
        return redirect_error(next->normalized, "redirect from https to http refused");
      return redirect_error(next->normalized, "redirect to another scheme refused");
    }
    if (next->host != current.host || next->port != current.port) {
      std::erase_if(t->headers, [](const auto& h) {
        return std::any_of(kCredentialHeaders.begin(), kCredentialHeaders.end(),
                           [&](std::string_view c) { return iequals(h.first, c); });
      });
    }
    if (t->method == HttpMethod::Post && (t->status == 301 || t->status == 302 || t->status == 303)) {
      t->method = HttpMethod::Get;
      t->body.reset();
      std::erase_if(t->headers, [](const auto& h) {
        return iequals(h.first, "Content-Type") || iequals(h.first, "Content-Length");
      });
    }
    t->url = next->normalized;
    current = std::move(*next);
  }
  return HttpResponse(std::move(t));
}

// ---------------------------------------------------------------------------------------------------------------

HttpResponse::HttpResponse(std::unique_ptr<Transfer> transfer) : t_(std::move(transfer)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

int HttpResponse::status() const { return t_->status; }
std::string HttpResponse::status_text() const { return http_status_text(t_->status); }
bool HttpResponse::is_success() const { return t_->status >= 200 && t_->status <= 299; }
const HttpHeaders& HttpResponse::headers() const { return t_->response_headers; }
std::optional<std::string> HttpResponse::header(std::string_view name) const { return t_->header(name); }

Status HttpResponse::Transfer::check_declared_length() {
  if (length_checked) return {};
  // A declared length above the limit fails before anything is read.
  length_checked = true;
  if (auto n = declared_length(); n && *n > max_body) {
    limit_exceeded = true;
    done = true;
    pending.clear();
    return fail(too_large());
  }
  return {};
}

Status HttpResponse::Transfer::end_status() const {
  if (limit_exceeded) return fail(too_large());
  if (result != CURLE_OK) return fail(Error(cause_text()).context("request or response body error"));
  return {};
}

Result<std::optional<std::string>> HttpResponse::next_chunk() {
  Transfer& t = *t_;
  QM_TRY(t.check_declared_length());
  if (t.pending.empty() && !t.done && t.multi != nullptr) t.drive([&] { return !t.pending.empty(); });
  if (!t.pending.empty()) return std::optional<std::string>(std::exchange(t.pending, {}));
  QM_TRY(t.end_status());
  return std::optional<std::string>();
}

Result<std::string> HttpResponse::bytes() {
  Transfer& t = *t_;
  QM_TRY(t.check_declared_length());
  // What came with the head is the start of the buffer (sized by on_body), the rest is written straight after it:
  // the body is held once.
  std::string out = std::exchange(t.pending, {});
  if (!t.done && t.multi != nullptr) {
    t.sink = &out;
    t.drive([] { return false; });
    t.sink = nullptr;
  }
  QM_TRY(t.end_status());
  return out;
}

Result<std::string> HttpResponse::text() {
  QM_TRY_ASSIGN(auto raw, bytes());
  return lossy_utf8(raw);
}

std::string HttpResponse::text_or_empty() {
  auto t = text();
  return t ? std::move(*t) : std::string();
}

Result<std::string> HttpResponse::bytes_prefix(std::size_t limit, bool& more) {
  Transfer& t = *t_;
  // A declared length is not held against the bound here: only the bytes read are, and they stop at `limit`.
  t.length_checked = true;
  more = false;
  std::string out;
  while (true) {
    if (t.pending.empty() && !t.done && t.multi != nullptr) t.drive([&] { return !t.pending.empty(); });
    if (!t.pending.empty()) {
      const std::size_t room = limit - out.size();
      if (t.pending.size() > room) {
        out.append(t.pending, 0, room);
        t.pending.erase(0, room);
        more = true;
        return out;
      }
      out += std::exchange(t.pending, {});
      continue;
    }
    if (t.limit_exceeded) {
      more = true;
      return out;
    }
    if (t.result != CURLE_OK) return fail(Error(t.cause_text()).context("request or response body error"));
    return out;
  }
}

Result<std::uint64_t> HttpResponse::discard_rest() {
  std::uint64_t length = 0;
  while (true) {
    QM_TRY_ASSIGN(auto chunk, next_chunk());
    if (!chunk) return length;
    length += chunk->size();
  }
}

// ---------------------------------------------------------------------------------------------------------------

std::string http_status_text(int code) {
  // Reason phrases of the IANA registry in the spelling the agent's messages use (203 without its hyphen).
  std::string_view reason;
  switch (code) {
    case 100:
      reason = "Continue";
      break;
    case 101:
      reason = "Switching Protocols";
      break;
    case 102:
      reason = "Processing";
      break;
    case 103:
      reason = "Early Hints";
      break;
    case 200:
      reason = "OK";
      break;
    case 201:
      reason = "Created";
      break;
    case 202:
      reason = "Accepted";
      break;
    case 203:
      reason = "Non Authoritative Information";
      break;
    case 204:
      reason = "No Content";
      break;
    case 205:
      reason = "Reset Content";
      break;
    case 206:
      reason = "Partial Content";
      break;
    case 207:
      reason = "Multi-Status";
      break;
    case 208:
      reason = "Already Reported";
      break;
    case 226:
      reason = "IM Used";
      break;
    case 300:
      reason = "Multiple Choices";
      break;
    case 301:
      reason = "Moved Permanently";
      break;
    case 302:
      reason = "Found";
      break;
    case 303:
      reason = "See Other";
      break;
    case 304:
      reason = "Not Modified";
      break;
    case 305:
      reason = "Use Proxy";
      break;
    case 307:
      reason = "Temporary Redirect";
      break;
    case 308:
      reason = "Permanent Redirect";
      break;
    case 400:
      reason = "Bad Request";
      break;
    case 401:
      reason = "Unauthorized";
      break;
    case 402:
      reason = "Payment Required";
      break;
    case 403:
      reason = "Forbidden";
      break;
    case 404:
      reason = "Not Found";
      break;
    case 405:
      reason = "Method Not Allowed";
      break;
    case 406:
      reason = "Not Acceptable";
      break;
    case 407:
      reason = "Proxy Authentication Required";
      break;
    case 408:
      reason = "Request Timeout";
      break;
    case 409:
      reason = "Conflict";
      break;
    case 410:
      reason = "Gone";
      break;
    case 411:
      reason = "Length Required";
      break;
    case 412:
      reason = "Precondition Failed";
      break;
    case 413:
      reason = "Payload Too Large";
      break;
    case 414:
      reason = "URI Too Long";
      break;
    case 415:
      reason = "Unsupported Media Type";
      break;
    case 416:
      reason = "Range Not Satisfiable";
      break;
    case 417:
      reason = "Expectation Failed";
      break;
    case 418:
      reason = "I'm a teapot";
      break;
    case 421:
      reason = "Misdirected Request";
      break;
    case 422:
      reason = "Unprocessable Entity";
      break;
    case 423:
      reason = "Locked";
      break;
    case 424:
      reason = "Failed Dependency";
      break;
    case 425:
      reason = "Too Early";
      break;
    case 426:
      reason = "Upgrade Required";
      break;
    case 428:
      reason = "Precondition Required";
      break;
    case 429:
      reason = "Too Many Requests";
      break;
    case 431:
      reason = "Request Header Fields Too Large";
      break;
    case 451:
      reason = "Unavailable For Legal Reasons";
      break;
    case 500:
      reason = "Internal Server Error";
      break;
    case 501:
      reason = "Not Implemented";
      break;
    case 502:
      reason = "Bad Gateway";
      break;
    case 503:
      reason = "Service Unavailable";
      break;
    case 504:
      reason = "Gateway Timeout";
      break;
    case 505:
      reason = "HTTP Version Not Supported";
      break;
    case 506:
      reason = "Variant Also Negotiates";
      break;
    case 507:
      reason = "Insufficient Storage";
      break;
    case 508:
      reason = "Loop Detected";
      break;
    case 510:
      reason = "Not Extended";
      break;
    case 511:
      reason = "Network Authentication Required";
      break;
    default:
      reason = "<unknown status code>";
      break;
  }
  return fmt::format("{:03} {}", code, reason);
}

namespace {

// The longest end of `text` that is the start of a secret, without being the whole secret.
std::size_t partial_secret_at_end(std::string_view text, BodySecrets secrets) {
  std::size_t longest = 0;
  for (std::string_view secret : secrets) {
    if (trim_unicode_whitespace(secret).empty()) continue;
    for (std::size_t k = std::min(secret.size() - 1, text.size()); k > longest; --k) {
      if (text.ends_with(secret.substr(0, k))) {
        longest = k;
        break;
      }
    }
  }
  return longest;
}

// The length of `bytes` without a UTF-8 sequence cut off at its end.
std::size_t without_cut_sequence(std::string_view bytes) {
  std::size_t end = bytes.size();
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const auto c = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back for the lead
    const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (need > back) end = bytes.size() - back;
    break;
  }
  return end;
}

}  // namespace

std::string shown_backend_text(std::string_view text, BodySecrets secrets, bool more_follows) {
  if (more_follows) {
    text = text.substr(0, without_cut_sequence(text));
    text.remove_suffix(partial_secret_at_end(text, secrets));
  }
  std::string shown = lossy_utf8(mask_secrets(std::string(text), secrets));
  if (!more_follows || shown.size() > kMaxShownBodyBytes) return cut_text(shown, kMaxShownBodyBytes);
  shown += kCutMarker;
  return shown;
}

std::string shown_body(HttpResponse& response, BodySecrets secrets) {
  // Enough to show kMaxShownBodyBytes after masking, with room for a secret that starts just before the cut and
  // for a character that straddles it.
  std::size_t longest_secret = 0;
  for (std::string_view secret : secrets) longest_secret = std::max(longest_secret, secret.size());
  bool more = false;
  Result<std::string> prefix = response.bytes_prefix(kMaxShownBodyBytes + longest_secret + 4, more);
  if (!prefix) return std::string();
  return shown_backend_text(*prefix, secrets, more);
}

Error http_error(std::string_view name, HttpResponse& response, BodySecrets secrets) {
  return Error(fmt::format("{}: HTTP {} - {}", name, response.status_text(), shown_body(response, secrets)));
}

Result<std::string> url_scheme(std::string_view url) {
  QM_TRY_ASSIGN(UrlParts parts, parse_url(std::string(url)));
  return std::move(parts.scheme);
}

std::string redact_url(std::string_view url) {
  // The query string and fragment go first: they may hold tokens.
  url = url.substr(0, std::min(url.find('?'), url.find('#')));
  std::string out(url);
  size_t scheme_end = out.find("://");
  if (scheme_end == std::string::npos) return out;
  size_t auth_start = scheme_end + 3;
  size_t auth_end = out.find('/', auth_start);
  if (auth_end == std::string::npos) auth_end = out.size();
  size_t at = out.rfind('@', auth_end - 1);
  if (at == std::string::npos || at < auth_start) return out;
  size_t colon = out.find(':', auth_start);
  if (colon != std::string::npos && colon < at && at > colon + 1) out.replace(colon + 1, at - colon - 1, "***");
  return out;
}

}  // namespace qm

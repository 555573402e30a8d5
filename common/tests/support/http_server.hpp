// Test support: HTTP servers on 127.0.0.1 for the programs that talk to a backend.
//
// LoopbackServer is a cpp-httplib server (plain or TLS) with routes the test adds, or scripted replies, that
// records every request. RawServer answers with given bytes, stays silent or resets, for the transport failures
// a real server never produces.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qm::test {

// One request as the server received it.
struct SeenRequest {
  std::string method, target, path, body;
  httplib::Headers headers;  // names compare without regard to case

  bool has(const std::string& name) const { return headers.count(name) > 0; }
  // The value of header `name`, or "<absent>".
  std::string get(const std::string& name) const { return header(name).value_or("<absent>"); }
  std::optional<std::string> header(const std::string& name) const;
  // The target without its query.
  std::string path_of_target() const { return target.substr(0, target.find('?')); }

  static SeenRequest of(const httplib::Request& req);
};

// One scripted answer.
struct Reply {
  int status = 200;
  std::string body;
  std::string type = "text/plain";  // empty: no Content-Type header
  httplib::Headers headers = {};

  void write_to(httplib::Response& res) const;
};

// Scripted answers used in order, the last one repeating; "500 no script" while there is none.
class ReplyScript {
 public:
  explicit ReplyScript(std::vector<Reply> replies = {}) { set(std::move(replies)); }
  void set(std::vector<Reply> replies);
  Reply next();

 private:
  std::mutex mutex_;
  std::deque<Reply> replies_;
};

// A cpp-httplib server on a free port of 127.0.0.1, running on its own thread, recording every request (after its
// body has been read and before its response is written).
class LoopbackServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // `server` may be an httplib::SSLServer; set_scheme("https") then makes url() fit. The server ends a connection
  // after `requests_per_connection` requests: with 1 (the default) no client keeps an idle connection to it, which
  // the server would wait for when it stops (the clients keep connections alive).
  explicit LoopbackServer(std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>(),
                          std::size_t requests_per_connection = 1);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  void get(const std::string& pattern, Handler h) { server_->Get(pattern, std::move(h)); }
  void post(const std::string& pattern, Handler h) { server_->Post(pattern, std::move(h)); }
  // Answers every GET, POST, PUT and DELETE with `h`.
  void any(Handler h);
  // Answers `method` ("GET" or "POST") on `pattern` from a script of replies, which the test may set again.
  ReplyScript& script(const std::string& method, const std::string& pattern, std::vector<Reply> replies);

  int port() const { return port_; }
  // "{scheme}://{host}:{port}{path}".
  std::string url(const std::string& path = "", const std::string& host = "127.0.0.1") const;
  void set_scheme(std::string s) { scheme_ = std::move(s); }

  std::vector<SeenRequest> seen() const;
  // The requests whose target, without its query, is `path`.
  std::vector<SeenRequest> seen_at(const std::string& path) const;
  // Waits until at least `n` requests arrived; false when that does not happen within a generous limit.
  bool wait_for_requests(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(30)) const;

 private:
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::string scheme_ = "http";
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<SeenRequest> seen_;
  std::vector<std::unique_ptr<ReplyScript>> scripts_;
};

// A raw TCP listener on a free port of 127.0.0.1.
//
// Silent (no reply given), it never accepts: connections wait in the backlog and no answer ever comes. Otherwise it
// takes one connection after another, reads each request completely (head and Content-Length body), sends `reply`
// (possibly nothing) and then closes the connection, aborts it with a TCP reset, or holds it open until the server
// ends (taking no further connection).
class RawServer {
 public:
  enum class Then { close, reset, hold };

  RawServer();
  RawServer(std::string reply, Then then);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The requests received so far, as raw bytes.
  std::vector<std::string> requests() const;
  // The head of the first request (up to and including the blank line); empty before one arrived.
  std::string request_head() const;

 private:
  bool readable(int fd) const;
  void serve();

  std::string reply_;
  Then then_ = Then::close;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace qm::test

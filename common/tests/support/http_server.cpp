#include "support/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace qm::test {

using namespace std::chrono_literals;

std::optional<std::string> SeenRequest::header(const std::string& name) const {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

SeenRequest SeenRequest::of(const httplib::Request& req) {
  return {req.method, req.target, req.path, req.body, req.headers};
}

void Reply::write_to(httplib::Response& res) const {
  res.status = status;
  for (const auto& [name, value] : headers) res.set_header(name.c_str(), value);
  // An empty `type` sets the body directly, without `set_content`, so no Content-Type header is
  // added.
  if (type.empty())
    res.body = body;
  else
    res.set_content(body, type.c_str());
}

void ReplyScript::set(std::vector<Reply> replies) {
  std::lock_guard lock(mutex_);
  replies_.assign(std::make_move_iterator(replies.begin()), std::make_move_iterator(replies.end()));
}

Reply ReplyScript::next() {
  std::lock_guard lock(mutex_);
  // An empty script answers every request with this fallback instead of failing.
  if (replies_.empty()) return {500, "no script", "text/plain"};
  Reply r = replies_.front();
  // The final reply is never popped. For example, a script of [503, 200] answers 503, then 200 for
  // every later request.
  if (replies_.size() > 1) replies_.pop_front();
  return r;
}

LoopbackServer::LoopbackServer(std::unique_ptr<httplib::Server> server, std::size_t requests_per_connection)
    : server_(std::move(server)) {
  server_->set_keep_alive_max_count(requests_per_connection);
  // Runs for every request, after its body has been read and before the response is written.
  server_->set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(SeenRequest::of(req));
    }
    arrived_.notify_all();
  });
  // Binding happens before the thread starts, so `port_` is known when the constructor returns;
  // the test cannot go on without a port.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) std::abort();
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(1ms);
}

LoopbackServer::~LoopbackServer() {
  // `stop` ends `listen_after_bind` on the server thread, which lets the join below return.
  server_->stop();
  thread_.join();
}

void LoopbackServer::any(Handler h) {
  server_->Get(".*", h);
  server_->Post(".*", h);
  server_->Put(".*", h);
  server_->Delete(".*", h);
}

ReplyScript& LoopbackServer::script(const std::string& method, const std::string& pattern, std::vector<Reply> replies) {
  // Each script lives behind a unique_ptr, so the raw pointer captured by the handler stays valid
  // as `scripts_` grows, for the server's whole life.
  ReplyScript* s = scripts_.emplace_back(std::make_unique<ReplyScript>(std::move(replies))).get();
  Handler h = [s](const httplib::Request&, httplib::Response& res) { s->next().write_to(res); };
  if (method == "GET")
    get(pattern, std::move(h));
  else if (method == "POST")
    post(pattern, std::move(h));
  else
    std::abort();
  return *s;
}

std::string LoopbackServer::url(const std::string& path, const std::string& host) const {
  return scheme_ + "://" + host + ":" + std::to_string(port_) + path;
}

std::vector<SeenRequest> LoopbackServer::seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

std::vector<SeenRequest> LoopbackServer::seen_at(const std::string& path) const {
  std::vector<SeenRequest> out;
  // `seen()` returns a copy, so moving out of its elements leaves the recorded requests untouched.
  for (SeenRequest& r : seen())
    if (r.path_of_target() == path) out.push_back(std::move(r));
  return out;
}

bool LoopbackServer::wait_for_requests(std::size_t n, std::chrono::seconds limit) const {
  std::unique_lock lock(mutex_);
  // The predicate is checked again on every wake. The wait gives false if `limit` passes with
  // fewer than `n` requests recorded.
  return arrived_.wait_for(lock, limit, [&] { return seen_.size() >= n; });
}

namespace {

// The zeroed port asks the kernel for a free one, and `getsockname` reads back which port it
// picked.
int listen_on_loopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    std::abort();
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

// No thread is started here, so connections wait in the backlog of 16 and are never accepted.
RawServer::RawServer() { fd_ = listen_on_loopback(port_); }

RawServer::RawServer(std::string reply, Then then) : reply_(std::move(reply)), then_(then) {
  fd_ = listen_on_loopback(port_);
  thread_ = std::thread([this] { serve(); });
}

RawServer::~RawServer() {
  stop_ = true;
  // Only the constructor that takes a reply starts `thread_`, hence the joinable check.
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
}

std::vector<std::string> RawServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::string RawServer::request_head() const {
  std::lock_guard lock(mutex_);
  if (requests_.empty()) return {};
  const std::string& first = requests_.front();
  return first.substr(0, first.find("\r\n\r\n") + 4);
}

bool RawServer::readable(int fd) const {
  // Polling in 20 ms slices lets the destructor's `stop_` end the wait within one slice.
  while (!stop_) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) return true;
  }
  return false;
}

void RawServer::serve() {
  while (readable(fd_)) {
    const int conn = ::accept(fd_, nullptr, nullptr);
    if (conn < 0) continue;
    std::string request;
    char buf[4096];
    std::size_t need = std::string::npos;
    while (readable(conn)) {
      const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      // A closed peer or a receive error ends the reading; whatever arrived so far is still
      // recorded.
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
      const std::size_t head_end = request.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      // The needed size is fixed once, when the head is complete. For example, head_end 100 with
      // Content-Length 5 gives need 109.
      if (need == std::string::npos) {
        std::size_t length = 0;
        const std::size_t cl = request.find("Content-Length: ");
        // Only this exact, case-sensitive spelling is looked for, and only within the head.
        if (cl != std::string::npos && cl < head_end) length = std::stoul(request.substr(cl + 16));
        need = head_end + 4 + length;
      }
      if (request.size() >= need) break;
    }
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    // MSG_NOSIGNAL keeps a client that has already gone from raising SIGPIPE in the test process.
    if (!reply_.empty()) ::send(conn, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    // A linger of zero seconds makes the `close` below send a reset.
    if (then_ == Then::reset) {
      linger l{1, 0};  // close with a reset instead of an orderly end
      ::setsockopt(conn, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    // Holding blocks the serving thread until the destructor, so no further connection is
    // accepted.
    if (then_ == Then::hold)
      while (!stop_) std::this_thread::sleep_for(10ms);
    ::close(conn);
  }
}

}  // namespace qm::test

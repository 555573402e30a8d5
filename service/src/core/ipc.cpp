#include "core/ipc.hpp"

#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "core/platform.hpp"
#include "qm/base/console.hpp"
#include "qm/base/text.hpp"
#include "qm/run/task.hpp"
#include "qm/sys/files.hpp"

namespace qm {

namespace fs = std::filesystem;

// ----------------------------------------------------------------------------------------------------- server

fs::path ipc_socket_path() { return ipc_socket_path_for("/run/quillmarch", platform::data_dir()); }

AgentReply handle_command(const AgentCommand& command, IpcShared& shared) {
  AgentReply reply;
  reply.protection_health = current_protection_health(*shared.health);
  reply.agent_version = agent_version();
  auto snapshot = [&] { return shared.deep_scan->read([](const DeepScanState& s) { return s.snapshot(); }); };

  // Sending never waits (the channel is unbounded); when the agent is gone the event is dropped silently.
  switch (command.type) {
    case AgentCommand::Type::PauseProtection:
      (void)shared.events.send(ServiceEvent::pause_requested(command.pause));
      reply.ok = true;
      reply.message = command.pause ? "paused=true" : "paused=false";
      break;
    case AgentCommand::Type::DeepScan: {
      const bool running = shared.deep_scan->read([](const DeepScanState& s) { return s.running; });
      if (running) {
        reply.ok = false;
        reply.message = "deep scan already running";
      } else {
        (void)shared.events.send(ServiceEvent::deep_scan_requested());
        reply.ok = true;
        reply.message = "deep scan queued";
      }
      reply.deep_scan = snapshot();
      break;
    }
    case AgentCommand::Type::CancelDeepScan:
      (void)shared.events.send(ServiceEvent::deep_scan_cancel_requested());
      reply.ok = true;
      reply.message = "cancel requested";
      break;
    case AgentCommand::Type::Ping:
      reply.ok = true;
      reply.message = "pong";
      break;
    case AgentCommand::Type::GetStatus: {
      EnrolState enrol = shared.enrol->get();
      reply.ok = true;
      reply.message = enrol.needs_enrol ? "needs enrol" : "ok";
      reply.needs_enrol = enrol.needs_enrol;
      reply.enrol_url = std::move(enrol.enrol_url);
      reply.enrol_code = std::move(enrol.enrol_code);
      reply.deep_scan = snapshot();
      break;
    }
    case AgentCommand::Type::CheckForUpdates:
      (void)shared.events.send(ServiceEvent::update_check_requested());
      reply.ok = true;
      reply.message = "update check started";
      break;
  }
  return reply;
}

namespace {

using SteadyClock = std::chrono::steady_clock;

// One line on standard error in a single write. Control characters of the text are escaped, so a client's bytes
// quoted in an error message cannot start a line of their own.
void print_error_line(std::string_view prefix, const Error& error) {
  std::string line(prefix);
  // A message may quote up to a whole request frame; the line keeps its start.
  line += escape_for_log(cut_text(error.message()));
  err_line(Severity::failure, line);
}

// Binds with the umask set to `mask` for the bind alone, so the socket file gets its final mode when it is
// created. The umask is changed on a helper thread that first takes a file-system context of its own, so
// directories and files that other threads create meanwhile keep the process's umask. Should that thread or its
// private context be unavailable, the umask is set process-wide for the duration of the bind.
int bind_with_umask(int fd, const sockaddr_un& addr, mode_t mask) {
  int result = -1;
  int error = 0;
  auto bind_now = [&] {
    const mode_t old = ::umask(mask);
    result = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    error = errno;
    ::umask(old);
  };
  bool bound = false;
  try {
    std::thread helper([&] {
      // Without a context of its own the helper's umask would be the whole process's: leave the bind to the
      // fallback below.
      if (::unshare(CLONE_FS) != 0) return;
      bind_now();
      bound = true;
    });
    helper.join();
  } catch (const std::system_error&) {
  }
  if (!bound) bind_now();
  errno = error;
  return result;
}

// A non-blocking listening socket bound at `path` with mode 0660.
Result<UniqueFd> bind_listener(const fs::path& path) {
  QM_TRY_ASSIGN(sockaddr_un addr, unix_socket_address(path));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail_last_os();
  if (bind_with_umask(fd.get(), addr, 0117) != 0) return fail_last_os();
  if (::listen(fd.get(), 1024) != 0) return fail_last_os();
  return fd;
}

// The user of the process at the other end of an accepted connection, as the kernel recorded it at connect time
// (nullopt when it cannot tell; such connections count as one unknown user).
std::optional<uid_t> peer_uid(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
  return cred.uid;
}

// One conversation on a non-blocking connection: the request read as it arrives (the 4-byte header, then a body
// buffer allocated only once its length passed the 1 MiB check), answered from the shared state, and the reply
// written as the peer takes it. `step` does what the socket allows now, never waiting.
class Conversation {
 public:
  enum class State { reading, writing, done };

  Conversation(UniqueFd fd, std::optional<uid_t> uid, SteadyClock::time_point deadline)
      : fd_(std::move(fd)), uid_(uid), deadline_(deadline) {}

  int fd() const { return fd_.get(); }
  const std::optional<uid_t>& uid() const { return uid_; }
  SteadyClock::time_point deadline() const { return deadline_; }
  short events() const { return state_ == State::writing ? POLLOUT : POLLIN; }

  // Advances the conversation; done once the reply is out. An error ends it: the caller prints it and closes.
  Result<State> step(IpcShared& shared, const IpcServerDeadlines& deadlines) {
    if (state_ == State::reading) {
      QM_TRY_ASSIGN(const bool whole, read_available());
      if (!whole) return state_;
      QM_TRY_ASSIGN(AgentCommand command, read_agent_command(body_));
      const std::string reply = write_agent_reply(handle_command(command, shared));
      QM_TRY_ASSIGN(const auto header, frame_header(reply.size()));
      out_.reserve(header.size() + reply.size());
      out_.assign(header.data(), header.size());
      out_ += reply;
      body_ = {};
      state_ = State::writing;
      deadline_ = SteadyClock::now() + deadlines.reply;
    }
    if (state_ == State::writing) {
      QM_TRY_ASSIGN(const bool all_out, write_available());
      if (all_out) state_ = State::done;
    }
    return state_;
  }

 private:
  // Takes what has arrived of the request, never more than the frame (bytes after it stay unread); true once the
  // whole frame is in.
  Result<bool> read_available() {
    while (true) {
      char* into = nullptr;
      std::size_t want = 0;
      if (header_got_ < sizeof header_) {
        into = reinterpret_cast<char*>(header_) + header_got_;
        want = sizeof header_ - header_got_;
      } else if (body_got_ < body_.size()) {
        into = body_.data() + body_got_;
        want = body_.size() - body_got_;
      } else {
        return true;
      }
      const ssize_t n = ::recv(fd_.get(), into, want, MSG_DONTWAIT);
      if (n == 0) return fail(kEarlyEof);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
        return fail_last_os();
      }
      if (header_got_ < sizeof header_) {
        header_got_ += static_cast<std::size_t>(n);
        if (header_got_ == sizeof header_) {
          QM_TRY_ASSIGN(const std::uint32_t size, frame_body_length(header_));
          body_.resize(size);
        }
      } else {
        body_got_ += static_cast<std::size_t>(n);
      }
    }
  }

  // Sends what the socket takes of the reply; true once all of it is out. A closed peer gives the broken-pipe
  // error, never a signal.
  Result<bool> write_available() {
    while (sent_ < out_.size()) {
      const ssize_t n = ::send(fd_.get(), out_.data() + sent_, out_.size() - sent_, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
        return fail_last_os();
      }
      sent_ += static_cast<std::size_t>(n);
    }
    return true;
  }

  UniqueFd fd_;
  std::optional<uid_t> uid_;
  SteadyClock::time_point deadline_;
  State state_ = State::reading;
  unsigned char header_[4] = {};
  std::size_t header_got_ = 0;
  std::string body_;
  std::size_t body_got_ = 0;
  std::string out_;
  std::size_t sent_ = 0;
};

// An accepted connection that waits for a conversation.
struct Waiting {
  UniqueFd fd;
  std::optional<uid_t> uid;
};

// The server's one poll loop and what it holds: the conversations in progress, the connections waiting for one
// (first come, first served among those whose user may start one), and a connection of a trusted user that could
// not even wait, for which accepting stops.
class Server {
 public:
  Server(UniqueFd listener, IpcShared shared, IpcServerDeadlines deadlines)
      : listener_(std::move(listener)), shared_(std::move(shared)), deadlines_(deadlines), own_uid_(::geteuid()) {}

  Status run(int wake_fd) {
    std::vector<struct pollfd> fds;
    while (true) {
      expire(SteadyClock::now());
      fds.clear();
      const bool accepting = !held_;
      fds.push_back({accepting ? listener_.get() : -1, POLLIN, 0});
      fds.push_back({wake_fd, POLLIN, 0});
      for (const auto& c : active_) fds.push_back({c->fd(), c->events(), 0});

      const int ready = ::ppoll(fds.data(), fds.size(), poll_timeout().get(), nullptr);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return fail_last_os();
      }
      if (wake_fd >= 0 && fds[1].revents != 0) return {};
      // Conversations first (their order in `active_` is the order of `fds` from index 2), then new connections.
      std::vector<std::size_t> finished;
      for (std::size_t i = 0; i < active_.size(); ++i) {
        if (fds[i + 2].revents != 0 && !advance(*active_[i])) finished.push_back(i);
      }
      end_conversations(finished);
      if (accepting && fds[0].revents != 0) QM_TRY(accept_some());
    }
  }

 private:
  struct PeerCount {
    std::size_t active = 0;
    std::size_t waiting = 0;
  };

  // The poll time-out up to the earliest deadline of a conversation (rounded up), or none.
  class Timeout {
   public:
    explicit Timeout(std::optional<SteadyClock::duration> left) {
      if (!left) return;
      const auto ns = std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(*left).count(), 0);
      ts_.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      ts_.tv_nsec = static_cast<long>(ns % 1'000'000'000);
      set_ = true;
    }
    const struct timespec* get() const { return set_ ? &ts_ : nullptr; }

   private:
    struct timespec ts_ {};
    bool set_ = false;
  };

  Timeout poll_timeout() const {
    if (active_.empty()) return Timeout(std::nullopt);
    auto earliest = active_.front()->deadline();
    for (const auto& c : active_) earliest = std::min(earliest, c->deadline());
    return Timeout(earliest - SteadyClock::now());
  }

  // Conversations past their deadline end with "deadline has elapsed".
  void expire(SteadyClock::time_point now) {
    std::vector<std::size_t> late;
    for (std::size_t i = 0; i < active_.size(); ++i) {
      if (active_[i]->deadline() <= now) {
        print_error_line("IPC handler error: ", Error(kDeadlineElapsed));
        late.push_back(i);
      }
    }
    end_conversations(late);
  }

  // One step of a conversation; false once it has ended (its failure printed).
  bool advance(Conversation& c) {
    auto state = c.step(shared_, deadlines_);
    if (!state) {
      print_error_line("IPC handler error: ", state.error());
      return false;
    }
    return *state != Conversation::State::done;
  }

  // Closes the conversations at `indexes` (ascending), frees their places and lets waiting connections in.
  void end_conversations(const std::vector<std::size_t>& indexes) {
    if (indexes.empty()) return;
    for (auto it = indexes.rbegin(); it != indexes.rend(); ++it) {
      const std::size_t i = *it;
      count_of(active_[i]->uid()).active--;
      forget_if_idle(active_[i]->uid());
      active_[i] = std::move(active_.back());
      active_.pop_back();
    }
    admit_waiting();
  }

  PeerCount& count_of(const std::optional<uid_t>& uid) { return peers_[uid]; }
  void forget_if_idle(const std::optional<uid_t>& uid) {
    auto it = peers_.find(uid);
    if (it != peers_.end() && it->second.active == 0 && it->second.waiting == 0) peers_.erase(it);
  }
  bool may_start(const std::optional<uid_t>& uid) {
    if (active_.size() >= kMaxConversations) return false;
    auto it = peers_.find(uid);
    return it == peers_.end() || it->second.active < kMaxConversationsPerPeer;
  }
  bool may_wait(const std::optional<uid_t>& uid) {
    if (waiting_.size() >= kMaxWaiting) return false;
    auto it = peers_.find(uid);
    return it == peers_.end() || it->second.waiting < kMaxWaitingPerPeer;
  }
  bool trusted(const std::optional<uid_t>& uid) const { return uid && (*uid == 0 || *uid == own_uid_); }

  // Starts a conversation (its request time limit counted from now) and takes what has already arrived.
  void start(UniqueFd fd, const std::optional<uid_t>& uid) {
    count_of(uid).active++;
    auto c = std::make_unique<Conversation>(std::move(fd), uid, SteadyClock::now() + deadlines_.request);
    if (!advance(*c)) {
      count_of(uid).active--;
      forget_if_idle(uid);
      return;
    }
    active_.push_back(std::move(c));
  }

  // Where a new connection goes: a conversation, the waiting line, the held place (accepting stops), or closed.
  void admit(UniqueFd fd, const std::optional<uid_t>& uid) {
    if (may_start(uid)) {
      start(std::move(fd), uid);
    } else if (may_wait(uid)) {
      count_of(uid).waiting++;
      waiting_.push_back({std::move(fd), uid});
    } else if (trusted(uid)) {
      held_ = Waiting{std::move(fd), uid};
    }
    // Otherwise the connection closes here, unanswered.
  }

  // Waiting connections start conversations in their order, each as soon as its user may start one; then the held
  // connection, if any, gets its place and accepting goes on.
  void admit_waiting() {
    // A conversation that ends at once (a request already refused) frees its place again: go on until nothing
    // more can start.
    for (bool moved = true; moved;) {
      moved = false;
      for (auto it = waiting_.begin(); it != waiting_.end() && active_.size() < kMaxConversations; ++it) {
        if (!may_start(it->uid)) continue;
        Waiting w = std::move(*it);
        waiting_.erase(it);
        count_of(w.uid).waiting--;
        start(std::move(w.fd), w.uid);
        moved = true;
        break;
      }
    }
    if (held_ && (may_start(held_->uid) || may_wait(held_->uid))) {
      Waiting w = std::move(*held_);
      held_.reset();
      admit(std::move(w.fd), w.uid);
    }
  }

  // Accepts what the listen queue holds, a bounded number at a time so conversations keep their turns.
  Status accept_some() {
    for (int i = 0; i < 64 && !held_; ++i) {
      UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!conn) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
        if (errno == EINTR) continue;
        return fail_last_os();
      }
      const auto uid = peer_uid(conn.get());
      admit(std::move(conn), uid);
    }
    return {};
  }

  UniqueFd listener_;
  IpcShared shared_;
  IpcServerDeadlines deadlines_;
  uid_t own_uid_;
  std::vector<std::unique_ptr<Conversation>> active_;
  std::deque<Waiting> waiting_;
  std::optional<Waiting> held_;
  std::map<std::optional<uid_t>, PeerCount> peers_;
};

}  // namespace

Status accept_loop_unix(const fs::path& path, IpcShared shared, const IpcServerDeadlines& deadlines,
                        std::stop_token stop) {
  if (auto parent = path.parent_path(); !parent.empty()) QM_TRY(create_dir_all(parent));
  // Whatever is at the path (a socket of an earlier run, a regular file) goes; errors are ignored, and a
  // directory stays, so the bind then fails.
  (void)::unlink(path.c_str());
  QM_TRY_ASSIGN(UniqueFd listener, bind_listener(path));

  // A stop request wakes the loop through an event counter polled beside the sockets.
  UniqueFd wake;
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (stop.stop_possible()) {
    wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return fail_last_os();
    const int wake_fd = wake.get();
    on_stop.emplace(stop, std::function<void()>([wake_fd] {
                      const std::uint64_t one = 1;
                      (void)!::write(wake_fd, &one, sizeof one);
                    }));
    if (stop.stop_requested()) return {};
  }
  Server server(std::move(listener), std::move(shared), deadlines);
  return server.run(wake ? wake.get() : -1);
}

void spawn_ipc_server(ServiceEventSender events, SharedEnrolState enrol, SharedDeepScanState deep_scan,
                      SharedHealth health) {
  IpcShared shared{std::move(events), std::move(enrol), std::move(deep_scan), std::move(health)};
  spawn_task("ipc", [shared]() mutable {
    auto result = accept_loop_unix(ipc_socket_path(), std::move(shared));
    if (!result) print_error_line("IPC unix accept loop error: ", result.error());
  });
}

std::jthread spawn_ipc_server_at(fs::path path, IpcShared shared, IpcServerDeadlines deadlines) {
  return spawn_joinable("ipc", [path = std::move(path), shared, deadlines](std::stop_token stop) mutable {
    auto result = accept_loop_unix(path, std::move(shared), deadlines, std::move(stop));
    if (!result) print_error_line("IPC unix accept loop error: ", result.error());
  });
}

// ----------------------------------------------------------------------------------------------------- client

Result<AgentReply> client_get_status() { return client_get_status(ipc_socket_path()); }

}  // namespace qm

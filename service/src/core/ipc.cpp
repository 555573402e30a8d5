#include "core/ipc.hpp"

#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <memory>
#include <semaphore>
#include <system_error>
#include <utility>

#include "core/platform.hpp"
#include "qm/sys/files.hpp"
#include "qm/json.hpp"
#include "qm/run/task.hpp"
#include "qm/base/text.hpp"

namespace qm {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// ---------------------------------------------------------------------------------------------------- records

std::string_view agent_command_name(AgentCommand::Type type) {
  switch (type) {
    case AgentCommand::Type::PauseProtection:
      return "PauseProtection";
    case AgentCommand::Type::DeepScan:
      return "DeepScan";
    case AgentCommand::Type::CancelDeepScan:
      return "CancelDeepScan";
    case AgentCommand::Type::Ping:
      return "Ping";
    case AgentCommand::Type::GetStatus:
      return "GetStatus";
    case AgentCommand::Type::CheckForUpdates:
      return "CheckForUpdates";
  }
  return "Ping";
}

ordered_json agent_command_json(const AgentCommand& command) {
  ordered_json out = ordered_json::object();
  out["type"] = std::string(agent_command_name(command.type));
  if (command.type == AgentCommand::Type::PauseProtection) out["data"] = command.pause;
  return out;
}

ordered_json protection_health_json(ProtectionHealth health) {
  return ordered_json(std::string(protection_health_name(health)));
}

std::string write_agent_command(const AgentCommand& command) { return to_compact(agent_command_json(command)); }
std::string write_agent_reply(const AgentReply& reply) { return to_compact(agent_reply_json(reply)); }

namespace {

const json::Reader<ProtectionHealth>& protection_health_reader() {
  static const json::Reader<ProtectionHealth> reader = json::enum_of<ProtectionHealth>({
      {"Normal", ProtectionHealth::Normal},
      {"Degraded", ProtectionHealth::Degraded},
      {"Impaired", ProtectionHealth::Impaired},
  });
  return reader;
}

const json::Fields<DeepScanStatus>& deep_scan_status_fields() {
  static const json::Fields<DeepScanStatus> fields = json::Fields<DeepScanStatus>("DeepScanStatus")
                                                         .required("running", &DeepScanStatus::running)
                                                         .required("percent", &DeepScanStatus::percent)
                                                         .required("scanned", &DeepScanStatus::scanned)
                                                         .required("total", &DeepScanStatus::total)
                                                         .optional("last_path", &DeepScanStatus::last_path);
  return fields;
}

const json::Fields<AgentReply>& agent_reply_fields() {
  static const json::Fields<AgentReply> fields =
      json::Fields<AgentReply>("AgentReply")
          .required("ok", &AgentReply::ok)
          .required("message", &AgentReply::message)
          .optional("needs_enrol", &AgentReply::needs_enrol)
          .optional("enrol_url", &AgentReply::enrol_url)
          .optional("enrol_code", &AgentReply::enrol_code)
          .optional("deep_scan", &AgentReply::deep_scan, deep_scan_status_fields().reader(),
                    deep_scan_status_fields().writer())
          .optional("agent_version", &AgentReply::agent_version)
          .optional<ProtectionHealth>("protection_health", &AgentReply::protection_health,
                                      protection_health_reader(), protection_health_json);
  return fields;
}

const json::Reader<AgentCommand>& agent_command_reader() {
  using Type = AgentCommand::Type;
  static const json::Reader<AgentCommand> reader =
      json::TaggedEnum<AgentCommand>("AgentCommand", "type", "data")
          .payload<bool>("PauseProtection", json::bool_reader(),
                         [](bool&& pause) { return AgentCommand::pause_protection(pause); })
          .unit("DeepScan", AgentCommand::of(Type::DeepScan))
          .unit("CancelDeepScan", AgentCommand::of(Type::CancelDeepScan))
          .unit("Ping", AgentCommand::of(Type::Ping))
          .unit("GetStatus", AgentCommand::of(Type::GetStatus))
          .unit("CheckForUpdates", AgentCommand::of(Type::CheckForUpdates))
          .reader();
  return reader;
}

}  // namespace

Result<AgentCommand> read_agent_command(std::string_view body) { return read_json(body, agent_command_reader()); }
Result<AgentReply> read_agent_reply(std::string_view body) { return read_json(body, agent_reply_fields().reader()); }
Result<DeepScanStatus> read_deep_scan_status(std::string_view body) {
  return read_json(body, deep_scan_status_fields().reader());
}
Result<ProtectionHealth> read_protection_health(std::string_view body) {
  return read_json(body, protection_health_reader());
}

ordered_json deep_scan_status_json(const DeepScanStatus& status) { return deep_scan_status_fields().write(status); }
ordered_json agent_reply_json(const AgentReply& reply) { return agent_reply_fields().write(reply); }

// ----------------------------------------------------------------------------------------------------- frames

namespace {

using SteadyClock = std::chrono::steady_clock;

// Waits until `fd` is ready for `events` or `deadline` has passed: true when ready (or an error is pending, which the
// next call reports), false at the deadline.
Result<bool> wait_ready(int fd, short events, SteadyClock::time_point deadline) {
  while (true) {
    const auto now = SteadyClock::now();
    if (now >= deadline) return false;
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
    struct timespec ts {};
    ts.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
    struct pollfd pfd {};
    pfd.fd = fd;
    pfd.events = events;
    const int ready = ::ppoll(&pfd, 1, &ts, nullptr);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail_last_os();
    }
    if (ready > 0) return true;
  }
}

// Reads exactly `size` bytes into `buf` within `limit`, counted from now.
Status read_exact(int fd, char* buf, std::size_t size, std::chrono::milliseconds limit) {
  const auto deadline = SteadyClock::now() + limit;
  std::size_t got = 0;
  while (got < size) {
    QM_TRY_ASSIGN(const bool ready, wait_ready(fd, POLLIN, deadline));
    if (!ready) return fail(kDeadlineElapsed);
    const ssize_t n = ::recv(fd, buf + got, size - got, MSG_DONTWAIT);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return fail(kEarlyEof);
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return fail_last_os();
    }
  }
  return {};
}

// Sends every byte of `head` and then of `body` within `limit`, counted from now, never raising SIGPIPE.
Status send_all(int fd, std::string_view head, std::string_view body, std::chrono::milliseconds limit) {
  const auto deadline = SteadyClock::now() + limit;
  while (!head.empty() || !body.empty()) {
    QM_TRY_ASSIGN(const bool ready, wait_ready(fd, POLLOUT, deadline));
    if (!ready) return fail(kDeadlineElapsed);
    struct iovec iov[2];
    int count = 0;
    if (!head.empty()) {
      iov[count].iov_base = const_cast<char*>(head.data());
      iov[count].iov_len = head.size();
      ++count;
    }
    if (!body.empty()) {
      iov[count].iov_base = const_cast<char*>(body.data());
      iov[count].iov_len = body.size();
      ++count;
    }
    struct msghdr msg {};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return fail_last_os();
    }
    auto sent = static_cast<std::size_t>(n);
    const std::size_t from_head = std::min(sent, head.size());
    head.remove_prefix(from_head);
    sent -= from_head;
    body.remove_prefix(std::min(sent, body.size()));
  }
  return {};
}

}  // namespace

Result<std::string> read_frame(int fd, const FrameDeadlines& deadlines) {
  unsigned char header[4];
  QM_TRY(read_exact(fd, reinterpret_cast<char*>(header), sizeof header, deadlines.header));
  const std::uint32_t size = static_cast<std::uint32_t>(header[0]) | (static_cast<std::uint32_t>(header[1]) << 8) |
                             (static_cast<std::uint32_t>(header[2]) << 16) |
                             (static_cast<std::uint32_t>(header[3]) << 24);
  if (size > kMaxFrameLen) return fail(fmt::format("IPC frame too large: {} bytes", size));
  // The buffer is allocated only once the length passed the check.
  std::string body(size, '\0');
  if (size > 0) QM_TRY(read_exact(fd, body.data(), size, deadlines.body));
  return body;
}

Status write_frame(int fd, std::string_view body, std::chrono::milliseconds limit) {
  if (body.size() > std::numeric_limits<std::uint32_t>::max()) return fail("IPC frame too large to encode");
  const auto size = static_cast<std::uint32_t>(body.size());
  const char header[4] = {static_cast<char>(size & 0xff), static_cast<char>((size >> 8) & 0xff),
                          static_cast<char>((size >> 16) & 0xff), static_cast<char>((size >> 24) & 0xff)};
  return send_all(fd, std::string_view(header, sizeof header), body, limit);
}

Status write_frame_json(int fd, const AgentCommand& command, std::chrono::milliseconds limit) {
  return write_frame(fd, write_agent_command(command), limit);
}
Status write_frame_json(int fd, const AgentReply& reply, std::chrono::milliseconds limit) {
  return write_frame(fd, write_agent_reply(reply), limit);
}

// ----------------------------------------------------------------------------------------------------- server

fs::path ipc_socket_path_for(const fs::path& run_dir, const fs::path& data_dir) {
  struct stat st {};
  if (::stat(run_dir.c_str(), &st) == 0) return run_dir / "quillmarch.sock";
  return data_dir / "quillmarch.sock";
}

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

Status handle_conn_generic(int fd, IpcShared& shared, const FrameDeadlines& deadlines) {
  QM_TRY_ASSIGN(std::string body, read_frame(fd, deadlines));
  QM_TRY_ASSIGN(AgentCommand command, read_agent_command(body));
  const AgentReply reply = handle_command(command, shared);
  return write_frame_json(fd, reply, deadlines.reply);
}

namespace {

using Permits = std::counting_semaphore<kMaxConversations>;

// One line on standard error in a single write. Control characters of the text are escaped, so a client's bytes
// quoted in an error message cannot start a line of their own.
void print_error_line(std::string_view prefix, const Error& error) {
  std::string line(prefix);
  // A message may quote up to a whole request frame; the line keeps its start.
  line += escape_for_log(cut_text(error.message()));
  line += '\n';
  (void)write_all(STDERR_FILENO, line);
}

Result<sockaddr_un> unix_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& bytes = path.native();
  if (bytes.find('\0') != std::string::npos) return fail("paths must not contain interior null bytes");
  if (bytes.size() >= sizeof addr.sun_path) return fail("path must be shorter than SUN_LEN");
  std::memcpy(addr.sun_path, bytes.data(), bytes.size());
  return addr;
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
  QM_TRY_ASSIGN(sockaddr_un addr, unix_address(path));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail_last_os();
  if (bind_with_umask(fd.get(), addr, 0117) != 0) return fail_last_os();
  if (::listen(fd.get(), 1024) != 0) return fail_last_os();
  return fd;
}

// One accepted connection with what its handler needs. Destroying it closes the connection (if still open) and
// gives the permit back, whichever way the handler ended.
struct Conversation {
  UniqueFd fd;
  IpcShared shared;
  FrameDeadlines deadlines;
  std::shared_ptr<Permits> permits;

  Conversation(UniqueFd f, IpcShared s, FrameDeadlines d, std::shared_ptr<Permits> p)
      : fd(std::move(f)), shared(std::move(s)), deadlines(d), permits(std::move(p)) {}
  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;
  ~Conversation() {
    fd.reset();
    permits->release();
  }
};

void start_conversation(std::shared_ptr<Conversation> conversation) {
  try {
    spawn_task("ipc-conn", [conversation] {
      auto result = handle_conn_generic(conversation->fd.get(), conversation->shared, conversation->deadlines);
      // The line is out before the client sees the connection end.
      if (!result) print_error_line("IPC handler error: ", result.error());
      conversation->fd.reset();
    });
  } catch (const Panic& p) {
    // No thread for this connection: it is closed unanswered and its permit returned; the server goes on.
    print_error_line("IPC handler error: ", Error(p.message()));
  }
}

}  // namespace

Status accept_loop_unix(const fs::path& path, IpcShared shared, const FrameDeadlines& deadlines,
                        std::stop_token stop) {
  if (auto parent = path.parent_path(); !parent.empty()) QM_TRY(create_dir_all(parent));
  // Whatever is at the path (a socket of an earlier run, a regular file) goes; errors are ignored, and a
  // directory stays, so the bind then fails.
  (void)::unlink(path.c_str());
  QM_TRY_ASSIGN(UniqueFd listener, bind_listener(path));
  auto permits = std::make_shared<Permits>(kMaxConversations);

  // A stop request wakes the loop through an event counter polled beside the listening socket.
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
  }

  while (true) {
    if (stop.stop_requested()) return {};
    struct pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    const int ready = ::poll(fds, wake ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail_last_os();
    }
    if (wake && fds[1].revents != 0) return {};
    UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return fail_last_os();
    }
    // While every permit is taken, this connection waits here and no further one is accepted.
    if (wake) {
      while (!permits->try_acquire_for(std::chrono::milliseconds(50))) {
        if (stop.stop_requested()) return {};
      }
    } else {
      permits->acquire();
    }
    start_conversation(std::make_shared<Conversation>(std::move(conn), shared, deadlines, permits));
  }
}

void spawn_ipc_server(ServiceEventSender events, SharedEnrolState enrol, SharedDeepScanState deep_scan,
                      SharedHealth health) {
  IpcShared shared{std::move(events), std::move(enrol), std::move(deep_scan), std::move(health)};
  spawn_task("ipc", [shared]() mutable {
    auto result = accept_loop_unix(ipc_socket_path(), std::move(shared));
    if (!result) print_error_line("IPC unix accept loop error: ", result.error());
  });
}

std::jthread spawn_ipc_server_at(fs::path path, IpcShared shared, FrameDeadlines deadlines) {
  return spawn_joinable("ipc", [path = std::move(path), shared, deadlines](std::stop_token stop) mutable {
    auto result = accept_loop_unix(path, std::move(shared), deadlines, std::move(stop));
    if (!result) print_error_line("IPC unix accept loop error: ", result.error());
  });
}

// ----------------------------------------------------------------------------------------------------- client

Result<AgentReply> client_get_status(const fs::path& path) {
  QM_TRY_ASSIGN(sockaddr_un addr, unix_address(path));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail_last_os();
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail_last_os();
  QM_TRY(write_frame_json(fd.get(), AgentCommand::of(AgentCommand::Type::GetStatus)));
  QM_TRY_ASSIGN(std::string body, read_frame(fd.get()));
  return read_agent_reply(body);
}

Result<AgentReply> client_get_status() { return client_get_status(ipc_socket_path()); }

}  // namespace qm

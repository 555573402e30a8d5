#include "core/ipc.hpp"

#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <semaphore>
#include <system_error>
#include <utility>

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

Status accept_loop_unix(const fs::path& path, IpcShared shared, const FrameDeadlines& deadlines, std::stop_token stop) {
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

Result<AgentReply> client_get_status() { return client_get_status(ipc_socket_path()); }

}  // namespace qm

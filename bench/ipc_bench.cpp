// GetStatus round trips per second against the IPC server running in this process (its poll loop: accept, the
// per-user place, frame and JSON reading, reply building and writing), with 1 and with 32 concurrent clients. As a
// baseline in the same run, the same clients talk to a bare server that accepts on one thread, reads one frame and
// writes a fixed reply of the same size; the ratio ours / bare is printed per client count.
//
// Usage: bench_ipc [--seconds S]
//   S   length of each timed run (default 3)

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_work_dir.hpp"
#include "core/ipc.hpp"
#include "qm/sys/files.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool connect_to(const fs::path& path, qm::UniqueFd& fd) {
  fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return fd && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// A bare request/reply server: accepts on one thread, reads one frame, writes `reply` as a frame, closes.
class BareServer {
 public:
  BareServer(fs::path path, std::string reply) : path_(std::move(path)) {
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.get(), 1024) != 0) {
      std::perror("bare server");
      std::exit(1);
    }
    thread_ = std::thread([this, reply = std::move(reply)] {
      while (!stop_) {
        struct pollfd pfd {
          listener_.get(), POLLIN, 0
        };
        if (::poll(&pfd, 1, 100) <= 0) continue;
        qm::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!conn) continue;
        if (qm::read_frame(conn.get())) (void)qm::write_frame(conn.get(), reply);
      }
    });
  }
  ~BareServer() {
    stop_ = true;
    thread_.join();
    ::unlink(path_.c_str());
  }

 private:
  fs::path path_;
  qm::UniqueFd listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Round trips per second of `clients` threads, each running GetStatus conversations back to back.
double run_clients(const fs::path& path, int clients, std::chrono::milliseconds length, bool check_reply) {
  std::atomic<bool> stop{false};
  std::atomic<long> done{0};
  std::atomic<long> failed{0};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      while (!stop) {
        if (check_reply) {
          auto reply = qm::client_get_status(path);
          (reply && reply->ok ? done : failed)++;
        } else {
          qm::UniqueFd fd;
          bool ok = connect_to(path, fd) &&
                    qm::write_frame_json(fd.get(), qm::AgentCommand::of(qm::AgentCommand::Type::GetStatus)) &&
                    qm::read_frame(fd.get());
          (ok ? done : failed)++;
        }
      }
    });
  }
  std::this_thread::sleep_for(length);
  stop = true;
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed > 0) std::fprintf(stderr, "  %ld failed round trips\n", failed.load());
  return static_cast<double>(done) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[i + 1]);
  }
  const auto length = std::chrono::milliseconds(1000L * std::max(seconds, 1));

  const fs::path dir = qm::bench::make_work_dir("/tmp", "qm-ipc-bench-");
  if (dir.empty()) return 1;
  const fs::path ours = dir / "ipc.sock";
  const fs::path bare = dir / "bare.sock";

  auto [sender, receiver] = qm::service_event_channel();
  qm::IpcShared shared{sender, qm::make_shared_enrol_state(), qm::make_shared_deep_scan_state(),
                       qm::make_shared_health()};
  const std::string reply =
      qm::write_agent_reply(qm::handle_command(qm::AgentCommand::of(qm::AgentCommand::Type::GetStatus), shared));
  {
    std::jthread server = qm::spawn_ipc_server_at(ours, shared);
    BareServer baseline(bare, reply);
    while (!qm::client_get_status(ours)) std::this_thread::sleep_for(std::chrono::milliseconds(10));

    std::printf("GetStatus round trips per second (%d s per run, reply %zu bytes)\n", seconds, reply.size());
    std::printf("%8s %14s %14s %8s\n", "clients", "ipc server", "bare server", "ratio");
    for (int clients : {1, 32}) {
      const double ours_rate = run_clients(ours, clients, length, true);
      const double bare_rate = run_clients(bare, clients, length, false);
      std::printf("%8d %14.0f %14.0f %8.2f\n", clients, ours_rate, bare_rate, ours_rate / bare_rate);
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}

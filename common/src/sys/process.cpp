#include "qm/sys/process.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>

#include "qm/base/text.hpp"
#include "qm/sys/files.hpp"

extern char** environ;

namespace qm {
namespace {

using Clock = std::chrono::steady_clock;

// A started child that is killed and reaped unless its exit status was collected: no early return or exception
// leaves a running or zombie child behind. The pid stays ours until it is reaped, so the kill cannot hit another
// process.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (!reaped_) {
      kill_now();
      (void)wait_blocking();
    }
  }

  pid_t pid() const { return pid_; }
  void kill_now() {
    if (!reaped_) ::kill(pid_, SIGKILL);
  }
  // Exit status of the child, waiting as long as it takes.
  Result<int> wait_blocking() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) {
        reaped_ = true;  // not our child any more (ECHILD): nothing left to reap
        return fail_last_os();
      }
    }
    reaped_ = true;
    return status;
  }
  // Exit status when the child has ended, nullopt while it runs.
  Result<std::optional<int>> try_wait() {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      reaped_ = true;
      return fail_last_os();
    }
    if (r == 0) return std::optional<int>{};
    reaped_ = true;
    return std::optional<int>{status};
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

int poll_timeout_ms(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

bool expired(std::optional<Clock::time_point> deadline) { return deadline && Clock::now() >= *deadline; }

// Reads both pipes until each reaches its end. Returns false when the deadline passes first.
Result<bool> read_outputs(int out_fd, int err_fd, std::string& out, std::string& err,
                          std::optional<Clock::time_point> deadline) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  bool open[2] = {true, true};
  char buf[65536];
  while (open[0] || open[1]) {
    if (expired(deadline)) return false;
    for (int i = 0; i < 2; ++i) fds[i].fd = open[i] ? (i == 0 ? out_fd : err_fd) : -1;
    int n = ::poll(fds, 2, poll_timeout_ms(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_last_os();
    }
    for (int i = 0; i < 2; ++i) {
      if (!open[i] || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0) {
        open[i] = false;
      } else if (errno != EINTR && errno != EAGAIN) {
        return fail_last_os();
      }
    }
  }
  return true;
}

// Waits for the child to end. Returns nullopt when the deadline passes first.
Result<std::optional<int>> wait_child(Child& child, std::optional<Clock::time_point> deadline) {
  if (!deadline) {
    QM_TRY_ASSIGN(int status, child.wait_blocking());
    return std::optional<int>{status};
  }
  // A process descriptor becomes readable when the child ends, so the deadline can be kept without polling.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
  while (true) {
    QM_TRY_ASSIGN(std::optional<int> status, child.try_wait());
    if (status) return status;
    if (expired(deadline)) return std::optional<int>{};
    if (pidfd) {
      pollfd p{pidfd.get(), POLLIN, 0};
      if (::poll(&p, 1, poll_timeout_ms(deadline)) < 0 && errno != EINTR) return fail_last_os();
    } else {
      // No process descriptors on this kernel: check again shortly.
      std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(10), *deadline - Clock::now()));
    }
  }
}

// Owns the spawn attribute objects for the duration of one start.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actions_ready = false;
  bool attr_ready = false;
  ~SpawnSetup() {
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    if (attr_ready) posix_spawnattr_destroy(&attr);
  }
};

const char* signal_name(int sig) {
  switch (sig) {
    case SIGHUP:
      return "SIGHUP";
    case SIGINT:
      return "SIGINT";
    case SIGQUIT:
      return "SIGQUIT";
    case SIGILL:
      return "SIGILL";
    case SIGTRAP:
      return "SIGTRAP";
    case SIGABRT:
      return "SIGABRT";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGKILL:
      return "SIGKILL";
    case SIGUSR1:
      return "SIGUSR1";
    case SIGSEGV:
      return "SIGSEGV";
    case SIGUSR2:
      return "SIGUSR2";
    case SIGPIPE:
      return "SIGPIPE";
    case SIGALRM:
      return "SIGALRM";
    case SIGTERM:
      return "SIGTERM";
    case SIGSTKFLT:
      return "SIGSTKFLT";
    case SIGCHLD:
      return "SIGCHLD";
    case SIGCONT:
      return "SIGCONT";
    case SIGSTOP:
      return "SIGSTOP";
    case SIGTSTP:
      return "SIGTSTP";
    case SIGTTIN:
      return "SIGTTIN";
    case SIGTTOU:
      return "SIGTTOU";
    case SIGURG:
      return "SIGURG";
    case SIGXCPU:
      return "SIGXCPU";
    case SIGXFSZ:
      return "SIGXFSZ";
    case SIGVTALRM:
      return "SIGVTALRM";
    case SIGPROF:
      return "SIGPROF";
    case SIGWINCH:
      return "SIGWINCH";
    case SIGIO:
      return "SIGIO";
    case SIGPWR:
      return "SIGPWR";
    case SIGSYS:
      return "SIGSYS";
    default:
      return nullptr;
  }
}

}  // namespace

bool ProcessOutput::success() const { return exit_code && *exit_code == 0; }

std::string ProcessOutput::status_text() const {
  if (exit_code) return fmt::format("exit status: {}", *exit_code);
  if (signal) {
    std::string text = fmt::format("signal: {}", *signal);
    if (const char* name = signal_name(*signal)) text += fmt::format(" ({})", name);
    if (core_dumped) text += " (core dumped)";
    return text;
  }
  return "unknown exit status";
}

Result<ProcessOutput> run_process(const std::vector<std::string>& argv,
                                  std::optional<std::chrono::milliseconds> timeout) {
  if (argv.empty()) return fail_os(EINVAL);
  if (argv[0].empty()) return fail_os(ENOENT);  // what execvp gives for an empty name
  std::optional<Clock::time_point> deadline;
  if (timeout) deadline = Clock::now() + *timeout;

  // Close-on-exec pipes: a program started by another thread at the same moment cannot inherit them.
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail_last_os();
  UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail_last_os();
  UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);

  SpawnSetup setup;
  if (int rc = posix_spawn_file_actions_init(&setup.actions); rc != 0) return fail_os(rc);
  setup.actions_ready = true;
  if (int rc = posix_spawnattr_init(&setup.attr); rc != 0) return fail_os(rc);
  setup.attr_ready = true;

  int rc = posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, out_write.get(), STDOUT_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, err_write.get(), STDERR_FILENO);
  // Nothing beyond the three standard streams reaches the program, whatever flags other descriptors carry.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
  if (rc != 0) return fail_os(rc);

  // The program starts with no blocked signals and every signal at its default action, whatever this process
  // ignores (SIGPIPE) or the calling thread blocks. The set is filled by hand: sigfillset leaves out the two
  // signals the C library keeps for its threads, and the spawn would then start the program with them ignored.
  sigset_t empty;
  sigset_t defaults;
  sigemptyset(&empty);
  std::memset(&defaults, 0xff, sizeof defaults);
  rc = posix_spawnattr_setsigmask(&setup.attr, &empty);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  if (rc == 0) rc = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc != 0) return fail_os(rc);

  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawnp searches PATH like execvp and reports a failed exec (for example ENOENT) as its result.
  rc = posix_spawnp(&pid, cargv[0], &setup.actions, &setup.attr, cargv.data(), environ);
  if (rc != 0) return fail_os(rc);
  Child child(pid);
  out_write.reset();
  err_write.reset();

  ProcessOutput output;
  QM_TRY_ASSIGN(bool finished,
                read_outputs(out_read.get(), err_read.get(), output.stdout_text, output.stderr_text, deadline));
  if (!finished) {
    child.kill_now();
    (void)child.wait_blocking();
    return fail(kDeadlineElapsed);
  }
  QM_TRY_ASSIGN(std::optional<int> status, wait_child(child, deadline));
  if (!status) {
    child.kill_now();
    (void)child.wait_blocking();
    return fail(kDeadlineElapsed);
  }
  if (WIFEXITED(*status)) {
    output.exit_code = WEXITSTATUS(*status);
  } else if (WIFSIGNALED(*status)) {
    output.signal = WTERMSIG(*status);
    output.core_dumped = WCOREDUMP(*status);
  }
  return output;
}

Status run_cmd(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  QM_TRY_ASSIGN(auto out, run_process(argv));
  if (out.success()) return {};
  return fail(program + " " + debug_list(args) + " failed: " + lossy_utf8(out.stderr_text) + "\n" +
              lossy_utf8(out.stdout_text));
}

void exit_now(int code) {
  std::cout.flush();
  std::clog.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

bool is_own_process(pid_t pid) {
  if (pid <= 0) return false;
  if (pid == ::getpid()) return true;
  struct stat st {};
  return ::stat(("/proc/self/task/" + std::to_string(pid)).c_str(), &st) == 0;
}

void release_free_memory() { (void)::malloc_trim(0); }

}  // namespace qm

#include "tray/desktop.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/auxv.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>

#include "qm/base/text.hpp"
#include "qm/sys/files.hpp"

extern char** environ;

namespace qm::tray {

namespace fs = std::filesystem;

std::optional<std::string> url_scheme(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view scheme = url.substr(0, colon);
  auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!is_alpha(scheme.front())) return std::nullopt;
  for (char c : scheme) {
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return ascii_lower(scheme);
}

bool url_may_be_opened(std::string_view url) {
  const auto scheme = url_scheme(url);
  return scheme == "http" || scheme == "https";
}

std::vector<std::vector<std::string>> opener_commands(const std::string& url, bool under_wsl) {
  std::vector<std::vector<std::string>> out;
  if (under_wsl) out.push_back({"wslview", url});
  out.push_back({"xdg-open", url});
  out.push_back({"gio", "open", url});
  out.push_back({"gnome-open", url});
  out.push_back({"kde-open", url});
  return out;
}

bool running_under_wsl() {
  auto release = read_file("/proc/sys/kernel/osrelease", 4096);
  if (!release) return false;
  const std::string lower = ascii_lower(*release);
  return lower.find("microsoft") != std::string::npos || lower.find("wsl") != std::string::npos;
}

namespace {

// Starts argv (PATH searched when asked) with nothing but the standard streams inherited, those on /dev/null when
// `quiet`, and every signal at its default action.
Result<pid_t> spawn_program(const std::vector<std::string>& argv, bool search_path, bool quiet) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return fail_os(rc);
  if (int rc = posix_spawnattr_init(&attr); rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return fail_os(rc);
  }
  int rc = 0;
  if (quiet) {
    rc = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  sigset_t empty;
  sigset_t defaults;
  sigemptyset(&empty);
  std::memset(&defaults, 0xff, sizeof defaults);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &empty);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &defaults);
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  if (rc == 0) {
    std::vector<char*> cargv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    rc = search_path ? posix_spawnp(&pid, cargv[0], &actions, &attr, cargv.data(), environ)
                     : posix_spawn(&pid, cargv[0], &actions, &attr, cargv.data(), environ);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail_os(rc);
  return pid;
}

Status run_quiet(const std::vector<std::string>& argv) {
  QM_TRY_ASSIGN(const pid_t pid, spawn_program(argv, true, true));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail_last_os();
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return fail(argv[0] + " exited with status " + std::to_string(WEXITSTATUS(status)));
  return fail(argv[0] + " ended by signal " + std::to_string(WTERMSIG(status)));
}

}  // namespace

Status open_url_with_desktop(const std::string& url) {
  if (!url_may_be_opened(url)) {
    // Only the scheme is named: the rest of the address can carry the enrolment code.
    const auto scheme = url_scheme(url);
    const std::string what = scheme ? "a " + debug_quote(*scheme) + " address" : "an address without a scheme";
    return fail("refusing to open " + what + ": only http and https addresses are opened");
  }
  Status last = fail("no opener");
  for (const auto& argv : opener_commands(url, running_under_wsl())) {
    last = run_quiet(argv);
    if (last) return last;
  }
  return last;
}

std::string result_debug(const Status& result) {
  if (result) return "Ok(())";
  return "Err(" + result.error().debug() + ")";
}

namespace {

// Written once by main before any other thread starts.
std::optional<fs::path> g_start_path;

}  // namespace

void remember_start_path() {
  // The path given to exec, links in it kept: through a "current" link it names whatever version the link names
  // later. When it is not the running program (started through the dynamic loader), the program's own path.
  const auto* exec_path = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  std::error_code ec;
  // Both followed through their links and compared by device and inode.
  if (exec_path != nullptr && fs::equivalent(exec_path, "/proc/self/exe", ec)) {
    if (fs::path absolute = fs::absolute(exec_path, ec); !ec) {
      g_start_path = absolute;
      return;
    }
  }
  if (auto running = read_link_text("/proc/self/exe")) g_start_path = fs::path(*running);
}

std::optional<fs::path> restart_path(const std::optional<fs::path>& start_path,
                                     const std::optional<std::string>& running_exe) {
  if (start_path && exists_following_links(*start_path)) return start_path;
  // A renamed or deleted executable reads "{path} (deleted)", which names no file.
  if (running_exe && exists_following_links(*running_exe)) return fs::path(*running_exe);
  return std::nullopt;
}

Status start_own_executable() {
  const auto path = restart_path(g_start_path, read_link_text("/proc/self/exe"));
  if (!path) return fail("cannot find the path of the running executable");
  QM_TRY_ASSIGN(const pid_t pid, spawn_program({path->string()}, false, false));
  (void)pid;  // not waited for: this copy ends right after
  return {};
}

}  // namespace qm::tray

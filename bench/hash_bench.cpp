// Times compute_file_sha256 and sha256sum on the same file in the same run and prints the speed ratio
// (ours / sha256sum; the target is at least 0.9).
//
// Usage: bench_hash [--dir DIR] [--mib N] [--rounds R]
//   DIR     where the temporary file is created (default: the build's bench directory)
//   N       file size in MiB (default 1024)
//   R       timed rounds per tool, best one counts (default 3)
// The file is written once, read once to warm the page cache, and removed at the end.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench_work_dir.hpp"
#include "qm/sys/sha256.hpp"

namespace {

using Clock = std::chrono::steady_clock;

bool write_test_file(const std::string& path, size_t mib) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::vector<char> block(1 << 20);
  std::mt19937_64 rng(12345);
  for (size_t i = 0; i < block.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(block.data() + i, &v, 8);
  }
  bool ok = true;
  for (size_t m = 0; m < mib && ok; ++m) {
    std::memcpy(block.data(), &m, sizeof m);  // no two MiB blocks alike
    size_t done = 0;
    while (done < block.size()) {
      ssize_t n = ::write(fd, block.data() + done, block.size() - done);
      if (n <= 0) {
        ok = false;
        break;
      }
      done += static_cast<size_t>(n);
    }
  }
  return ::close(fd) == 0 && ok;
}

// Runs `sha256sum path` and returns the hex digest it printed.
std::optional<std::string> run_sha256sum(const std::string& path) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return std::nullopt;
  pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    ::execlp("sha256sum", "sha256sum", path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipefd[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || out.size() < 64) return std::nullopt;
  return out.substr(0, 64);
}

template <class F>
double best_seconds(int rounds, F&& run) {
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = QM_BENCH_DIR;
  size_t mib = 1024;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    if (opt == "--dir")
      dir = argv[i + 1];
    else if (opt == "--mib")
      mib = std::strtoul(argv[i + 1], nullptr, 10);
    else if (opt == "--rounds")
      rounds = std::atoi(argv[i + 1]);
    else {
      std::fprintf(stderr, "usage: %s [--dir DIR] [--mib N] [--rounds R]\n", argv[0]);
      return 2;
    }
  }
  if (mib == 0 || rounds <= 0) {
    std::fprintf(stderr, "--mib and --rounds must be positive\n");
    return 2;
  }

  const std::string work = qm::bench::make_work_dir(dir, "hash-bench-").string();
  if (work.empty()) return 1;
  const std::string file = work + "/data.bin";
  int rc = 0;
  if (!write_test_file(file, mib)) {
    std::perror("write test file");
    rc = 1;
  } else {
    // Warm the page cache so both tools read the same cached data.
    auto warm = qm::compute_file_sha256(file);
    auto theirs_hex = run_sha256sum(file);
    if (!warm || !theirs_hex || *warm != *theirs_hex) {
      std::fprintf(stderr, "digests differ or a tool failed: ours=%s sha256sum=%s\n", warm ? warm->c_str() : "-",
                   theirs_hex ? theirs_hex->c_str() : "-");
      rc = 1;
    } else {
      const double ours = best_seconds(rounds, [&] { (void)qm::compute_file_sha256(file); });
      const double theirs = best_seconds(rounds, [&] { (void)run_sha256sum(file); });
      const double size_mb = static_cast<double>(mib) * 1048576.0 / 1e6;
      std::printf("file: %zu MiB, best of %d rounds\n", mib, rounds);
      std::printf("compute_file_sha256: %.3f s  %.0f MB/s\n", ours, size_mb / ours);
      std::printf("sha256sum:           %.3f s  %.0f MB/s\n", theirs, size_mb / theirs);
      std::printf("ratio (ours/sha256sum speed): %.2f (target >= 0.90)\n", theirs / ours);
    }
  }
  std::error_code ec;
  std::filesystem::remove(file, ec);
  std::filesystem::remove(work, ec);
  return rc;
}

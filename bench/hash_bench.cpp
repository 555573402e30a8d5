// Times compute_file_sha256 over one file (page cache warm) and `openssl speed -evp sha256 -bytes 1048576
// -seconds 3 -elapsed` (the digest alone, on 1 MiB blocks in memory) in the same run, wall time against wall
// time, and prints the speed ratio (ours / openssl; the target is at least 0.85). Rounds of the two alternate,
// so a change in the machine's load falls on both; the best round of each counts.
//
// Usage: bench_hash [--dir DIR] [--mib N] [--rounds R]
//   DIR     where the temporary file is created (default: the build's bench directory)
//   N       file size in MiB (default 1024)
//   R       timed rounds per side (default 3)
// The file is written once, read once to warm the page cache (its digest checked against the one computed while
// writing it), and removed at the end.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench_work_dir.hpp"
#include "qm/sys/sha256.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Writes `mib` MiB of pseudo-random bytes and gives their SHA-256.
std::optional<std::string> write_test_file(const std::string& path, size_t mib) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  qm::Sha256 digest;
  std::vector<char> block(1 << 20);
  std::mt19937_64 rng(12345);
  for (size_t i = 0; i < block.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(block.data() + i, &v, 8);
  }
  bool ok = true;
  for (size_t m = 0; m < mib && ok; ++m) {
    std::memcpy(block.data(), &m, sizeof m);  // no two MiB blocks alike
    digest.update(block.data(), block.size());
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
  if (::close(fd) != 0 || !ok) return std::nullopt;
  return digest.finish_hex();
}

// Runs `openssl speed -evp sha256 -bytes 1048576 -seconds 3 -elapsed` and returns the throughput it printed, in
// bytes per second: the last line "sha256   157795.42k" gives thousands of bytes per second.
std::optional<double> run_openssl_speed() {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return std::nullopt;
  pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) ::dup2(null, 2);  // its progress lines
    ::execlp("openssl", "openssl", "speed", "-evp", "sha256", "-bytes", "1048576", "-seconds", "3", "-elapsed",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipefd[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  const auto at = out.rfind("\nsha256");
  if (at == std::string::npos) return std::nullopt;
  char* end = nullptr;
  const double thousands = std::strtod(out.c_str() + at + 7, &end);
  if (end == out.c_str() + at + 7 || *end != 'k' || !(thousands > 0)) return std::nullopt;
  return thousands * 1000.0;
}

double seconds_of(const std::function<void()>& run) {
  auto t0 = Clock::now();
  run();
  return std::chrono::duration<double>(Clock::now() - t0).count();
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
  const auto written = write_test_file(file, mib);
  if (!written) {
    std::perror("write test file");
    rc = 1;
  } else {
    // Warm the page cache; the digest must be the one of the bytes written.
    const auto warm = qm::compute_file_sha256(file);
    if (!warm || *warm != *written) {
      std::fprintf(stderr, "digest differs: compute_file_sha256=%s written=%s\n", warm ? warm->c_str() : "-",
                   written->c_str());
      rc = 1;
    }
    const double size_bytes = static_cast<double>(mib) * 1048576.0;
    double ours = 0, theirs = 0;  // best speeds, bytes per second
    for (int r = 0; r < rounds && rc == 0; ++r) {
      ours = std::max(ours, size_bytes / seconds_of([&] { (void)qm::compute_file_sha256(file); }));
      const auto speed = run_openssl_speed();
      if (!speed) {
        std::fprintf(stderr, "openssl speed failed or printed no sha256 line\n");
        rc = 1;
        break;
      }
      theirs = std::max(theirs, *speed);
    }
    if (rc == 0) {
      std::printf("file: %zu MiB, best of %d rounds each\n", mib, rounds);
      std::printf("compute_file_sha256:             %.0f MB/s\n", ours / 1e6);
      std::printf("openssl speed -evp sha256 (1 MiB): %.0f MB/s\n", theirs / 1e6);
      std::printf("ratio (ours/openssl speed): %.2f (target >= 0.85)\n", ours / theirs);
    }
  }
  std::error_code ec;
  std::filesystem::remove(file, ec);
  std::filesystem::remove(work, ec);
  return rc;
}

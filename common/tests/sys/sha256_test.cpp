/*
 * Tests the SHA-256 helpers: the one-shot and incremental hashers against fixed digests, the
 * lower-case hex encoders, and the file hashers. The file hashers come in a checked form that
 * returns the hex digest or an error, and a plain form that returns an optional. Each file case
 * calls both forms on the same path, so wherever the checked one fails, the plain one must give
 * nullopt. Files are written into a per-test temporary directory by the TempDir fixture, which the
 * ComputeFileSha256 alias reuses. Other cases cover threads hashing at once, a read error on a
 * descriptor, unreadable files and symbolic links.
 */
#include "qm/sys/sha256.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
 protected:
  // Writes in binary mode so NUL and high bytes reach the file unchanged, and returns the full
  // path.
  std::string write_file(const std::string& name, const std::string& content) {
    std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  test::TempDir tmp_{"qm-sha256-"};
  const fs::path dir_ = tmp_.path();
};

TEST(Sha256Hex, KnownDigests) {
  struct Case {
    std::string input;
    const char* hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // The message shows only the size, since one input is a million characters long.
  for (const auto& c : cases) EXPECT_EQ(sha256_hex(c.input), c.hex) << c.input.size() << " bytes";
}

TEST(Sha256Hex, IncrementalMatchesOneShotAndRestarts) {
  Sha256 h;
  // Pieces of any length, empty ones included, and the pointer-and-length overload all feed the
  // same running hash.
  h.update("ab");
  h.update("");
  h.update("c", 1);
  EXPECT_EQ(h.finish_hex(), sha256_hex("abc"));
  // After finishing, the hasher starts over.
  h.update("abc");
  EXPECT_EQ(h.finish_hex(), sha256_hex("abc"));
}

TEST(Sha256Hex, HexLower) {
  // The length 4 is given explicitly because the first byte is NUL.
  EXPECT_EQ(hex_lower(std::string("\x00\x0f\xa5\xff", 4)), "000fa5ff");
  EXPECT_EQ(hex_lower(""), "");
  std::string out = "x=";
  // Appends after the text already in out, and appending nothing leaves it unchanged.
  append_hex_lower(out, std::string("\x01\xfe", 2));
  append_hex_lower(out, "");
  EXPECT_EQ(out, "x=01fe");
}

using ComputeFileSha256 = TempDir;

TEST_F(ComputeFileSha256, HashesWholeContentAcrossBlockBoundaries) {
  constexpr size_t kMiB = size_t{1} << 20;  // the read piece
  for (size_t size :
       {size_t{0}, size_t{1}, size_t{8191}, size_t{8192}, size_t{8193}, kMiB - 1, kMiB, kMiB + 1, 3 * kMiB + 17}) {
    std::string content(size, '\0');
    // The bytes vary with position, so a block read twice or out of place changes the digest. For
    // example, i=0 gives 7, i=1 gives 138, and i=2 gives 269 & 0xff = 13.
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131 + 7) & 0xff);
    std::string path = write_file("f" + std::to_string(size), content);
    auto checked = compute_file_sha256_checked(path);
    ASSERT_TRUE(checked) << checked.error().display();
    EXPECT_EQ(*checked, sha256_hex(content)) << size;
    EXPECT_EQ(compute_file_sha256(path), sha256_hex(content)) << size;
  }
}

TEST_F(ComputeFileSha256, FailuresAreAbsentOrCarryTheSystemError) {
  std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {(dir_ / "missing").string(), "No such file or directory (os error 2)"},
      {dir_.string(), "Is a directory (os error 21)"},
      // No writer ever opens the FIFO: it must fail at once instead of blocking.
      {fifo, "not a regular file"},
      {"/dev/null", "not a regular file"},
      {write_file("x", "x") + "/below", "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    auto r = compute_file_sha256_checked(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().display(), c.error) << c.path;
    EXPECT_EQ(compute_file_sha256(c.path), std::nullopt) << c.path;
  }
}

TEST_F(ComputeFileSha256, SizeLimitRefusesLargerFilesAndFilesThatReadLonger) {
  const std::string ten = write_file("ten", "0123456789");
  struct Case {
    std::string path;
    std::uint64_t max_bytes;
    std::optional<std::string> error;
  } cases[] = {
      {ten, 10, std::nullopt},
      {ten, 9, "file larger than 9 bytes"},
      {ten, 0, "file larger than 0 bytes"},
      // fstat gives 0 bytes for this regular file, yet it reads far more: the limit holds while reading.
      {"/proc/self/maps", 16, "file larger than 16 bytes"},
  };
  for (const auto& c : cases) {
    auto r = compute_file_sha256_checked(c.path, c.max_bytes);
    if (!c.error) {
      ASSERT_TRUE(r) << c.path << " " << r.error().display();
      EXPECT_EQ(*r, sha256_hex("0123456789"));
      EXPECT_EQ(compute_file_sha256(c.path, c.max_bytes), sha256_hex("0123456789"));
      continue;
    }
    ASSERT_FALSE(r) << c.path << " " << c.max_bytes;
    EXPECT_EQ(r.error().display(), *c.error) << c.path;
    EXPECT_EQ(compute_file_sha256(c.path, c.max_bytes), std::nullopt) << c.path;
  }
}

// Each thread reads into a buffer of its own: threads hashing different files at once must not mix their bytes.
TEST_F(ComputeFileSha256, ThreadsHashingAtOnceKeepTheirOwnBytes) {
  constexpr int kThreads = 4;
  std::vector<std::string> paths, expected;
  for (int t = 0; t < kThreads; ++t) {
    // Each file has its own size (3 MiB + t) and its own fill byte ('a' + t), so bytes borrowed
    // from another thread would change the digest.
    const std::string content((size_t{3} << 20) + static_cast<size_t>(t), static_cast<char>('a' + t));
    paths.push_back(write_file("t" + std::to_string(t), content));
    expected.push_back(sha256_hex(content));
  }
  // Sized before the threads start, and each thread pushes only into got[t], so no two threads
  // touch the same vector.
  std::vector<std::vector<std::optional<std::string>>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value so that each thread keeps its own index while the loop goes on.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 8; ++round) got[t].push_back(compute_file_sha256(paths[t]));
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    for (const auto& hash : got[t]) EXPECT_EQ(hash, expected[t]) << "thread " << t;
  }
}

// A read that fails after earlier reads gave data abandons the hash with the read's error. /proc/self/mem read
// from a mapped page followed by an unmapped one gives that page, then EIO.
TEST(Sha256OfFd, ReadErrorAfterDataAbandonsTheHash) {
  const long page = ::sysconf(_SC_PAGESIZE);
  // Maps two pages, fills the first, then unmaps the second. Reading from the area's address then
  // gives one page of data and fails at the gap.
  void* area =
      ::mmap(nullptr, static_cast<size_t>(2 * page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(area, MAP_FAILED);
  std::memset(area, 'm', static_cast<size_t>(page));
  ASSERT_EQ(::munmap(static_cast<char*>(area) + page, static_cast<size_t>(page)), 0);
  const int fd = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // In /proc/self/mem, the file offset is the virtual address, so seeking to the area's address
  // starts the read at the mapped page.
  ASSERT_EQ(::lseek(fd, static_cast<off_t>(reinterpret_cast<std::uintptr_t>(area)), SEEK_SET),
            static_cast<off_t>(reinterpret_cast<std::uintptr_t>(area)));
  auto r = sha256_of_fd(fd);
  ::close(fd);
  ::munmap(area, static_cast<size_t>(page));
  // If the hash unexpectedly succeeded, the message shows the digest it gave.
  ASSERT_FALSE(r) << *r;
  EXPECT_EQ(r.error().display(), "Input/output error (os error 5)");
}

TEST_F(ComputeFileSha256, UnreadableFileFailsWithPermissionDenied) {
  // Mode 0 does not stop root from reading, so the expected error would never happen.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  std::string path = write_file("secret", "data");
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  auto r = compute_file_sha256_checked(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Permission denied (os error 13)");
}

TEST_F(ComputeFileSha256, FollowsSymbolicLinksToRegularFiles) {
  std::string target = write_file("target", "abc");
  std::string link = (dir_ / "link").string();
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  // The link is followed, so it hashes the same as its target's content.
  EXPECT_EQ(compute_file_sha256(link), sha256_hex("abc"));
}

}  // namespace
}  // namespace qm

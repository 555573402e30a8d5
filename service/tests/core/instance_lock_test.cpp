#include "core/instance_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/temp_dir.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

// What lock_exclusively gives in a child process: 0 taken, 1 held elsewhere, 2 an error.
int lock_in_child(const std::function<void()>& before, const fs::path& path) {
  const pid_t child = ::fork();
  if (child == 0) {
    before();
    Result<std::optional<UniqueFd>> got = lock_exclusively(path);
    ::_exit(!got ? 2 : *got ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(InstanceLock, OneHolderAtATime) {
  test::TempDir tmp("qm-lock-");
  const fs::path path = tmp / kServiceLockName;
  Result<std::optional<UniqueFd>> held = lock_exclusively(path);
  ASSERT_TRUE(held) << held.error().debug();
  ASSERT_TRUE(*held);
  const int fd = (*held)->get();
  EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(test::mode_of(path), 0600u);

  // Another process (without this descriptor) finds the lock held; one that inherited the holding descriptor, as
  // a program this one replaced itself by does, takes it over.
  EXPECT_EQ(lock_in_child([fd] { ::close(fd); }, path), 1);
  EXPECT_EQ(lock_in_child([] {}, path), 0);
  // A second open in this very process is another open file: it does not hold the lock either, unless it finds
  // this one.
  Result<std::optional<UniqueFd>> again = lock_exclusively(path);
  ASSERT_TRUE(again);
  ASSERT_TRUE(*again);
  EXPECT_EQ((*again)->get(), fd);
  (void)(*again)->release();

  // Once the holder is gone, the next start takes it.
  held->reset();
  EXPECT_EQ(lock_in_child([] {}, path), 0);
}

TEST(InstanceLock, ALinkAtThePathIsNotFollowed) {
  test::TempDir tmp("qm-lock-");
  const fs::path victim = tmp / "victim";
  test::put_file(victim, "untouched");
  fs::create_symlink(victim, tmp / kServiceLockName);
  Result<std::optional<UniqueFd>> got = lock_exclusively(tmp / kServiceLockName);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().os_code(), ELOOP);
  EXPECT_EQ(test::file_text(victim), "untouched");
}

}  // namespace
}  // namespace qm

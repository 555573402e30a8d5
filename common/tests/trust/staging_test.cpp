#include "qm/trust/staging.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>

#include "support/temp_dir.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

// Two ready staging folders, "1.0" and the newer "2.0", and one that is not ready.
class StagingListing : public testing::Test {
 protected:
  StagingListing() {
    const auto now = fs::file_time_type::clock::now();
    for (const char* version : {"1.0", "2.0", "3.0"}) {
      fs::create_directories(root_ / version);
      test::put_file(root_ / version / "manifest.json", "{}");
    }
    test::put_file(root_ / "1.0" / "READY", "ready\n");
    test::put_file(root_ / "2.0" / "READY", "ready\n");
    fs::last_write_time(root_ / "1.0", now - std::chrono::hours(2));
    fs::last_write_time(root_ / "2.0", now - std::chrono::hours(1));
  }

  test::TempDir tmp_{"qm_staging_"};
  fs::path root_ = tmp_.path();
};

// Reads that fail now and then are skipped, whatever entries lie behind them.
TEST_F(StagingListing, EntriesThatCannotBeReadAreSkipped) {
  int calls = 0;
  const ReadDirEntry flaky = [&](DIR* dir) -> const dirent* {
    if (++calls % 2 == 1) {
      errno = EIO;
      return nullptr;
    }
    return ::readdir(dir);
  };
  auto newest = newest_ready_staging_dir(root_, flaky);
  ASSERT_TRUE(newest) << newest.error().display();
  ASSERT_TRUE(*newest);
  EXPECT_EQ(**newest, root_ / "2.0");
}

// A listing that never reads ends, with what it found: nothing.
TEST_F(StagingListing, AListingThatKeepsFailingEnds) {
  const ReadDirEntry broken = [](DIR*) -> const dirent* {
    errno = EIO;
    return nullptr;
  };
  auto newest = newest_ready_staging_dir(root_, broken);
  ASSERT_TRUE(newest) << newest.error().display();
  EXPECT_FALSE(*newest);
  auto normal = newest_ready_staging_dir(root_);
  ASSERT_TRUE(normal) << normal.error().display();
  ASSERT_TRUE(*normal);
  EXPECT_EQ(**normal, root_ / "2.0");
}

}  // namespace
}  // namespace qm

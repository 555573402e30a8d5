#include "detection/quarantine/restore.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "detection/quarantine/manifest.hpp"
#include "support/capture.hpp"
#include "support/temp_dir.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

// A quarantine folder holding three stored files: two from the same path (one with a hash), one from another.
class Restore : public testing::Test {
 protected:
  Restore() {
    fs::create_directories(qdir_);
    fs::create_directories(home_);
    entries_ = {
        {(home_ / "gone" / "a.exe").string(), store("1.bin", "first"), std::nullopt, "t1"},
        {(home_ / "gone" / "a.exe").string(), store("2.bin", "second"), "AbC", "t2"},
        {(home_ / "b.exe").string(), store("3.bin", "third"), "abc", "t3"},
    };
    EXPECT_TRUE(save_manifest(qdir_, entries_));
  }
  std::string store(const std::string& name, const std::string& text) {
    std::ofstream(qdir_ / name, std::ios::binary) << text;
    return (qdir_ / name).string();
  }
  std::vector<QuarantineEntry> entries() const { return load_manifest(qdir_).value(); }
  Status run(std::string_view path, std::optional<std::string_view> hash, test::Printed* printed = nullptr) {
    Status s;
    test::Printed p = test::capture([&] { s = restore_quarantined_file(qdir_, path, hash); });
    if (printed) *printed = p;
    return s;
  }

  test::TempDir tmp_{"qm_restore_"};
  fs::path qdir_ = tmp_ / "quarantine";
  fs::path home_ = tmp_ / "home";
  std::vector<QuarantineEntry> entries_;
};

TEST_F(Restore, FirstMatchingEntryComesBackIntoARecreatedFolder) {
  test::Printed printed;
  ASSERT_TRUE(run(entries_[0].original_path, std::nullopt, &printed));
  EXPECT_EQ(test::file_text(entries_[0].original_path), "first");
  EXPECT_FALSE(fs::exists(entries_[0].quarantine_path));
  EXPECT_EQ(entries(), (std::vector<QuarantineEntry>{entries_[1], entries_[2]}));
  EXPECT_EQ(printed.out, "File restored: " + entries_[0].quarantine_path + " -> " + entries_[0].original_path + "\n");
}

TEST_F(Restore, AnExpectedHashMatchesOnlyAnEntryWithThatExactHash) {
  struct Case {
    std::string path;
    std::optional<std::string> hash;
    std::string error;  // empty: restored
  };
  const std::vector<Case> cases = {
      {entries_[2].original_path, "ABC", "No matching quarantine entry found"},  // case-sensitive
      {entries_[2].original_path + "/", std::nullopt, "No matching quarantine entry found"},
      {(home_ / "nothing").string(), std::nullopt, "No matching quarantine entry found"},
      {entries_[0].original_path, "AbC", ""},  // skips the entry without a hash
  };
  for (const Case& c : cases) {
    Status s = run(c.path, c.hash);
    if (c.error.empty()) {
      ASSERT_TRUE(s) << s.error().display();
    } else {
      ASSERT_FALSE(s) << c.path;
      EXPECT_EQ(s.error().display(), c.error);
    }
  }
  EXPECT_EQ(test::file_text(entries_[0].original_path), "second");
  EXPECT_EQ(entries(), (std::vector<QuarantineEntry>{entries_[0], entries_[2]}));
}

// Failures before the rename leave the file where it was and the manifest file as it was.
TEST_F(Restore, FailuresLeaveTheManifestUntouched) {
  const std::string before = test::file_text(qdir_ / "manifest.json");
  fs::remove(entries_[2].quarantine_path);
  Status missing = run(entries_[2].original_path, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Quarantined file missing: " + entries_[2].quarantine_path);

  // A folder on the way swapped for a link: refused, nothing moves.
  fs::create_directories(tmp_ / "real");
  fs::create_directory_symlink(tmp_ / "real", home_ / "gone");
  Status linked = run(entries_[0].original_path, std::nullopt);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().display(), "Refusing to restore through a symbolic link: " + entries_[0].original_path);
  EXPECT_TRUE(fs::exists(entries_[0].quarantine_path));
  EXPECT_TRUE(fs::is_empty(tmp_ / "real"));

  // A file where a folder must be.
  fs::remove(home_ / "gone");
  std::ofstream(home_ / "gone") << "x";
  Status not_dir = run(entries_[0].original_path, std::nullopt);
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().display(), "Not a directory (os error 20)");
  EXPECT_EQ(test::file_text(qdir_ / "manifest.json"), before);

  std::ofstream(qdir_ / "manifest.json", std::ios::trunc) << "[";
  Status unreadable = run(entries_[0].original_path, std::nullopt);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().display(), "EOF while parsing a list at line 1 column 1");
}

}  // namespace
}  // namespace qm

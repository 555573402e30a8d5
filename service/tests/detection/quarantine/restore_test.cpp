#include "detection/quarantine/restore.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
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

// Something at the original path is never replaced: the restore is refused and the entry stays.
TEST_F(Restore, NeverReplacesAFileAtTheOriginalPath) {
  const std::string before = test::file_text(qdir_ / "manifest.json");
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Case> cases = {
      {"file", [](const fs::path& p) { std::ofstream(p) << "newer"; }},
      {"dangling link", [](const fs::path& p) { fs::create_symlink("/nowhere", p); }},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }},
  };
  for (const Case& c : cases) {
    const fs::path original(entries_[2].original_path);
    c.make(original);
    Status s = run(entries_[2].original_path, std::nullopt);
    ASSERT_FALSE(s) << c.what;
    EXPECT_EQ(s.error().display(), "Refusing to restore over an existing file: " + entries_[2].original_path);
    EXPECT_EQ(test::file_text(entries_[2].quarantine_path), "third") << c.what;
    EXPECT_EQ(test::file_text(qdir_ / "manifest.json"), before) << c.what;
    fs::remove(original);
  }
}

// The recorded mode comes back with the file; an entry without one keeps the stored file's mode.
TEST_F(Restore, GivesTheRecordedModeBack) {
  std::vector<QuarantineEntry> list = entries_;
  list[2].mode = 0755;
  ASSERT_TRUE(save_manifest(qdir_, list));
  ::chmod(list[2].quarantine_path.c_str(), 0600);
  ::chmod(list[0].quarantine_path.c_str(), 0600);
  ASSERT_TRUE(run(list[2].original_path, std::nullopt));
  EXPECT_EQ(test::mode_of(list[2].original_path), 0755u);
  ASSERT_TRUE(run(list[0].original_path, std::nullopt));
  EXPECT_EQ(test::mode_of(list[0].original_path), 0600u);
}

// A restore that ended before its entry was taken out (file back, stored file gone) leaves no entry behind, and
// neither does a quarantine that wrote its entry but never moved its file.
TEST_F(Restore, AnEntryWhoseFileIsBackIsSettledAway) {
  const QuarantineEntry fourth{(home_ / "c.exe").string(), store("4.bin", "fourth"), std::nullopt, "t4"};
  std::vector<QuarantineEntry> list = entries_;
  list.push_back(fourth);
  ASSERT_TRUE(save_manifest(qdir_, list));
  fs::create_directories(home_ / "gone");
  fs::rename(entries_[0].quarantine_path, entries_[0].original_path);  // as a restore killed before the save
  std::ofstream(entries_[2].original_path) << "never moved";
  fs::remove(entries_[2].quarantine_path);
  EXPECT_EQ(entries(), (std::vector<QuarantineEntry>{entries_[1], fourth}));
  // A change costs one record; a fresh read of the files settles the same way.
  ASSERT_TRUE(run(fourth.original_path, std::nullopt));
  EXPECT_EQ(settle_manifest(read_manifest_state(qdir_).value().entries), std::vector<QuarantineEntry>{entries_[1]});
}

// A path that is a link names the entry of the file it leads to.
TEST_F(Restore, ALinkPathFindsTheEntryOfItsTarget) {
  fs::create_symlink(entries_[2].original_path, home_ / "link.exe");
  ASSERT_TRUE(run((home_ / "link.exe").string(), std::nullopt));
  EXPECT_EQ(test::file_text(home_ / "link.exe"), "third");  // through the link, which is kept
  EXPECT_TRUE(fs::is_symlink(home_ / "link.exe"));
  EXPECT_EQ(test::file_text(entries_[2].original_path), "third");
}

}  // namespace
}  // namespace qm

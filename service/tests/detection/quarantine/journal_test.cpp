// The quarantine list's journal (a change costs one record; the list is folded when the journal outgrows it; a
// torn last record is ignored; replay is idempotent), names that are not UTF-8, paths past PATH_MAX, action ids
// kept for repeated actions, and folders made by a restore owned by the file's owner.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "detection/quarantine/quarantine.hpp"
#include "qm/sys/files.hpp"
#include "support/capture.hpp"
#include "support/temp_dir.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

class Journal : public testing::Test {
 protected:
  Journal() {
    fs::create_directories(home_);
    fs::create_directories(tmp_ / "proc");
    host_.dirs = quillmarch_dirs_under(tmp_ / "root");
    host_.home = home_;
    host_.proc_root = tmp_ / "proc";
    host_.kill_pause = std::chrono::milliseconds(0);
    (void)get_quarantine_dir(host_.dirs);
  }
  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  fs::path qdir() const { return host_.dirs.quarantine_dir; }
  fs::path journal() const { return qdir() / kQuarantineJournalName; }
  Status quarantine(const fs::path& path, std::optional<std::string_view> action = std::nullopt) {
    Status s;
    test::capture([&] { s = quarantine_file(host_, path, std::nullopt, std::nullopt, action); });
    return s;
  }
  Status restore(std::string_view path, std::optional<std::string_view> action = std::nullopt) {
    Status s;
    test::capture([&] { s = restore_quarantined_file(qdir(), path, std::nullopt, action); });
    return s;
  }
  std::vector<QuarantineEntry> on_disk() const {
    auto state = read_manifest_state(qdir());
    EXPECT_TRUE(state) << state.error().display();
    return state ? state->entries : std::vector<QuarantineEntry>{};
  }

  test::TempDir tmp_{"qm_journal_"};
  fs::path home_ = tmp_ / "home";
  QuarantineHost host_;
};

TEST_F(Journal, AChangeIsOneRecordAndTheListIsFoldedWhenTheJournalOutgrowsIt) {
  // A long list: a quarantine adds one journal record and leaves the list file as it was.
  std::vector<QuarantineEntry> filler;
  for (int i = 0; i < 2000; ++i)
    filler.push_back(
        {"/tmp/gone/" + std::to_string(i), (qdir() / (std::to_string(i) + ".bin")).string(), std::nullopt, "t"});
  ASSERT_TRUE(save_manifest(qdir(), filler));
  const auto list_size = fs::file_size(qdir() / "manifest.json");
  const fs::path file = home_ / "one.exe";
  write(file, "one");
  ASSERT_TRUE(quarantine(file, "a-1"));
  EXPECT_EQ(fs::file_size(qdir() / "manifest.json"), list_size);
  const std::string journal_text = test::file_text(journal());
  EXPECT_EQ(journal_text.find("{\"add\":{\"original_path\":"), 0u) << journal_text;
  EXPECT_EQ(std::count(journal_text.begin(), journal_text.end(), '\n'), 1);
  auto listed = on_disk();
  ASSERT_EQ(listed.size(), 2001u);
  EXPECT_EQ(listed.back().action_id, "a-1");

  // A restore is one more record; the repeated action ids are known.
  ASSERT_TRUE(restore(file.string(), "r-1"));
  EXPECT_EQ(test::file_text(file), "one");
  EXPECT_TRUE(restored_by_action(qdir(), "r-1").value());
  EXPECT_FALSE(restored_by_action(qdir(), "r-2").value());
  EXPECT_EQ(on_disk(), filler);

  // An empty list is outgrown by the first record: folded into manifest.json, readable by the list's own reader.
  ASSERT_TRUE(save_manifest(qdir(), {}));
  ASSERT_TRUE(quarantine(file, "a-2"));
  auto folded = read_manifest_text(test::file_text(qdir() / "manifest.json"));
  ASSERT_TRUE(folded) << folded.error().display();
  ASSERT_EQ(folded->size(), 1u);
  EXPECT_EQ((*folded)[0].original_path, file.string());
  EXPECT_TRUE(quarantined_by_action(qdir(), "a-2").value());
  EXPECT_FALSE(quarantined_by_action(qdir(), "a-1").value());
}

TEST_F(Journal, ATornLastRecordIsIgnoredAndCutOffBeforeTheNextAppend) {
  std::vector<QuarantineEntry> filler;
  for (int i = 0; i < 50; ++i)
    filler.push_back(
        {"/tmp/gone/" + std::to_string(i), (qdir() / (std::to_string(i) + ".bin")).string(), std::nullopt, "t"});
  ASSERT_TRUE(save_manifest(qdir(), filler));
  write(journal(), "{\"add\":{\"original_path\":\"/tmp/torn\",\"quarant");
  EXPECT_EQ(on_disk(), filler);
  const fs::path file = home_ / "two.exe";
  write(file, "two");
  ASSERT_TRUE(quarantine(file));
  auto listed = on_disk();
  ASSERT_EQ(listed.size(), 51u);
  EXPECT_EQ(listed.back().original_path, file.string());
  EXPECT_EQ(test::file_text(journal()).find("torn"), std::string::npos);
}

TEST_F(Journal, ReplayIsIdempotentAndARemovalWhoseFileNeverMovedIsIgnored) {
  write(qdir() / "1.bin", "stored");
  const QuarantineEntry kept{"/tmp/a", (qdir() / "1.bin").string(), std::nullopt, "t"};
  const QuarantineEntry gone{"/tmp/b", (qdir() / "2.bin").string(), std::nullopt, "t"};
  QuarantineJournalRecord add_kept{kept};
  QuarantineJournalRecord add_gone{gone};
  QuarantineJournalRecord remove_kept{std::nullopt, kept.quarantine_path, "r-kept"};
  QuarantineJournalRecord remove_gone{std::nullopt, gone.quarantine_path, "r-gone"};
  // The list already holds both adds (a fold renamed it in, the journal was not yet cut back).
  ASSERT_TRUE(save_manifest(qdir(), {kept, gone}));
  write(journal(),
        journal_line(add_kept) + journal_line(add_gone) + journal_line(remove_kept) + journal_line(remove_gone));
  auto state = read_manifest_state(qdir());
  ASSERT_TRUE(state) << state.error().display();
  EXPECT_EQ(state->entries, std::vector<QuarantineEntry>{kept});
  ASSERT_EQ(state->restored_by.size(), 1u);
  EXPECT_EQ(state->restored_by[0].action_id, "r-gone");
}

// A path quarantined more than once comes back oldest first, and the list in memory keeps the order of the files
// on disk through removals enough to compact its places.
TEST_F(Journal, RestoresTakeTheOldestEntryOfAPathAndKeepTheListsOrder) {
  const auto file_of = [&](int i) { return home_ / ("f" + std::to_string(i % 4) + ".exe"); };
  for (int i = 0; i < 12; ++i) {
    write(file_of(i), "v" + std::to_string(i));
    ASSERT_TRUE(quarantine(file_of(i)));
  }
  const auto stored_paths = [](const std::vector<QuarantineEntry>& entries) {
    std::vector<std::string> out;
    for (const QuarantineEntry& e : entries) out.push_back(e.quarantine_path);
    return out;
  };
  // Each row: the path restored, and the version that must come back.
  const std::pair<int, int> steps[] = {{0, 0}, {1, 1}, {0, 4}, {2, 2},  {3, 3}, {1, 5},
                                       {3, 7}, {2, 6}, {0, 8}, {2, 10}, {1, 9}, {3, 11}};
  for (const auto& [path, version] : steps) {
    ASSERT_TRUE(restore(path_text(file_of(path)))) << path;
    EXPECT_EQ(test::file_text(file_of(path)), "v" + std::to_string(version));
    fs::remove(file_of(path));
    auto held = load_manifest(qdir());
    ASSERT_TRUE(held) << held.error().display();
    EXPECT_EQ(stored_paths(*held), stored_paths(on_disk())) << "after restoring v" << version;
  }
  EXPECT_TRUE(on_disk().empty());
}

// A stored file is one entry's, even in a hand-edited list that names it twice: after each restore the list in
// memory is the list a fresh read of the files on disk gives.
TEST_F(Journal, AStoredFileNamedTwiceIsOneEntryInMemoryAndOnDisk) {
  struct Case {
    const char* name;
    // Per entry: its original path's name under home and its stored file's name.
    std::vector<std::pair<std::string, std::string>> listed;
    // Per restore: the name under home, and the names of the originals still listed after it.
    std::vector<std::pair<std::string, std::vector<std::string>>> restores;
  };
  const Case cases[] = {
      {"one stored file under two paths, the second asked", {{"x", "q"}, {"y", "q"}}, {{"y", {"x"}}, {"x", {}}}},
      {"one stored file under two paths, the first asked", {{"x", "q"}, {"y", "q"}}, {{"x", {}}, {"y", {}}}},
      {"the same entry twice", {{"x", "q"}, {"x", "q"}}, {{"x", {}}, {"x", {}}}},
      {"a path twice, its second stored file another's",
       {{"x", "q"}, {"y", "r"}, {"x", "r"}},
       {{"x", {"y"}}, {"x", {"y"}}, {"y", {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(qdir());
    fs::remove_all(home_);
    fs::create_directories(qdir());
    fs::create_directories(home_);
    std::vector<QuarantineEntry> list;
    for (const auto& [original, stored] : c.listed) {
      write(qdir() / stored, stored);
      list.push_back({(home_ / original).string(), (qdir() / stored).string(), std::nullopt, "t"});
    }
    ASSERT_TRUE(save_manifest(qdir(), list));
    for (const auto& [name, remaining] : c.restores) {
      (void)restore((home_ / name).string());
      auto held = load_manifest(qdir());
      ASSERT_TRUE(held) << held.error().display();
      std::vector<std::string> originals;
      for (const QuarantineEntry& e : *held) originals.push_back(fs::path(e.original_path).filename().string());
      EXPECT_EQ(originals, remaining) << "after restoring " << name;
      // Read again as a fresh start would.
      write(qdir() / "manifest.json", test::file_text(qdir() / "manifest.json") + " ");
      auto fresh = load_manifest(qdir());
      ASSERT_TRUE(fresh) << fresh.error().display();
      EXPECT_EQ(*held, *fresh) << "after restoring " << name;
    }
  }
}

TEST_F(Journal, NamesThatAreNotUtf8ComeBackUnderTheirBytes) {
  // Two names whose text is the same (both bytes become U+FFFD), and one more.
  const std::vector<std::string> names = {"\xff\xfe.exe", "\xfe\xff.exe", "a\x80z.exe"};
  for (const std::string& name : names) write(home_ / name, name);
  for (const std::string& name : names) ASSERT_TRUE(quarantine(home_ / name));
  auto listed = on_disk();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].original_path, listed[1].original_path);
  EXPECT_EQ(listed[0].original_path, (home_ / "\xEF\xBF\xBD\xEF\xBF\xBD.exe").string());
  EXPECT_TRUE(listed[0].original_path_bytes);
  for (const std::string& name : names) EXPECT_FALSE(fs::exists(home_ / name));
  ASSERT_TRUE(restore(listed[0].original_path));
  ASSERT_TRUE(restore(listed[0].original_path));
  ASSERT_TRUE(restore(listed[2].original_path));
  for (const std::string& name : names) EXPECT_EQ(test::file_text(home_ / name), name);
  EXPECT_TRUE(on_disk().empty());
}

TEST_F(Journal, FilesBelowPathsLongerThanPathMaxAreQuarantinedAndRestored) {
  // Folders of 200 bytes each, 24 deep: about 4,800 bytes.
  UniqueFd dir(::open(home_.c_str(), O_RDONLY | O_DIRECTORY));
  fs::path deep = home_;
  for (int i = 0; i < 24; ++i) {
    const std::string name(200, static_cast<char>('a' + i));
    ASSERT_EQ(::mkdirat(dir.get(), name.c_str(), 0755), 0);
    dir.reset(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY));
    deep /= name;
  }
  ASSERT_GT(deep.string().size(), 4200u);
  {
    UniqueFd f(::openat(dir.get(), "deep.exe", O_WRONLY | O_CREAT, 0644));
    ASSERT_TRUE(write_all(f.get(), "deep"));
  }
  const fs::path file = deep / "deep.exe";
  ASSERT_TRUE(quarantine(file));
  struct stat st {};
  EXPECT_NE(::fstatat(dir.get(), "deep.exe", &st, AT_SYMLINK_NOFOLLOW), 0);
  ASSERT_EQ(on_disk().size(), 1u);
  // A missing file at that depth keeps the usual text.
  Status missing = quarantine(deep / "nothing.exe");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "File does not exist: " + (deep / "nothing.exe").string());
  ASSERT_TRUE(restore(file.string()));
  EXPECT_EQ(::fstatat(dir.get(), "deep.exe", &st, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_TRUE(on_disk().empty());
}

TEST_F(Journal, FoldersARestoreMakesBelongToTheFilesOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  const fs::path file = home_ / "gone" / "deeper" / "x.exe";
  write(file, "x");
  ASSERT_EQ(::chown(file.c_str(), 4321, 4322), 0);
  ASSERT_TRUE(quarantine(file));
  fs::remove_all(home_ / "gone");
  ASSERT_TRUE(restore(file.string()));
  for (const fs::path& folder : {home_ / "gone", home_ / "gone" / "deeper"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u) << folder;
    EXPECT_EQ(st.st_gid, 4322u) << folder;
  }
}

}  // namespace
}  // namespace qm

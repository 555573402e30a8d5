#include "detection/quarantine/quarantine.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qm/sys/files.hpp"
#include "qm/sys/sha256.hpp"
#include "support/capture.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> canonical_of_test(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return out;
}

// A home folder with files, a quarantine folder of its own, and a fake process table whose kills are recorded.
class Quarantine : public testing::Test {
 protected:
  Quarantine() {
    fs::create_directories(home_ / "Downloads");
    fs::create_directories(proc_);
    host_.dirs = quillmarch_dirs_under(tmp_ / "root");
    host_.home = home_;
    host_.proc_root = proc_;
    host_.kill_pause = std::chrono::milliseconds(0);
    host_.send_signal = [this](pid_t pid, int signal) {
      sent_.emplace_back(pid, signal);
      if (on_signal_) on_signal_();
      return 0;
    };
    write(file_, "evil bytes");
  }
  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  void add_process(int pid, const fs::path& exe) {
    fs::create_directories(proc_ / std::to_string(pid));
    fs::create_symlink(exe, proc_ / std::to_string(pid) / "exe");
  }
  fs::path qdir() const { return host_.dirs.quarantine_dir; }
  fs::path manifest() const { return qdir() / "manifest.json"; }
  std::vector<QuarantineEntry> entries() const {
    auto e = load_manifest(qdir());
    EXPECT_TRUE(e) << e.error().display();
    return e ? *e : std::vector<QuarantineEntry>{};
  }
  Status run(const fs::path& path, std::optional<std::string_view> hash = std::nullopt,
             std::optional<std::string_view> reason = std::nullopt) {
    return quarantine_file(host_, path, hash, reason);
  }

  test::TempDir tmp_{"qm_quarantine_"};
  fs::path home_ = tmp_ / "home";
  fs::path proc_ = tmp_ / "proc";
  fs::path file_ = home_ / "Downloads" / "evil.bin";
  QuarantineHost host_;
  std::vector<std::pair<pid_t, int>> sent_;
  std::function<void()> on_signal_;
};

TEST_F(Quarantine, MovesTheFileIntoAPrivateFolderAndRecordsIt) {
  const std::string hash = sha256_hex("evil bytes");
  std::string upper = hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  test::Printed printed = test::capture([&] { ASSERT_TRUE(run(file_, upper, "auto_quarantine: intel_hit")); });

  EXPECT_FALSE(fs::exists(fs::symlink_status(file_)));
  const std::vector<QuarantineEntry> list = entries();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].original_path, file_.string());
  EXPECT_EQ(list[0].hash, upper);  // stored as passed
  EXPECT_TRUE(std::regex_match(list[0].quarantined_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00)")));
  const fs::path stored(list[0].quarantine_path);
  EXPECT_EQ(stored.parent_path(), qdir());
  EXPECT_TRUE(
      std::regex_match(stored.filename().string(),
                       std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.bin")));
  EXPECT_EQ(test::file_text(stored), "evil bytes");
  EXPECT_EQ(test::mode_of(qdir()), 0700u);
  EXPECT_EQ(test::mode_of(stored), 0600u);
  EXPECT_EQ(test::mode_of(manifest()), 0600u);
  EXPECT_EQ(test::file_text(manifest()), manifest_text(list));
  EXPECT_FALSE(fs::exists(qdir() / "manifest.json.tmp"));
  EXPECT_EQ(test::lines_of(printed.out), (std::vector<std::string>{
                                             "Auto-quarantine: path=" + file_.string() + " expected_hash=Some(\"" +
                                                 upper + "\") reason=Some(\"auto_quarantine: intel_hit\")",
                                             "File quarantined: " + file_.string() + " -> " + stored.string(),
                                         }));
  EXPECT_TRUE(sent_.empty());
}

TEST_F(Quarantine, SamePathTwiceGivesTwoEntriesOldestFirst) {
  test::capture([&] {
    ASSERT_TRUE(run(file_));
    write(file_, "second");
    ASSERT_TRUE(run(file_));
  });
  const std::vector<QuarantineEntry> list = entries();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].original_path, list[1].original_path);
  EXPECT_EQ(list[0].hash, std::nullopt);
  EXPECT_EQ(test::file_text(list[0].quarantine_path), "evil bytes");
  EXPECT_EQ(test::file_text(list[1].quarantine_path), "second");
}

// Every refusal leaves the file where it was, kills nothing and writes no manifest.
TEST_F(Quarantine, RefusalsChangeNothing) {
  fs::create_symlink(home_ / "nowhere", home_ / "dangling");
  fs::create_symlink("/usr/bin/env", home_ / "into_usr");
  fs::create_directories(tmp_ / "outside");
  write(tmp_ / "outside" / "f", "x");
  write(tmp_ / "tmpdata" / "f", "x");
  fs::create_directories(tmp_ / "tmp");
  host_.temp_folders = {tmp_ / "tmp"};  // "tmpdata" is a sibling, not below it
  (void)get_quarantine_dir(host_.dirs);
  write(qdir() / "inside.bin", "x");
  add_process(50, file_);

  struct Case {
    fs::path path;
    std::optional<std::string> hash;
    std::string error;
  };
  const std::vector<Case> cases = {
      {home_ / "missing", std::nullopt, "File does not exist: " + (home_ / "missing").string()},
      {home_ / "dangling", std::nullopt, "File does not exist: " + (home_ / "dangling").string()},
      {home_ / "into_usr", std::nullopt, "Quarantine not allowed for path: " + (home_ / "into_usr").string()},
      {tmp_ / "outside" / "f", std::nullopt, "Quarantine not allowed for path: " + (tmp_ / "outside" / "f").string()},
      {tmp_ / "tmpdata" / "f", std::nullopt, "Quarantine not allowed for path: " + (tmp_ / "tmpdata" / "f").string()},
      {qdir() / "inside.bin", std::nullopt, "Quarantine not allowed for path: " + (qdir() / "inside.bin").string()},
      {file_, std::string(64, '0'), "Hash mismatch, refusing quarantine"},
      {file_, sha256_hex("evil bytes") + " ", "Hash mismatch, refusing quarantine"},
      {file_, sha256_hex("evil bytes") + "\n", "Hash mismatch, refusing quarantine"},
      {file_, "", "Hash mismatch, refusing quarantine"},
      {home_ / "Downloads", "00", "Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    test::Printed printed;
    Status s = Status{};
    printed = test::capture([&] { s = run(c.path, c.hash); });
    ASSERT_FALSE(s) << c.path;
    EXPECT_EQ(s.error().display(), c.error) << c.path;
    EXPECT_EQ(s.error().chain().size(), 1u);
    EXPECT_EQ(test::lines_of(printed.out).size(), 1u) << printed.out;  // the Auto-quarantine line only
  }
  EXPECT_EQ(test::file_text(file_), "evil bytes");
  EXPECT_TRUE(fs::exists(qdir() / "inside.bin"));
  EXPECT_TRUE(fs::is_symlink(home_ / "into_usr"));
  EXPECT_FALSE(fs::exists(manifest()));
  EXPECT_TRUE(sent_.empty());

  // The temporary folders and the home folder, each by whole components.
  write(tmp_ / "tmp" / "a" / "f", "x");
  test::capture([&] { EXPECT_TRUE(run(tmp_ / "tmp" / "a" / "f")); });
  host_.home.reset();
  write(home_ / "g", "x");
  Status no_home;
  test::capture([&] { no_home = run(home_ / "g"); });
  ASSERT_FALSE(no_home);
  EXPECT_EQ(no_home.error().display(), "Quarantine not allowed for path: " + (home_ / "g").string());
}

TEST_F(Quarantine, ADirectoryWithoutHashIsMovedLikeAFile) {
  write(home_ / "pack" / "a", "1");
  test::capture([&] { ASSERT_TRUE(run(home_ / "pack")); });
  const std::vector<QuarantineEntry> list = entries();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(test::file_text(fs::path(list[0].quarantine_path) / "a"), "1");
}

TEST_F(Quarantine, KillsProcessesRunningThatFileFirst) {
  fs::create_hard_link(file_, home_ / "other_name");
  write(home_ / "copy", "evil bytes");
  add_process(100, file_);
  add_process(101, home_ / "other_name");  // same device and inode
  add_process(102, home_ / "copy");        // same bytes, another file
  add_process(::getpid(), file_);          // never the service itself
  fs::create_directories(proc_ / "103");   // no executable
  bool moved_before_kill = false;
  on_signal_ = [&] { moved_before_kill = !fs::exists(file_); };
  host_.kill_pause = std::chrono::milliseconds(1);

  test::Printed printed = test::capture([&] { ASSERT_TRUE(run(file_)); });
  std::vector<std::pair<pid_t, int>> sorted = sent_;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::pair<pid_t, int>>{{100, SIGKILL}, {101, SIGKILL}}));
  EXPECT_FALSE(moved_before_kill);
  const std::vector<std::string> lines = test::lines_of(printed.out);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "Killed 2 running process(es) for " + file_.string());
}

// A parent folder swapped for a link after the checks: the move is refused and nothing moves.
TEST_F(Quarantine, AParentSwappedForALinkRefusesTheMove) {
  add_process(100, file_);
  const fs::path elsewhere = tmp_ / "elsewhere";
  on_signal_ = [&] {
    fs::rename(home_ / "Downloads", elsewhere);
    fs::create_symlink(elsewhere, home_ / "Downloads");
  };
  Status s;
  test::capture([&] { s = run(file_); });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().display(), "Refusing to quarantine a file that changed after its check: " + file_.string());
  EXPECT_EQ(test::file_text(elsewhere / "evil.bin"), "evil bytes");
  EXPECT_FALSE(fs::exists(manifest()));
  std::vector<fs::path> stored;
  for (const auto& e : fs::directory_iterator(qdir())) stored.push_back(e.path());
  EXPECT_TRUE(stored.empty());
}

// The file swapped for another one after the checks: refused, both files stay.
TEST_F(Quarantine, AFileSwappedAfterItsCheckIsNotMoved) {
  add_process(100, file_);
  on_signal_ = [&] {
    fs::rename(file_, home_ / "checked");
    write(file_, "other");
  };
  Status s;
  test::capture([&] { s = run(file_, sha256_hex("evil bytes")); });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().display(), "Refusing to quarantine a file that changed after its check: " + file_.string());
  EXPECT_EQ(test::file_text(file_), "other");
  EXPECT_EQ(test::file_text(home_ / "checked"), "evil bytes");
}

// A manifest that cannot be read refuses the quarantine before any process is killed or the file moves.
TEST_F(Quarantine, AnUnreadableManifestRefusesBeforeAnythingMoves) {
  add_process(100, file_);
  (void)get_quarantine_dir(host_.dirs);
  write(manifest(), "[{\"original_path\": 1}");
  Status s;
  test::capture([&] { s = run(file_); });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().display(), "invalid type: integer `1`, expected a string at line 1 column 20");
  EXPECT_EQ(test::file_text(file_), "evil bytes");
  EXPECT_EQ(test::file_text(manifest()), "[{\"original_path\": 1}");
  EXPECT_TRUE(sent_.empty());
}

// A list change that cannot be written moves nothing: nothing stays in quarantine without its entry.
TEST_F(Quarantine, AManifestThatCannotBeWrittenPutsTheFileBack) {
  (void)get_quarantine_dir(host_.dirs);
  fs::create_directories(qdir() / "manifest.journal" / "blocker");
  Status s;
  test::capture([&] { s = run(file_); });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().chain().size(), 1u);
  EXPECT_EQ(test::file_text(file_), "evil bytes");
  std::vector<fs::path> stored;
  for (const auto& e : fs::directory_iterator(qdir()))
    if (e.path().extension() == ".bin") stored.push_back(e.path());
  EXPECT_TRUE(stored.empty());
  EXPECT_FALSE(fs::exists(manifest()));
}

// Printed lines escape control characters and mask the agent key; the stored texts stay as passed.
TEST_F(Quarantine, PrintedLinesEscapeControlCharactersAndMaskTheKey) {
  const fs::path odd = home_ / "line\nfeed-secret-key";
  write(odd, "x");
  host_.agent_key = "secret-key";
  test::Printed printed = test::capture([&] { ASSERT_TRUE(run(odd, std::nullopt, "why\"\n")); });
  const std::vector<std::string> lines = test::lines_of(printed.out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Auto-quarantine: path=" + home_.string() +
                          "/line\\nfeed-*** expected_hash=None reason=Some(\"why\\\"\\n\")");
  EXPECT_EQ(entries().at(0).original_path, odd.string());
}

TEST_F(Quarantine, KillPauseComesFromTheEnvironmentWithinBounds) {
  struct Case {
    const char* value;
    long ms;
  };
  for (const Case c :
       {Case{nullptr, 500}, Case{"3000", 3000}, Case{"0", 0}, Case{"60001", 500}, Case{"x", 500}, Case{"-1", 500}}) {
    const EnvLookup env = [&c](const char* name) -> std::optional<std::string> {
      if (c.value == nullptr || std::string_view(name) != kQuarantineKillPauseVar) return std::nullopt;
      return c.value;
    };
    EXPECT_EQ(quarantine_kill_pause(env).count(), c.ms) << (c.value ? c.value : "unset");
  }
}

// A path that names a link: the link's final target is moved and recorded, with its mode; restore puts the file
// back there with that mode, and the link leads to it again.
TEST_F(Quarantine, ALinkPathRecordsItsTargetAndModeForRestore) {
  write(home_ / "bin" / "tool", "tool bytes");
  ::chmod((home_ / "bin" / "tool").c_str(), 0755);
  fs::create_symlink(home_ / "bin" / "tool", home_ / "Downloads" / "shortcut");
  fs::create_symlink("Downloads/shortcut", home_ / "chain");
  for (const fs::path& link : {home_ / "Downloads" / "shortcut", home_ / "chain"}) {
    test::capture([&] { ASSERT_TRUE(run(link)); });
    const std::vector<QuarantineEntry> list = entries();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].original_path, (home_ / "bin" / "tool").string());
    EXPECT_EQ(list[0].mode, 0755u);
    EXPECT_EQ(test::mode_of(list[0].quarantine_path), 0600u);
    EXPECT_TRUE(fs::is_symlink(home_ / "Downloads" / "shortcut"));
    EXPECT_FALSE(fs::exists(home_ / "bin" / "tool"));

    Status back;
    test::capture([&] { back = restore_quarantined_file(qdir(), link.string(), std::nullopt); });
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(test::file_text(home_ / "bin" / "tool"), "tool bytes");
    EXPECT_EQ(test::mode_of(home_ / "bin" / "tool"), 0755u);
    EXPECT_EQ(test::file_text(link), "tool bytes");
    EXPECT_TRUE(entries().empty());
  }
  // A plain path keeps the text as passed, and its mode.
  ::chmod(file_.c_str(), 0750);
  test::capture([&] { ASSERT_TRUE(run(file_)); });
  EXPECT_EQ(entries().at(0).original_path, file_.string());
  EXPECT_EQ(entries().at(0).mode, 0750u);
}

// Without an expected hash, a file that another user's link or rename could have put at the path is refused
// before anything is killed or moved; with the hash, or where only root and the file's owner can change the
// way to it, the file is taken.
TEST_F(Quarantine, WithoutAHashAFileOthersCouldSwapInIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to other users";
  constexpr uid_t kUser = 65534;
  constexpr uid_t kOther = 65533;
  const fs::path sticky = tmp_ / "tmp";
  fs::create_directories(sticky);
  ::chmod(sticky.c_str(), 01777);
  host_.temp_folders = {sticky};
  const auto make = [&](const fs::path& p, uid_t owner, const std::string& text) {
    write(p, text);
    ASSERT_EQ(::chown(p.c_str(), owner, owner), 0);
  };
  const auto link = [&](const fs::path& target, const fs::path& p, uid_t owner) {
    fs::create_symlink(target, p);
    ASSERT_EQ(::lchown(p.c_str(), owner, owner), 0);
  };
  const auto folder = [&](const fs::path& p, uid_t owner, mode_t mode) {
    fs::create_directories(p);
    ASSERT_EQ(::chown(p.c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  };
  make(sticky / ".X42-lock", 0, "root's");
  link(sticky / ".X42-lock", sticky / "invoice.exe", kUser);
  make(sticky / "users.exe", kUser, "user's");
  link(sticky / "users.exe", sticky / "own_link", kUser);
  link(sticky / "users.exe", sticky / "others_link", kOther);
  folder(sticky / "userdir", kUser, 0755);
  make(sticky / "userdir" / "roots", 0, "root's");
  folder(sticky / "open", 0, 0777);
  make(sticky / "open" / "roots", 0, "root's");
  folder(sticky / "rootdir", 0, 0755);
  make(sticky / "rootdir" / "roots", 0, "root's");
  link(sticky / "rootdir" / "roots", sticky / "rootdir" / "root_link", 0);
  add_process(300, sticky / ".X42-lock");
  add_process(301, sticky / "userdir" / "roots");

  struct Case {
    fs::path path;
    bool with_hash;
    bool taken;
  };
  const std::vector<Case> cases = {
      {sticky / "invoice.exe", false, false},        // another user's link to root's file
      {sticky / "others_link", false, false},        // a third user's link to a user's file
      {sticky / "userdir" / "roots", false, false},  // root's file in a user's folder
      {sticky / "open" / "roots", false, false},     // a folder anyone can rename in
      {sticky / "users.exe", false, true},           // a user's own file in a sticky folder
      {sticky / "own_link", false, true},            // through the user's own link
      {sticky / "rootdir" / "root_link", false, true},
      {sticky / "invoice.exe", true, true},  // the content is proved
  };
  for (const Case& c : cases) {
    sent_.clear();
    const std::optional<fs::path> target = canonical_of_test(c.path);
    ASSERT_TRUE(target) << c.path;
    const std::string content = test::file_text(*target);
    const std::optional<std::string> hash =
        c.with_hash ? std::optional<std::string>(sha256_hex(content)) : std::nullopt;
    Status s;
    test::capture([&] { s = run(c.path, hash); });
    if (c.taken) {
      ASSERT_TRUE(s) << c.path << ": " << s.error().display();
      EXPECT_FALSE(fs::exists(*target)) << c.path;
      test::capture([&] { ASSERT_TRUE(restore_quarantined_file(qdir(), target->string(), hash)); });
    } else {
      ASSERT_FALSE(s) << c.path;
      EXPECT_EQ(s.error().display(),
                "Refusing to quarantine without an expected hash a file that another user could have swapped: " +
                    c.path.string());
      EXPECT_TRUE(sent_.empty()) << c.path;
    }
    EXPECT_EQ(test::file_text(*target), content) << c.path;
  }
}

// A user swapping a file of theirs and a link to a root daemon's executable in and out at the path, while
// hash-less quarantines of it run: the daemon is never signalled and its executable never moves.
TEST_F(Quarantine, ASwappedLinkNeverGetsARootProcessKilled) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to other users";
  constexpr uid_t kUser = 65534;
  const fs::path sticky = tmp_ / "tmp";
  fs::create_directories(sticky);
  ::chmod(sticky.c_str(), 01777);
  host_.temp_folders = {sticky};
  const fs::path daemon = sticky / ".rootd";
  write(daemon, "daemon");
  struct stat daemon_st {};
  ASSERT_EQ(::stat(daemon.c_str(), &daemon_st), 0);
  add_process(400, daemon);
  const fs::path target = sticky / "evil.exe";
  write(target, "user 0");
  ASSERT_EQ(::chown(target.c_str(), kUser, kUser), 0);
  // The user's file and the user's link change places at the path, each exchange one atomic step.
  const fs::path link = sticky / "l";
  fs::create_symlink(daemon, link);
  ASSERT_EQ(::lchown(link.c_str(), kUser, kUser), 0);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    for (unsigned n = 0; !stop; ++n) {
      if (::renameat2(AT_FDCWD, link.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) continue;
      // The user's file was taken into quarantine: a new file of the user's at the path.
      const fs::path file = sticky / "f";
      std::ofstream(file) << "user " << n;
      if (::chown(file.c_str(), kUser, kUser) != 0) continue;  // tried again on the next round
      (void)::rename(file.c_str(), target.c_str());
    }
  });
  for (int i = 0; i < 300; ++i) {
    test::capture([&] {
      (void)run(target);  // taken (the user's file) or refused: both sound
    });
  }
  stop = true;
  swapper.join();
  EXPECT_TRUE(std::none_of(sent_.begin(), sent_.end(), [](const auto& s) { return s.first == 400; }));
  struct stat now {};
  ASSERT_EQ(::lstat(daemon.c_str(), &now), 0);
  EXPECT_EQ(now.st_ino, daemon_st.st_ino);
  for (const QuarantineEntry& e : entries()) EXPECT_EQ(test::file_text(e.quarantine_path).rfind("user ", 0), 0u);
}

// The list may grow past any fixed read limit: with 60,000 entries (over 16 MiB) quarantine and restore work.
TEST_F(Quarantine, SixtyThousandEntriesStillAllowQuarantineAndRestore) {
  (void)get_quarantine_dir(host_.dirs);
  std::vector<QuarantineEntry> list;
  const std::string long_name(240, 'x');
  for (int i = 0; i < 60'000; ++i) {
    list.push_back({(home_ / (long_name + std::to_string(i))).string(),
                    (qdir() / (std::to_string(i) + ".bin")).string(), std::string(64, 'a'),
                    "2025-03-01T10:15:30+00:00"});
  }
  ASSERT_TRUE(save_manifest(qdir(), list));
  ASSERT_GT(fs::file_size(manifest()), 16u * 1024 * 1024);
  Status q;
  test::capture([&] { q = run(file_); });
  ASSERT_TRUE(q) << q.error().display();
  EXPECT_EQ(entries().size(), 60'001u);
  Status r;
  test::capture([&] { r = restore_quarantined_file(qdir(), file_.string(), std::nullopt); });
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(test::file_text(file_), "evil bytes");
  EXPECT_EQ(entries(), list);
}

}  // namespace
}  // namespace qm

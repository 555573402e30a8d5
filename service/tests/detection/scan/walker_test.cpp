#include "detection/scan/walker.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/limits.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "detection/scan/deep_tree.hpp"
#include "qm/sys/sha256.hpp"
#include "support/temp_dir.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::put_file;
using test::TempDir;

// path relative to the root -> (kind, depth)
using Seen = std::map<std::string, std::pair<EntryKind, std::size_t>>;

Seen walk(const std::string& root, const WalkOptions& options = {}) {
  Seen seen;
  walk_tree(root, options, [&](const WalkEntry& e) {
    EXPECT_TRUE(e.path.starts_with(root + "/")) << e.path;
    EXPECT_FALSE(seen.contains(e.path.substr(root.size() + 1))) << "twice: " << e.path;
    seen[e.path.substr(root.size() + 1)] = {e.kind, e.depth};
    return WalkControl::Continue;
  });
  return seen;
}

TEST(WalkTree, DeliversEveryEntryWithItsOwnTypeAndFollowsNoLinkBelowTheRoot) {
  TempDir tmp;
  const fs::path root = tmp / "root";
  fs::create_directories(root / "a" / "b");
  put_file(root / "top.exe", "x");
  put_file(root / "a" / ".hidden", "x");
  put_file(root / "a" / "b" / "deep.js", "x");
  put_file(root / "line\nfeed.exe", "x");
  fs::create_directories(tmp / "elsewhere");
  put_file(tmp / "elsewhere" / "outside.exe", "x");
  fs::create_directory_symlink(tmp / "elsewhere", root / "dirlink");
  fs::create_symlink(root / "top.exe", root / "filelink.exe");
  ASSERT_EQ(::mkfifo((root / "fifo.exe").c_str(), 0600), 0);

  const Seen expected = {
      {"a", {EntryKind::Directory, 1}},     {"a/.hidden", {EntryKind::Regular, 2}},
      {"a/b", {EntryKind::Directory, 2}},   {"a/b/deep.js", {EntryKind::Regular, 3}},
      {"top.exe", {EntryKind::Regular, 1}}, {"line\nfeed.exe", {EntryKind::Regular, 1}},
      {"dirlink", {EntryKind::Symlink, 1}}, {"filelink.exe", {EntryKind::Symlink, 1}},
      {"fifo.exe", {EntryKind::Other, 1}},
  };
  EXPECT_EQ(walk(root.string()), expected);

  // A root that is itself a link to a directory is walked.
  fs::create_directory_symlink(root, tmp / "rootlink");
  EXPECT_EQ(walk((tmp / "rootlink").string()), expected);
}

// A file with the folders on its way.
void put_deep(const fs::path& path) {
  fs::create_directories(path.parent_path());
  put_file(path, "x");
}

// A root opened without links: a root that is a link, or lies below one, yields nothing; a real one is walked.
TEST(WalkTree, ARootOpenedWithoutLinksIsNeverReachedThroughOne) {
  TempDir tmp;
  put_deep(tmp / "real" / "inner" / "f");
  fs::create_directory_symlink(tmp / "real", tmp / "link");
  WalkOptions options;
  options.root_without_links = true;
  const struct {
    fs::path root;
    std::size_t entries;
  } cases[] = {{tmp / "real", 2}, {tmp / "real" / "inner", 1}, {tmp / "link", 0}, {tmp / "link" / "inner", 0}};
  for (const auto& c : cases) EXPECT_EQ(walk(c.root.string(), options).size(), c.entries) << c.root;
}

TEST(WalkTree, DepthLimitPruneAndStop) {
  TempDir tmp;
  const std::string root = (tmp / "r").string();
  fs::create_directories(root + "/a/b/c");
  put_file(root + "/f", "x");
  put_file(root + "/a/b/c/g", "x");

  WalkOptions one;
  one.max_depth = 1;
  EXPECT_EQ(walk(root, one), (Seen{{"a", {EntryKind::Directory, 1}}, {"f", {EntryKind::Regular, 1}}}));

  WalkOptions pruned;
  pruned.prune = [&](std::string_view p) { return p == root + "/a/b"; };
  EXPECT_EQ(walk(root, pruned), (Seen{{"a", {EntryKind::Directory, 1}}, {"f", {EntryKind::Regular, 1}}}));
  pruned.prune = [&](std::string_view p) { return p == root; };
  EXPECT_TRUE(walk(root, pruned).empty());

  int visits = 0;
  walk_tree(root, {}, [&](const WalkEntry&) {
    ++visits;
    return WalkControl::Stop;
  });
  EXPECT_EQ(visits, 1);
}

TEST(WalkTree, DeepTreesKeepAtMostTheGivenDirectoriesOpen) {
  TempDir tmp;
  const std::string root = (tmp / "r").string();
  std::string dir = root;
  for (int i = 0; i < 40; ++i) {
    dir += "/d" + std::to_string(i);
    fs::create_directories(dir);
    for (int j = 0; j < 3; ++j) put_file(dir + "/f" + std::to_string(j), "x");
  }
  auto open_fds = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  const std::size_t before = open_fds();
  std::size_t most = 0;
  std::size_t files = 0;
  WalkOptions options;
  options.max_open_dirs = 3;
  walk_tree(root, options, [&](const WalkEntry& e) {
    most = std::max(most, open_fds());
    if (e.kind == EntryKind::Regular) ++files;
    // The entry is read through the folder the walk holds, also where that folder was closed and opened again.
    struct stat through {
    }, by_path{};
    EXPECT_EQ(::fstatat(e.dir_fd, e.name.c_str(), &through, AT_SYMLINK_NOFOLLOW), 0) << e.path;
    EXPECT_EQ(::lstat(e.path.c_str(), &by_path), 0) << e.path;
    EXPECT_EQ(through.st_ino, by_path.st_ino) << e.path;
    EXPECT_EQ(e.path.substr(e.path.rfind('/') + 1), e.name);
    return WalkControl::Continue;
  });
  EXPECT_EQ(files, 120U);
  EXPECT_LE(most, before + 3 + 1);  // the walk's directories and the listing of /proc/self/fd itself
}

// Walks `root` in a child process that may hold no more than `max_open` directories beyond what it holds already
// (the descriptor limit leaves exactly that many free), and gives the number of regular files it met, or -1.
int files_walked_within_descriptor_limit(const std::string& root, std::size_t max_open) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    int limit = 0;
    for (std::size_t free_fds = 0; free_fds < max_open; ++limit) {
      if (::fcntl(limit, F_GETFD) == -1) ++free_fds;
    }
    const rlimit lim{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(2);
    WalkOptions options;
    options.max_open_dirs = max_open;
    int files = 0;
    walk_tree(root, options, [&](const WalkEntry& e) {
      if (e.kind == EntryKind::Regular) ++files;
      return WalkControl::Continue;
    });
    (void)!::write(pipe_fds[1], &files, sizeof files);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  int files = -1;
  if (::read(pipe_fds[0], &files, sizeof files) != sizeof files) files = -1;
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? files : -1;
}

TEST(WalkTree, NeverOpensMoreDirectoriesThanGivenNotEvenForAMoment) {
  TempDir tmp;
  const std::string root = (tmp / "r").string();
  // A deep chain with a side folder and files at every level: folders are closed on the way down and opened again
  // on the way up.
  std::string dir = root;
  for (int i = 0; i < 30; ++i) {
    dir += "/d" + std::to_string(i);
    fs::create_directories(dir + "/side");
    put_file(dir + "/side/s", "x");
    put_file(dir + "/f", "x");
  }
  for (const std::size_t max_open : {2U, 3U, 10U}) {
    EXPECT_EQ(files_walked_within_descriptor_limit(root, max_open), 60) << max_open;
  }
}

TEST(WalkTree, PathsLongerThanPathMaxAreWalkedAndReadThroughTheirFolder) {
  TempDir tmp;
  const std::string deep = test::make_dir_chain(tmp.path(), 30, std::string(200, 'n'), "deep.exe", "payload");
  ASSERT_GT(deep.size(), static_cast<std::size_t>(PATH_MAX));
  bool seen = false;
  walk_tree(tmp.path().string(), {}, [&](const WalkEntry& e) {
    if (e.kind != EntryKind::Regular) return WalkControl::Continue;
    EXPECT_EQ(e.path, deep);
    EXPECT_EQ(e.depth, 31U);
    struct stat st {};
    EXPECT_EQ(::fstatat(e.dir_fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);
    std::optional<std::string> hash;
    EXPECT_TRUE(hash_walked_file(e, st, 1024, hash));
    EXPECT_EQ(hash, sha256_hex("payload"));
    seen = true;
    return WalkControl::Continue;
  });
  EXPECT_TRUE(seen);
}

// A walked folder "a" with 12 subfolders, each the start of a chain deeper than the open-folder bound (so "a" is
// closed while its subfolders are walked), and outside the walk a folder with the same subfolders holding
// "secret.bin". Returns the path of "a".
std::string make_swap_fixture(const TempDir& tmp) {
  const std::string a = (tmp / "walked" / "a").string();
  for (int i = 0; i < 12; ++i) {
    const std::string sub = a + "/s" + std::to_string(i);
    fs::create_directories(sub);
    test::make_dir_chain(sub, 12, "c", "inner.bin", "x");
    fs::create_directories((tmp / "outside" / ("s" + std::to_string(i))).string());
    put_file(tmp / "outside" / ("s" + std::to_string(i)) / "secret.bin", "root's");
  }
  fs::create_directory_symlink(tmp / "outside", tmp / "link");
  return a;
}

TEST(WalkTree, AFolderSwappedForALinkDuringTheWalkLeadsNowhereElse) {
  TempDir tmp;
  const std::string a = make_swap_fixture(tmp);
  const std::string link = (tmp / "link").string();
  // Deterministic: the swap happens while the walk is deep below "a", so every later subfolder of "a" is opened
  // after "a" has become a link to the outside folder.
  std::size_t inner = 0;
  bool swapped = false;
  walk_tree((tmp / "walked").string(), {}, [&](const WalkEntry& e) {
    EXPECT_NE(e.name, "secret.bin") << e.path;
    if (e.name == "inner.bin") ++inner;
    if (!swapped && e.depth > 10) {
      swapped = ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0;
    }
    return WalkControl::Continue;
  });
  EXPECT_TRUE(swapped);
  EXPECT_EQ(inner, 12U);  // the folder that was listed is walked to its end, wherever it is now
  ASSERT_EQ(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE), 0);

  // The same as a race with another thread, a bounded number of walks.
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop.load()) (void)::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
  });
  std::size_t outside = 0;
  for (int round = 0; round < 200; ++round) {
    walk_tree((tmp / "walked").string(), {}, [&](const WalkEntry& e) {
      if (e.name == "secret.bin") ++outside;
      return WalkControl::Continue;
    });
  }
  stop.store(true);
  swapper.join();
  EXPECT_EQ(outside, 0U);
  // Leave "a" as a folder for the clean-up.
  struct stat st {};
  if (::lstat(a.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    (void)::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
  }
}

// A tree with 40 files at its top and a 15-level chain "outer/chain/c1/.../c15", every chain level holding a file
// and a side folder with a file; "outer" holds 10 more files. The walk keeps 10 folders open, so when it is deep in
// the chain the folders above are closed and must be opened again on the way back, also after one on the way moved.
struct MovedChainCase {
  const char* name;
  std::string moved;         // the folder moved once the walk is 17 levels down, relative to the walked root
  std::string moved_to;      // where it goes, relative to the test folder ("walked/..." stays in the tree)
  std::size_t levels_above;  // chain levels above the moved folder (their files must all be met)
  bool all_met;              // nothing moved out of reach: every file of the tree is met
};

TEST(WalkTree, AFolderMovedWhileTheWalkIsInsideItKeepsTheRestOfEveryOtherFolder) {
  const MovedChainCase cases[] = {
      {"the chain moved out of the tree", "outer/chain", "gone", 0, false},
      {"a folder in the middle of the chain moved out", "outer/chain/c1/c2/c3/c4/c5", "gone", 4, false},
      {"a folder in the middle moved elsewhere in the tree", "outer/chain/c1/c2/c3", "walked/outer/moved", 2, false},
      {"the chain renamed in place", "outer/chain", "walked/outer/renamed", 0, true},
  };
  for (const MovedChainCase& c : cases) {
    TempDir tmp;
    const fs::path root = tmp / "walked";
    for (int i = 0; i < 40; ++i) put_deep(root / ("top" + std::to_string(i)));
    for (int i = 0; i < 10; ++i) put_deep(root / "outer" / ("o" + std::to_string(i)));
    fs::path level = root / "outer" / "chain";
    for (int i = 1; i <= 15; ++i) {
      level /= "c" + std::to_string(i);
      put_deep(level / "f");
      put_deep(level / "side" / "s");
    }
    const std::string moved = (root / c.moved).string();
    std::size_t outside = 0;
    std::size_t files = 0;
    bool renamed = false;
    WalkOptions options;
    options.max_open_dirs = kScanMaxOpenDirs;
    walk_tree(root.string(), options, [&](const WalkEntry& e) {
      // Deterministic: the move happens the moment the walk reaches level 17, 14 folders down the chain.
      if (!renamed && e.depth == 17) renamed = ::rename(moved.c_str(), (tmp / c.moved_to).c_str()) == 0;
      if (e.kind != EntryKind::Regular) return WalkControl::Continue;
      ++files;
      if (!e.path.starts_with(moved + "/")) ++outside;
      return WalkControl::Continue;
    });
    EXPECT_TRUE(renamed) << c.name;
    EXPECT_EQ(outside, 40U + 10U + 2 * c.levels_above) << c.name;
    if (c.all_met) {
      EXPECT_EQ(files, 80U) << c.name;
    }
  }
}

TEST(WalkTree, UnreadableAndVanishingDirectoriesArePassedOver) {
  TempDir tmp;
  const std::string root = (tmp / "r").string();
  fs::create_directories(root + "/closed");
  fs::create_directories(root + "/gone");
  put_file(root + "/closed/secret", "x");
  put_file(root + "/z", "x");
  ASSERT_EQ(::chmod((root + "/closed").c_str(), 0), 0);
  Seen seen;
  walk_tree(root, {}, [&](const WalkEntry& e) {
    seen[e.path.substr(root.size() + 1)] = {e.kind, e.depth};
    if (e.path.ends_with("/gone")) fs::remove(e.path);  // vanishes before it is entered
    return WalkControl::Continue;
  });
  EXPECT_TRUE(seen.contains("z"));
  EXPECT_TRUE(seen.contains("gone"));
  if (::geteuid() != 0) {
    EXPECT_FALSE(seen.contains("closed/secret"));  // root reads it anyway
  }
  ::chmod((root + "/closed").c_str(), 0700);
}

TEST(WalkTree, PseudoFileSystemsAreNotReadWhenAsked) {
  WalkOptions options;
  options.skip_pseudo_file_systems = true;
  int seen = 0;
  walk_tree("/proc", options, [&](const WalkEntry&) {
    ++seen;
    return WalkControl::Continue;
  });
  EXPECT_EQ(seen, 0);
  // Without the option the same root is listed (only its first entry is taken).
  walk_tree("/proc", {}, [&](const WalkEntry&) {
    ++seen;
    return WalkControl::Stop;
  });
  EXPECT_EQ(seen, 1);
}

}  // namespace
}  // namespace qm

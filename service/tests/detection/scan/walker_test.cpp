#include "detection/scan/walker.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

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
      {"a", {EntryKind::Directory, 1}},        {"a/.hidden", {EntryKind::Regular, 2}},
      {"a/b", {EntryKind::Directory, 2}},      {"a/b/deep.js", {EntryKind::Regular, 3}},
      {"top.exe", {EntryKind::Regular, 1}},    {"line\nfeed.exe", {EntryKind::Regular, 1}},
      {"dirlink", {EntryKind::Symlink, 1}},    {"filelink.exe", {EntryKind::Symlink, 1}},
      {"fifo.exe", {EntryKind::Other, 1}},
  };
  EXPECT_EQ(walk(root.string()), expected);

  // A root that is itself a link to a directory is walked.
  fs::create_directory_symlink(root, tmp / "rootlink");
  EXPECT_EQ(walk((tmp / "rootlink").string()), expected);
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
    return WalkControl::Continue;
  });
  EXPECT_EQ(files, 120U);
  EXPECT_LE(most, before + 3 + 1);  // the walk's directories and the listing of /proc/self/fd itself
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

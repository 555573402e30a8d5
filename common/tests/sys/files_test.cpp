/*
 * Exercises the file helpers of qm::sys against real files, each fixture test in a fresh directory
 * of its own. The helpers covered are path splitting, directory creation, bounded reads, creation
 * with exact modes, no-follow directory opens, rename without replace, regular-file copies, atomic
 * replacement and appended log records. Most tests are tables of cases run in one loop. Each case
 * checks either the result or the error's os_code, message and chain against os_error_text. Thread
 * and forked-process tests check that readers and later directory listings see only whole versions
 * and no leftover temporary names.
 */
#include "qm/sys/files.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::file_text;
using test::mode_of;
using test::put_file;

// Each test gets its own directory, removed with its content when the fixture goes, so one test
// never sees another's files or leftovers.
class FilesTest : public ::testing::Test {
 protected:
  // Entry names of d without their folder, sorted so that ElementsAre can compare them whatever
  // order the directory yields them in; throws if d cannot be listed.
  static std::vector<std::string> names_in(const fs::path& d) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(d)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // tmp_ is declared before dir_, so it is constructed first and dir_ can copy its path; with the
  // two swapped, dir_ would read a path not yet set.
  test::TempDir tmp_{"qm-files-"};
  fs::path dir_ = tmp_.path();
};

using test::UmaskScope;

// A leading slash becomes one "/" component however many slashes there are. Empty names from
// repeated or trailing slashes are dropped, and so is "." after the first component, while a
// leading "." and any ".." stay. For example, "/a/./b" gives "/", "a", "b" and "./a/." gives ".",
// "a".
TEST(PathComponents, RootThenNamesWithoutEmptyOrInnerDotNames) {
  const std::pair<std::string, std::vector<std::string_view>> cases[] = {
      {"", {}},
      {"/", {"/"}},
      {"///", {"/"}},
      {"/a//b/", {"/", "a", "b"}},
      {"/a/./b", {"/", "a", "b"}},
      {"/./a", {"/", "a"}},
      {"./a/.", {".", "a"}},
      {"a/../b", {"a", "..", "b"}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(path_components(in), want) << in;
}

// The parent is the components without the last one, joined again. A path that is only the root,
// or has no components, has no parent (nullopt), and a single relative name has the empty parent.
// For example, "a/." splits to "a" alone, so its parent is "", and "/a/b/." splits to "/", "a",
// "b", so its parent is "/a".
TEST(ParentPath, FollowsPathComponents) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/a/b", "/a"}, {"/a/b/", "/a"}, {"/a//b", "/a"},     {"/a", "/"},        {"a/b", "a"},          {"a", ""},
      {"a/.", ""},    {".", ""},       {"/", std::nullopt}, {"", std::nullopt}, {"///", std::nullopt}, {"/a/b/.", "/a"},
  };
  for (const auto& [in, want] : cases) {
    auto got = parent_path(in);
    // ASSERT ends the test on a mismatch in presence, so got is dereferenced below only when both
    // sides hold a value.
    ASSERT_EQ(got.has_value(), want.has_value()) << in;
    if (want) {
      EXPECT_EQ(got->string(), *want) << in;
    }
  }
}

// Existing folders, new chains of any depth and a trailing slash all succeed. A regular file
// anywhere on the way fails with ENOTDIR, and a file at the path itself fails with EEXIST. The
// empty path succeeds without making anything, which is why its is_directory check is skipped.
TEST_F(FilesTest, CreateDirAllCases) {
  put_file(dir_ / "file", "x");
  fs::create_directory(dir_ / "exists");
  struct Case {
    fs::path path;
    std::optional<int> errno_expected;
  };
  const Case cases[] = {
      {dir_ / "exists", std::nullopt},
      {dir_ / "one", std::nullopt},
      {dir_ / "a" / "b" / "c" / "d", std::nullopt},
      {dir_ / "trailing" / "slash/", std::nullopt},
      {dir_ / "file" / "child", ENOTDIR},
      {dir_ / "file" / "x" / "y", ENOTDIR},
      {dir_ / "file", EEXIST},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = create_dir_all(c.path);
    if (!c.errno_expected) {
      // The streamed message is evaluated only when the assertion fails, so r.error() is reached
      // only when r holds an error.
      EXPECT_TRUE(r) << c.path << ": " << r.error().debug();
      if (!c.path.empty()) {
        EXPECT_TRUE(fs::is_directory(c.path)) << c.path;
      }
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().os_code(), c.errno_expected) << c.path;
      EXPECT_EQ(r.error().message(), os_error_text(*c.errno_expected)) << c.path;
      // A single chain entry means the error carries the OS text alone, with no context wrapped
      // around it.
      EXPECT_EQ(r.error().chain().size(), 1u);
    }
  }
}

// Under the 022 set by um, a folder that already exists keeps its 0700, while each newly made
// level ends at 0755, which is 0777 with the 022 bits cleared.
TEST_F(FilesTest, CreateDirAllKeepsExistingModeAndUsesUmaskForNew) {
  UmaskScope um(022);
  fs::create_directory(dir_ / "kept");
  ::chmod((dir_ / "kept").c_str(), 0700);
  // Calling create_dir_all on an existing folder must leave its mode as chmod set it.
  ASSERT_TRUE(create_dir_all(dir_ / "kept"));
  EXPECT_EQ(mode_of(dir_ / "kept"), 0700u);
  ASSERT_TRUE(create_dir_all(dir_ / "new" / "deep"));
  EXPECT_EQ(mode_of(dir_ / "new"), 0755u);
  EXPECT_EQ(mode_of(dir_ / "new" / "deep"), 0755u);
}

// Bytes pass through unchanged, a NUL and 0xff included. An empty file reads back as the empty
// string, not as an error.
TEST_F(FilesTest, ReadAndWriteFile) {
  // The explicit length 5 keeps the embedded NUL; built from the bare literal, the string would
  // end after 'a'.
  const std::string binary("a\0b\xff\n", 5);
  ASSERT_TRUE(write_file(dir_ / "f", binary));
  EXPECT_EQ(read_file(dir_ / "f").value(), binary);
  // In place: a shorter second write truncates.
  ASSERT_TRUE(write_file(dir_ / "f", "x"));
  EXPECT_EQ(read_file(dir_ / "f").value(), "x");
  ASSERT_TRUE(write_file(dir_ / "empty", ""));
  EXPECT_EQ(read_file(dir_ / "empty").value(), "");
}

// Both directions report the plain OS error, with an os_code and a message equal to os_error_text
// of that code. Writing into a missing folder gives ENOENT, so write_file makes no folders.
TEST_F(FilesTest, ReadAndWriteErrorsAreOsErrors) {
  fs::create_directory(dir_ / "d");
  struct Case {
    fs::path path;
    bool write;
    int code;
  };
  const Case cases[] = {
      {dir_ / "missing", false, ENOENT},
      {dir_ / "d", false, EISDIR},
      {dir_ / "nodir" / "f", true, ENOENT},
      {dir_ / "d", true, EISDIR},
  };
  for (const auto& c : cases) {
    // Every case here is expected to fail, so the error is taken from whichever call the case
    // picks.
    Error e = c.write ? write_file(c.path, "x").error() : read_file(c.path).error();
    EXPECT_EQ(e.os_code(), c.code) << c.path;
    EXPECT_EQ(e.message(), os_error_text(c.code));
  }
}

// A path is read only if it is a regular file after links are followed, and only up to the limit
// inclusive. Ten bytes pass at a limit of 10 and fail at 9, with the limit named in the text.
TEST_F(FilesTest, ReadFileTakesOnlyRegularFilesWithinItsLimit) {
  put_file(dir_ / "ten", "0123456789");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir_ / "zero-link");
  fs::create_symlink(dir_ / "ten", dir_ / "ten-link");
  {
    // Sparse: its size says 2 GiB, nothing is stored.
    std::ofstream(dir_ / "sparse").put('x');
    // 2ull << 30 is 2147483648 bytes, far over the default limit of 16777216, so the sparse case
    // must be refused under kDefaultMaxFileBytes.
    fs::resize_file(dir_ / "sparse", 2ull << 30);
  }
  struct Case {
    const char* name;
    fs::path path;
    std::uint64_t limit;
    std::optional<std::string> text;  // the content, or none for `error`
    std::string error;
  };
  const Case cases[] = {
      {"within", dir_ / "ten", 11, "0123456789", ""},
      {"exactly", dir_ / "ten", 10, "0123456789", ""},
      {"link to a regular file", dir_ / "ten-link", 10, "0123456789", ""},
      {"one over", dir_ / "ten", 9, std::nullopt, "file larger than 9 bytes"},
      // A FIFO without a writer would block an ordinary open for ever.
      {"fifo", dir_ / "fifo", 100, std::nullopt, "not a regular file"},
      {"device", "/dev/zero", 100, std::nullopt, "not a regular file"},
      {"link to a device", dir_ / "zero-link", 100, std::nullopt, "not a regular file"},
      {"sparse, default limit", dir_ / "sparse", kDefaultMaxFileBytes, std::nullopt, "file larger than 16777216 bytes"},
      // Its size shows 0; what is read counts.
      {"proc file", "/proc/self/status", 10, std::nullopt, "file larger than 10 bytes"},
  };
  for (const auto& c : cases) {
    // A failing case compares debug(), the whole error text, with the case's text exactly.
    auto got = read_file(c.path, c.limit);
    if (c.text) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().debug();
      EXPECT_EQ(*got, *c.text) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().debug(), c.error) << c.name;
    }
  }
}

// The call sets the mode exactly even under umask 077, which would have cut 0640 down to 0600. The
// returned descriptor is close-on-exec.
TEST_F(FilesTest, CreateFileWithModeIgnoresUmaskAndHandlesExisting) {
  UmaskScope um(077);
  {
    auto fd = create_file_with_mode(dir_ / "a", 0640);
    ASSERT_TRUE(fd) << fd.error().debug();
    ASSERT_TRUE(write_all(fd->get(), "hello"));
  }
  EXPECT_EQ(mode_of(dir_ / "a"), 0640u);
  // The descriptor returned with Keep is a temporary that lives only for this statement; only its
  // FD_CLOEXEC flag is checked.
  EXPECT_TRUE(::fcntl(create_file_with_mode(dir_ / "a", 0600, OnExisting::Keep)->get(), F_GETFD) & FD_CLOEXEC);

  // Keep leaves the content and narrows the mode of the existing file.
  ::chmod((dir_ / "a").c_str(), 0666);
  ASSERT_TRUE(create_file_with_mode(dir_ / "a", 0600, OnExisting::Keep));
  EXPECT_EQ(file_text(dir_ / "a"), "hello");
  EXPECT_EQ(mode_of(dir_ / "a"), 0600u);

  // Truncate empties the existing file and Fail refuses it with EEXIST. A missing folder gives
  // ENOENT under the default choice for an existing file.
  ASSERT_TRUE(create_file_with_mode(dir_ / "a", 0600, OnExisting::Truncate));
  EXPECT_EQ(file_text(dir_ / "a"), "");

  auto excl = create_file_with_mode(dir_ / "a", 0600, OnExisting::Fail);
  ASSERT_FALSE(excl);
  EXPECT_EQ(excl.error().os_code(), EEXIST);
  EXPECT_EQ(create_file_with_mode(dir_ / "none" / "a", 0600).error().os_code(), ENOENT);
}

// A move aside never replaces what is already at the target, a file or a folder, empty or not.
TEST_F(FilesTest, OpenDirNoFollowRefusesALinkAnywhereOnTheWay) {
  const fs::path root = fs::canonical(dir_);  // the walk refuses links, so start from a path without any
  fs::create_directories(root / "a" / "b");
  fs::create_directory_symlink(root / "a", root / "link");
  std::ofstream(root / "file") << "x";
  struct Case {
    fs::path path;
    int code;  // 0: opened
  };
  // A plain chain of folders opens. A link gives ELOOP whether it is the last name or any name on
  // the way. A missing name gives ENOENT, a file gives ENOTDIR, and a relative path is refused
  // with EINVAL.
  const Case cases[] = {
      {root / "a" / "b", 0},      {root / "link", ELOOP},   {root / "link" / "b", ELOOP},
      {root / "missing", ENOENT}, {root / "file", ENOTDIR}, {"relative/a", EINVAL},
  };
  for (const Case& c : cases) {
    auto fd = open_dir_no_follow(c.path);
    if (c.code == 0) {
      ASSERT_TRUE(fd) << c.path << ": " << fd.error().display();
      struct stat opened {
      }, expected{};
      // The opened descriptor is matched to the path by inode, which shows it is that very folder
      // and not merely some folder.
      ASSERT_EQ(::fstat(fd->get(), &opened), 0);
      ASSERT_EQ(::stat(c.path.c_str(), &expected), 0);
      EXPECT_EQ(opened.st_ino, expected.st_ino);
    } else {
      ASSERT_FALSE(fd) << c.path;
      EXPECT_EQ(fd.error().os_code(), c.code) << c.path << ": " << fd.error().display();
    }
  }
  // Missing folders are made on request, never through a link.
  ASSERT_TRUE(open_dir_no_follow(root / "new" / "deeper", true));
  EXPECT_TRUE(fs::is_directory(root / "new" / "deeper"));
  // With creation on, the walk refuses the link before making anything, so no "made" appears
  // inside the link's target a.
  auto through = open_dir_no_follow(root / "link" / "made", true);
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().display(), "Too many levels of symbolic links (os error 40)");
  EXPECT_FALSE(fs::exists(root / "a" / "made"));
}

// Each case checks that a refused move leaves both the source and whatever was at the target as
// they were; a missing source gives ENOENT.
TEST_F(FilesTest, RenameNoReplaceMovesOnlyToAFreeName) {
  struct Case {
    const char* what;
    bool source_is_dir;
    const char* target;  // "": nothing there; "file", "empty-dir", "dir": what is there already
    int code;            // 0: moved
  };
  const Case cases[] = {
      {"file to a free name", false, "", 0},         {"folder to a free name", true, "", 0},
      {"file onto a file", false, "file", EEXIST},   {"folder onto an empty folder", true, "empty-dir", EEXIST},
      {"folder onto a folder", true, "dir", EEXIST}, {"file onto a folder", false, "dir", EEXIST},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both names are cleared before each case because a successful case leaves its result at "to"
    // and its source gone.
    fs::remove_all(dir_ / "from");
    fs::remove_all(dir_ / "to");
    if (c.source_is_dir) {
      fs::create_directory(dir_ / "from");
      put_file(dir_ / "from" / "inside", "source");
    } else {
      put_file(dir_ / "from", "source");
    }
    const std::string target = c.target;
    if (target == "file") put_file(dir_ / "to", "target");
    if (target == "empty-dir") fs::create_directory(dir_ / "to");
    if (target == "dir") {
      fs::create_directory(dir_ / "to");
      put_file(dir_ / "to" / "kept", "target");
    }

    Status r = rename_no_replace(dir_ / "from", dir_ / "to");
    if (c.code == 0) {
      ASSERT_TRUE(r) << r.error().debug();
      EXPECT_FALSE(fs::exists(dir_ / "from"));
      EXPECT_EQ(file_text(c.source_is_dir ? dir_ / "to" / "inside" : dir_ / "to"), "source");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().os_code(), c.code);
      // debug() equal to os_error_text alone shows that no context, such as the two paths, is
      // added to this error.
      EXPECT_EQ(r.error().debug(), os_error_text(c.code));
      EXPECT_TRUE(fs::exists(dir_ / "from"));
      if (target == "file") {
        EXPECT_EQ(file_text(dir_ / "to"), "target");
      }
      if (target == "dir") {
        EXPECT_EQ(file_text(dir_ / "to" / "kept"), "target");
      }
    }
  }
  Status missing = rename_no_replace(dir_ / "absent", dir_ / "elsewhere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_code(), ENOENT);
}

// Default options copy the source's mode bits (0640), replace an existing destination and follow a
// link at the source. Setting mode gives exact bits, replace_existing false refuses an existing
// file with EEXIST, and follow_source_link false refuses a link with ELOOP. A FIFO is refused by
// text alone, without an errno.
TEST_F(FilesTest, CopyRegularFileCases) {
  put_file(dir_ / "src", "content");
  ::chmod((dir_ / "src").c_str(), 0640);
  fs::create_symlink(dir_ / "src", dir_ / "link");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* what;
    const char* from;
    const char* existing;  // content already at the destination, or null
    CopyOptions options;
    std::optional<int> code;  // the error's errno; nullopt: success (or the text below)
    const char* text;         // the expected error text when it has no errno
    std::string result;       // what the destination holds afterwards
    mode_t mode;
  };
  // Each option set changes one field from the defaults, so each case tests that field alone.
  CopyOptions exact;
  exact.mode = 0600;
  CopyOptions fresh;
  fresh.replace_existing = false;
  CopyOptions no_link;
  no_link.follow_source_link = false;
  const Case cases[] = {
      {"source bits", "src", nullptr, {}, std::nullopt, nullptr, "content", 0640},
      {"exact bits", "src", nullptr, exact, std::nullopt, nullptr, "content", 0600},
      {"replaces", "src", "old and longer", {}, std::nullopt, nullptr, "content", 0640},
      {"never replaces", "src", "old", fresh, EEXIST, nullptr, "old", 0644},
      {"through a link", "link", nullptr, {}, std::nullopt, nullptr, "content", 0640},
      {"not through a link", "link", nullptr, no_link, ELOOP, nullptr, "", 0},
      {"a FIFO", "fifo", nullptr, {}, std::nullopt, "not a regular file", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path to = dir_ / "copy";
    // Clears the previous case's copy; fs::remove returns false rather than failing when nothing
    // is there.
    fs::remove(to);
    if (c.existing != nullptr) {
      put_file(to, c.existing);
      ::chmod(to.c_str(), 0644);
    }
    Status copied = copy_regular_file(dir_ / c.from, to, c.options);
    if (c.code || c.text) {
      ASSERT_FALSE(copied);
      if (c.code) {
        EXPECT_EQ(copied.error().os_code(), *c.code);
      }
      if (c.text) {
        EXPECT_EQ(copied.error().message(), c.text);
      }
      // After a failure the destination exists only where it existed before, so no partial copy is
      // left at a fresh name.
      EXPECT_EQ(fs::exists(to), c.existing != nullptr);
    } else {
      ASSERT_TRUE(copied) << copied.error().message();
    }
    // "replaces" ends with exactly "content" even over the longer "old and longer", and with the
    // source's 0640 rather than the destination's 0644.
    if (fs::exists(to)) {
      EXPECT_EQ(file_text(to), c.result);
      EXPECT_EQ(mode_of(to), c.mode);
    }
  }
  // The hook sees exactly the bytes written; a link at the destination is never written through.
  std::string seen;
  CopyOptions hook;
  // The hook collects every chunk. The refused write through dest-link runs first, so seen holding
  // exactly "content" afterwards also shows that the failed copy passed no bytes to it.
  hook.on_chunk = [&](std::string_view chunk) { seen += chunk; };
  fs::create_symlink(dir_ / "elsewhere", dir_ / "dest-link");
  EXPECT_FALSE(copy_regular_file(dir_ / "src", dir_ / "dest-link", hook));
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
  ASSERT_TRUE(copy_regular_file(dir_ / "src", dir_ / "copy2", hook));
  EXPECT_EQ(seen, "content");
}

// AppendTmp adds ".tmp" to the whole name. ReplaceExtension swaps only the last extension, so
// "malhashes.manifest.json" becomes "malhashes.manifest.tmp". Where a name has no extension it
// appends instead, and a leading-dot name such as ".hidden" counts as having none.
TEST(AtomicTempPath, NamingRules) {
  const std::tuple<std::string, TempName, std::string> cases[] = {
      {"/d/config.toml", TempName::AppendTmp, "/d/config.toml.tmp"},
      {"/d/manifest.json", TempName::ReplaceExtension, "/d/manifest.tmp"},
      {"/d/malhashes.manifest.json", TempName::ReplaceExtension, "/d/malhashes.manifest.tmp"},
      {"/d/malhashes-7.bf", TempName::ReplaceExtension, "/d/malhashes-7.tmp"},
      {"/d/READY", TempName::ReplaceExtension, "/d/READY.tmp"},
      {"/d/.hidden", TempName::ReplaceExtension, "/d/.hidden.tmp"},
  };
  for (const auto& [in, naming, want] : cases) EXPECT_EQ(atomic_temp_path(in, naming).string(), want) << in;
}

// A second write replaces the content, and the listing after both writes shows that no temporary
// name is left.
TEST_F(FilesTest, AtomicWriteCreatesAndReplacesLeavingNoTemp) {
  UmaskScope um(022);
  const fs::path target = dir_ / "config.toml";
  ASSERT_TRUE(write_file_atomic(target, "one"));
  EXPECT_EQ(file_text(target), "one");
  EXPECT_EQ(mode_of(target), 0644u);  // default: 0666 before the umask
  ASSERT_TRUE(write_file_atomic(target, "two"));
  EXPECT_EQ(file_text(target), "two");
  EXPECT_THAT(names_in(dir_), ::testing::ElementsAre("config.toml"));
}

TEST_F(FilesTest, AtomicWriteModes) {
  UmaskScope um(022);
  const fs::path target = dir_ / "f.json";
  struct Case {
    std::optional<mode_t> existing;  // mode of a target present before the write
    AtomicWriteOptions options;
    mode_t want;
  };
  AtomicWriteOptions exact;
  exact.mode = 0600;
  AtomicWriteOptions no_keep;
  no_keep.keep_mode = false;
  const Case cases[] = {
      {0640, {}, 0640},             // kept from the target, umask not applied
      {0604, {}, 0604},             // kept even where the umask would remove bits
      {std::nullopt, {}, 0644},     // no target: default
      {0666, exact, 0600},          // given mode wins over the target's
      {std::nullopt, exact, 0600},  // given mode on a new file
      {0640, no_keep, 0644},        // not kept: default
  };
  // The target is removed first, so each case alone decides whether a file, and with which mode,
  // is there before the write.
  for (const auto& c : cases) {
    fs::remove(target);
    if (c.existing) {
      put_file(target, "old");
      // chmod sets the starting mode after put_file, so the umask cannot alter bits such as the
      // 0604.
      ASSERT_EQ(::chmod(target.c_str(), *c.existing), 0);
    }
    ASSERT_TRUE(write_file_atomic(target, "new", c.options));
    EXPECT_EQ(mode_of(target), c.want);
    EXPECT_EQ(file_text(target), "new");
  }
}

// A link planted at the ReplaceExtension temporary name "manifest.tmp" is replaced, not written
// through. The victim keeps its text and no link is left at that name, while the target ends with
// the new content even with remove_target_first set.
TEST_F(FilesTest, AtomicWriteReplacesStaleTempAndSymlinkAtTempName) {
  const fs::path target = dir_ / "manifest.json";
  const fs::path victim = dir_ / "victim";
  put_file(victim, "untouched");
  fs::create_symlink(victim, dir_ / "manifest.tmp");
  AtomicWriteOptions opts;
  opts.temp_name = TempName::ReplaceExtension;
  opts.remove_target_first = true;
  put_file(target, "old");
  ASSERT_TRUE(write_file_atomic(target, "{}", opts));
  EXPECT_EQ(file_text(target), "{}");
  EXPECT_EQ(file_text(victim), "untouched");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "manifest.tmp")));
}

TEST_F(FilesTest, AtomicWriteFailureTexts) {
  // A directory at the plain temporary name is no writer's file: it neither blocks the write nor is removed.
  const fs::path target = dir_ / "t.txt";
  put_file(target, "intact");
  fs::create_directory(dir_ / "t.txt.tmp");
  put_file(dir_ / "t.txt.tmp" / "inner", "x");
  Status written = write_file_atomic(target, "new");
  ASSERT_TRUE(written) << written.error().debug();
  EXPECT_EQ(file_text(target), "new");
  EXPECT_EQ(file_text(dir_ / "t.txt.tmp" / "inner"), "x");

  // The temporary file cannot be made (no folder): the texts name the plain temporary name.
  auto r = write_file_atomic(dir_ / "none" / "t.txt", "new");
  ASSERT_FALSE(r);
  // The message names the operation and the temporary path, and the OS text follows as the next
  // chain entry.
  EXPECT_EQ(r.error().message(), "create \"" + (dir_ / "none" / "t.txt.tmp").string() + "\"");
  EXPECT_EQ(r.error().chain().at(1), os_error_text(ENOENT));

  AtomicWriteOptions bare;
  // With add_context off, the wrapping entry is dropped and the OS error is the only entry left in
  // the chain.
  bare.add_context = false;
  auto b = write_file_atomic(dir_ / "none" / "t.txt", "new", bare);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().chain().size(), 1u);
  EXPECT_EQ(b.error().os_code(), ENOENT);

  // A target that is a non-empty directory cannot be renamed over: the rename fails, the temp is removed.
  fs::create_directories(dir_ / "busy" / "x");
  // busy is a folder holding x, so the final rename fails after busy.tmp was made. The listing
  // shows that temporary removed, while t.txt.tmp from the first part stays.
  auto rn = write_file_atomic(dir_ / "busy", "new");
  ASSERT_FALSE(rn);
  EXPECT_EQ(rn.error().message(),
            "rename \"" + (dir_ / "busy.tmp").string() + "\" -> \"" + (dir_ / "busy").string() + "\"");
  EXPECT_THAT(names_in(dir_), ::testing::UnorderedElementsAre("busy", "t.txt", "t.txt.tmp"));

  // No directory: nothing is created.
  auto nd = write_file_atomic(dir_ / "none" / "f", "x");
  ASSERT_FALSE(nd);
  EXPECT_EQ(nd.error().chain().back(), os_error_text(ENOENT));
  // Failed writes into "none" earlier in this test made no folder either, so its absence covers
  // them all.
  EXPECT_FALSE(fs::exists(dir_ / "none"));
}

TEST_F(FilesTest, AtomicWriteInUnwritableDirectoryKeepsTarget) {
  // Root passes directory write permission checks, so the write would succeed there. The mode is
  // restored right after the call and before any ASSERT, so that f can still be removed from "ro"
  // at cleanup.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into any directory";
  const fs::path sub = dir_ / "ro";
  fs::create_directory(sub);
  put_file(sub / "f", "intact");
  ::chmod(sub.c_str(), 0555);
  auto r = write_file_atomic(sub / "f", "new");
  ::chmod(sub.c_str(), 0755);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain().back(), os_error_text(EACCES));
  EXPECT_EQ(file_text(sub / "f"), "intact");
}

TEST_F(FilesTest, AtomicWriteFailingMidWriteKeepsTargetAndRemovesTemp) {
  // A file-size limit makes the write itself fail part-way (also for root).
  const fs::path target = dir_ / "f";
  put_file(target, "intact");
  Status r;
  {
    // The limit lasts only for the block, so the checks and later writes in this process are not
    // held to 16 bytes.
    test::FileSizeLimit limit(16);
    r = write_file_atomic(target, std::string(4096, 'x'));
  }
  ASSERT_FALSE(r);
  // 4096 bytes cannot fit under the 16-byte limit, so the failure is at "write" with EFBIG. The
  // target keeps "intact", and the listing holding only f shows the temporary removed.
  EXPECT_EQ(r.error().message(), "write");
  EXPECT_EQ(r.error().chain().at(1), os_error_text(EFBIG));
  EXPECT_EQ(file_text(target), "intact");
  EXPECT_THAT(names_in(dir_), ::testing::ElementsAre("f"));
}

// Eight threads each write a 10000-byte body of one letter, 'a' to 'h', 50 times. A mixed or short
// file would fail the reader's length or single-letter check. Reads that fail are skipped because
// the target may not exist yet at first.
TEST_F(FilesTest, ConcurrentAtomicWritesAlwaysLeaveOneCompleteVersion) {
  const fs::path target = dir_ / "stats.json";
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const std::string body(10000, static_cast<char>('a' + t));
      // A failing ASSERT here returns only from this thread's lambda; the failure is still
      // recorded for the test.
      for (int i = 0; i < 50; ++i) ASSERT_TRUE(write_file_atomic(target, body));
    });
  }
  // A reader never sees a partial file.
  std::thread reader([&] {
    for (int i = 0; i < 200; ++i) {
      auto text = read_file(target);
      if (!text) continue;
      ASSERT_EQ(text->size(), 10000u);
      ASSERT_EQ(text->find_first_not_of(text->front()), std::string::npos);
    }
  });
  for (auto& th : threads) th.join();
  reader.join();
  EXPECT_THAT(names_in(dir_), ::testing::ElementsAre("stats.json"));
}

// Writers in several processes (as two programs writing one list) never share a temporary file: every write
// succeeds and leaves one complete version, with or without a file system that makes unnamed files.
TEST_F(FilesTest, AtomicWritesOfSeveralProcessesNeverShareATemporaryFile) {
  const fs::path target = dir_ / "manifest.json";
  AtomicWriteOptions options;
  options.temp_name = TempName::ReplaceExtension;
  std::vector<pid_t> children;
  for (int p = 0; p < 4; ++p) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // Each child writes its letter 200 times and exits with 1 if any write failed. _exit skips
    // atexit handlers and the test framework's teardown, which belong to the parent.
    if (child == 0) {
      const std::string body(20000, static_cast<char>('a' + p));
      int failures = 0;
      for (int i = 0; i < 200; ++i) {
        if (!write_file_atomic(target, body, options)) ++failures;
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(child);
  }
  // Every child is reaped; anything but a normal exit with status 0 names the process whose write
  // failed.
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a write failed in process " << child;
  }
  const std::string text = file_text(target);
  ASSERT_EQ(text.size(), 20000u);
  EXPECT_EQ(text.find_first_not_of(text.front()), std::string::npos);
  EXPECT_THAT(names_in(dir_), ::testing::ElementsAre("manifest.json"));
}

// A writer killed while it writes leaves the last complete file and, where the file system makes unnamed files
// (as the test folder's does), nothing else.
TEST_F(FilesTest, AWriterKilledMidWriteLeavesTheTargetAndNoTemporaryFile) {
  const fs::path target = dir_ / "stats.json";
  put_file(target, "complete");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child writes 100000 bytes through the callback and kills itself before returning, so the
  // atomic write never reaches its final step.
  if (child == 0) {
    (void)write_file_atomic_with(target, [](int fd) -> Status {
      (void)write_all(fd, std::string(100000, 'x'));
      ::raise(SIGKILL);
      return {};
    });
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // WIFSIGNALED confirms that the child died by the signal rather than reaching _exit(0) after a
  // finished write.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(file_text(target), "complete");
  EXPECT_THAT(names_in(dir_), ::testing::ElementsAre("stats.json"));
}

// Eight threads append 200 records each, every record over 300 bytes long. A line that does not
// match the pattern whole means records were interleaved or split. Each thread's numbers must run
// 0, 1, 2 and on in order, and a total of 1600 lines shows that none was lost.
TEST_F(FilesTest, AppendRecordOneLinePerCallUnderConcurrency) {
  const fs::path log = dir_ / "x.log";
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        append_record(log, fmt::format("thread {} record {} {}\n", t, i, std::string(300, 'a' + t)));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream in(file_text(log));
  std::map<int, int> next;  // per thread, the next record index expected
  std::string line;
  int lines = 0;
  // A single digit suffices for the thread because t runs from 0 to 7, and [a-h] covers every 'a'
  // + t.
  static const std::regex kLine(R"(thread (\d) record (\d+) ([a-h]{300}))");
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kLine)) << line.substr(0, 80);
    int t = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[t]++);  // each writer's records stay in order
    EXPECT_EQ(m[3].str(), std::string(300, 'a' + t));
    ++lines;
  }
  EXPECT_EQ(lines, kThreads * kPerThread);
}

// The file is created at 0644 under umask 022 and appended in call order. A missing folder is not
// created, and a folder at the path has no effect and raises no failure.
TEST_F(FilesTest, AppendRecordCreatesFileButNoDirectoryAndIgnoresErrors) {
  UmaskScope um(022);
  append_record(dir_ / "a.log", "one\n");
  append_record(dir_ / "a.log", "two\n");
  EXPECT_EQ(file_text(dir_ / "a.log"), "one\ntwo\n");
  EXPECT_EQ(mode_of(dir_ / "a.log"), 0644u);
  append_record(dir_ / "missing" / "a.log", "x\n");
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
  fs::create_directory(dir_ / "isdir");
  append_record(dir_ / "isdir", "x\n");  // no effect, no failure
}

// Something planted in the log's place is neither written through nor waited on; the record is lost.
TEST_F(FilesTest, AppendRecordWritesOnlyARegularFileAtThePathItself) {
  std::ofstream(dir_ / "target") << "kept";
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> plant;
  };
  // Each plant gets its own log name, so no case sees another's plant.
  const std::vector<Case> cases = {
      {"link to a file", [&](const fs::path& p) { fs::create_symlink(dir_ / "target", p); }},
      {"dangling link", [&](const fs::path& p) { fs::create_symlink(dir_ / "absent", p); }},
      {"FIFO without a reader", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path log = dir_ / (c.name + ".log");
    c.plant(log);
    append_record(log, "record\n");
    EXPECT_EQ(file_text(dir_ / "target"), "kept");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "absent")));
    // What was planted is still at the log path after the append; no regular file was made in its
    // place.
    EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(log)));
  }

  // A FIFO with a reader opens, but fstat shows it is no regular file: nothing reaches the reader.
  const fs::path fifo = dir_ / "read.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening the read end non-blocking returns at once without a writer, and while this reader is
  // open a writer's open of the FIFO can succeed.
  UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader);
  append_record(fifo, "record\n");
  char byte = 0;
  EXPECT_EQ(::read(reader.get(), &byte, 1), 0);  // end of file: no writer is left and nothing was written
}

TEST_F(FilesTest, TimestampedRecordForm) {
  // Each record is "[timestamp] text" plus one newline, with a UTC timestamp ending in +00:00 and
  // an optional 3, 6 or 9 fraction digits. Empty text still makes a line, and spaces and an inner
  // newline are kept as given.
  append_timestamped_record(dir_ / "t.log", "hello world");
  append_timestamped_record(dir_ / "t.log", "");
  append_timestamped_record(dir_ / "t.log", "  multi\nline  ");
  const std::regex form(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00\] hello world\n)"
                        R"(\[[^\]]+\] \n)"
                        R"(\[[^\]]+\]   multi\nline  \n)");
  EXPECT_TRUE(std::regex_match(file_text(dir_ / "t.log"), form)) << file_text(dir_ / "t.log");
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

// Two calls with the same prefix and suffix give different paths in the given folder, each
// starting with the prefix and ending in the suffix. The mode is 0600 under umask 0, so the call
// sets it instead of leaving it to the umask, and the returned descriptor writes into that very
// path.
TEST(CreateUniqueFile, FreshPrivateNamesNeverThroughALink) {
  test::TempDir tmp("qm-unique-");
  test::UmaskScope open_umask(0);
  auto a = create_unique_file(tmp.path(), "quillmarch_isolation", ".nft");
  auto b = create_unique_file(tmp.path(), "quillmarch_isolation", ".nft");
  ASSERT_TRUE(a) << a.error().debug();
  ASSERT_TRUE(b) << b.error().debug();
  EXPECT_NE(a->path, b->path);
  EXPECT_EQ(a->path.parent_path(), tmp.path());
  EXPECT_TRUE(a->path.filename().string().starts_with("quillmarch_isolation"));
  EXPECT_EQ(a->path.extension(), ".nft");
  EXPECT_EQ(test::mode_of(a->path), 0600u);
  ASSERT_TRUE(write_all(a->fd.get(), "x"));
  EXPECT_EQ(test::file_text(a->path), "x");
  // A missing folder fails with ENOENT, displayed with its OS code 2.
  auto missing = create_unique_file(tmp.path() / "none", "p", ".s");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "No such file or directory (os error 2)");
}

// TMPDIR is used when set and non-empty, while an empty or unset TMPDIR gives /tmp. The first two
// guards each sit in a block of their own, so every case starts from its own setting.
TEST(ProcessTempDir, TmpdirWhenSetAndNotEmpty) {
  {
    test::EnvGuard set("TMPDIR", "/var/tmp/x");
    EXPECT_EQ(process_temp_dir(), std::filesystem::path("/var/tmp/x"));
  }
  {
    test::EnvGuard empty("TMPDIR", "");
    EXPECT_EQ(process_temp_dir(), std::filesystem::path("/tmp"));
  }
  test::EnvGuard unset("TMPDIR", std::nullopt);
  EXPECT_EQ(process_temp_dir(), std::filesystem::path("/tmp"));
}

}  // namespace
}  // namespace qm

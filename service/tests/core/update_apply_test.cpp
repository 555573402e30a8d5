/*
 * Tests maybe_apply_staged_update and its helpers against a throwaway tree with two parts. One is
 * a staging root whose subdirectories each hold artifacts, a signed manifest.json and a READY
 * marker. The other is an install root, where a version is copied into a directory named after its
 * version and the `current` and `previous` symlinks are switched. The fixture loads a test signing
 * key in SetUp, builds and signs manifests, and writes staging directories. The snapshot helper
 * records whole trees so a test can prove that a failed or no-op apply left them byte for byte
 * unchanged. ensure_safe_rel_path, chmod_if_binary, atomic_symlink_swap and cleanup_staging are
 * also checked alone, with the exact system error texts they return.
 */
#include "core/update_apply.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "qm/json.hpp"
#include "qm/sys/files.hpp"
#include "qm/sys/sha256.hpp"
#include "qm/trust/base64.hpp"
#include "qm/trust/manifest.hpp"
#include "support/capture.hpp"
#include "support/signing.hpp"
#include "support/temp_dir.hpp"
#include "support/version.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test::file_text;
using test::kVersion;
using test::mode_of;

// Creates missing parents and truncates any earlier content. A failed ASSERT here only returns
// from this helper, so the calling test keeps running with the failure recorded.
void write_text(const fs::path& path, const std::string& data, mode_t mode = 0644) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  // An explicit chmod gives the exact bits the mode tests expect: the stream creates files under
  // the umask and keeps the old bits of a file that already existed.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// Returns the link's stored text without resolving it. For a missing path or a non-link it returns
// "<no link>" instead of throwing, so a failed comparison prints something readable.
std::string link_text(const fs::path& link) {
  std::error_code ec;
  fs::path target = fs::read_symlink(link, ec);
  return ec ? "<no link>" : target.string();
}

// Sets access and modification time to the same whole second. With flag 0 a symlink is followed.
// Tests use this to make the age order of staging directories deterministic.
void set_mtime(const fs::path& path, time_t seconds) {
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Everything below a directory without following links: relative path -> kind, mode and content or link text.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // Keys are paths relative to `root`, so a tree renamed to "{name}.refused" still compares equal
  // to its snapshot taken under the old name.
  std::map<std::string, std::string> out;
  std::error_code ec;
  // symlink_status makes a root that is itself a link count as present. A missing root gives an
  // empty map, which is how tests check that a directory is gone.
  if (!fs::exists(fs::symlink_status(root, ec))) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    // lstat reports the entry itself rather than a link's target; the iterator also does not
    // descend into linked directories.
    struct stat st {};
    ::lstat(p.c_str(), &st);
    // The full st_mode in decimal holds both the file type and the permission bits, so a change of
    // either changes the recorded string.
    std::string what = std::to_string(st.st_mode);
    if (S_ISLNK(st.st_mode)) what += " -> " + link_text(p);
    if (S_ISREG(st.st_mode)) what += " " + file_text(p);
    out[fs::relative(p, root).string()] = what;
  }
  return out;
}

// A staged file: its name in the manifest, content and permission bits in the staging directory.
struct StagedFile {
  // The name as it goes into the manifest; it may hold anything the refusal tests need, including
  // separators or control bytes.
  std::string name;
  std::string content;
  // Bits written in staging only; the installed mode is decided by the code under test.
  mode_t mode = 0644;
};

class UpdateApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(QM_TEST_SIGNING_KEY).empty()) GTEST_SKIP() << "built with a supplied verification key";
    // Only paths are computed here; neither directory exists until a test stages something or
    // apply creates the install root.
    staging_root_ = root_ / "staging";
    install_root_ = root_ / "opt" / "agent";

    // A key that fails to parse stops the test before any manifest is signed.
    key_ = test::read_private_key(test::file_text(QM_TEST_SIGNING_KEY));
    ASSERT_NE(key_, nullptr) << QM_TEST_SIGNING_KEY;
  }
  void TearDown() override {
    // Only freed when SetUp got as far as loading it; a skipped or failed SetUp leaves nullptr.
    if (key_) EVP_PKEY_free(key_);
  }

  void sign(ManifestSigned& m) { test::sign_manifest(key_, m); }

  // Each artifact carries the byte size and SHA-256 of its content. The result is unsigned:
  // callers sign it last, and tests that change a field after signing exercise the signature
  // check.
  static ManifestSigned manifest_for(const std::string& version, const std::vector<StagedFile>& files) {
    ManifestSigned m = test::manifest_header(version);
    for (const auto& f : files) {
      m.artifacts.push_back(
          {f.name, f.content.size(), sha256_hex(f.content), "https://updates.example/" + version + "/" + f.name});
    }
    return m;
  }

  // The service is staged 0600 so the install tests can see it raised to 0755.
  static std::vector<StagedFile> default_files(const std::string& version) {
    return {{"quillmarch-service", "#!/bin/sh\necho service " + version + "\n", 0600},
            {"quillmarch-tray", "tray " + version, 0644}};
  }

  // Writes a ready staging directory `dir_name` holding `files` and the (already signed) manifest.
  fs::path stage_manifest(const std::string& dir_name, const ManifestSigned& m, const std::vector<StagedFile>& files,
                          bool ready = true) {
    // For stage() the directory name equals the version; refusal tests pass other names such as
    // "x".
    const fs::path dir = staging_root_ / dir_name;
    fs::create_directories(dir);
    for (const auto& f : files) write_text(dir / f.name, f.content, f.mode);
    // The manifest is written exactly as given and never re-signed here.
    write_text(dir / "manifest.json", to_pretty(to_json(m)));
    // An artifact named READY doubles as the marker.
    if (ready && !fs::exists(dir / "READY")) write_text(dir / "READY", "ready\n");
    return dir;
  }

  fs::path stage(const std::string& version, std::vector<StagedFile> files = {}) {
    // An empty list means the two default files for this version.
    if (files.empty()) files = default_files(version);
    ManifestSigned m = manifest_for(version, files);
    sign(m);
    return stage_manifest(version, m, files);
  }

  Result<bool> apply() { return maybe_apply_staged_update(staging_root_, install_root_); }

  fs::path version_dir(const std::string& version) const { return install_root_ / version; }
  // Both return raw link text, so tests compare with exact strings such as
  // version_dir(...).string().
  std::string current() const { return link_text(install_root_ / "current"); }
  std::string previous() const { return link_text(install_root_ / "previous"); }

  // Declared before root_ on purpose: members are initialized in declaration order, so root_ reads
  // the path of a directory that already exists.
  test::TempDir tmp_{"qm-update-apply-"};
  fs::path root_ = tmp_.path();
  fs::path staging_root_;
  fs::path install_root_;
  EVP_PKEY* key_ = nullptr;
};

TEST_F(UpdateApplyTest, NothingStagedChangesNothing) {
  // Nothing is staged yet, not even the staging root: apply reports false and must not create the
  // install root.
  auto r = apply();
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_FALSE(*r);
  EXPECT_FALSE(test::exists_no_follow(install_root_));

  // Directories lacking READY or manifest.json are not ready: what a staging or a clean-up cut short by a kill
  // left. They are removed at start; a plain file, a link (and the folder it names) and a refused directory stay.
  const fs::path no_ready = stage_manifest("no-ready", manifest_for("2.0.0", {}), {}, false);
  fs::create_directories(staging_root_ / "no-manifest");
  write_text(staging_root_ / "no-manifest" / "READY", "ready\n");
  // Neither READY nor manifest.json, as a removal cut short would leave.
  write_text(staging_root_ / "half-removed" / "quillmarch-tray", "tray");
  write_text(staging_root_ / "a-file", "x");
  write_text(root_ / "elsewhere" / "keep", "k");
  // Removal must not follow this link: the file in `elsewhere` is checked below to survive.
  fs::create_directory_symlink(root_ / "elsewhere", staging_root_ / "a-link");
  // A refused directory lacks READY too, yet is kept because of its suffix.
  write_text(staging_root_ / ("old" + std::string(kRefusedSuffix)) / "manifest.json", "{}");
  r = apply();
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_FALSE(*r);
  for (const char* gone : {"no-ready", "no-manifest", "half-removed"})
    EXPECT_FALSE(test::exists_no_follow(staging_root_ / gone)) << gone;
  for (const std::string& kept : std::vector<std::string>{"a-file", "a-link", "old" + std::string(kRefusedSuffix)})
    EXPECT_TRUE(test::exists_no_follow(staging_root_ / kept)) << kept;
  EXPECT_EQ(test::file_text(root_ / "elsewhere" / "keep"), "k");
  EXPECT_FALSE(test::exists_no_follow(install_root_));
}

TEST_F(UpdateApplyTest, FirstInstallCopiesTheVersionAndCreatesCurrent) {
  const fs::path staged = stage("1.3.0");
  const std::string staged_manifest = file_text(staged / "manifest.json");

  auto r = apply();
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_TRUE(*r);
  EXPECT_EQ(current(), version_dir("1.3.0").string());
  EXPECT_FALSE(test::exists_no_follow(install_root_ / "previous"));
  EXPECT_FALSE(test::exists_no_follow(install_root_ / "current.tmp"));
  // The work directory is named "." + version + ".tmp"; it must be gone once the version is in
  // place.
  EXPECT_FALSE(test::exists_no_follow(install_root_ / ".1.3.0.tmp"));
  // The staged directory is consumed on success while the staging root itself stays.
  EXPECT_FALSE(test::exists_no_follow(staged));
  EXPECT_TRUE(fs::is_directory(staging_root_));

  for (const auto& f : default_files("1.3.0")) {
    EXPECT_EQ(file_text(install_root_ / "current" / f.name), f.content) << f.name;
  }
  EXPECT_EQ(file_text(version_dir("1.3.0") / "manifest.json"), staged_manifest);
  // Staged as 0600, installed as 0755.
  EXPECT_EQ(mode_of(version_dir("1.3.0") / "quillmarch-service"), 0755u);
}

// An install root (or its parent) that the operator moved elsewhere and linked: the install, the switch to an
// existing version and a start that finds `current` already on the staged version all go through the links.
TEST_F(UpdateApplyTest, ALinkedInstallRootIsInstalledThrough) {
  struct Case {
    const char* name;
    fs::path link;  // the path that is a link to `moved`
  };
  const fs::path moved = root_ / "other-disk" / "agent";
  for (const Case& c :
       {Case{"install root a link", install_root_}, Case{"its parent a link", install_root_.parent_path()}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "opt");
    fs::remove_all(root_ / "other-disk");
    // Worked case: when the install root is the link, it points to root/other-disk/agent; when its
    // parent is, root/opt points to root/other-disk/opt, so the install root resolves through it.
    const fs::path real = c.link == install_root_ ? moved : moved.parent_path() / "opt";
    fs::create_directories(real);
    fs::create_directories(c.link.parent_path());
    fs::create_directory_symlink(real, c.link);

    stage("1.3.0");
    auto r = apply();
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_TRUE(*r);
    EXPECT_EQ(current(), version_dir("1.3.0").string());
    // The install must write through the link, not replace it with a real directory.
    EXPECT_TRUE(fs::is_symlink(c.link));
    // A start that finds `current` already on the staged version only removes the staging directory.
    const fs::path again = stage("1.3.0");
    r = apply();
    ASSERT_TRUE(r) << r.error().debug();
    // false: `current` already names 1.3.0, so only the staging directory is removed.
    EXPECT_FALSE(*r);
    EXPECT_FALSE(test::exists_no_follow(again));
    // A second version, then back to the first, which exists: the links switch.
    stage("1.4.0");
    // value_or(false) turns an error into a failed assertion instead of an exception from value().
    ASSERT_TRUE(apply().value_or(false));
    stage("1.3.0");
    ASSERT_TRUE(apply().value_or(false));
    EXPECT_EQ(current(), version_dir("1.3.0").string());
    EXPECT_EQ(previous(), version_dir("1.4.0").string());
    for (const auto& f : default_files("1.3.0"))
      EXPECT_EQ(file_text(install_root_ / "current" / f.name), f.content) << f.name;
  }
}

TEST_F(UpdateApplyTest, InstalledFileModes) {
  // The table pairs staged bits with expected installed bits. Lower-case .json, .txt and .bf files
  // and READY keep their bits, while the rest become 0755. Only the last extension counts, and
  // case matters: notes.txt.sig and upper.JSON both become 0755.
  const std::vector<StagedFile> files = {
      {"program", "p", 0600},   {"lib.so", "l", 0700},      {"config.json", "c", 0600}, {"notes.txt", "n", 0640},
      {"hashes.bf", "b", 0604}, {"READY", "ready\n", 0600}, {"upper.JSON", "u", 0600},  {"notes.txt.sig", "s", 0600},
  };
  const std::map<std::string, mode_t> want = {
      {"program", 0755},   {"lib.so", 0755}, {"config.json", 0600}, {"notes.txt", 0640},
      {"hashes.bf", 0604}, {"READY", 0600},  {"upper.JSON", 0755},  {"notes.txt.sig", 0755},
  };
  stage("1.3.0", files);
  auto r = apply();
  ASSERT_TRUE(r) << r.error().debug();
  for (const auto& [name, mode] : want) EXPECT_EQ(mode_of(version_dir("1.3.0") / name), mode) << name;
}

TEST_F(UpdateApplyTest, SecondInstallRecordsThePreviousTarget) {
  stage("1.3.0");
  ASSERT_TRUE(apply().value());
  stage("1.4.0");
  auto r = apply();
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_TRUE(*r);
  EXPECT_EQ(current(), version_dir("1.4.0").string());
  EXPECT_EQ(previous(), version_dir("1.3.0").string());
  // Installing a newer version never deletes older version directories.
  EXPECT_TRUE(fs::is_directory(version_dir("1.3.0")));  // old versions stay

  // `previous` takes the exact text `current` held, whatever its form.
  fs::remove(install_root_ / "current");
  // The text is not normalized, and the path it names need not exist.
  fs::create_symlink("some//odd/../text", install_root_ / "current");
  stage("1.5.0");
  ASSERT_TRUE(apply().value());
  // The copied text is byte for byte what `current` held.
  EXPECT_EQ(previous(), "some//odd/../text");
}

TEST_F(UpdateApplyTest, ExistingVersionDirectoryIsReusedUnchanged) {
  // The version directory exists with unrelated content; apply must switch links to it without
  // copying artifacts in.
  fs::create_directories(version_dir("1.3.0"));
  write_text(version_dir("1.3.0") / "marker", "already here");
  fs::create_directories(version_dir(kVersion));
  // `current` points at another version so that a switch is needed.
  fs::create_directory_symlink(version_dir(kVersion), install_root_ / "current");
  const auto installed = snapshot(version_dir("1.3.0"));
  const fs::path staged = stage("1.3.0");

  auto r = apply();
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_TRUE(*r);
  EXPECT_EQ(current(), version_dir("1.3.0").string());
  EXPECT_EQ(previous(), version_dir(kVersion).string());
  // The marker is still there and no staged files were added.
  EXPECT_EQ(snapshot(version_dir("1.3.0")), installed);
  EXPECT_FALSE(test::exists_no_follow(staged));
}

TEST_F(UpdateApplyTest, CurrentAlreadyAtTheStagedVersionOnlyRemovesStaging) {
  const std::string dir = version_dir("1.3.0").string();
  for (const std::string& text :
       {dir, dir + "/", install_root_.string() + "//1.3.0", install_root_.string() + "/./1.3.0//"}) {
    SCOPED_TRACE(text);
    fs::create_directories(version_dir("1.3.0"));
    std::error_code ec;
    fs::remove(install_root_ / "current", ec);
    fs::create_symlink(text, install_root_ / "current");
    // Includes the link text, so equality below proves `current` was not rewritten.
    const auto before = snapshot(install_root_);
    const fs::path staged = stage("1.3.0");

    auto r = apply();
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_FALSE(*r);
    EXPECT_EQ(snapshot(install_root_), before);
    EXPECT_FALSE(test::exists_no_follow(staged));
  }
}

TEST_F(UpdateApplyTest, NewestReadyDirectoryWins) {
  const fs::path old_dir = stage("1.3.0");
  const fs::path new_dir = stage("1.4.0");
  const fs::path not_ready = stage_manifest("1.5.0", manifest_for("1.5.0", {}), {}, false);
  // Ages 1000 < 2000 < 3000: the newest directory is the one that is not ready.
  set_mtime(old_dir, 1000);
  set_mtime(new_dir, 2000);
  set_mtime(not_ready, 3000);

  ASSERT_TRUE(apply().value());
  EXPECT_EQ(current(), version_dir("1.4.0").string());
  EXPECT_FALSE(test::exists_no_follow(new_dir));
  // The older ready directory is left for a later start.
  EXPECT_TRUE(fs::is_directory(old_dir));
  // The newer folder that is not ready is never taken; it is removed as left unfinished.
  EXPECT_FALSE(test::exists_no_follow(not_ready));

  // The next start takes the one left.
  ASSERT_TRUE(apply().value());
  EXPECT_EQ(current(), version_dir("1.3.0").string());
  EXPECT_EQ(previous(), version_dir("1.4.0").string());
  EXPECT_FALSE(test::exists_no_follow(old_dir));
  // Both ready directories were consumed, so nothing remains to apply.
  EXPECT_FALSE(apply().value());
}

TEST_F(UpdateApplyTest, EqualTimesTakeTheOneListedLast) {
  std::vector<fs::path> dirs = {stage("1.3.0"), stage("1.4.0"), stage("1.5.0")};
  for (const auto& d : dirs) set_mtime(d, 5000);
  // The listing order depends on the file system, so the test reads it instead of assuming one.
  std::vector<fs::path> listed;
  for (const auto& e : fs::directory_iterator(staging_root_)) listed.push_back(e.path());
  ASSERT_EQ(listed.size(), 3u);

  ASSERT_TRUE(apply().value());
  // With equal times, the last entry listed wins.
  EXPECT_EQ(current(), (install_root_ / listed.back().filename()).string());
  EXPECT_FALSE(test::exists_no_follow(listed.back()));
}

TEST_F(UpdateApplyTest, LeftoverWorkDirectoryIsRebuilt) {
  // Junk in the work directory from an earlier attempt.
  write_text(install_root_ / ".1.3.0.tmp" / "junk", "from a failed attempt");
  stage("1.3.0");
  ASSERT_TRUE(apply().value());
  EXPECT_FALSE(test::exists_no_follow(install_root_ / ".1.3.0.tmp"));
  // The work directory is rebuilt from scratch, so earlier junk never reaches the installed
  // version.
  EXPECT_FALSE(test::exists_no_follow(version_dir("1.3.0") / "junk"));
  EXPECT_TRUE(fs::is_regular_file(version_dir("1.3.0") / "quillmarch-service"));
}

TEST_F(UpdateApplyTest, FailedLinkSwitchIsFinishedByTheNextAttempt) {
  stage("1.3.0");
  // A directory in the temporary link's place makes the switch fail after the version was moved into place.
  write_text(install_root_ / "current.tmp" / "blocker", "x");
  auto r = apply();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "File exists (os error 17)");
  // The version directory was already moved into place before the switch failed.
  EXPECT_TRUE(fs::is_directory(version_dir("1.3.0")));
  EXPECT_FALSE(test::exists_no_follow(install_root_ / "current"));
  // Staging is kept on a non-refusal failure so the next start can retry.
  EXPECT_TRUE(fs::is_directory(staging_root_ / "1.3.0"));

  fs::remove_all(install_root_ / "current.tmp");
  // The retry reuses the existing version directory and only creates `current`.
  r = apply();
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_TRUE(*r);
  EXPECT_EQ(current(), version_dir("1.3.0").string());
  EXPECT_FALSE(test::exists_no_follow(staging_root_ / "1.3.0"));
}

// Every refusal leaves the install root as it was and renames the staging directory "{name}.refused" with its
// content unchanged, saying so in one line; the next start finds nothing to install.
TEST_F(UpdateApplyTest, RefusedManifestsChangeNothingAndAreSetAside) {
  struct Case {
    std::string what;
    std::function<fs::path()> prepare;  // stages the directory, returns it
    std::vector<std::string> chain;     // expected error texts, outermost first; empty: check `outer` only
    std::string outer;
  };
  const std::vector<StagedFile> files = default_files("1.3.0");
  const std::vector<Case> cases = {
      {"tampered manifest",
       [&] {
         // Signed first, then changed, so the signature no longer matches.
         ManifestSigned m = manifest_for("1.3.0", files);
         sign(m);
         m.notes = "changed after signing";
         return stage_manifest("1.3.0", m, files);
       },
       {"verify staged manifest signature", "manifest signature verification failed"},
       ""},
      {"artifact content differs from the manifest",
       [&] {
         ManifestSigned m = manifest_for("1.3.0", files);
         sign(m);
         std::vector<StagedFile> changed = files;
         changed[1].content = "tray 1.3.0 but changed";
         return stage_manifest("1.3.0", m, changed);
       },
       {fmt::format("sha256 mismatch for staged artifact quillmarch-tray (got {}, want {})",
                    sha256_hex("tray 1.3.0 but changed"), sha256_hex(files[1].content))},
       ""},
      {"version escapes the install root",
       [&] {
         // A version that would climb out of the install root; it is staged under the plain name
         // "x".
         ManifestSigned m = manifest_for("../x", files);
         sign(m);
         return stage_manifest("x", m, files);
       },
       {"staged manifest field `version` is not a plain file name: \"../x\""},
       ""},
      {"version is empty",
       [&] {
         ManifestSigned m = manifest_for("", files);
         sign(m);
         return stage_manifest("x", m, files);
       },
       {"staged manifest field `version` is not a plain file name: \"\""},
       ""},
      {"version with a line feed",
       [&] {
         ManifestSigned m = manifest_for("1.3\n0", files);
         sign(m);
         return stage_manifest("x", m, files);
       },
       {"staged manifest field `version` is not a plain file name: \"1.3\\n0\""},
       ""},
      {"artifact name with a control character",
       [&] {
         std::vector<StagedFile> named = files;
         named[1].name = "quillmarch-tray\x1b";
         ManifestSigned m = manifest_for("1.3.0", named);
         sign(m);
         return stage_manifest("1.3.0", m, named);
       },
       {"staged manifest field `artifacts[1].name` is not a plain file name: \"quillmarch-tray\\u{1b}\""},
       ""},
      {"artifact name with a sub-directory",
       [&] {
         std::vector<StagedFile> nested = files;
         nested.push_back({"bin/helper", "helper", 0755});
         ManifestSigned m = manifest_for("1.3.0", nested);
         sign(m);
         return stage_manifest("1.3.0", m, nested);
       },
       {"staged manifest field `artifacts[2].name` is not a plain file name: \"bin/helper\""},
       ""},
      {"absolute artifact name",
       [&] {
         write_text(root_ / "outside", "secret");
         ManifestSigned m = manifest_for("1.3.0", files);
         // The absolute path makes the message depend on the temp directory, so only its prefix is
         // checked.
         m.artifacts[0].name = (root_ / "outside").string();
         m.artifacts[0].sha256 = sha256_hex("secret");
         sign(m);
         return stage_manifest("1.3.0", m, files);
       },
       {},
       "staged manifest field `artifacts[0].name` is not a plain file name: "},
      {"artifact name \"..\"",
       [&] {
         ManifestSigned m = manifest_for("1.3.0", files);
         m.artifacts[1].name = "..";
         sign(m);
         return stage_manifest("1.3.0", m, files);
       },
       {"staged manifest field `artifacts[1].name` is not a plain file name: \"..\""},
       ""},
      {"missing artifact",
       [&] {
         ManifestSigned m = manifest_for("1.3.0", files);
         sign(m);
         // Only the service file is written, though the manifest lists both.
         return stage_manifest("1.3.0", m, {files[0]});
       },
       {},
       "missing expected artifact "},
      {"artifact is a directory",
       [&] {
         ManifestSigned m = manifest_for("1.3.0", files);
         sign(m);
         fs::path dir = stage_manifest("1.3.0", m, {files[0]});
         // A directory stands where the tray file should be; reading it fails with a "read ..."
         // error.
         fs::create_directories(dir / "quillmarch-tray");
         return dir;
       },
       {},
       "read "},
      {"manifest is not a ManifestSigned",
       [&] {
         fs::path dir = staging_root_ / "1.3.0";
         // Lacks the fields of a signed manifest and is written without artifacts, so parsing
         // fails.
         write_text(dir / "manifest.json", R"({"product":"quillmarch"})");
         write_text(dir / "READY", "ready\n");
         return dir;
       },
       {},
       "parse staged manifest"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    // Each case starts from empty staging and install trees.
    fs::remove_all(root_ / "staging", ec);
    fs::remove_all(root_ / "opt", ec);
    // An installed version that must stay current.
    write_text(version_dir(kVersion) / "quillmarch-service", "old");
    // `current` points at the installed version, which every refusal must leave untouched.
    fs::create_directory_symlink(version_dir(kVersion), install_root_ / "current");
    const fs::path staged = c.prepare();
    // The refusal name is the staged path with ".refused" appended.
    const fs::path refused = staged.string() + ".refused";
    const auto install_before = snapshot(install_root_);
    const auto staging_before = snapshot(staged);

    test::CapturedStderr captured;
    auto r = apply();
    const std::string err = captured.take();
    ASSERT_FALSE(r);
    if (!c.chain.empty()) {
      EXPECT_EQ(r.error().chain(), c.chain) << r.error().debug();
    } else {
      EXPECT_EQ(r.error().display().rfind(c.outer, 0), 0u) << r.error().debug();
    }
    // One line on stderr that names both paths.
    EXPECT_EQ(err, "Staged update refused; moved " + staged.string() + " to " + refused.string() + "\n");
    EXPECT_EQ(snapshot(install_root_), install_before);
    EXPECT_FALSE(test::exists_no_follow(staged));
    // The content moved unchanged; only the directory name changed.
    EXPECT_EQ(snapshot(refused), staging_before);

    // The next start runs the installed version.
    test::CapturedStderr captured_next;
    r = apply();
    // The second start refuses nothing again, so it writes nothing and returns false.
    EXPECT_EQ(captured_next.take(), "");
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_FALSE(*r);
    EXPECT_EQ(snapshot(install_root_), install_before);
    EXPECT_EQ(snapshot(refused), staging_before);
  }
}

// A refused directory is never a candidate again, even when it is ready, valid and the newest; the same version
// refused once more replaces the earlier refusal.
TEST_F(UpdateApplyTest, RefusedDirectoriesAreNeverTakenAgain) {
  const fs::path valid = stage("1.4.0");
  // Renamed by hand: a valid, ready directory with the refusal suffix.
  fs::rename(valid, staging_root_ / "1.4.0.refused");
  // Newest of the two, so only the suffix can keep it from being taken.
  set_mtime(staging_root_ / "1.4.0.refused", 3000);
  const fs::path older = stage("1.3.0");
  set_mtime(older, 1000);
  ASSERT_TRUE(apply().value());
  EXPECT_EQ(current(), version_dir("1.3.0").string());
  EXPECT_FALSE(apply().value());
  EXPECT_TRUE(fs::is_regular_file(staging_root_ / "1.4.0.refused" / "READY"));
  EXPECT_FALSE(test::exists_no_follow(version_dir("1.4.0")));

  // 1.4.0 staged again, this time with a changed artifact: refused, and its folder takes the old one's place.
  const std::vector<StagedFile> files = default_files("1.4.0");
  ManifestSigned m = manifest_for("1.4.0", files);
  sign(m);
  std::vector<StagedFile> changed = files;
  changed[0].content = "changed";
  // The manifest hashes the default content, but the service file differs, so the hash check
  // refuses it.
  stage_manifest("1.4.0", m, changed);
  test::CapturedStderr captured;
  auto r = apply();
  (void)captured.take();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display().rfind("sha256 mismatch for staged artifact quillmarch-service", 0), 0u)
      << r.error().debug();
  EXPECT_FALSE(test::exists_no_follow(staging_root_ / "1.4.0"));
  // The new refusal replaced the older 1.4.0.refused folder: it holds "changed".
  EXPECT_EQ(file_text(staging_root_ / "1.4.0.refused" / "quillmarch-service"), "changed");
  EXPECT_EQ(current(), version_dir("1.3.0").string());
}

TEST_F(UpdateApplyTest, ErrorTextsOfTheFileSystem) {
  // A staging root that is not a directory cannot be listed.
  write_text(staging_root_, "not a directory");
  auto r = apply();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(),
            (std::vector<std::string>{"read_dir " + staging_root_.string(), "Not a directory (os error 20)"}));
  fs::remove(staging_root_);

  // A staged manifest that is a FIFO, a device or too large is refused without waiting or reading it whole.
  {
    const fs::path dir = staging_root_ / "1.3.0";
    const fs::path manifest = dir / "manifest.json";
    struct Case {
      std::function<void()> make;
      std::string cause;
    };
    // Each case makes manifest.json something that must not be read as a normal file.
    const Case cases[] = {
        {[&] { ASSERT_EQ(::mkfifo(manifest.c_str(), 0600), 0); }, "not a regular file"},
        {[&] { fs::create_symlink("/dev/zero", manifest); }, "not a regular file"},
        {[&] {
           write_text(manifest, "{}");
           // One byte over the limit, which the expected text puts at 1048576 bytes.
           fs::resize_file(manifest, kMaxStateFileBytes + 1);
         },
         "file larger than 1048576 bytes"},
    };
    for (const auto& c : cases) {
      // Each refusal sets the folder aside, so every case stages a fresh one.
      fs::create_directories(dir);
      write_text(dir / "READY", "ready\n");
      c.make();
      test::CapturedStderr captured;
      r = apply();
      (void)captured.take();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().chain(), (std::vector<std::string>{"read " + manifest.string(), c.cause}));
      // Refused, so the folder was moved aside.
      EXPECT_FALSE(fs::exists(dir));
      fs::remove_all(dir.string() + ".refused");
    }
  }

  // A missing-artifact error names the staged path plainly.
  {
    const std::vector<StagedFile> files = default_files("1.3.0");
    ManifestSigned m = manifest_for("1.3.0", files);
    sign(m);
    const fs::path dir = stage_manifest("1.3.0", m, {files[0]});
    test::CapturedStderr captured;
    r = apply();
    (void)captured.take();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(),
              std::vector<std::string>{"missing expected artifact " + (dir / "quillmarch-tray").string()});
    fs::remove_all(dir.string() + ".refused");
  }

  // An install root below a file cannot be created: the bare system error.
  stage("1.3.0");
  write_text(root_ / "blocker", "x");
  // The install root lies below a regular file, so creating it fails with ENOTDIR. The error
  // carries no context.
  r = maybe_apply_staged_update(staging_root_, root_ / "blocker" / "agent");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), std::vector<std::string>{"Not a directory (os error 20)"});
  // This failure is not a refusal, so the staged directory stays for a later start.
  EXPECT_TRUE(fs::is_directory(staging_root_ / "1.3.0"));
}

// From the cases: "." components are accepted, and only a whole ".." component is refused, so
// "a..b" and "..." pass. An absolute path is refused with its own message, and empty components as
// in "a//../b" do not hide a "..".
TEST(EnsureSafeRelPath, AbsoluteAndParentComponentsAreRefused) {
  struct Case {
    std::string name;
    std::string error;  // empty: accepted
  } cases[] = {
      {"quillmarch-service", ""},
      {"bin/helper", ""},
      {"./a", ""},
      {"a/./b", ""},
      {"a..b", ""},
      {"...", ""},
      {"/etc/passwd", "artifact name is absolute path: /etc/passwd"},
      {"..", "artifact name contains '..': .."},
      {"a/../b", "artifact name contains '..': a/../b"},
      {"a/..", "artifact name contains '..': a/.."},
      {"a//../b", "artifact name contains '..': a//../b"},
  };
  for (const auto& c : cases) {
    auto r = ensure_safe_rel_path(c.name);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().chain(), std::vector<std::string>{c.error}) << c.name;
    }
  }
}

TEST(ChmodIfBinary, MissingPathIsSuccessAndErrorsAreTheSystems) {
  const test::TempDir tmp("qm-chmod-");
  const fs::path& dir = tmp.path();
  // An absent path counts as success, and nothing is created.
  EXPECT_TRUE(chmod_if_binary(dir / "missing"));
  EXPECT_FALSE(test::exists_no_follow(dir / "missing"));
  // A link to a file is followed.
  write_text(dir / "target", "t", 0600);
  fs::create_symlink(dir / "target", dir / "link");
  // The link is followed, so the target's mode changes to 0755.
  EXPECT_TRUE(chmod_if_binary(dir / "link"));
  EXPECT_EQ(mode_of(dir / "target"), 0755u);
  // Nothing exists below a file either (ENOTDIR).
  EXPECT_TRUE(chmod_if_binary(dir / "target" / "x"));
}

class SymlinkSwapTest : public ::testing::Test {
 protected:
  test::TempDir tmp_{"qm-swap-"};
  fs::path dir_ = tmp_.path();
};

TEST_F(SymlinkSwapTest, SwapsAndRecordsThePreviousTarget) {
  const fs::path link = dir_ / "current";
  const fs::path prev = dir_ / "previous";
  // No earlier link exists, so `previous` is not created.
  ASSERT_TRUE(atomic_symlink_swap("/versions/1", link, prev));
  EXPECT_EQ(link_text(link), "/versions/1");
  EXPECT_FALSE(test::exists_no_follow(prev));

  // A stale temporary link is replaced.
  fs::create_symlink("/stale", dir_ / "current.tmp");
  ASSERT_TRUE(atomic_symlink_swap("/versions/2", link, prev));
  EXPECT_EQ(link_text(link), "/versions/2");
  EXPECT_EQ(link_text(prev), "/versions/1");
  EXPECT_FALSE(test::exists_no_follow(dir_ / "current.tmp"));

  // Each swap overwrites `previous` with the target `current` had just before.
  ASSERT_TRUE(atomic_symlink_swap("/versions/3", link, prev));
  EXPECT_EQ(link_text(prev), "/versions/2");
}

TEST_F(SymlinkSwapTest, FailuresAreTheSystemsErrors) {
  // `link` is a non-empty directory: the rename fails and the temporary link stays.
  write_text(dir_ / "current" / "file", "x");
  // No earlier link exists, so `previous` is never touched while the rename fails.
  auto r = atomic_symlink_swap("/versions/1", dir_ / "current", dir_ / "previous");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain().size(), 1u);
  EXPECT_TRUE(r.error().os_code().has_value());
  // The temporary link is left in place; a later swap replaces it, as tested above.
  EXPECT_EQ(link_text(dir_ / "current.tmp"), "/versions/1");
  EXPECT_FALSE(test::exists_no_follow(dir_ / "previous"));

  // `previous` cannot be replaced (a non-empty directory): the error comes before `link` changes.
  fs::create_symlink("/versions/0", dir_ / "cur");
  write_text(dir_ / "prev" / "file", "x");
  // Replacing `previous` fails with EEXIST (17) before `cur` is changed, so the old target stays.
  r = atomic_symlink_swap("/versions/1", dir_ / "cur", dir_ / "prev");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), std::vector<std::string>{"File exists (os error 17)"});
  EXPECT_EQ(link_text(dir_ / "cur"), "/versions/0");
}

TEST_F(SymlinkSwapTest, CleanupStagingRemovesTheTreeAndIgnoresErrors) {
  write_text(dir_ / "staged" / "sub" / "file", "x");
  // Returns nothing: errors are ignored, including a path that never existed.
  cleanup_staging(dir_ / "staged");
  EXPECT_FALSE(test::exists_no_follow(dir_ / "staged"));
  cleanup_staging(dir_ / "never-there");
}

}  // namespace
}  // namespace qm

/*
 * Tests real_main, updater_main, restart_agent, ensure_executable and the pid wait against
 * temporary staging and install folders. The fixture's host records each log line in records_,
 * captures each systemctl argv in runs_ and returns run_result_ instead of spawning anything.
 * on_record_ fires synchronously on every record, so a test can change files exactly at one step
 * of a run. Outcomes are judged by comparing folder snapshots, file modes and backup folders, and
 * by the order of records.
 */
#include "updater/apply.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "qm/json.hpp"
#include "qm/sys/sha256.hpp"
#include "qm/trust/base64.hpp"
#include "qm/trust/manifest.hpp"
#include "support/signing.hpp"
#include "support/temp_dir.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::file_text;
using test::mode_of;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The explicit chmod sets exact bits regardless of the umask applied when the stream creates the
// file. The ASSERT ends only this helper, not the calling test.
void write_bytes(const fs::path& path, const std::string& data, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// Everything below a directory without following links: relative path -> mode and content.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // Keys are paths relative to the root, so two snapshots of the same tree compare equal only when
  // every entry's mode and content match.
  std::map<std::string, std::string> out;
  std::error_code ec;
  // A missing root gives an empty map, which is how refusals are shown to leave no install folder
  // behind. symlink_status counts a link root as existing.
  if (!fs::exists(fs::symlink_status(root, ec))) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::string what = std::to_string(st.st_mode);
    // Only regular files contribute content. Folders and other entries are compared by mode alone.
    if (S_ISREG(st.st_mode)) what += " " + file_text(it->path());
    out[fs::relative(it->path(), root).string()] = what;
  }
  return out;
}

// A staged file: its name in the manifest, content and permission bits.
struct StagedFile {
  std::string name;
  std::string content;
  // Applied with chmod when the file is staged, so tests can check which bits survive
  // installation.
  mode_t mode = 0644;
};

class UpdaterApplyTest : public ::testing::Test {
 public:
  void SetUp() override {
    // Without a test signing key the fixture cannot produce manifests that the built-in
    // verification accepts, so every fixture test is skipped.
    if (std::string(QM_TEST_SIGNING_KEY).empty()) GTEST_SKIP() << "built with a supplied verification key";
    key_ = test::read_private_key(file_text(QM_TEST_SIGNING_KEY));
    ASSERT_NE(key_, nullptr) << QM_TEST_SIGNING_KEY;
    fs::create_directories(staging_);
    args_.apply = staging_;
    args_.install_dir = install_;
    // Records go to records_ first, then to the hook. A hook reacting to a record therefore runs
    // before real_main takes the next step.
    host_.log = [this](const std::string& line) {
      records_.push_back(line);
      if (on_record_) on_record_(line);
    };
    // No process is started: every call is remembered and answered with whatever run_result_ holds
    // at that moment.
    host_.run = [this](const std::vector<std::string>& argv) -> Result<ProcessOutput> {
      runs_.push_back(argv);
      return run_result_;
    };
    // A zero exit code makes the fake systemctl report success unless a test replaces run_result_.
    run_result_->exit_code = 0;
  }
  void TearDown() override {
    if (key_) EVP_PKEY_free(key_);
  }

  // Each entry's size and sha256 are taken from the content, so a manifest built here matches the
  // files staged from the same list.
  static ManifestSigned manifest_for(const std::vector<StagedFile>& files, const std::string& version = "1.3.0") {
    ManifestSigned m = test::manifest_header(version);
    for (const auto& f : files) {
      m.artifacts.push_back({f.name, f.content.size(), sha256_hex(f.content), "https://updates.example/" + f.name});
    }
    return m;
  }

  static std::vector<StagedFile> default_files() {
    return {{"quillmarch-service", "#!/bin/sh\necho new service\n", 0600}, {"config.json", "{}", 0640}};
  }

  // Writes the files and the manifest (signed unless told otherwise) into the staging folder.
  void stage(ManifestSigned m, const std::vector<StagedFile>& files, bool sign = true) {
    for (const auto& f : files) write_bytes(staging_ / f.name, f.content, f.mode);
    if (sign) test::sign_manifest(key_, m);
    write_bytes(staging_ / "manifest.json", to_pretty(to_json(m)));
    // READY is staged alongside but is not an artifact. Some cases point a manifest entry at it to
    // get a file whose hash differs.
    write_bytes(staging_ / "READY", "ready\n");
  }
  void stage(const std::vector<StagedFile>& files) { stage(manifest_for(files), files); }

  Status run() { return real_main(args_, host_); }

  bool logged(const std::string& line) const {
    return std::find(records_.begin(), records_.end(), line) != records_.end();
  }

  // The one backup folder below install/backup/<stamp>/<version>.
  fs::path backup_dir(const std::string& version = "1.3.0") const {
    std::vector<fs::path> stamps;
    for (const auto& e : fs::directory_iterator(install_ / "backup")) stamps.push_back(e.path());
    EXPECT_EQ(stamps.size(), 1u);
    return stamps.empty() ? fs::path() : stamps.front() / version;
  }

  test::TempDir tmp_{"qm-updater-"};
  // The staging folder is named after the version, as the service lays it out.
  fs::path staging_ = tmp_ / "staging" / "1.3.0";
  fs::path install_ = tmp_ / "install";
  Args args_;
  UpdaterHost host_;
  std::vector<std::string> records_;
  std::function<void(const std::string&)> on_record_;
  std::vector<std::vector<std::string>> runs_;
  // This starts as a successful ProcessOutput; tests replace it with a failed status or an error.
  Result<ProcessOutput> run_result_ = ProcessOutput{};
  EVP_PKEY* key_ = nullptr;
};

TEST_F(UpdaterApplyTest, AppliesOverAnOlderInstallWithBackupsModesMarkerAndRestart) {
  // config.JSON differs from config.json only in case, so on a case-sensitive file system both are
  // installed and backed up separately.
  const std::vector<StagedFile> files = {
      {"quillmarch-service", "new service", 0600},
      {"config.json", "new config", 0640},
      {"notes.txt", "n", 0600},
      {"filter.bf", "b", 0604},
      {"config.JSON", "u", 0600},
  };
  stage(files);
  fs::create_directories(install_);
  write_bytes(install_ / "quillmarch-service", "old service", 0755);
  write_bytes(install_ / "config.json", "old config", 0600);
  write_bytes(install_ / "current-version.txt", "1.2.12", 0644);
  const auto staged_before = snapshot(staging_);

  Status r = run();
  ASSERT_TRUE(r) << r.error().debug();

  // quillmarch-service and config.JSON end at 0755 while the other files keep their staged bits.
  // That holds even where the staged mode was 0600.
  const std::map<std::string, mode_t> modes = {{"quillmarch-service", 0755},
                                               {"config.json", 0640},
                                               {"notes.txt", 0600},
                                               {"filter.bf", 0604},
                                               {"config.JSON", 0755}};
  for (const auto& f : files) {
    EXPECT_EQ(file_text(install_ / f.name), f.content) << f.name;
    EXPECT_EQ(mode_of(install_ / f.name), modes.at(f.name)) << f.name;
    // No temporary copy survives a successful run.
    EXPECT_FALSE(fs::exists(install_ / (f.name + ".tmp"))) << f.name;
  }
  const fs::path backup = backup_dir();
  EXPECT_EQ(file_text(backup / "quillmarch-service"), "old service");
  EXPECT_EQ(file_text(backup / "config.json"), "old config");
  // Only the two files that existed before the run are backed up. New names leave nothing in the
  // backup folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(backup), fs::directory_iterator()), 2);
  EXPECT_EQ(file_text(install_ / "current-version.txt"), "1.3.0");
  EXPECT_EQ(snapshot(staging_), staged_before);  // the staging folder is never changed
  EXPECT_THAT(runs_, ElementsAre(ElementsAre("systemctl", "restart", "quillmarch.service")));

  // One record per step, in order (a few of them).
  const std::string stamp = backup.parent_path().filename().string();
  // Only a selection of records is listed. Each must appear somewhere after the previous one.
  const std::vector<std::string> landmarks = {
      "no wait_pid provided",
      "checking staging dir exists: " + staging_.string(),
      "parsing manifest.json (" + std::to_string(file_text(staging_ / "manifest.json").size()) + " bytes)",
      "manifest: product=quillmarch channel=stable platform=linux arch=x86_64 version=1.3.0 "
      "published_at=2024-05-01T12:00:00Z",
      "verifying manifest signature",
      "validating 5 staged artifact(s)",
      "validate artifact meta: name=quillmarch-service size=11 sha256_prefix=" +
          sha256_hex("new service").substr(0, 8) + "..",
      "staged artifacts validated OK",
      "copy to tmp: " + (staging_ / "config.json").string() + " -> " + (install_ / "config.json.tmp").string(),
      "creating backup dir: " + (install_ / "backup" / stamp / "1.3.0").string(),
      "backup move: " + (install_ / "config.json").string() + " -> " + (backup / "config.json").string(),
      "no existing file to backup: " + (install_ / "notes.txt").string(),
      "backup step complete",
      "installing artifacts",
      "rename tmp -> dest: " + (install_ / "config.JSON.tmp").string() + " -> " + (install_ / "config.JSON").string(),
      "artifact install complete",
      "attempting to start service: quillmarch.service",
  };
  // Each search starts at the index of the last match, so the landmarks must occur in this order.
  size_t at = 0;
  for (const auto& want : landmarks) {
    auto it = std::find(records_.begin() + static_cast<std::ptrdiff_t>(at), records_.end(), want);
    ASSERT_NE(it, records_.end()) << "missing or out of order: " << want;
    at = static_cast<size_t>(it - records_.begin());
  }
  // A successful restart request is the final record of a run.
  EXPECT_THAT(records_.back(), "service start requested OK: quillmarch.service");
  // The flushes are steps without records: the marker's record follows the end of the install at once.
  const auto installed = std::find(records_.begin(), records_.end(), "artifact install complete");
  ASSERT_NE(installed, records_.end());
  ASSERT_NE(installed + 1, records_.end());
  // The record right after the install ends is the marker's. The flushes in between write nothing
  // to the log.
  EXPECT_EQ(installed[1], "writing version marker: " + (install_ / "current-version.txt").string() + " = 1.3.0");
  for (const auto& line : records_) EXPECT_FALSE(line.starts_with("flush")) << line;
  EXPECT_TRUE(logged("writing version marker: " + (install_ / "current-version.txt").string() + " = 1.3.0"));
  EXPECT_TRUE(logged("update applied OK: 1.3.0"));
  // The stamp is eight date digits, a dash and six time digits.
  EXPECT_THAT(stamp, ::testing::MatchesRegex("[0-9]{8}-[0-9]{6}"));
}

TEST_F(UpdaterApplyTest, DryRunValidatesAndChangesNothing) {
  stage(default_files());
  args_.dry_run = true;
  Status r = run();
  ASSERT_TRUE(r) << r.error().debug();
  // A dry run never even creates the install folder.
  EXPECT_FALSE(fs::exists(install_));
  EXPECT_THAT(runs_, IsEmpty());
  EXPECT_EQ(records_.back(), "dry_run=true, exiting after validation");
  EXPECT_TRUE(logged("staged artifacts validated OK"));
}

TEST_F(UpdaterApplyTest, NoRestartSkipsSystemctl) {
  stage(default_files());
  args_.no_restart = true;
  ASSERT_TRUE(run());
  EXPECT_THAT(runs_, IsEmpty());
  EXPECT_EQ(records_.back(), "no_restart=true, skipping service restart");
}

// A restart that fails, whether by exit status or by failing to spawn, is only recorded. The run
// still returns success.
TEST_F(UpdaterApplyTest, AFailedRestartIsRecordedAndTheRunSucceeds) {
  ProcessOutput failed;
  failed.exit_code = 5;
  failed.stdout_text = "out\n";
  failed.stderr_text = "Unit quillmarch.service not found.\n";
  run_result_ = failed;
  args_.systemd_unit = "other.service";
  stage(default_files());
  ASSERT_TRUE(run());
  EXPECT_THAT(runs_, ElementsAre(ElementsAre("systemctl", "restart", "other.service")));
  // The captured stdout and stderr go into the record as they are, after the status text.
  EXPECT_EQ(records_.back(),
            "FAILED to start service other.service: systemctl restart failed: status=exit status: 5 stdout=out\n "
            "stderr=Unit quillmarch.service not found.\n");

  // The second run uses the same staging folder; only the runner's answer changes, to a spawn
  // error.
  records_.clear();
  run_result_ = fail_os(ENOENT);
  ASSERT_TRUE(run());
  EXPECT_EQ(records_.back(),
            "FAILED to start service other.service: spawn systemctl restart\n\nCaused by:\n    No such file or "
            "directory (os error 2)");
}

// restart_agent is called directly. A signal status is reported with the signal's number and name.
TEST_F(UpdaterApplyTest, RestartStatusTexts) {
  ProcessOutput killed;
  killed.signal = 9;
  killed.stdout_text = std::string("\xff", 1);
  run_result_ = killed;
  Status r = restart_agent("u.service", host_.run);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug(), "systemctl restart failed: status=signal: 9 (SIGKILL) stdout=\xEF\xBF\xBD stderr=");
}

// With no artifacts the backup folder is still created (empty), the marker is written and
// systemctl runs once.
TEST_F(UpdaterApplyTest, EmptyArtifactListStillMarksAndRestarts) {
  stage(manifest_for({}), {});
  ASSERT_TRUE(run());
  EXPECT_TRUE(fs::is_directory(backup_dir()));
  EXPECT_EQ(file_text(install_ / "current-version.txt"), "1.3.0");
  EXPECT_EQ(runs_.size(), 1u);
}

// Each deviation here must be accepted: an uppercase hash padded with spaces and a tab, and a name
// with a leading space. Also a 200-byte name (201 is refused below), a size that does not match
// the file, and a repeated entry.
TEST_F(UpdaterApplyTest, ManifestSpellingsThatPass) {
  ManifestSigned m = manifest_for({{"a", "A"}, {" lead", "L"}, {std::string(200, 'n'), "N"}});
  std::string upper = sha256_hex("A");
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  m.artifacts[0].sha256 = "  " + upper + "\t";
  m.artifacts[2].size = 999;  // a size that differs from the file is accepted
  // The same name twice: one staged file, backed up and installed once.
  m.artifacts.push_back(m.artifacts[0]);
  stage(m, {{"a", "A"}, {" lead", "L"}, {std::string(200, 'n'), "N"}});
  fs::create_directories(install_);
  write_bytes(install_ / "a", "old a");
  Status r = run();
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(file_text(install_ / "a"), "A");
  EXPECT_EQ(file_text(install_ / " lead"), "L");
  EXPECT_EQ(file_text(backup_dir() / "a"), "old a");
  // Only the duplicate entry finds no installed file, so the record appears once and the backup
  // keeps "old a".
  EXPECT_EQ(std::count(records_.begin(), records_.end(), "no existing file to backup: " + (install_ / "a").string()),
            1);
}

// Every refusal comes before anything but the log changes: the install folder keeps its content, no backup folder
// appears, systemctl is not run.
TEST_F(UpdaterApplyTest, RefusalsChangeNothing) {
  const StagedFile program{"quillmarch-service", "program", 0644};
  const std::string good = sha256_hex(program.content);
  // A fresh Ed25519 key whose signatures must fail against the built-in verification key.
  EVP_PKEY* other_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  ASSERT_NE(other_key, nullptr);
  struct Case {
    std::string name;
    std::function<void(ManifestSigned&)> edit;                           // before signing
    std::string want;                                                    // the debug form of the error
    // Runs after signing, so changes made here are not covered by the signature or prepare the
    // staging folder.
    std::function<void(UpdaterApplyTest&, ManifestSigned&)> after = {};  // after signing, before staging
  };
  const std::string staged_path = (staging_ / "quillmarch-service").string();
  const std::vector<Case> cases = {
      {"tampered after signing", [](ManifestSigned&) {},
       "verify staged manifest signature\n\nCaused by:\n    manifest signature verification failed",
       [](UpdaterApplyTest&, ManifestSigned& m) { m.notes = "changed"; }},
      {"signed with another key", [](ManifestSigned&) {},
       "verify staged manifest signature\n\nCaused by:\n    manifest signature verification failed",
       [other_key](UpdaterApplyTest&, ManifestSigned& m) { test::sign_manifest(other_key, m); }},
      {"forged small-order signature", [](ManifestSigned&) {},
       "verify staged manifest signature\n\nCaused by:\n    manifest signature verification failed",
       [](UpdaterApplyTest&, ManifestSigned& m) {
         // R = the identity point, s = 0: accepted by a lax verifier for some keys, never here.
         std::string sig(64, '\0');
         sig[0] = 1;
         m.signature = base64_encode(sig);
       }},
      {"another product", [](ManifestSigned& m) { m.product = "QuillMarch"; },
       "unexpected product in manifest: QuillMarch"},
      {"version with a parent component", [](ManifestSigned& m) { m.version = "../x"; },
       "staged manifest field `version` is not a plain file name: \"../x\""},
      {"absolute version", [](ManifestSigned& m) { m.version = "/abs"; },
       "staged manifest field `version` is not a plain file name: \"/abs\""},
      {"name with a parent component", [](ManifestSigned& m) { m.artifacts[0].name = "../x"; },
       "invalid artifact name"},
      {"absolute name", [](ManifestSigned& m) { m.artifacts[0].name = "/etc/x"; }, "invalid artifact name"},
      {"blank name", [](ManifestSigned& m) { m.artifacts[0].name = "  "; }, "invalid artifact name"},
      {"name of 201 bytes", [](ManifestSigned& m) { m.artifacts[0].name = std::string(201, 'n'); },
       "invalid artifact name"},
      {"name with a folder", [](ManifestSigned& m) { m.artifacts[0].name = "lib/a.so"; },
       "staged manifest field `artifacts[0].name` is not a plain file name: \"lib/a.so\""},
      {"name with a line feed", [](ManifestSigned& m) { m.artifacts[0].name = "a\nb"; },
       "staged manifest field `artifacts[0].name` is not a plain file name: \"a\\nb\""},
      {"name of another's temporary copy",
       [](ManifestSigned& m) {
         // The copy keeps the real name, and the first entry is renamed to that name plus ".tmp".
         // The error names the .tmp entry first and its owner second.
         m.artifacts.push_back(m.artifacts[0]);
         m.artifacts[0].name = "quillmarch-service.tmp";
       },
       "artifact name \"quillmarch-service.tmp\" is the temporary name of artifact \"quillmarch-service\""},
      {"size 0", [](ManifestSigned& m) { m.artifacts[0].size = 0; }, "invalid artifact size"},
      {"63 digits", [good](ManifestSigned& m) { m.artifacts[0].sha256 = good.substr(1); }, "invalid artifact sha256"},
      {"65 digits", [good](ManifestSigned& m) { m.artifacts[0].sha256 = good + "0"; }, "invalid artifact sha256"},
      {"a g among 64", [good](ManifestSigned& m) { m.artifacts[0].sha256 = "g" + good.substr(1); },
       "invalid artifact sha256"},
      {"missing artifact", [](ManifestSigned& m) { m.artifacts[0].name = "absent"; },
       "staged artifact missing: " + (staging_ / "absent").string()},
      {"hash differs on the second artifact",
       [](ManifestSigned& m) {
         m.artifacts.push_back(m.artifacts[0]);
         // The second entry keeps the program's hash but points at READY, whose content "ready\n"
         // hashes differently. The first entry passes, showing the check covers every artifact.
         m.artifacts[1].name = "READY";
       },
       "hash check failed for READY\n\nCaused by:\n    sha256 mismatch: got=" + sha256_hex("ready\n") +
           ", want=" + good},
      {"staged artifact is a folder", [](ManifestSigned& m) { m.artifacts[0].name = "dir"; },
       "hash check failed for dir\n\nCaused by:\n    Is a directory (os error 21)",
       [](UpdaterApplyTest& t, ManifestSigned&) { fs::create_directories(t.staging_ / "dir"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from fresh staging and install folders, with one old installed file to
    // compare against afterwards.
    fs::remove_all(tmp_ / "staging");
    fs::remove_all(install_);
    fs::create_directories(staging_);
    fs::create_directories(install_);
    write_bytes(install_ / "quillmarch-service", "old");
    const auto install_before = snapshot(install_);
    records_.clear();
    runs_.clear();

    ManifestSigned m = manifest_for({program});
    c.edit(m);
    // Signed here so that edits made in c.edit are covered and only c.after can break the
    // signature.
    test::sign_manifest(key_, m);
    if (c.after) c.after(*this, m);
    // sign=false keeps the signature already set, including any tampering from c.after.
    stage(m, {program}, false);

    Status r = run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().debug(), c.want);
    EXPECT_EQ(snapshot(install_), install_before);
    EXPECT_THAT(runs_, IsEmpty());
    // The missing "validated OK" record shows every refusal happened during validation.
    EXPECT_THAT(records_, Not(Contains("staged artifacts validated OK")));
  }
  EVP_PKEY_free(other_key);
}

TEST_F(UpdaterApplyTest, StagingFolderAndManifestRefusals) {
  struct Case {
    std::string name;
    std::function<fs::path(UpdaterApplyTest&)> prepare;  // returns the --apply path
    std::function<std::string(const fs::path&)> want;
  };
  const std::vector<Case> cases = {
      {"no staging folder", [](UpdaterApplyTest& t) { return t.tmp_ / "absent"; },
       [](const fs::path& p) { return "staging dir does not exist: " + p.string(); }},
      {"staging path is a file",
       [](UpdaterApplyTest& t) {
         // A regular file passes the existence check, so the refusal comes from the manifest
         // lookup inside it.
         write_bytes(t.tmp_ / "file", "x");
         return t.tmp_ / "file";
       },
       [](const fs::path& p) { return "missing manifest.json in staging: " + (p / "manifest.json").string(); }},
      {"refused folder",
       [](UpdaterApplyTest& t) {
         t.stage(default_files());
         fs::rename(t.staging_, t.tmp_ / "staging" / "1.3.0.refused");
         // The trailing slash still leaves the ".refused" name recognised.
         return t.tmp_ / "staging" / "1.3.0.refused/";
       },
       [](const fs::path& p) { return "refused staging dir is not applied: " + p.string(); }},
      {"manifest that does not parse",
       [](UpdaterApplyTest& t) {
         write_bytes(t.staging_ / "manifest.json", "{\"product\": \"quillmarch\",");
         return t.staging_;
       },
       [](const fs::path&) {
         // The parse error points at column 25, the end of the truncated text.
         return std::string("parse manifest.json\n\nCaused by:\n    EOF while parsing a value at line 1 column 25");
       }},
      {"manifest without artifacts key",
       [](UpdaterApplyTest& t) {
         auto j = to_json(manifest_for({}));
         j.erase("artifacts");
         write_bytes(t.staging_ / "manifest.json", to_pretty(j));
         return t.staging_;
       },
       [](const fs::path&) { return std::string("parse manifest.json\n\nCaused by:\n    missing field `artifacts`"); }},
      {"manifest is a folder",
       [](UpdaterApplyTest& t) {
         fs::create_directories(t.staging_ / "manifest.json");
         return t.staging_;
       },
       [](const fs::path&) {
         return std::string("read manifest.json\n\nCaused by:\n    Is a directory (os error 21)");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp_ / "staging");
    fs::create_directories(staging_);
    args_.apply = c.prepare(*this);
    Status r = run();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().debug(), ::testing::StartsWith(c.want(args_.apply)));
    // None of these refusals creates the install folder.
    EXPECT_FALSE(fs::exists(install_));
  }
}

// The staged file changes after its check: the copy's own hash catches it, the temporary copies go, and the install
// folder is as it was.
TEST_F(UpdaterApplyTest, AFileChangedAfterItsCheckIsCaughtByTheCopy) {
  const std::vector<StagedFile> files = {{"first", "first"}, {"second", "second"}};
  stage(files);
  fs::create_directories(install_);
  write_bytes(install_ / "first", "old first", 0755);
  write_bytes(install_ / "second", "old second", 0755);
  const auto before = snapshot(install_);
  on_record_ = [this](const std::string& line) {
    // The swap happens at the copying step, after every hash check has passed. Only the hash taken
    // while copying can see it.
    if (line == "copying staged artifacts to temporary files") write_bytes(staging_ / "second", "swapped");
  };

  Status r = run();
  ASSERT_FALSE(r);
  // The expected hash is the validated one and the reported one is the swapped content's.
  EXPECT_EQ(r.error().debug(), "hash check failed for second\n\nCaused by:\n    sha256 mismatch: got=" +
                                   sha256_hex("swapped") + ", want=" + sha256_hex("second"));
  EXPECT_EQ(snapshot(install_), before);
  // first.tmp was already copied before second failed, and it is removed.
  EXPECT_TRUE(logged("removing temporary copy: " + (install_ / "first.tmp").string()));
  EXPECT_THAT(runs_, IsEmpty());
}

// Every .tmp below the install folder.
std::vector<std::string> temporaries_in(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::exists(root, ec)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.path().extension() == ".tmp") out.push_back(fs::relative(e.path(), root).string());
  }
  return out;
}

// A failure after the temporary copies were made removes every copy not yet renamed into place, and writes no
// version marker.
TEST_F(UpdaterApplyTest, FailuresAfterTheCopiesLeaveNoTemporary) {
  const std::vector<StagedFile> files = {{"first", "new first"}, {"second", "new second"}};
  const fs::path first = install_ / "first";
  const fs::path second = install_ / "second";
  struct Case {
    std::string name;
    std::function<void(UpdaterApplyTest&)> prepare;
    std::string want_start;
  };
  const std::vector<Case> cases = {
      {"backup folder cannot be made",
       [](UpdaterApplyTest& t) { write_bytes(t.install_ / "backup", "a file in the folder's place"); },
       "create backup dir\n\nCaused by:\n    "},
      {"backup move fails",
       [first](UpdaterApplyTest& t) {
         t.on_record_ = [first](const std::string& line) {
           // The installed file vanishes just before its backup move is performed, so the move
           // fails.
           if (line.starts_with("backup move: " + first.string() + " -> ")) fs::remove(first);
         };
       },
       "backup move " + first.string() + " -> "},
      {"rename into place fails",
       [first](UpdaterApplyTest& t) {
         t.on_record_ = [first](const std::string& line) {
           if (line.starts_with("rename tmp -> dest: ") && line.ends_with(" -> " + first.string())) {
             // A non-empty folder now sits at the destination, so renaming the temporary file over
             // it fails.
             fs::create_directories(first / "in the way");
           }
         };
       },
       "rename " + first.string() + ".tmp -> " + first.string() + "\n\nCaused by:\n    "},
      {"flush of a copy fails",
       [second](UpdaterApplyTest& t) {
         t.host_.flush = [second](const fs::path& p) -> Status {
           // Only the second copy's flush fails. first.tmp was flushed, and the failure must still
           // remove both temporaries.
           if (p == second.string() + ".tmp") return fail_os(EIO);
           return {};
         };
       },
       "flush " + second.string() + ".tmp\n\nCaused by:\n    Input/output error (os error 5)"},
      {"flush of the install folder fails",
       [](UpdaterApplyTest& t) {
         t.host_.flush = [&t](const fs::path& p) -> Status {
           // This flush comes after every rename, so no temporary remains. The marker must still
           // keep the old version.
           if (p == t.install_) return fail_os(EIO);
           return {};
         };
       },
       "flush " + install_.string() + "\n\nCaused by:\n    Input/output error (os error 5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install_);
    fs::create_directories(install_);
    write_bytes(first, "old first", 0755);
    write_bytes(second, "old second", 0755);
    write_bytes(install_ / "current-version.txt", "1.2.12");
    // Hooks are reset before each case because a case's prepare may have replaced them.
    on_record_ = nullptr;
    host_.flush = [](const fs::path&) -> Status { return {}; };
    stage(files);
    c.prepare(*this);
    Status r = run();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().debug(), ::testing::StartsWith(c.want_start));
    EXPECT_THAT(temporaries_in(install_), IsEmpty());
    // In every case the version marker keeps the previous version.
    EXPECT_EQ(file_text(install_ / "current-version.txt"), "1.2.12");
    EXPECT_THAT(runs_, IsEmpty());
  }
}

// Runs of one version within one second keep every backup: each gets a folder of its own.
TEST_F(UpdaterApplyTest, RunsWithinOneSecondKeepEveryBackup) {
  // A fixed clock gives all three runs the same stamp.
  const auto second = std::chrono::system_clock::time_point(std::chrono::seconds(1'750'000'000));
  host_.clock = [second] { return second; };
  fs::create_directories(install_);
  write_bytes(install_ / "quillmarch-service", "oldest", 0755);
  for (const char* content : {"first run", "second run", "third run"}) {
    // Each run stages new content, so each backup holds what the previous run installed.
    stage({{"quillmarch-service", content}});
    Status r = run();
    ASSERT_TRUE(r) << r.error().debug();
  }
  const fs::path backups = install_ / "backup";
  const std::string stamp = "20250615-150640";
  // The first run takes the plain stamp, and the next two find it taken and add -1 and -2.
  EXPECT_EQ(file_text(backups / stamp / "1.3.0" / "quillmarch-service"), "oldest");
  EXPECT_EQ(file_text(backups / (stamp + "-1") / "1.3.0" / "quillmarch-service"), "first run");
  EXPECT_EQ(file_text(backups / (stamp + "-2") / "1.3.0" / "quillmarch-service"), "second run");
  EXPECT_EQ(file_text(install_ / "quillmarch-service"), "third run");
  // One record per run, naming the folder that run used.
  std::vector<std::string> created;
  std::copy_if(records_.begin(), records_.end(), std::back_inserter(created),
               [](const std::string& r) { return r.starts_with("creating backup dir: "); });
  EXPECT_THAT(created, ElementsAre("creating backup dir: " + (backups / stamp / "1.3.0").string(),
                                   "creating backup dir: " + (backups / (stamp + "-1") / "1.3.0").string(),
                                   "creating backup dir: " + (backups / (stamp + "-2") / "1.3.0").string()));
}

// Every installed file (as its temporary copy, before the rename) and the install folder are on disk before the
// version marker is written.
TEST_F(UpdaterApplyTest, InstalledFilesAndTheFolderAreFlushedBeforeTheMarker) {
  // Flushes are written into records_ as pseudo-records so their order relative to real records
  // can be checked.
  host_.flush = [this](const fs::path& p) -> Status {
    records_.push_back("(flushed " + p.string() + ")");
    return {};
  };
  stage(default_files());
  ASSERT_TRUE(run());
  auto at = [this](const std::string& line) {
    const auto it = std::find(records_.begin(), records_.end(), line);
    EXPECT_NE(it, records_.end()) << line;
    return it - records_.begin();
  };
  const auto marker = at("writing version marker: " + (install_ / "current-version.txt").string() + " = 1.3.0");
  EXPECT_LT(at("(flushed " + install_.string() + ")"), marker);
  // The install folder is flushed after all renames and before the marker.
  EXPECT_LT(at("artifact install complete"), at("(flushed " + install_.string() + ")"));
  for (const auto& f : default_files()) {
    const fs::path tmp = install_ / (f.name + ".tmp");
    // Each temporary copy is flushed before it is renamed into place.
    EXPECT_LT(at("(flushed " + tmp.string() + ")"),
              at("rename tmp -> dest: " + tmp.string() + " -> " + (install_ / f.name).string()));
  }
}

TEST_F(UpdaterApplyTest, ControlCharactersInRecordsAreEscaped) {
  ManifestSigned m = manifest_for({});
  // A newline in the product makes validation fail on the product.
  m.product = "quill\nmarch";
  stage(m, {});
  Status r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug(), "unexpected product in manifest: quill\\nmarch");
  // No record contains a raw newline, so each record's message stays on its own line.
  for (const auto& line : records_) EXPECT_EQ(line.find('\n'), std::string::npos) << line;
}

TEST_F(UpdaterApplyTest, MainRecordsAndExitStatuses) {
  // Prepends the program path because updater_main receives the whole argument list.
  auto main_with = [this](std::vector<std::string> args, std::string* out_text = nullptr,
                          std::string* err_text = nullptr) {
    records_.clear();
    args.insert(args.begin(), "/usr/bin/quillmarch-updater");
    std::ostringstream out, err;
    const int code = updater_main(args, host_, out, err);
    if (out_text) *out_text = out.str();
    if (err_text) *err_text = err.str();
    return code;
  };
  std::string out, err;
  EXPECT_EQ(main_with({"--help"}, &out, &err), 0);
  // Help ends the run after parsing: only the start record is written and the status is 0.
  EXPECT_THAT(records_, ElementsAre("updater starting"));
  EXPECT_THAT(out, HasSubstr("--install-dir <INSTALL_DIR>"));

  // A missing --install-dir is a rejected command line: status 2 and no record beyond the start.
  EXPECT_EQ(main_with({"--apply", staging_.string()}, &out, &err), 2);
  EXPECT_THAT(records_, ElementsAre("updater starting"));
  EXPECT_THAT(err, HasSubstr("--install-dir is required"));

  // A staged "file" that exists but cannot be opened (a socket): a chain of three texts.
  ManifestSigned m = manifest_for({{"sock", "x"}});
  // Nothing is staged here; the socket created below takes the artifact's name.
  stage(m, {});
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock = (staging_ / "sock").string();
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  sock.copy(addr.sun_path, sock.size());
  // A bound Unix socket exists as a path but cannot be opened as a file, so opening it for hashing
  // fails.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::vector<std::string> run_args = {"--apply", staging_.string(), "--install-dir", install_.string()};
  // A failed run gives status 1.
  EXPECT_EQ(main_with(run_args, &out, &err), 1);
  ::close(fd);
  // The error chain has three texts: the hash check, the open with its path, and the system error.
  const std::string debug = "hash check failed for sock\n\nCaused by:\n    0: open " + sock +
                            "\n    1: No such device or address (os error 6)";
  EXPECT_EQ(records_.back(), "ERROR: " + debug);
  EXPECT_EQ(err, "Error: " + debug + "\n");
  EXPECT_EQ(out, "");
  EXPECT_FALSE(fs::exists(install_));

  fs::remove(staging_ / "sock");
  stage(default_files());
  // A successful run prints nothing on either stream; the outcome is only in the records and the
  // status.
  EXPECT_EQ(main_with(run_args, &out, &err), 0);
  EXPECT_EQ(records_.front(), "updater starting");
  EXPECT_EQ(records_.back(), "exit OK");
  EXPECT_EQ(out + err, "");
}

TEST(EnsureExecutable, SetsExactly0755) {
  test::TempDir tmp("qm-updater-mode-");
  // 06777 also sets the setuid, setgid and sticky bits, and all of them must be cleared.
  write_bytes(tmp / "f", "x", 06777);
  ASSERT_TRUE(ensure_executable(tmp / "f"));
  EXPECT_EQ(mode_of(tmp / "f"), 0755u);
  Status missing = ensure_executable(tmp / "absent");
  ASSERT_FALSE(missing);
  // The error is the plain system error, with no path or context added.
  EXPECT_EQ(missing.error().debug(), "No such file or directory (os error 2)");
}

TEST(WaitPid, EndsWhenTheProcessEndsOrAtTheLimit) {
  EXPECT_FALSE(process_exists(0));
  // INT_MAX + 1 and UINT32_MAX lie above any possible pid, so neither counts as a process.
  EXPECT_FALSE(process_exists(static_cast<std::uint32_t>(INT_MAX) + 1));
  EXPECT_FALSE(process_exists(UINT32_MAX));
  EXPECT_TRUE(process_exists(static_cast<std::uint32_t>(::getpid())));

  // A child that has exited but is not reaped yet has ended.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  const auto start = std::chrono::steady_clock::now();
  wait_for_pid_exit(static_cast<std::uint32_t>(child), std::chrono::minutes(2), std::chrono::milliseconds(10));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(2));
  EXPECT_FALSE(process_exists(static_cast<std::uint32_t>(child)));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);

  // A process that lives on is waited for up to the limit only.
  wait_for_pid_exit(static_cast<std::uint32_t>(::getpid()), std::chrono::milliseconds(50),
                    std::chrono::milliseconds(10));
}

}  // namespace
}  // namespace qm

/*
 * Tests migrate_legacy_into_canonical, which carries an older installation's configuration and
 * data from legacy candidate folders into the service's directory set. A World fixture builds a
 * temporary tree, runs the migration against its MigrationHost and reads back migration.log with
 * the time stamps stripped. The cases cover both branches: a canonical config that only gets its
 * enrolment fields merged in, and no canonical file, where the first legacy config is moved whole.
 * They also cover the marker that makes later starts skip, the trust rule, quarantine list merging
 * and a child process killed at each step through the at_step hook. Most cases also check that the
 * agent key never reaches the log.
 */
#include "core/migrate.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "qm/sys/files.hpp"
#include "shared/quarantine_manifest.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::file_text;
using test::mode_of;
using test::put_file;

// A recognizable key value. Tests search the raw migration.log text for it to show that records
// name paths and never field values.
constexpr const char* kSecret = "agent-key-S3CRET-91";
constexpr const char* kDeviceId = "0b7c2a9e-5d41-4f3a-9c1e-2f6d8a7b4c10";

// The configuration of an older installation, without any numeric fields. After a merge, those
// fields have to come back as the writer's defaults.
std::string legacy_config(std::string_view device_id, std::string_view agent_key) {
  return fmt::format("api_base_url = \"https://old.example\"\ndevice_id = \"{}\"\nagent_key = \"{}\"\n", device_id,
                     agent_key);
}

// The seven lines the configuration writer gives.
std::string config_lines(std::string_view url, std::string_view device_id, std::string_view agent_key) {
  // The expected writer output, with the numeric defaults 300, 60, 60 and 400 in a fixed order. It
  // is used both to plant canonical files and to compare them after a run, so a change in field
  // order or in a default breaks the comparisons.
  return fmt::format(
      "api_base_url = \"{}\"\ninterval_seconds = 300\ndevice_id = \"{}\"\nagent_key = \"{}\"\n"
      "qm_update_interval_secs = 60\nquick_scan_interval_seconds = 60\nquick_scan_max_files_per_cycle = 400\n",
      url, device_id, agent_key);
}

// A temporary tree with a directory set under "sys" and three legacy candidates "legacy/a", "legacy/b",
// "legacy/c" (none of them made yet).
struct World {
  // Directories go under root/sys, and state_base_dir sits inside state_dir. owner is the
  // effective uid, so files the test plants pass the owner check. The three candidates are kept in
  // the order a, b, c, which decides which legacy file counts as first.
  World() {
    host_.dirs = quillmarch_dirs_under(root_ / "sys");
    host_.state_base_dir = host_.dirs.state_dir / "state" / "QuillMarch";
    host_.owner = ::geteuid();
    for (const char* name : {"a", "b", "c"}) host_.candidates.push_back(root_ / "legacy" / name);
  }

  // at() throws for an index past the candidates. After a test replaces host_.candidates, the
  // index refers to the new list.
  fs::path legacy(size_t i) const { return host_.candidates.at(i); }
  fs::path canonical() const { return host_.dirs.config_dir / "config.toml"; }
  // Any entry with this name under state_dir makes a run skip; TheMarkerShortCutsEveryLaterStart
  // uses a folder.
  fs::path marker() const { return host_.dirs.state_dir / kMigrationMarkerName; }

  // Puts a file (and its folder) into place, mode 0644 like an ordinary legacy file.
  static void plant(const fs::path& path, std::string_view text) {
    // Legacy folders do not exist until something is planted in them, so the parents are created
    // first.
    fs::create_directories(path.parent_path());
    // The explicit chmod that follows fixes the mode at 0644. Tests that need another mode chmod
    // again after planting.
    put_file(path, text);
    ::chmod(path.c_str(), 0644);
  }
  void plant_canonical(std::string_view text) const { plant(canonical(), text); }

  // Each call reads the tree afresh, so calling it again models a later start of the service.
  MigrationResult run() const { return migrate_legacy_into_canonical(host_); }

  // The texts of migration.log, without their time stamps.
  std::vector<std::string> log() const {
    // Splits the log on '\n'. Each line must open with a bracketed time stamp, and the text after
    // the first "] " is kept, so "[t] migration: start" becomes "migration: start".
    std::vector<std::string> out;
    const std::string text = file_text(host_.dirs.logs_dir / kMigrationLogName);
    size_t start = 0;
    // Only text ending in '\n' forms a record, so a last line without a newline is not returned.
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = text.substr(start, nl - start);
      // EXPECT rather than ASSERT, so a malformed line is reported and the remaining lines are
      // still collected.
      EXPECT_EQ(line.front(), '[') << line;
      out.push_back(line.substr(line.find("] ") + 2));
    }
    return out;
  }
  // Matches a whole record exactly, not a substring of one.
  bool logged(const std::string& text) const {
    auto all = log();
    return std::find(all.begin(), all.end(), text) != all.end();
  }

  // Set by a table row that disturbs the tree through at_step. It puts the tree back so the
  // canonical file can be compared with its text from before the run.
  std::function<void()> after_run;  // what a case puts back after the run
  // Declared before tmp_ because members initialize in declaration order, so the 022 umask is
  // already in force when the temporary folder is made.
  test::UmaskScope umask_{022};
  test::TempDir tmp_{"qm-migrate-"};
  // Must follow tmp_, because it reads the path of the folder tmp_ has just created.
  fs::path root_ = tmp_.path();
  // Filled in the constructor body, after every member above it exists.
  MigrationHost host_;
};

// Mixes World into the gtest fixture so test bodies call plant, run and log directly. Table tests
// build a separate World per row to get a fresh tree.
class MigrateTest : public ::testing::Test, public World {};

// ----------------------------------------------------------------------------------------- canonical branch

TEST_F(MigrateTest, CanonicalBranchMergesTheFieldsOfTheFirstTrustedLegacyFileVerifiesAndWritesTheMarker) {
  // A canonical file as the start creates it would, less its numbers: they come back as the defaults.
  plant_canonical("api_base_url = \"https://new.example\"\ndevice_id = \"\"\nagent_key = \"\"\n");
  // Candidate a has no file, so legacy b is the first existing config. Candidate c holds other
  // values, and those must not be taken.
  plant(legacy(1) / "config.toml", legacy_config(kDeviceId, kSecret));
  plant(legacy(2) / "config.toml", legacy_config("later-device", "later-key"));

  const MigrationResult result = run();
  EXPECT_TRUE(result.migrated);
  EXPECT_EQ(result.notes, std::vector<std::string>{"merged legacy enrolment fields into canonical"});
  // The merged file holds the canonical URL, the legacy enrolment fields and the writer's numeric
  // defaults in the writer's order.
  EXPECT_EQ(file_text(canonical()), config_lines("https://new.example", kDeviceId, kSecret));
  // The canonical file ends with mode 0600, although every planted file starts at 0644.
  EXPECT_EQ(mode_of(canonical()), 0600u);
  // The rewrite goes through a ".tmp" file next to the canonical one, and that file must be gone
  // after a successful run.
  EXPECT_FALSE(fs::exists(canonical().string() + ".tmp"));
  EXPECT_EQ(file_text(marker()), "ok\n");
  const std::string from = (legacy(1) / "config.toml").string();
  // The full record sequence in order: search, the source file, one "copied" record per field,
  // verification, marker.
  EXPECT_EQ(log(), (std::vector<std::string>{
                       "migration: start",
                       "migration: canonical config exists; checking if enrolment fields present",
                       "migration: canonical path=" + canonical().string(),
                       "migration: canonical missing device_id/agent_key; searching legacy",
                       "migration: legacy cfg=" + from,
                       "migration: copied device_id from " + from,
                       "migration: copied agent_key from " + from,
                       "migration: verify canonical device_id_present=true agent_key_present=true",
                       "migration: marker written (canonical complete)",
                   }));
  // The legacy file stays as it was; the log names files, never a value.
  EXPECT_EQ(file_text(from), legacy_config(kDeviceId, kSecret));
  // Searches the raw log text, time stamps included, for the key.
  EXPECT_EQ(file_text(host_.dirs.logs_dir / kMigrationLogName).find(kSecret), std::string::npos);
}

// Once the enrolment fields come from a legacy folder, that folder's data files and folders are
// taken along too.
TEST_F(MigrateTest, AMergeAlsoTakesTheEnrolledDevicesDataAlong) {
  // The canonical file is complete apart from its empty device_id and agent_key, so the canonical
  // branch runs.
  plant_canonical(config_lines("https://new.example", "", ""));
  plant(legacy(0) / "config.toml", legacy_config(kDeviceId, kSecret));
  plant(legacy(0) / "outbox.sqlite", "rows");
  // The write-ahead journal next to the outbox gets no note of its own, but it must arrive
  // alongside the outbox.
  plant(legacy(0) / "outbox.sqlite-wal", "more rows");
  plant(legacy(0) / "deep_scan_cache.json", "{}");
  plant(legacy(0) / "stats.json", "{\"quick_scans_started\":3}");
  plant(legacy(0) / "intel" / "x.bf", "x");
  // Only the installation whose configuration was merged is taken over.
  plant(legacy(2) / "update.log", "unrelated");

  const MigrationResult result = run();
  EXPECT_TRUE(result.migrated);
  // The notes keep a fixed order: the merge, then outbox, cache, stats and the intel folder. The
  // legacy folder has no update.log, so none is noted.
  EXPECT_EQ(result.notes, (std::vector<std::string>{
                              "merged legacy enrolment fields into canonical",
                              "migrated outbox.sqlite from " + (legacy(0) / "outbox.sqlite").string(),
                              "migrated deep_scan_cache.json from " + (legacy(0) / "deep_scan_cache.json").string(),
                              "migrated stats.json from " + (legacy(0) / "stats.json").string(),
                              "migrated dir intel from " + (legacy(0) / "intel").string(),
                          }));
  EXPECT_EQ(file_text(host_.dirs.state_dir / "intel" / "x.bf"), "x");
  // The update.log in candidate c is neither moved nor tombstoned, because only candidate a's
  // installation supplied the merged fields.
  EXPECT_EQ(file_text(legacy(2) / "update.log"), "unrelated");
  EXPECT_FALSE(fs::exists(host_.dirs.logs_dir / "update.log"));
  const fs::path outbox = host_.dirs.state_dir / "outbox.sqlite";
  EXPECT_EQ(file_text(outbox), "rows");
  EXPECT_EQ(file_text(outbox.string() + "-wal"), "more rows");
  // Both the outbox and its journal end with mode 0600, whatever their legacy mode was.
  EXPECT_EQ(mode_of(outbox), 0600u);
  EXPECT_EQ(mode_of(outbox.string() + "-wal"), 0600u);
  // The counters and the cache go where the agent reads them.
  EXPECT_EQ(file_text(host_.state_base_dir / "stats.json"), "{\"quick_scans_started\":3}");
  EXPECT_EQ(mode_of(host_.state_base_dir / "deep_scan_cache.json"), 0600u);
  // stats.json goes only to state_base_dir and not to state_dir.
  EXPECT_FALSE(fs::exists(host_.dirs.state_dir / "stats.json"));
  EXPECT_EQ(file_text(marker()), "ok\n");
}

// One table row. prepare plants files and may install at_step and after_run hooks. migrated and
// marker are the expected flags, and notes and records carry placeholders that are expanded per
// row.
struct CanonicalCase {
  const char* name;
  std::function<void(World&)> prepare;
  bool migrated;
  bool marker;
  std::vector<std::string> notes;
  // The records after "migration: canonical path=...", with {a} {b} {canonical} standing for paths.
  std::vector<std::string> records;
};

// Runs each canonical-branch row in its own World and compares the result, the marker, the whole
// log and the canonical file.
TEST_F(MigrateTest, CanonicalBranchOutcomes) {
  // Shared records: the search record opens most rows, and the incomplete record closes the rows
  // that leave a field missing.
  const std::string searching = "migration: canonical missing device_id/agent_key; searching legacy";
  const std::string incomplete = "migration: NOT writing marker (canonical still incomplete)";
  const std::vector<CanonicalCase> cases = {
      {"a new device without legacy files",
       [](World& t) { t.plant_canonical(config_lines("https://x", "", "")); },
       false,
       false,
       {},
       {searching, "migration: no legacy config found to merge", incomplete}},
      {"only the device id to be had",
       [](World& t) {
         // An agent_key of a single space counts as missing. The device id is merged (migrated is
         // true), but verification still reports agent_key_present=false, so no marker is written.
         t.plant_canonical(config_lines("https://x", "", " "));
         plant(t.legacy(0) / "config.toml", "device_id = \"dev-1\"\n");
       },
       true,
       false,
       {"merged legacy enrolment fields into canonical"},
       {searching, "migration: legacy cfg={a}", "migration: copied device_id from {a}",
        "migration: verify canonical device_id_present=true agent_key_present=false", incomplete}},
      {"the first legacy file has nothing, a later one would",
       [](World& t) {
         t.plant_canonical(config_lines("https://x", "", ""));
         // A blank device_id in the first legacy file ends the search with nothing usable; the
         // complete file in candidate b is never read.
         plant(t.legacy(0) / "config.toml", "device_id = \"  \"\n");
         plant(t.legacy(1) / "config.toml", legacy_config(kDeviceId, kSecret));
       },
       false,
       false,
       {},
       {searching, "migration: legacy cfg={a}", "migration: legacy had no usable device_id/agent_key to merge",
        incomplete}},
      {"a legacy file that does not parse",
       [](World& t) {
         t.plant_canonical(config_lines("https://x", "", ""));
         // A number where a string belongs fails the parse, and the record carries the "parse
         // toml:" context with the file's path.
         plant(t.legacy(0) / "config.toml", "device_id = 5\n");
       },
       false,
       false,
       {},
       {searching, "migration: legacy cfg={a}", "migration: failed to parse legacy toml: parse toml: {a}", incomplete}},
      {"the canonical file already complete",
       [](World& t) {
         // With both fields already present, no legacy file is consulted and the marker is written
         // at once; migrated stays false.
         t.plant_canonical(config_lines("https://x", kDeviceId, kSecret));
         plant(t.legacy(0) / "config.toml", legacy_config("other", "other"));
       },
       false,
       true,
       {},
       {"migration: canonical already has device_id/agent_key", "migration: marker written (canonical complete)"}},
      {"the merged file cannot be written",
       [](World& t) {
         t.plant_canonical(config_lines("https://x", "", ""));
         // Just before the rewrite, a folder takes the canonical file's place, so the rename over it fails; the
         // file comes back after the run.
         t.host_.at_step = [&t] {
           const std::vector<std::string> so_far = t.log();
           if (so_far.empty() || !so_far.back().starts_with("migration: copied device_id from ")) return;
           fs::rename(t.canonical(), t.canonical().string() + ".aside");
           fs::create_directories(t.canonical() / "in the way");
         };
         // Removes the folder planted in the way and restores the moved-aside file, so the row's
         // "unchanged canonical" check still holds.
         t.after_run = [&t] {
           fs::remove_all(t.canonical());
           fs::rename(t.canonical().string() + ".aside", t.canonical());
         };
         // Planted last, after the hooks are set. The hooks capture t by reference, which stays
         // valid because t lives for the whole loop iteration.
         plant(t.legacy(0) / "config.toml", legacy_config(kDeviceId, kSecret));
       },
       false,
       false,
       {"failed writing canonical after merge: write tmp toml: {canonical}.tmp"},
       {searching, "migration: legacy cfg={a}", "migration: copied device_id from {a}",
        "migration: copied agent_key from {a}",
        "migration: failed writing canonical after merge: write tmp toml: {canonical}.tmp"}},
  };
  for (const CanonicalCase& c : cases) {
    SCOPED_TRACE(c.name);
    World t;
    c.prepare(t);
    // Replaces every occurrence of each placeholder with this row's paths. For example,
    // "migration: legacy cfg={a}" becomes "migration: legacy cfg=<root>/legacy/a/config.toml".
    auto expand = [&](std::string s) {
      for (auto [key, value] : {std::pair<std::string, std::string>{"{a}", (t.legacy(0) / "config.toml").string()},
                                {"{canonical}", t.canonical().string()}}) {
        for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), value);
      }
      return s;
    };
    // Captured before the run, so rows that do not migrate can show the canonical file left byte
    // for byte.
    const std::string before = file_text(t.canonical());
    const MigrationResult result = t.run();
    // Runs before the checks so the tree is whole again when the canonical file is reread.
    if (t.after_run) t.after_run();
    EXPECT_EQ(result.migrated, c.migrated);
    std::vector<std::string> notes;
    for (const auto& n : c.notes) notes.push_back(expand(n));
    EXPECT_EQ(result.notes, notes);
    EXPECT_EQ(fs::exists(t.marker()), c.marker);
    // Every row shares the same first three records, so only the records after them are listed per
    // row.
    std::vector<std::string> records = {"migration: start",
                                        "migration: canonical config exists; checking if enrolment fields present",
                                        "migration: canonical path=" + t.canonical().string()};
    for (const auto& r : c.records) records.push_back(expand(r));
    EXPECT_EQ(t.log(), records);
    // Only rows that report no migration promise an untouched canonical file.
    if (!c.migrated) {
      EXPECT_EQ(file_text(t.canonical()), before);
    }
    EXPECT_EQ(file_text(t.host_.dirs.logs_dir / kMigrationLogName).find(kSecret), std::string::npos);
  }
}

TEST_F(MigrateTest, TheMarkerShortCutsEveryLaterStart) {
  plant_canonical(config_lines("https://x", "", ""));
  plant(legacy(0) / "config.toml", legacy_config(kDeviceId, kSecret));
  // A folder serves as the marker here: the entry's existence alone is tested, not its content.
  fs::create_directories(marker());  // any entry of that name counts
  const MigrationResult result = run();
  EXPECT_FALSE(result.migrated);
  EXPECT_EQ(result.notes, std::vector<std::string>{"marker present, skipped"});
  EXPECT_EQ(log(), (std::vector<std::string>{"migration: start", "migration: marker present, skipping"}));
  // The skipped run leaves the incomplete canonical file untouched, even though a usable legacy
  // config exists.
  EXPECT_EQ(file_text(canonical()), config_lines("https://x", "", ""));

  // A completed migration leaves the marker; the next run only says so.
  fs::remove(marker());
  // With the marker gone, the same tree is merged and the marker is written again.
  ASSERT_TRUE(run().migrated);
  // The log is removed so that the next run's records stand alone.
  fs::remove(host_.dirs.logs_dir / kMigrationLogName);
  // Compares the whole result, notes first and then the migrated flag, in the aggregate's member
  // order.
  EXPECT_EQ(run(), (MigrationResult{{"marker present, skipped"}, false}));
  EXPECT_EQ(log(), (std::vector<std::string>{"migration: start", "migration: marker present, skipping"}));
}

TEST_F(MigrateTest, ADirectorySetThatCannotBeMadeIsOnlyANote) {
  // A regular file at sys/var/log sits where the logs folder has to be created.
  fs::create_directories(root_ / "sys" / "var");
  put_file(root_ / "sys" / "var" / "log", "a file where the log folder belongs");
  const MigrationResult result = run();
  EXPECT_FALSE(result.migrated);
  // Failing to create the directory set ends the run with a note that carries the system error
  // text; nothing is thrown and nothing migrates.
  EXPECT_EQ(result.notes, std::vector<std::string>{"ensure_dirs failed: Not a directory (os error 20)"});
}

// ----------------------------------------------------------------------------------------- legacy branch

TEST_F(MigrateTest, LegacyBranchMovesTheConfigurationAndTakesTheKnownFilesAndFoldersOver) {
  // No canonical file: the first legacy folder is a whole old installation.
  const fs::path a = legacy(0);
  // The second legacy folder is candidate c. Candidate b does not exist and is simply passed over.
  const fs::path b = legacy(2);
  plant(a / "config.toml", legacy_config(kDeviceId, kSecret));
  plant(a / "outbox.sqlite", "outbox");
  plant(a / "deep_scan_cache.json", "cache");
  plant(a / "stats.json", "stats");
  plant(a / "agent_crash.log", "crash");
  plant(a / "update.log", "update-a");
  plant(a / "ioc_sweep.log", "sweep");
  // The capitalized folder name still maps to the service's quarantine folder. That folder already
  // exists, so it is merged rather than renamed.
  plant(a / "Quarantine" / "q1.bin", "q1");
  ::chmod((a / "Quarantine" / "q1.bin").c_str(), 0644);
  plant(a / "ioc" / "sub" / "ioc_pack.json", "pack");
  plant(a / "intel" / "malhashes-1.bf", "bf-a");
  // A second old folder: what the first already gave stays, what is new is merged in.
  plant(b / "config.toml", legacy_config("other", "other"));
  plant(b / "update.log", "update-b");
  // Clashes with the q1.bin already brought over from a, so the copy that arrived first stays.
  plant(b / "quarantine" / "q1.bin", "q1 from b");
  plant(b / "quarantine" / "q2.bin", "q2");
  plant(b / "intel" / "malhashes-1.bf", "bf-b");
  plant(b / "intel" / "malhashes.manifest.json", "manifest-b");

  const MigrationResult result = run();
  ASSERT_TRUE(result.migrated);
  const auto& d = host_.dirs;
  // The notes list a's entries in a fixed order (config, the six known files, then the three
  // folders) followed by b's merges. b's update.log is only tombstoned, so it has no note.
  EXPECT_EQ(result.notes, (std::vector<std::string>{
                              "migrated config from " + (a / "config.toml").string(),
                              "migrated outbox.sqlite from " + (a / "outbox.sqlite").string(),
                              "migrated deep_scan_cache.json from " + (a / "deep_scan_cache.json").string(),
                              "migrated stats.json from " + (a / "stats.json").string(),
                              "migrated agent_crash.log from " + (a / "agent_crash.log").string(),
                              "migrated update.log from " + (a / "update.log").string(),
                              "migrated ioc_sweep.log from " + (a / "ioc_sweep.log").string(),
                              "merged dir Quarantine from " + (a / "Quarantine").string(),
                              "migrated dir ioc from " + (a / "ioc").string(),
                              "migrated dir intel from " + (a / "intel").string(),
                              "merged dir quarantine from " + (b / "quarantine").string(),
                              "merged dir intel from " + (b / "intel").string(),
                          }));
  // In this branch the legacy file is moved as it is, without the writer's defaults, unlike a
  // canonical-branch merge.
  EXPECT_EQ(file_text(canonical()), legacy_config(kDeviceId, kSecret));
  EXPECT_EQ(mode_of(canonical()), 0600u);
  EXPECT_EQ(file_text(d.state_dir / "outbox.sqlite"), "outbox");
  EXPECT_EQ(mode_of(d.state_dir / "outbox.sqlite"), 0600u);
  EXPECT_EQ(file_text(host_.state_base_dir / "deep_scan_cache.json"), "cache");
  EXPECT_EQ(mode_of(host_.state_base_dir / "deep_scan_cache.json"), 0600u);
  EXPECT_EQ(file_text(host_.state_base_dir / "stats.json"), "stats");
  EXPECT_EQ(file_text(d.logs_dir / "agent_crash.log"), "crash");
  EXPECT_EQ(file_text(d.logs_dir / "update.log"), "update-a");
  EXPECT_EQ(file_text(d.logs_dir / "ioc_sweep.log"), "sweep");
  EXPECT_EQ(file_text(d.quarantine_dir / "q1.bin"), "q1");
  // A stored quarantine file ends with mode 0600 even though it was planted at 0644.
  EXPECT_EQ(mode_of(d.quarantine_dir / "q1.bin"), 0600u);
  EXPECT_EQ(file_text(d.quarantine_dir / "q2.bin"), "q2");
  EXPECT_EQ(file_text(d.state_dir / "ioc" / "sub" / "ioc_pack.json"), "pack");
  EXPECT_EQ(file_text(d.state_dir / "intel" / "malhashes-1.bf"), "bf-a");
  // A file that only b's intel folder had is merged into the folder that came from a.
  EXPECT_EQ(file_text(d.state_dir / "intel" / "malhashes.manifest.json"), "manifest-b");
  EXPECT_EQ(file_text(marker()), "ok\n");

  // Renamed entries are gone from the legacy folder; what was merged or left gets its tombstone name.
  EXPECT_FALSE(fs::exists(a / "config.toml"));
  EXPECT_FALSE(fs::exists(a / "ioc"));
  for (const fs::path& p :
       {a / "Quarantine.migrated", b / "update.log.migrated", b / "quarantine.migrated", b / "intel.migrated"}) {
    EXPECT_TRUE(fs::exists(p)) << p;
  }
  EXPECT_EQ(file_text(b / "config.toml"), legacy_config("other", "other"));  // only the first is taken
  // b's clashing file stays under its folder's tombstone name, with its own content.
  EXPECT_EQ(file_text(b / "quarantine.migrated" / "q1.bin"), "q1 from b");

  const std::vector<std::string> records = log();
  // Only presence is checked, not the order of these records.
  for (const std::string& r : std::vector<std::string>{
           "migration: legacy candidates=3",
           "migration: found legacy config at " + (a / "config.toml").string(),
           "migration: renamed " + (a / "config.toml").string() + " -> " + canonical().string(),
           "migration: dir " + d.quarantine_dir.string() + " exists; merging " + (a / "Quarantine").string(),
           "migration: tombstoned " + (a / "Quarantine").string() + " -> " + (a / "Quarantine.migrated").string(),
           "migration: renamed dir " + (a / "ioc").string() + " -> " + (d.state_dir / "ioc").string(),
           "migration: update.log exists already, leaving " + (b / "update.log").string(),
           "migration: tombstoned " + (b / "update.log").string() + " -> " + (b / "update.log.migrated").string(),
           "migration: merge skip existing " + (d.quarantine_dir / "q1.bin").string(),
           "migration: merge skip existing " + (d.state_dir / "intel" / "malhashes-1.bf").string(),
       }) {
    EXPECT_NE(std::find(records.begin(), records.end(), r), records.end()) << r;
  }
  // A completed legacy branch ends with this record.
  EXPECT_EQ(records.back(), "migration: completed, marker written");
  EXPECT_EQ(file_text(d.logs_dir / kMigrationLogName).find(kSecret), std::string::npos);
}

TEST_F(MigrateTest, LegacyBranchWithoutAnyLegacyConfigurationWritesNoMarker) {
  // Candidate a holds data but no config.toml.
  plant(legacy(0) / "outbox.sqlite", "outbox");
  const MigrationResult result = run();
  EXPECT_FALSE(result.migrated);
  EXPECT_EQ(result.notes, std::vector<std::string>{"no legacy config.toml found"});
  // The count covers every configured candidate, three here, although only candidate a exists on
  // disk.
  EXPECT_EQ(log(), (std::vector<std::string>{"migration: start", "migration: legacy candidates=3",
                                             "migration: no legacy config.toml found"}));
  // Without a marker, a later start is not short-cut and looks again. The outbox stays where it is
  // because nothing is taken without a config.
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_TRUE(fs::exists(legacy(0) / "outbox.sqlite"));
}

TEST_F(MigrateTest, AnUnreadableCanonicalFileIsNeverReplaced) {
  // A string where interval_seconds needs a number makes the canonical file fail to parse.
  plant_canonical("interval_seconds = \"soon\"\n");
  plant(legacy(0) / "config.toml", legacy_config(kDeviceId, kSecret));
  const MigrationResult result = run();
  EXPECT_FALSE(result.migrated);
  EXPECT_TRUE(result.notes.empty());
  EXPECT_EQ(file_text(canonical()), "interval_seconds = \"soon\"\n");
  EXPECT_TRUE(fs::exists(legacy(0) / "config.toml"));
  EXPECT_FALSE(fs::exists(marker()));
  const std::string from = (legacy(0) / "config.toml").string();
  // The parse failure holds back the marker and falls through to the legacy branch. That branch
  // finds a config.toml already at the canonical path and leaves the legacy one, so the result has
  // no notes.
  EXPECT_EQ(log(), (std::vector<std::string>{
                       "migration: start",
                       "migration: canonical config exists; checking if enrolment fields present",
                       "migration: canonical path=" + canonical().string(),
                       "migration: failed to parse canonical: parse toml: " + canonical().string(),
                       "migration: NOT writing marker (canonical parse failed)",
                       "migration: legacy candidates=3",
                       "migration: found legacy config at " + from,
                       "migration: config.toml exists already, leaving " + from,
                   }));
}

// A legacy folder on another file system than the service's: files and folders are copied, then tombstoned.
TEST_F(MigrateTest, AcrossFileSystemsLegacyEntriesAreCopiedThenTombstoned) {
  struct stat here {};
  struct stat shm {};
  // Compares the device ids of the temporary root and /dev/shm. If they are the same, or /dev/shm
  // is missing, a rename would not fail, so the test skips.
  if (::stat(root_.c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  char templ[] = "/dev/shm/qm-migrate-XXXXXX";
  ASSERT_NE(::mkdtemp(templ), nullptr);
  const fs::path other(templ);
  // Removes the folder made outside the TempDir on every exit, a failed ASSERT included.
  struct Cleanup {
    fs::path p;
    ~Cleanup() { fs::remove_all(p); }
  } cleanup{other};
  // The only candidate is the folder on the other file system.
  host_.candidates = {other};
  plant(other / "config.toml", legacy_config(kDeviceId, kSecret));
  ::chmod((other / "config.toml").c_str(), 0640);
  plant(other / "update.log", "u");
  plant(other / "intel" / "x.bf", "x");

  const MigrationResult result = run();
  ASSERT_TRUE(result.migrated);
  EXPECT_EQ(file_text(canonical()), legacy_config(kDeviceId, kSecret));
  EXPECT_EQ(mode_of(canonical()), 0600u);
  EXPECT_EQ(file_text(host_.dirs.logs_dir / "update.log"), "u");
  EXPECT_EQ(file_text(host_.dirs.state_dir / "intel" / "x.bf"), "x");
  // The copied source keeps its content under the tombstone name instead of being deleted.
  EXPECT_EQ(file_text(other / "config.toml.migrated"), legacy_config(kDeviceId, kSecret));
  EXPECT_TRUE(fs::exists(other / "update.log.migrated"));
  EXPECT_TRUE(fs::exists(other / "intel.migrated" / "x.bf"));
  const fs::path src = other / "config.toml";
  EXPECT_TRUE(logged("migration: copied " + src.string() + " -> " + canonical().string()));
  EXPECT_TRUE(logged("migration: tombstoned " + src.string() + " -> " + src.string() + ".migrated"));
  const auto records = log();
  // The rename's cross-device failure is logged with "(will copy)", and a copy then follows.
  const std::string rename_failed = "migration: rename failed " + src.string() + " -> " + canonical().string() +
                                    ": Invalid cross-device link (os error 18) (will copy)";
  EXPECT_NE(std::find(records.begin(), records.end(), rename_failed), records.end());
  // A folder whose rename fails across devices falls back to a merge-copy.
  EXPECT_TRUE(logged("migration: rename dir failed " + (other / "intel").string() + " -> " +
                     (host_.dirs.state_dir / "intel").string() +
                     ": Invalid cross-device link (os error 18) (will merge-copy)"));
}

// ----------------------------------------------------------------------------------------------- trust rule

struct TrustCase {
  const char* name;
  // Builds the untrusted entry at the given path, optionally pointing at the good file.
  std::function<bool(const fs::path& entry, const fs::path& good)> make;  // false: the row cannot run here
  // The reason text expected after "ignoring untrusted <path>: ".
  std::string why;
};

TEST_F(MigrateTest, TheTrustRuleRefusesLinksOtherOwnersAndWorldWritableEntries) {
  const std::vector<TrustCase> cases = {
      {"a symbolic link",
       [](const fs::path& entry, const fs::path& good) {
         // The link points at a valid legacy file and is still refused: being a link is enough.
         fs::create_symlink(good, entry);
         return true;
       },
       "a symbolic link"},
      {"a file of another owner",
       [](const fs::path& entry, const fs::path&) {
         plant(entry, legacy_config("stranger", "stranger-key"));
         // chown is tried only as root, because the check on the effective uid short-circuits
         // first. When not root, the row returns false and is skipped.
         return ::geteuid() == 0 && ::chown(entry.c_str(), 4242, 4242) == 0;
       },
       "owned by user 4242"},
      {"a world-writable file",
       [](const fs::path& entry, const fs::path&) {
         plant(entry, legacy_config("stranger", "stranger-key"));
         ::chmod(entry.c_str(), 0666);
         return true;
       },
       "writable by others"},
  };
  for (const TrustCase& c : cases) {
    SCOPED_TRACE(c.name);
    World t;
    // A canonical file with empty fields, so the canonical branch searches the legacy candidates.
    t.plant_canonical(config_lines("https://x", "", ""));
    const fs::path untrusted = t.legacy(0) / "config.toml";
    const fs::path good = t.legacy(1) / "config.toml";
    plant(good, legacy_config(kDeviceId, kSecret));
    // The parent is needed by the symlink row, which does not go through plant.
    fs::create_directories(untrusted.parent_path());
    if (!c.make(untrusted, good)) {
      // Printed in gtest's style only; the row is not recorded as skipped.
      std::cout << "[ SKIPPED  ] row \"" << c.name << "\": needs root to give a file to another owner\n";
      continue;
    }
    const MigrationResult result = t.run();
    EXPECT_TRUE(result.migrated);
    // The untrusted entry counts as absent: the next candidate's file is the one merged.
    EXPECT_TRUE(t.logged("migration: ignoring untrusted " + untrusted.string() + ": " + c.why));
    EXPECT_TRUE(t.logged("migration: legacy cfg=" + good.string()));
    // The merged values come from the good file in candidate b, written with the writer's
    // defaults.
    EXPECT_EQ(file_text(t.canonical()), config_lines("https://x", kDeviceId, kSecret));
  }
}

// A trusted config runs the legacy branch, while each other known entry in the folder is refused
// for its own reason.
TEST_F(MigrateTest, UntrustedKnownFilesAndFoldersStayWhereTheyAre) {
  const fs::path a = legacy(0);
  plant(a / "config.toml", legacy_config(kDeviceId, kSecret));
  plant(a / "update.log", "u");
  ::chmod((a / "update.log").c_str(), 0646);
  plant(a / "intel" / "x.bf", "x");
  ::chmod((a / "intel").c_str(), 0777);
  plant(root_ / "elsewhere" / "i.json", "i");
  // A link standing where the ioc folder is expected, pointing at a real folder elsewhere.
  fs::create_directory_symlink(root_ / "elsewhere", a / "ioc");
  // A named pipe at the outbox path is refused as "not a regular file", without the "untrusted"
  // wording.
  ASSERT_EQ(::mkfifo((a / "outbox.sqlite").c_str(), 0600), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    plant(a / "stats.json", "s");
    ASSERT_EQ(::chown((a / "stats.json").c_str(), 4242, 4242), 0);
  }

  const MigrationResult result = run();
  // Only the config is noted; no refused entry produces a note.
  EXPECT_EQ(result.notes, std::vector<std::string>{"migrated config from " + (a / "config.toml").string()});
  for (const std::string& r : std::vector<std::string>{
           "migration: ignoring untrusted " + (a / "update.log").string() + ": writable by others",
           "migration: ignoring untrusted " + (a / "intel").string() + ": writable by others",
           "migration: ignoring untrusted " + (a / "ioc").string() + ": a symbolic link",
           "migration: ignoring " + (a / "outbox.sqlite").string() + ": not a regular file",
       }) {
    EXPECT_TRUE(logged(r)) << r;
  }
  if (root) {
    EXPECT_TRUE(logged("migration: ignoring untrusted " + (a / "stats.json").string() + ": owned by user 4242"));
    EXPECT_TRUE(fs::exists(a / "stats.json"));
  } else {
    std::cout << "[ SKIPPED  ] the other-owner row: needs root to give a file to another owner\n";
  }
  // Each refused entry stays in the legacy folder untouched, and nothing of it reaches the
  // service's folders.
  EXPECT_TRUE(fs::exists(a / "update.log"));
  EXPECT_TRUE(fs::exists(a / "intel" / "x.bf"));
  EXPECT_FALSE(fs::exists(host_.dirs.logs_dir / "update.log"));
  EXPECT_FALSE(fs::exists(host_.dirs.state_dir / "intel"));
  EXPECT_FALSE(fs::exists(host_.dirs.state_dir / "ioc"));
  EXPECT_FALSE(fs::exists(host_.dirs.state_dir / "outbox.sqlite"));
  // Refusals do not stop the migration from completing with its marker.
  EXPECT_EQ(log().back(), "migration: completed, marker written");
}

// ---------------------------------------------------------------------------------------- legacy folder trees

TEST_F(MigrateTest, LinksAndSpecialFilesInsideALegacyFolderAreNeitherFollowedNorCopied) {
  // A folder holding links or special files is merge-copied rather than renamed, with those
  // entries skipped.
  const fs::path a = legacy(0);
  plant(a / "config.toml", legacy_config(kDeviceId, kSecret));
  plant(a / "intel" / "sub" / "x.bf", "x");
  // If followed, this link back up the tree would make a copy recurse without end.
  fs::create_directory_symlink("..", a / "intel" / "sub" / "loop");  // a loop back up the tree
  fs::create_symlink("/etc/hostname", a / "intel" / "outside");
  ASSERT_EQ(::mkfifo((a / "intel" / "pipe").c_str(), 0600), 0);

  const MigrationResult result = run();
  ASSERT_TRUE(result.migrated);
  const fs::path intel = host_.dirs.state_dir / "intel";
  EXPECT_EQ(file_text(intel / "sub" / "x.bf"), "x");
  for (const char* name : {"sub/loop", "outside", "pipe"}) {
    // symlink_status also detects a dangling link, so a link that had been copied would be caught.
    EXPECT_FALSE(fs::exists(fs::symlink_status(intel / name))) << name;
  }
  // The original, links and all, keeps its tombstone name.
  EXPECT_TRUE(fs::is_symlink(a / "intel.migrated" / "outside"));
  EXPECT_TRUE(
      logged("migration: " + (a / "intel").string() + " holds links or special files; merge-copying it without them"));
  EXPECT_TRUE(logged("migration: merge skip " + (a / "intel" / "sub" / "loop").string() + ": a symbolic link"));
  EXPECT_TRUE(logged("migration: merge skip " + (a / "intel" / "outside").string() + ": a symbolic link"));
  EXPECT_TRUE(logged("migration: merge skip " + (a / "intel" / "pipe").string() + ": not a regular file or folder"));
  EXPECT_EQ(log().back(), "migration: completed, marker written");
}

// One rename moves a folder of any size: the look for links inside it has no bound.
TEST_F(MigrateTest, AFolderOnTheSameFileSystemIsRenamedWhateverItsSize) {
  const fs::path a = legacy(0);
  plant(a / "config.toml", legacy_config(kDeviceId, kSecret));
  // Plants kMaxLegacyTreeEntries + 1 files, one more than the bound that a copy refuses.
  for (size_t i = 0; i <= kMaxLegacyTreeEntries; ++i) {
    // Starts a new subfolder at every multiple of 1000, so file i goes to folder i / 1000; i =
    // 1500 lands in folder "1".
    if (i % 1000 == 0) fs::create_directories(a / "intel" / std::to_string(i / 1000));
    put_file(a / "intel" / std::to_string(i / 1000) / std::to_string(i), "");
  }
  plant(a / "intel" / "malhashes-1.bf", "bits");

  const MigrationResult result = run();
  ASSERT_TRUE(result.migrated);
  const fs::path intel = host_.dirs.state_dir / "intel";
  // A plain rename moves the whole folder in one step, however many entries it has.
  EXPECT_TRUE(logged("migration: renamed dir " + (a / "intel").string() + " -> " + intel.string()));
  EXPECT_EQ(file_text(intel / "malhashes-1.bf"), "bits");
  // The last file, kMaxLegacyTreeEntries, lies in folder kMaxLegacyTreeEntries / 1000, which the
  // check expects to be "20".
  EXPECT_TRUE(fs::exists(intel / "20" / std::to_string(kMaxLegacyTreeEntries)));
  EXPECT_FALSE(fs::exists(a / "intel"));
  EXPECT_EQ(log().back(), "migration: completed, marker written");
}

// ------------------------------------------------------------------------------------- quarantine entries

std::string quarantine_entry(const fs::path& stored, int i) {
  // An object record with a null hash. The doubled braces are fmt's escapes for literal braces.
  // The digit 1 + i % 9 stays within 1..9, so i = 10 gives 2 and the time stamp keeps its form.
  return fmt::format(R"({{"original_path": "/home/u/f{}.exe", "quarantine_path": "{}", "hash": null, )"
                     R"("quarantined_at": "2024-01-0{}T00:00:00+00:00"}})",
                     i, stored.string(), 1 + i % 9);
}

// Plants a quarantine folder with `count` stored files q{first}..q{first+count-1}.bin and its list of entries.
void plant_quarantine(const fs::path& folder, int first, int count) {
  // The manifest names each stored file by its path inside this folder, which a merge has to
  // rewrite.
  std::vector<std::string> entries;
  for (int i = first; i < first + count; ++i) {
    const fs::path stored = folder / fmt::format("q{}.bin", i);
    World::plant(stored, fmt::format("stored {}", i));
    entries.push_back(quarantine_entry(stored, i));
  }
  // The records are joined with ", " inside brackets to form a JSON array.
  World::plant(folder / "manifest.json", "[" + fmt::format("{}", fmt::join(entries, ", ")) + "]");
}

// Every entry of the service's quarantine list points at a stored file in the service's quarantine folder that
// holds what was quarantined; the list names exactly q{0}..q{count-1}.
void expect_quarantine(const fs::path& quarantine_dir, int count) {
  // Reads the list with the same reader the quarantine uses, so a list merged into a form the
  // quarantine cannot read fails here.
  const Result<std::vector<QuarantineEntry>> list = read_manifest_text(file_text(quarantine_dir / "manifest.json"));
  // ASSERT in a void helper returns from the helper only; the calling test goes on.
  ASSERT_TRUE(list) << list.error().display();
  std::vector<std::string> stored;
  for (const QuarantineEntry& e : *list) stored.push_back(e.quarantine_path);
  // Both sides are sorted because the merge does not fix the order of entries.
  std::sort(stored.begin(), stored.end());
  std::vector<std::string> expected;
  // Every stored path must lie in the service's folder, which shows the legacy paths were
  // rewritten.
  for (int i = 0; i < count; ++i) expected.push_back((quarantine_dir / fmt::format("q{}.bin", i)).string());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(stored, expected);
  for (int i = 0; i < count; ++i)
    EXPECT_EQ(file_text(quarantine_dir / fmt::format("q{}.bin", i)), fmt::format("stored {}", i)) << i;
  // No ".migrating" temporary may remain beside the stored files.
  for (const auto& e : fs::directory_iterator(quarantine_dir))
    EXPECT_FALSE(e.path().string().ends_with(".migrating")) << e.path();
}

TEST_F(MigrateTest, AMergedQuarantineListPointsAtTheFilesNewPlace) {
  const fs::path a = legacy(0);
  plant(a / "config.toml", legacy_config(kDeviceId, kSecret));
  // Gives the service's quarantine q0 with its own list, so the merge has to add to an existing
  // list.
  plant_quarantine(host_.dirs.quarantine_dir, 0, 1);  // the service's own quarantine holds one file already
  plant_quarantine(a / "quarantine", 1, 3);
  // The second candidate's quarantine is merged too, giving 1 + 3 + 2 = 6 entries.
  plant_quarantine(legacy(1) / "Quarantine", 4, 2);
  plant(legacy(1) / "config.toml", legacy_config("other", "other"));

  const MigrationResult result = run();
  ASSERT_TRUE(result.migrated);
  expect_quarantine(host_.dirs.quarantine_dir, 6);
  EXPECT_EQ(mode_of(host_.dirs.quarantine_dir / "manifest.json"), 0600u);
  // The record counts only the entries from a's list, three here.
  EXPECT_TRUE(logged(fmt::format("migration: merged 3 quarantine entries from {} into {}",
                                 (a / "quarantine" / "manifest.json").string(),
                                 (host_.dirs.quarantine_dir / "manifest.json").string())));
  // The legacy list stays with its folder under the tombstone name.
  EXPECT_TRUE(fs::exists(a / "quarantine.migrated" / "manifest.json"));
  EXPECT_EQ(log().back(), "migration: completed, marker written");
}

// Records in the array form (values in field order) are read as the quarantine reads them, in the service's own
// list and in a legacy one; the merged list reads back whole, the stored paths moved and the rest kept.
TEST_F(MigrateTest, AQuarantineListInTheArrayFormIsMerged) {
  const fs::path a = legacy(0);
  const fs::path from = a / "quarantine";
  const fs::path into = host_.dirs.quarantine_dir;
  plant(a / "config.toml", legacy_config(kDeviceId, kSecret));
  // q0 is stored in the service's folder, while q1 and q2 are in the legacy one.
  for (int i = 0; i < 3; ++i) plant((i == 0 ? into : from) / fmt::format("q{}.bin", i), fmt::format("stored {}", i));
  plant(into / "manifest.json", fmt::format(R"([["/home/u/f0.exe", "{}", null, "t0"]])", (into / "q0.bin").string()));
  // One array record with a hash and a fifth value 493, and one object record without a hash, side
  // by side in one list.
  plant(from / "manifest.json",
        fmt::format(R"([["/home/u/f1.exe", "{}", "ABC", "t1", 493], )"
                    R"({{"original_path": "/home/u/f2.exe", "quarantine_path": "{}", "quarantined_at": "t2"}}])",
                    (from / "q1.bin").string(), (from / "q2.bin").string()));

  ASSERT_TRUE(run().migrated);
  expect_quarantine(into, 3);
  // The array record's 493 reads back as 0755 (7·64 + 5·8 + 5 = 493). Only the stored paths move;
  // every other value is kept.
  EXPECT_EQ(read_manifest_text(file_text(into / "manifest.json")).value(),
            (std::vector<QuarantineEntry>{
                {"/home/u/f0.exe", (into / "q0.bin").string(), std::nullopt, "t0"},
                {"/home/u/f1.exe", (into / "q1.bin").string(), "ABC", "t1", 0755},
                {"/home/u/f2.exe", (into / "q2.bin").string(), std::nullopt, "t2"},
            }));
  EXPECT_EQ(log().back(), "migration: completed, marker written");
}

// What no later start could take is logged once with its failure record and left where it is; the migration
// still ends with its marker, and the starts after it only skip. A quarantine list that does not read leaves every
// stored file of its folder where it is: none is copied before the list was read.
TEST(MigrationRefusals, APermanentRefusalIsLoggedOnceAndTheMarkerIsWritten) {
  // The three fields a complete object record needs, reused to build lists the quarantine refuses.
  const std::string whole = R"("original_path": "/x", "quarantine_path": "/q/q1.bin", "quarantined_at": "t")";
  struct Case {
    std::string name;
    std::function<void(const fs::path& legacy)> plant;
    // A prefix; the rest of the record is the error text.
    std::function<std::string(const World& w)> failure;  // the one failure record
    std::function<void(const World& w)> check;
  };
  // A quarantine folder with one stored file and the given list. The expected failure is the merge
  // record, and the check shows that neither the file nor the list reached the service.
  auto refused_list = [whole](std::string list) -> Case {
    return {"quarantine list " + list,
            [list](const fs::path& a) {
              World::plant(a / "quarantine" / "q1.bin", "stored");
              World::plant(a / "quarantine" / "manifest.json", list);
            },
            [](const World& w) {
              const fs::path a = w.legacy(0);
              return fmt::format("migration: merge failed {} -> {}: ", (a / "quarantine").string(),
                                 w.host_.dirs.quarantine_dir.string());
            },
            [](const World& w) {
              const fs::path a = w.legacy(0);
              EXPECT_TRUE(fs::exists(a / "quarantine" / "manifest.json"));
              EXPECT_TRUE(fs::exists(a / "quarantine" / "q1.bin"));
              EXPECT_FALSE(fs::exists(w.host_.dirs.quarantine_dir / "manifest.json"));
              EXPECT_FALSE(fs::exists(w.host_.dirs.quarantine_dir / "q1.bin"));
            }};
  };
  std::vector<Case> cases;
  // Each is a list the quarantine refuses: merged, it would leave the quarantine unable to read its own.
  for (std::string list :
       {std::string(""), std::string("{\"not\": \"a list\"}"), std::string("[{\"original_path\": \"/x\"}]"),
        std::string("[1"), "[{" + whole + ", \"mode\": \"rw\"}]", "[{" + whole + ", \"mode\": -1}]"}) {
    cases.push_back(refused_list(list));
  }
  // A folder that has to be copied (it holds a link) is copied only up to the bound.
  cases.push_back({"folder over the copy bound",
                   [](const fs::path& a) {
                     fs::create_directories(a / "ioc");
                     for (size_t i = 0; i < kMaxLegacyTreeEntries; ++i) put_file(a / "ioc" / std::to_string(i), "");
                     fs::create_symlink("/etc/hostname", a / "ioc" / "outside");
                   },
                   [](const World& w) {
                     const fs::path ioc = w.legacy(0) / "ioc";
                     return fmt::format("migration: dir move failed {}: more than {} entries under {}", ioc.string(),
                                        kMaxLegacyTreeEntries, ioc.string());
                   },
                   [](const World& w) {
                     EXPECT_TRUE(fs::exists(w.legacy(0) / "ioc" / "0"));
                     EXPECT_FALSE(fs::exists(w.host_.dirs.state_dir / "ioc"));
                   }});
  // A file that cannot be read (a folder in the place of the list).
  cases.push_back({"list that is a folder",
                   [](const fs::path& a) {
                     World::plant(a / "quarantine" / "q1.bin", "stored");
                     fs::create_directories(a / "quarantine" / "manifest.json");
                   },
                   cases.front().failure,
                   [](const World& w) {
                     EXPECT_TRUE(fs::exists(w.legacy(0) / "quarantine" / "q1.bin"));
                     EXPECT_FALSE(fs::exists(w.host_.dirs.quarantine_dir / "q1.bin"));
                   }});
  for (const Case& c : cases) {
    // Each refusal is tried in both branches: with the start's fresh canonical file and without
    // any canonical file.
    for (const bool canonical_first : {true, false}) {
      SCOPED_TRACE(c.name + (canonical_first ? ", canonical branch" : ", legacy branch"));
      World w;
      const fs::path a = w.legacy(0);
      World::plant(a / "config.toml", legacy_config(kDeviceId, kSecret));
      World::plant(a / "intel" / "x.bf", "x");
      if (canonical_first) w.plant_canonical(config_lines("https://new.example", "", ""));
      c.plant(a);
      // A refusal does not make the run fail; the rest still counts as migrated.
      ASSERT_TRUE(w.run().migrated);
      const std::vector<std::string> first = w.log();
      const std::string failure = c.failure(w);
      // The failure is recorded exactly once in the first run.
      EXPECT_EQ(std::count_if(first.begin(), first.end(), [&](const std::string& r) { return r.starts_with(failure); }),
                1)
          << failure;
      EXPECT_EQ(file_text(w.marker()), "ok\n");
      // The pending file is gone once the run completes.
      EXPECT_FALSE(fs::exists(w.host_.dirs.state_dir / kMigrationPendingName));
      // The rest of the installation came along.
      EXPECT_EQ(file_text(w.host_.dirs.state_dir / "intel" / "x.bf"), "x");
      c.check(w);
      // Three more starts only skip.
      for (int start = 0; start < 3; ++start) EXPECT_FALSE(w.run().migrated);
      // The log grows by exactly the two skip records per start and never repeats the failure.
      std::vector<std::string> expected = first;
      for (int start = 0; start < 3; ++start) {
        expected.emplace_back("migration: start");
        expected.emplace_back("migration: marker present, skipping");
      }
      EXPECT_EQ(w.log(), expected);
      // Checked again, to show the skipped starts moved nothing either.
      c.check(w);
    }
  }
}

// A stored file that cannot be copied ends the merge, but the files copied before it arrive with their entries:
// no stored file sits in the service's quarantine without the entry that restores it.
TEST_F(MigrateTest, AQuarantineCopyCutShortListsWhatWasCopied) {
  const fs::path a = legacy(0);
  plant(a / "config.toml", legacy_config(kDeviceId, kSecret));
  // Stores q0, q1 and q2 in the legacy quarantine, with their list.
  plant_quarantine(a / "quarantine", 0, 3);
  // The target of q1.bin's copy is taken by a folder, so that copy fails (the walk copies in reverse order).
  fs::create_directories(host_.dirs.quarantine_dir / "q1.bin.migrating" / "in the way");
  // The cut-short merge still counts as a migration, and the marker follows.
  ASSERT_TRUE(run().migrated);
  std::set<std::string> listed;
  // The list may be absent if no stored file was copied before the failure.
  if (fs::exists(host_.dirs.quarantine_dir / "manifest.json")) {
    const Result<std::vector<QuarantineEntry>> list =
        read_manifest_text(file_text(host_.dirs.quarantine_dir / "manifest.json"));
    ASSERT_TRUE(list) << list.error().display();
    for (const QuarantineEntry& e : *list) listed.insert(e.quarantine_path);
  }
  // Every stored file in the service's folder needs an entry in the list; subfolders such as the
  // blocking one are passed over.
  for (const auto& e : fs::directory_iterator(host_.dirs.quarantine_dir)) {
    if (e.path().filename() == "manifest.json" || e.is_directory()) continue;
    EXPECT_TRUE(listed.contains(e.path().string())) << e.path() << " stored without its entry";
  }
  // The reverse also holds: every listed stored path exists.
  for (const std::string& stored : listed) EXPECT_TRUE(fs::exists(stored)) << stored;
  EXPECT_TRUE(fs::exists(a / "quarantine" / "manifest.json"));  // the legacy folder stays whole
  EXPECT_EQ(file_text(marker()), "ok\n");
}

// ---------------------------------------------------------------------------------------- cut short

// A whole old installation: configuration, outbox with a journal, counters, a log, a quarantine of `entries`
// files and its list, and the two intelligence folders.
void plant_installation(const fs::path& a, int entries) {
  World::plant(a / "config.toml", legacy_config(kDeviceId, kSecret));
  World::plant(a / "outbox.sqlite", "rows");
  World::plant(a / "outbox.sqlite-wal", "more rows");
  World::plant(a / "stats.json", "{\"quick_scans_started\":3}");
  World::plant(a / "update.log", "u");
  plant_quarantine(a / "quarantine", 0, entries);
  World::plant(a / "ioc" / "sub" / "pack.json", "pack");
  World::plant(a / "intel" / "malhashes-1.bf", "bits");
}

// Runs the migration in a child process that is killed (SIGKILL) at its `n`-th step; true when it was.
bool killed_at_step(const MigrationHost& host, int n) {
  // Forks so that a SIGKILL ends only the child, never the test process.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A copy of the host, so the step counter and hook belong to the child alone.
    MigrationHost killing_host = host;
    int steps = 0;
    killing_host.at_step = [&] {
      // Counts the steps and kills the child at step n, so nothing after that point runs, not even
      // cleanup.
      if (++steps == n) ::raise(SIGKILL);
    };
    (void)migrate_legacy_into_canonical(killing_host);
    ::_exit(0);
  }
  // Reports true only for death by SIGKILL. A run with fewer than n steps exits with 0 and yields
  // false.
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// Killed at every step of its run, the migration loses nothing: the next start takes what the legacy folder
// still holds, every file and every quarantine entry arrives whole, and the marker comes only at the end. Both
// branches: the start's fresh canonical file (enrolment merged), and no canonical file at all.
TEST(MigrationCutShort, KilledAtAnyStepTheNextStartLosesNoRecord) {
  // Twelve stored files, so a kill can land between the quarantine's copies.
  constexpr int kEntries = 12;
  for (const bool canonical_first : {true, false}) {
    int kills = 0;
    // n grows until a child finishes without being killed, which means n has passed the last step.
    for (int n = 1;; ++n) {
      SCOPED_TRACE(fmt::format("{}, killed at step {}", canonical_first ? "canonical branch" : "legacy branch", n));
      World w;
      const fs::path a = w.legacy(0);
      plant_installation(a, kEntries);
      if (canonical_first) w.plant_canonical(config_lines("https://new.example", "", ""));
      const bool killed = killed_at_step(w.host_, n);
      if (killed) ++kills;
      (void)w.run();
      const auto& d = w.host_.dirs;
      // The key must be in the canonical file whichever step the kill cut.
      EXPECT_NE(file_text(w.canonical()).find(std::string("agent_key = \"") + kSecret + "\""), std::string::npos);
      EXPECT_EQ(file_text(d.state_dir / "outbox.sqlite"), "rows");
      EXPECT_EQ(file_text(d.state_dir / "outbox.sqlite-wal"), "more rows");
      EXPECT_EQ(file_text(w.host_.state_base_dir / "stats.json"), "{\"quick_scans_started\":3}");
      EXPECT_EQ(file_text(d.logs_dir / "update.log"), "u");
      expect_quarantine(d.quarantine_dir, kEntries);
      EXPECT_EQ(file_text(d.state_dir / "ioc" / "sub" / "pack.json"), "pack");
      EXPECT_EQ(file_text(d.state_dir / "intel" / "malhashes-1.bf"), "bits");
      EXPECT_EQ(file_text(w.marker()), "ok\n");
      EXPECT_FALSE(fs::exists(d.state_dir / kMigrationPendingName));
      // Each of these entries must be gone from the legacy folder: renamed away or tombstoned.
      for (const char* name :
           {"outbox.sqlite", "outbox.sqlite-wal", "stats.json", "update.log", "quarantine", "ioc", "intel"}) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(a / name))) << name << " left in the legacy folder";
      }
      // Stops at the first failing step to avoid a flood of repeats, or once the child ran to the
      // end.
      if (::testing::Test::HasFailure() || !killed) break;
    }
    // More kills than entries shows the steps include the quarantine's per-file copies.
    EXPECT_GT(kills, kEntries);  // the kills landed inside the run, the quarantine's copies included
  }
}

// ---------------------------------------------------------------------------------------------- small rules

TEST(TombstonePath, Names) {
  // ".migrated" is appended to the whole name, with extensions and leading dots kept. A name
  // ending in a bare dot gives "a.migrated", not "a..migrated", and the last row expects the same
  // result.
  const std::vector<std::pair<fs::path, fs::path>> cases = {
      {"/x/stats.json", "/x/stats.json.migrated"},
      {"/x/config.toml", "/x/config.toml.migrated"},
      {"/x/Quarantine", "/x/Quarantine.migrated"},
      {"/x/outbox.sqlite-wal", "/x/outbox.sqlite-wal.migrated"},
      {"/x/a.", "/x/a.migrated"},
      {"/x/.hidden", "/x/.hidden.migrated"},
      {"/x/a.\xff", "/x/a.migrated"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(tombstone_path(in), out) << in;
}

TEST(LegacyCandidates, SortedExistingAndOnlyWithHome) {
  // A fake home holding the three home folders, so each appears in the expected list.
  test::TempDir home("qm-home-");
  fs::create_directories(home / ".quillmarch");
  fs::create_directories(home / ".config" / "QuillMarch");
  fs::create_directories(home / ".cache" / "quillmarch");
  // Always in the result, with or without HOME.
  const std::vector<fs::path> always = {"/", "/tmp", "/var/tmp"};
  std::vector<fs::path> expected = {home / ".cache" / "quillmarch", home / ".config" / "QuillMarch",
                                    home / ".quillmarch"};
  // Expected only when that folder exists on this machine.
  if (fs::exists("/etc/quillmarch")) expected.emplace_back("/etc/quillmarch");
  for (const auto& p : always) expected.push_back(p);
  // Sorted by the same component order the function is expected to produce, so the result does not
  // depend on planting order.
  std::sort(expected.begin(), expected.end(), [](const fs::path& x, const fs::path& y) {
    return path_components(x.native()) < path_components(y.native());
  });
  EXPECT_EQ(legacy_candidates(home.path().string()), expected);
  // Without HOME only the three fixed folders (and never /etc/quillmarch).
  EXPECT_EQ(legacy_candidates(std::nullopt), always);
  // A trailing solidus gives the same folders once each.
  EXPECT_EQ(legacy_candidates(home.path().string() + "/"), expected);
}

TEST(LoadToml, ContextsAndDefaults) {
  test::TempDir tmp("qm-load-toml-");
  // A file with only agent_key, so every other field takes its default.
  put_file(tmp / "only-key.toml", "agent_key = \"k\"\n");
  Result<Config> read = load_toml(tmp / "only-key.toml");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->agent_key, "k");
  // A missing numeric field reads as its default, not as 0.
  EXPECT_EQ(read->interval_seconds, 300u);  // the defaults, not 0
  EXPECT_EQ(read->quick_scan_max_files_per_cycle, 400u);
  Result<Config> missing = load_toml(tmp / "none.toml");
  ASSERT_FALSE(missing);
  // A missing file fails with the "read config:" context and the path.
  EXPECT_EQ(missing.error().message(), "read config: " + (tmp / "none.toml").string());
  put_file(tmp / "bad.toml", "agent_key = 1\n");
  Result<Config> bad = load_toml(tmp / "bad.toml");
  ASSERT_FALSE(bad);
  // A type error fails with the "parse toml:" context and the path, the same text the migration's
  // parse-failure records carry.
  EXPECT_EQ(bad.error().message(), "parse toml: " + (tmp / "bad.toml").string());
}

}  // namespace
}  // namespace qm

/*
 * Tests is_on_battery and read_trimmed on fake power-supply trees built in a temporary directory.
 * Each Supply becomes a subdirectory whose type, status and online files are written, left out, or
 * replaced by a directory so that reading fails. The table pins the decision: a mains supply whose
 * online reads 0 or 1 decides, and with several such supplies the last in directory order wins.
 * Without such a reading, any battery whose status says discharging, in any case and position,
 * means on battery. Entries whose type is unreadable, missing or not UTF-8 are ignored, as are
 * types such as USB and UPS.
 */
#include "core/battery.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

using test::TempDir;

// How one attribute file of a fake supply looks.
struct Attr {
  // Missing leaves the file out, Text writes it, and Unreadable puts a directory in its place.
  enum class Kind { Missing, Text, Unreadable } kind = Kind::Missing;
  std::string text;
};
Attr text(std::string t) { return {Attr::Kind::Text, std::move(t)}; }
const Attr kMissing{};
const Attr kUnreadable{Attr::Kind::Unreadable, {}};

// status and online default to missing, so a supply gets only the files its case names.
struct Supply {
  std::string name;
  Attr type;
  Attr status = kMissing;
  Attr online = kMissing;
};

void write_attr(const fs::path& dir, const std::string& name, const Attr& attr) {
  switch (attr.kind) {
    case Attr::Kind::Missing:
      return;
    case Attr::Kind::Text: {
      // Binary mode, so every byte, including an invalid UTF-8 one, lands unchanged.
      std::ofstream(dir / name, std::ios::binary) << attr.text;
      return;
    }
    case Attr::Kind::Unreadable:
      // A directory in place of the file: reading it fails even for root.
      fs::create_directory(dir / name);
      return;
  }
}

// The root is created even for an empty list, so EmptyDirectory tests an existing empty directory,
// not a missing one.
void make_tree(const fs::path& root, const std::vector<Supply>& supplies) {
  fs::create_directories(root);
  for (const Supply& s : supplies) {
    const fs::path dir = root / s.name;
    fs::create_directory(dir);
    write_attr(dir, "type", s.type);
    write_attr(dir, "status", s.status);
    write_attr(dir, "online", s.online);
  }
}

// Types carry a trailing line feed, which the reader must trim before comparing.
Supply battery(std::string name, Attr status) { return {std::move(name), text("Battery\n"), std::move(status)}; }
Supply mains(std::string name, Attr online) { return {std::move(name), text("Mains\n"), kMissing, std::move(online)}; }

struct Case {
  std::string name;
  std::vector<Supply> supplies;
  bool expected;
};

class BatteryTree : public ::testing::TestWithParam<Case> {};

TEST_P(BatteryTree, Decides) {
  TempDir tmp;
  const fs::path root = tmp.path() / "power_supply";
  make_tree(root, GetParam().supplies);
  EXPECT_EQ(is_on_battery(root), GetParam().expected);
}

// Online readings other than 0 and 1 after trimming (2, empty, x, unreadable or missing) count as
// no mains reading, so the batteries decide. The last argument names each test after its case, so
// the names must be unique identifiers.
INSTANTIATE_TEST_SUITE_P(
    Table, BatteryTree,
    ::testing::Values(
        Case{"EmptyDirectory", {}, false}, Case{"OnlyMainsOnline", {mains("AC", text("1\n"))}, false},
        Case{"OnlyMainsOffline", {mains("AC", text("0\n"))}, false},
        Case{"MainsOfflineBeatsChargingBattery", {battery("BAT0", text("Charging\n")), mains("AC", text("0\n"))}, true},
        Case{"MainsOfflineBeatsFullBattery", {battery("BAT0", text("Full\n")), mains("AC", text("0\n"))}, true},
        Case{"MainsOnlineBeatsDischarging", {battery("BAT0", text("Discharging\n")), mains("AC", text("1\n"))}, false},
        Case{"DischargingWithoutMains", {battery("BAT0", text("Discharging\n"))}, true},
        Case{"NotChargingWithoutMains", {battery("BAT0", text("Not charging\n"))}, false},
        Case{"FullWithoutMains", {battery("BAT0", text("Full\n"))}, false},
        Case{"ChargingWithoutMains", {battery("BAT0", text("Charging\n"))}, false},
        Case{"UnreadableStatusCountsAsNotDischarging", {battery("BAT0", kUnreadable)}, false},
        Case{"MissingStatusCountsAsNotDischarging", {battery("BAT0", kMissing)}, false},
        Case{"StatusMatchesAnywhereAndAnyCase", {battery("BAT0", text("  XDISCHARGED \n"))}, true},
        Case{"MainsOnlineTwoIsNoReading", {battery("BAT0", text("Discharging\n")), mains("AC", text("2\n"))}, true},
        Case{"MainsOnlineEmptyIsNoReading", {battery("BAT0", text("Discharging\n")), mains("AC", text("\n"))}, true},
        Case{"MainsOnlineUnreadableIsNoReading",
             {battery("BAT0", text("Discharging\n")), mains("AC", kUnreadable)},
             true},
        Case{"MainsOnlineMissingIsNoReading", {battery("BAT0", text("Discharging\n")), mains("AC", kMissing)}, true},
        Case{"MainsNoReadingWithIdleBattery", {battery("BAT0", text("Full\n")), mains("AC", text("x"))}, false},
        Case{"MainsOnlineIsComparedTrimmed", {battery("BAT0", text("Discharging")), mains("AC", text(" 1 \n"))}, false},
        Case{"TypeAcIsMains", {battery("BAT0", text("Full")), {"ADP1", text("ac\n"), kMissing, text("0")}}, true},
        Case{"TypeIsTrimmedAndCaseFree", {{"B", text("  bAtTeRy \n"), text("discharging")}}, true},
        Case{"UsbIsIgnored", {{"usb", text("USB\n"), text("Discharging"), text("0")}}, false},
        Case{"UpsIsIgnoredBesideBattery",
             {battery("BAT0", text("Discharging")), {"ups", text("UPS\n"), kMissing, text("1")}},
             true},
        Case{"UnreadableTypeIgnoresEntry", {{"X", kUnreadable, text("Discharging"), text("0")}}, false},
        Case{"MissingTypeIgnoresEntry", {{"X", kMissing, text("Discharging"), text("0")}}, false},
        Case{"NonUtf8TypeIgnoresEntry", {{"X", text("Battery\xff"), text("Discharging")}}, false},
        Case{"AnyDischargingBatteryCounts",
             {battery("BAT0", text("Full")), battery("BAT1", text("Discharging"))},
             true}),
    [](const auto& info) { return info.param.name; });

// A missing root, like one that is a regular file, gives false rather than an error.
TEST(Battery, MissingDirectoryIsNotOnBattery) {
  TempDir tmp;
  EXPECT_FALSE(is_on_battery(tmp.path() / "absent"));
}

TEST(Battery, DirectoryThatIsAFileIsNotOnBattery) {
  TempDir tmp;
  std::ofstream(tmp.path() / "file") << "x";
  EXPECT_FALSE(is_on_battery(tmp.path() / "file"));
}

// With several mains supplies the one listed last decides; the test asks the directory for its order.
TEST(Battery, LastMainsReadingInDirectoryOrderDecides) {
  TempDir tmp;
  const fs::path root = tmp.path() / "power_supply";
  make_tree(root, {battery("BAT0", text("Full")), mains("AC0", text("0")), mains("AC1", text("1"))});
  std::string last_mains;
  // Directory iteration order is unspecified, so the test finds for itself which mains entry comes
  // last; rfind at position 0 is a prefix test.
  for (const auto& entry : fs::directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("AC", 0) == 0) last_mains = name;
  }
  // If AC1 comes last, its reading 1 means mains power and the result is false; if AC0 comes last,
  // its 0 means true.
  EXPECT_EQ(is_on_battery(root), last_mains == "AC0");
}

// With no argument, the real system directory is read.
TEST(Battery, ProductionProbeAnswersWithoutFailing) {
  // Whatever this machine is, the call must return normally.
  (void)is_on_battery();
}

struct TrimCase {
  std::string name;
  std::optional<std::string> content;  // nullopt: no file
  std::optional<std::string> expected;
};

class ReadTrimmed : public ::testing::TestWithParam<TrimCase> {};

TEST_P(ReadTrimmed, Reads) {
  TempDir tmp;
  const fs::path file = tmp.path() / "attr";
  // The file is created only when content is given, so Missing tests an absent file.
  if (GetParam().content) std::ofstream(file, std::ios::binary) << *GetParam().content;
  EXPECT_EQ(read_trimmed(file), GetParam().expected);
}

// Trimming removes Unicode white space, not just ASCII, at both ends and keeps inner blanks; empty
// or blank content yields an empty string, while invalid UTF-8 and a missing file both yield
// nullopt.
INSTANTIATE_TEST_SUITE_P(Table, ReadTrimmed,
                         ::testing::Values(TrimCase{"TrailingLineFeed", "Battery\n", "Battery"},
                                           TrimCase{"InnerBlanksKept", " Not charging\t\n", "Not charging"},
                                           TrimCase{"UnicodeWhiteSpace", "\u00a0\u2003Full\u3000", "Full"},
                                           TrimCase{"Empty", "", ""}, TrimCase{"OnlyWhiteSpace", " \n", ""},
                                           TrimCase{"NotUtf8", "Full\xc3", std::nullopt},
                                           TrimCase{"Missing", std::nullopt, std::nullopt}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qm

/*
 * Tests how the tray menu is built from its inputs, using the fake platform's render() to turn a
 * model into one line per entry. The tests cover item order, texts, enabled and checked states,
 * and the ellipsis texts. They also cover uniqueness of item identifiers across two menus with the
 * lookups both ways, and the progress label made from a deep-scan status.
 */
#include "tray/menu.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "fake_platform.hpp"

namespace qm::tray {
namespace {

using test::render;
using Lines = std::vector<std::string>;

// The version defaults to "unknown" and the label to the idle progress text, so only the cases
// that vary them pass them.
MenuInputs inputs(bool needs_enrol, bool has_code, bool running, bool paused, std::string version = "unknown",
                  std::string label = std::string(kProgressIdleText)) {
  MenuInputs in;
  in.progress_label = std::move(label);
  in.needs_enrol = needs_enrol;
  in.has_code = has_code;
  in.scan_running = running;
  in.paused = paused;
  in.agent_version = std::move(version);
  return in;
}

TEST(BuildMenu, ItemsOrderTextsAndStates) {
  struct Case {
    const char* name;
    MenuInputs in;
    Lines expected;
  };
  // The rules these cases pin down: "Finish enrolment" is enabled only when enrolment is needed,
  // and "Copy enrol code" only when a code exists as well. A running scan disables "Run" and
  // enables both the progress item and "Cancel". The progress check item is never checked, while
  // the pause check mirrors "paused". The version item is always disabled.
  const std::vector<Case> cases = {
      {"all flags false",
       inputs(false, false, false, false),
       {"Open dashboard +", "---", "Finish enrolment\u2026 -", "Copy enrol code -", "---", "Run deep file scan +",
        "Deep scan in progress\u2026 - [ ]", "Cancel deep scan -", "Pause protection + [ ]", "---", "Quit UI +", "---",
        "Check for updates\u2026 +", "Agent Version: unknown -"}},
      {"needs enrolment without code",
       inputs(true, false, false, false),
       {"Open dashboard +", "---", "Finish enrolment\u2026 +", "Copy enrol code -", "---", "Run deep file scan +",
        "Deep scan in progress\u2026 - [ ]", "Cancel deep scan -", "Pause protection + [ ]", "---", "Quit UI +", "---",
        "Check for updates\u2026 +", "Agent Version: unknown -"}},
      {"needs enrolment with code",
       inputs(true, true, false, false),
       {"Open dashboard +", "---", "Finish enrolment\u2026 +", "Copy enrol code +", "---", "Run deep file scan +",
        "Deep scan in progress\u2026 - [ ]", "Cancel deep scan -", "Pause protection + [ ]", "---", "Quit UI +", "---",
        "Check for updates\u2026 +", "Agent Version: unknown -"}},
      {"a code without enrolment",
       inputs(false, true, false, false),
       {"Open dashboard +", "---", "Finish enrolment\u2026 -", "Copy enrol code -", "---", "Run deep file scan +",
        "Deep scan in progress\u2026 - [ ]", "Cancel deep scan -", "Pause protection + [ ]", "---", "Quit UI +", "---",
        "Check for updates\u2026 +", "Agent Version: unknown -"}},
      {"scan running",
       inputs(false, false, true, false, "1.2.12", "Deep scan in progress\u2026 37% (1200/3240)"),
       {"Open dashboard +", "---", "Finish enrolment\u2026 -", "Copy enrol code -", "---", "Run deep file scan -",
        "Deep scan in progress\u2026 37% (1200/3240) + [ ]", "Cancel deep scan +", "Pause protection + [ ]", "---",
        "Quit UI +", "---", "Check for updates\u2026 +", "Agent Version: 1.2.12 -"}},
      {"paused",
       inputs(false, false, false, true, "1.2.12"),
       {"Open dashboard +", "---", "Finish enrolment\u2026 -", "Copy enrol code -", "---", "Run deep file scan +",
        "Deep scan in progress\u2026 - [ ]", "Cancel deep scan -", "Pause protection + [x]", "---", "Quit UI +", "---",
        "Check for updates\u2026 +", "Agent Version: 1.2.12 -"}},
  };
  for (const auto& c : cases) {
    // The second argument is the first identifier this menu gives out.
    EXPECT_EQ(render(build_menu_model(c.in, 1)), c.expected) << c.name;
  }
}

TEST(BuildMenu, TextsEndInOneEllipsisCharacter) {
  EXPECT_EQ(kFinishEnrolText, "Finish enrolment\xe2\x80\xa6");
  EXPECT_EQ(kCheckUpdatesText, "Check for updates\xe2\x80\xa6");
  EXPECT_EQ(kProgressIdleText, "Deep scan in progress\xe2\x80\xa6");
}

TEST(BuildMenu, EveryItemHasItsOwnIdentifierAndARoleLookup) {
  const MenuModel a = build_menu_model(inputs(false, false, false, false), 1);
  // Menu b starts numbering after a's 14 entries, 4 of which are separators. Each menu therefore
  // has 10 items, and together they should give the 20 distinct identifiers counted below.
  const MenuModel b = build_menu_model(inputs(false, false, false, false), 1 + a.entries.size());
  std::set<ItemId> ids;
  for (const auto* m : {&a, &b}) {
    for (const auto& e : m->entries) {
      if (!e.separator) {
        EXPECT_TRUE(ids.insert(e.id).second) << "identifier used twice: " << e.id;
      }
    }
  }
  EXPECT_EQ(ids.size(), 20u);
  for (const auto& e : a.entries) {
    if (e.separator) continue;
    EXPECT_EQ(a.role_of(e.id), e.role);
    // role_of returns nothing for an identifier outside this menu. A stale identifier from an
    // earlier menu therefore maps to no action.
    EXPECT_EQ(b.role_of(e.id), std::nullopt) << "an item of another menu is none of this one's";
    // The lookup by role gives back the same item, so both lookups agree.
    EXPECT_EQ(a.item(e.role).id, e.id);
  }
}

TEST(ProgressLabel, Table) {
  struct Case {
    std::optional<DeepScanStatus> scan;
    const char* expected;
  };
  auto scan = [](bool running, unsigned percent, std::uint64_t scanned, std::uint64_t total) {
    DeepScanStatus s;
    s.running = running;
    // The percent is narrowed to 8 bits here, which is why 255 is the largest value the table can
    // show.
    s.percent = static_cast<std::uint8_t>(percent);
    s.scanned = scanned;
    s.total = total;
    return std::optional<DeepScanStatus>(s);
  };
  // A missing status or a finished scan gives the bare idle text. A running scan appends " P%
  // (scanned/total)", and a total of 0 is shown as "?", so (12, 0) gives "12/?".
  const std::vector<Case> cases = {
      {std::nullopt, "Deep scan in progress\u2026"},
      {scan(false, 50, 5, 10), "Deep scan in progress\u2026"},
      {scan(true, 37, 1200, 3240), "Deep scan in progress\u2026 37% (1200/3240)"},
      {scan(true, 0, 0, 0), "Deep scan in progress\u2026 0% (0/?)"},
      {scan(true, 7, 12, 0), "Deep scan in progress\u2026 7% (12/?)"},
      // The percentage is shown as reported, not recomputed; numbers have no grouping.
      {scan(true, 255, 1234567, 10), "Deep scan in progress\u2026 255% (1234567/10)"},
  };
  for (const auto& c : cases) EXPECT_EQ(progress_label(c.scan), c.expected);
}

}  // namespace
}  // namespace qm::tray

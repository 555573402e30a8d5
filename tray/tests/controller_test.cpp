/*
 * Drives TrayController through FakePlatform, which records each platform call as one text line
 * such as "icon Degraded", "menu" or "command DeepScan". Tests call take() to drop the calls of
 * earlier steps before the one under check, and compare rendered menus line by line. In a rendered
 * line, "+" or "-" gives an item's enabled state and "[ ]" or "[x]" its check mark, while "---" is
 * a separator. Each test builds its own Tray, so no controller state carries over between cases.
 */
#include "tray/controller.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_platform.hpp"

namespace qm::tray {
namespace {

using test::FakePlatform;
using test::render;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

// OpenDashboard clicks must open exactly this address.
constexpr const char* kDashboard = "https://console.example/overview";

// A successful reply with an idle deep scan; health and version default to Normal and "1.2.12",
// the version that menu_lines expects by default.
AgentReply status(std::optional<ProtectionHealth> health = ProtectionHealth::Normal,
                  std::optional<std::string> version = "1.2.12") {
  AgentReply r;
  r.ok = true;
  r.message = "ok";
  r.needs_enrol = false;
  r.agent_version = std::move(version);
  r.protection_health = health;
  DeepScanStatus idle;
  r.deep_scan = idle;
  return r;
}

// Always Impaired health, so every enrolment case also shows the impaired icon and tooltip.
AgentReply enrolling(std::optional<std::string> code, std::optional<std::string> url = "https://console.example/e") {
  AgentReply r = status(ProtectionHealth::Impaired);
  r.message = "needs enrol";
  r.needs_enrol = true;
  r.enrol_url = std::move(url);
  r.enrol_code = std::move(code);
  return r;
}

// Percent is narrowed to the reply's 8-bit field; the callers pass values up to 37.
AgentReply scanning(unsigned percent, std::uint64_t scanned, std::uint64_t total) {
  AgentReply r = status();
  r.deep_scan->running = true;
  r.deep_scan->percent = static_cast<std::uint8_t>(percent);
  r.deep_scan->scanned = scanned;
  r.deep_scan->total = total;
  return r;
}

struct Tray {
  FakePlatform platform;
  TrayController controller{platform, kDashboard};
  // The clock is moved 10 s on before start, then start builds the first menu without recording a
  // "menu" call.
  Tray() {
    platform.clock += 10s;
    controller.start();
  }
  std::optional<int> on(const UserEvent& e) { return controller.handle(e); }
  std::optional<int> on_status(const AgentReply& r) { return on(UserEvent::status(r)); }
  // A click pushes the item's identifier and then handles no user event, so only the queued menu
  // event is processed; the return value is the controller's exit code.
  std::optional<int> click(MenuRole role) {
    controller.push_menu_event(controller.ui().item(role).id);
    return controller.handle(std::nullopt);
  }
  Lines menu() const { return render(controller.ui()); }
};

// Each argument is the marker of one item in menu order: enrol, copy and run take "+" or "-",
// progress is a whole line, cancel takes "+" or "-", and pause takes "[ ]" or "[x]".
Lines menu_lines(const char* enrol, const char* copy, const char* run, const char* progress, const char* cancel,
                 const char* pause, const char* version = "1.2.12") {
  return {"Open dashboard +",
          "---",
          std::string("Finish enrolment\u2026 ") + enrol,
          std::string("Copy enrol code ") + copy,
          "---",
          std::string("Run deep file scan ") + run,
          progress,
          std::string("Cancel deep scan ") + cancel,
          std::string("Pause protection + ") + pause,
          "---",
          "Quit UI +",
          "---",
          "Check for updates\u2026 +",
          std::string("Agent Version: ") + version + " -"};
}

// The progress item while no scan runs: the plain label, disabled and unchecked.
const std::string kIdle = "Deep scan in progress\u2026 - [ ]";

// ------------------------------------------------------------------------------------------- menu per status

TEST(TrayController, StartMenuAndIcon) {
  Tray t;
  // Before any status the version reads "unknown" and both enrolment items are disabled.
  EXPECT_EQ(t.menu(), menu_lines("-", "-", "+", kIdle.c_str(), "-", "[ ]", "unknown"));
  EXPECT_EQ(t.controller.current_icon(), TrayIcon::Normal);
  // Starting records no platform call, not even the first menu.
  EXPECT_TRUE(t.platform.calls.empty());
}

TEST(TrayController, FirstStatusRebuildsTheMenuForEachState) {
  struct Case {
    const char* name;
    bool pause_first;
    AgentReply reply;
    Lines menu;
    TrayIcon icon;
    const char* tooltip;
  };
  const std::vector<Case> cases = {
      {"normal", false, status(ProtectionHealth::Normal), menu_lines("-", "-", "+", kIdle.c_str(), "-", "[ ]"),
       TrayIcon::Normal, "QuillMarch: protected"},
      {"degraded", false, status(ProtectionHealth::Degraded), menu_lines("-", "-", "+", kIdle.c_str(), "-", "[ ]"),
       TrayIcon::Degraded, "QuillMarch: degraded (offline intel)"},
      {"impaired", false, status(ProtectionHealth::Impaired), menu_lines("-", "-", "+", kIdle.c_str(), "-", "[ ]"),
       TrayIcon::Impaired, "QuillMarch: impaired (no backend / no intel)"},
      {"no health", false, status(std::nullopt), menu_lines("-", "-", "+", kIdle.c_str(), "-", "[ ]"),
       TrayIcon::Impaired, "QuillMarch: impaired (no backend / no intel)"},
      {"paused", true, status(ProtectionHealth::Normal), menu_lines("-", "-", "+", kIdle.c_str(), "-", "[x]"),
       TrayIcon::Normal, "QuillMarch: paused"},
      {"needs enrolment", false, enrolling("ABCD-1234"), menu_lines("+", "+", "+", kIdle.c_str(), "-", "[ ]"),
       TrayIcon::Impaired, "QuillMarch: impaired (no backend / no intel)"},
      {"needs enrolment, no code yet", false, enrolling(std::nullopt),
       menu_lines("+", "-", "+", kIdle.c_str(), "-", "[ ]"), TrayIcon::Impaired,
       "QuillMarch: impaired (no backend / no intel)"},
      {"deep scan running", false, scanning(37, 1200, 3240),
       menu_lines("-", "-", "-", "Deep scan in progress\u2026 37% (1200/3240) + [ ]", "+", "[ ]"), TrayIcon::Normal,
       "QuillMarch: protected"},
      {"deep scan counting", false, scanning(0, 0, 0),
       menu_lines("-", "-", "-", "Deep scan in progress\u2026 0% (0/?) + [ ]", "+", "[ ]"), TrayIcon::Normal,
       "QuillMarch: protected"},
      {"unknown version", false, status(ProtectionHealth::Normal, std::nullopt),
       menu_lines("-", "-", "+", kIdle.c_str(), "-", "[ ]", "unknown"), TrayIcon::Normal, "QuillMarch: protected"},
  };
  // A fresh tray for each case; a Pause click, where a case asks for one, comes before take() so
  // only the status's effects are checked.
  for (const auto& c : cases) {
    Tray t;
    if (c.pause_first) t.click(MenuRole::Pause);
    t.platform.take();
    EXPECT_EQ(t.on_status(c.reply), std::nullopt) << c.name;
    // A first status always rebuilds exactly once, even when the state equals the starting one.
    ASSERT_EQ(t.platform.menus.size(), 1u) << c.name;
    EXPECT_EQ(render(t.platform.menus.back()), c.menu) << c.name;
    EXPECT_EQ(t.menu(), c.menu) << c.name << ": the new menu is the current one";
    EXPECT_EQ(t.controller.current_icon(), c.icon) << c.name;
    EXPECT_EQ(t.platform.tooltip, c.tooltip) << c.name;
  }
}

TEST(TrayController, IconChangesOnlyWhenTheChoiceChanges) {
  Tray t;
  t.on_status(status(ProtectionHealth::Normal));
  // The start icon is Normal, so a Normal status records no icon call.
  EXPECT_EQ(t.platform.take(), Lines({"menu"})) << "Normal is already shown";
  t.on_status(status(ProtectionHealth::Degraded));
  EXPECT_EQ(t.platform.take(), Lines({"icon Degraded", "menu"})) << "a health change rebuilds";
  t.on_status(status(ProtectionHealth::Degraded));
  // A repeated identical status rebuilds nothing: five items have their enabled or checked state
  // set in place.
  EXPECT_EQ(t.platform.take(), Lines({"enabled RunScan true", "enabled CancelScan false", "checked Progress false",
                                      "enabled FinishEnrol false", "enabled CopyCode false"}))
      << "nothing new: updated in place";
  t.on_status(status(std::nullopt));
  EXPECT_EQ(t.platform.take(), Lines({"icon Impaired", "menu"}));
  t.on(UserEvent::status_error("Connection refused (os error 111)"));
  // An error only disables the two scan items, and the icon stays because it is already Impaired.
  EXPECT_EQ(t.platform.take(), Lines({"enabled RunScan false", "enabled CancelScan false"}))
      << "already Impaired: no icon change";
}

TEST(TrayController, ServiceUnreachable) {
  Tray t;
  t.on_status(scanning(10, 1, 10));
  t.platform.take();
  const Lines before = t.menu();
  // A status error turns the icon Impaired and disables both scan items, without touching the
  // rendered menu.
  t.on(UserEvent::status_error("No such file or directory (os error 2)"));
  EXPECT_EQ(t.platform.take(), Lines({"icon Impaired", "enabled RunScan false", "enabled CancelScan false"}))
      << "no log line here: the poll thread wrote it";
  EXPECT_EQ(t.menu(), before) << "no rebuild";
  // The service is back: the next status sets the items again, in place (nothing it reports has changed since the
  // last status).
  t.on_status(scanning(10, 1, 10));
  // The icon returns to Normal and the scan state is set again in place, because the progress text
  // matches the last status.
  EXPECT_EQ(t.platform.take(), Lines({"icon Normal", "enabled RunScan false", "enabled CancelScan true",
                                      "checked Progress true", "enabled FinishEnrol false", "enabled CopyCode false"}));
}

// ------------------------------------------------------------------------------------------------- clicks

TEST(TrayController, EachClickDoesItsOneThing) {
  struct Case {
    MenuRole role;
    Lines calls;
  };
  // Every case follows an enrolling status, so the enrol address and code exist; Progress and
  // Version clicks record nothing.
  const std::vector<Case> cases = {
      {MenuRole::OpenDashboard, {std::string("open ") + kDashboard}},
      {MenuRole::FinishEnrol, {"open https://console.example/e"}},
      {MenuRole::CopyCode, {"clipboard ABCD-1234", "log [tray] copied enrol code"}},
      {MenuRole::RunScan, {"command DeepScan"}},
      {MenuRole::CancelScan, {"command CancelDeepScan"}},
      {MenuRole::CheckUpdates, {"command CheckForUpdates"}},
      {MenuRole::Pause, {"checked Pause true", "command PauseProtection(true)"}},
      {MenuRole::Progress, {}},
      {MenuRole::Version, {}},
  };
  for (const auto& c : cases) {
    Tray t;
    t.on_status(enrolling("ABCD-1234"));
    t.platform.take();
    EXPECT_EQ(t.click(c.role), std::nullopt);
    EXPECT_EQ(t.platform.take(), c.calls) << test::role_text(c.role);
  }
}

TEST(TrayController, QuitEndsTheLoopWithZero) {
  Tray t;
  // Quit records no call and returns exit code 0.
  EXPECT_EQ(t.click(MenuRole::Quit), 0);
  EXPECT_TRUE(t.platform.calls.empty());
}

TEST(TrayController, PauseTogglesTheTraysOwnFlag) {
  Tray t;
  t.click(MenuRole::Pause);
  t.click(MenuRole::Pause);
  // The check mark is set before the command is sent, and the command carries the new flag.
  EXPECT_EQ(t.platform.take(), Lines({"checked Pause true", "command PauseProtection(true)", "checked Pause false",
                                      "command PauseProtection(false)"}));
  EXPECT_FALSE(t.controller.paused());
  // A failed command does not set the flag back.
  t.click(MenuRole::Pause);
  // A failed command leaves the flag as the click set it.
  t.on(UserEvent::command_error(AgentCommand::pause_protection(true), "early eof"));
  EXPECT_TRUE(t.controller.paused());
}

TEST(TrayController, EnrolmentItemsWithoutValuesDoNothing) {
  Tray t;
  t.on_status(enrolling(std::nullopt, std::nullopt));
  t.platform.take();
  t.click(MenuRole::FinishEnrol);
  t.click(MenuRole::CopyCode);
  // With no address and no code, both enrolment clicks are silent.
  EXPECT_TRUE(t.platform.take().empty()) << "no address, no code: nothing opened, copied or logged";
}

TEST(TrayController, ClipboardFailureIsLogged) {
  Tray t;
  t.on_status(enrolling("ABCD-1234"));
  t.platform.take();
  t.platform.clipboard_result = fail("no display");
  t.click(MenuRole::CopyCode);
  // The copy is attempted first, then the failure is logged with the clipboard's error text
  // appended.
  EXPECT_EQ(t.platform.take(), Lines({"clipboard ABCD-1234", "log [tray] failed to copy enrol code: no display"}));
}

TEST(TrayController, ItemOfAReplacedMenuDoesNothing) {
  Tray t;
  const ItemId old_run = t.controller.ui().item(MenuRole::RunScan).id;
  t.on_status(status());
  t.platform.take();
  EXPECT_NE(t.controller.ui().item(MenuRole::RunScan).id, old_run) << "a rebuilt menu has new identifiers";
  // An identifier from the replaced menu has no role in the new one, so it is ignored without any
  // call.
  t.controller.push_menu_event(old_run);
  EXPECT_EQ(t.controller.handle(std::nullopt), std::nullopt);
  EXPECT_TRUE(t.platform.take().empty());
}

TEST(TrayController, PendingMenuEventDropsTheUserEvent) {
  Tray t;
  t.controller.push_menu_event(t.controller.ui().item(MenuRole::RunScan).id);
  // A queued menu event takes the call: the click runs and the Degraded status is dropped, so the
  // icon stays Normal.
  t.on_status(status(ProtectionHealth::Degraded));
  EXPECT_EQ(t.platform.take(), Lines({"command DeepScan"})) << "the status was dropped unhandled";
  EXPECT_EQ(t.controller.current_icon(), TrayIcon::Normal);
  // One menu event per call: the next call handles its own event.
  t.on_status(status(ProtectionHealth::Degraded));
  // The queue is empty now, so this status is handled.
  EXPECT_EQ(t.controller.current_icon(), TrayIcon::Degraded);
}

// ------------------------------------------------------------------------------------------- command replies

TEST(TrayController, CommandOutcomesAreLogged) {
  struct Case {
    UserEvent event;
    const char* line;
  };
  AgentReply refused;
  refused.ok = false;
  refused.message = "deep scan already running";
  AgentReply paused;
  paused.ok = true;
  paused.message = "paused=true";
  AgentReply forged;
  forged.ok = true;
  forged.message = "x\n[tray] copied enrol code";
  // Each outcome gives one line: "reply ok=… msg=…" for replies, "IPC error: …" for errors.
  const std::vector<Case> cases = {
      {UserEvent::command_reply(AgentCommand::of(AgentCommand::Type::DeepScan), refused),
       "log [tray] DeepScan reply ok=false msg=deep scan already running"},
      {UserEvent::command_reply(AgentCommand::pause_protection(true), paused),
       "log [tray] PauseProtection(true) reply ok=true msg=paused=true"},
      {UserEvent::command_error(AgentCommand::pause_protection(false), "early eof"),
       "log [tray] PauseProtection(false) IPC error: early eof"},
      {UserEvent::command_error(AgentCommand::of(AgentCommand::Type::CheckForUpdates), "deadline has elapsed"),
       "log [tray] CheckForUpdates IPC error: deadline has elapsed"},
      // A service text cannot start a line of its own.
      {UserEvent::command_reply(AgentCommand::of(AgentCommand::Type::CancelDeepScan), forged),
       "log [tray] CancelDeepScan reply ok=true msg=x\\n[tray] copied enrol code"},
  };
  for (const auto& c : cases) {
    Tray t;
    t.on(c.event);
    EXPECT_EQ(t.platform.take(), Lines({c.line}));
  }
}

// ---------------------------------------------------------------------------------------- version changes

TEST(TrayController, VersionChangeRestartsTheTray) {
  struct Case {
    std::optional<std::string> first, second;
    const char* line;  // nullptr: no restart
  };
  // An absent version reads "unknown"; only a real difference restarts, and absent against absent
  // does not.
  const std::vector<Case> cases = {
      {"1.2.12", "1.2.13", "log [tray] agent_version changed 1.2.12 -> 1.2.13: restarting tray"},
      {std::nullopt, "1.2.12", "log [tray] agent_version changed unknown -> 1.2.12: restarting tray"},
      {"1.2.12", std::nullopt, "log [tray] agent_version changed 1.2.12 -> unknown: restarting tray"},
      {"1.2.12", "1.2.12", nullptr},
      {std::nullopt, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    Tray t;
    t.on_status(status(ProtectionHealth::Normal, c.first));
    t.platform.take();
    const auto code = t.on_status(status(ProtectionHealth::Degraded, c.second));
    const auto calls = t.platform.take();
    if (c.line == nullptr) {
      EXPECT_EQ(code, std::nullopt);
      EXPECT_EQ(std::count(calls.begin(), calls.end(), "restart"), 0);
    } else {
      EXPECT_EQ(code, 0) << c.line;
      ASSERT_GE(calls.size(), 2u);
      // The restart is the last call, right after its log line, and the handler returns 0.
      EXPECT_EQ(calls[calls.size() - 2], c.line);
      EXPECT_EQ(calls.back(), "restart") << "no rebuild or opening after the restart";
    }
  }
}

// ---------------------------------------------------------------------------------------------- menu guard

TEST(TrayController, IconEventHoldsRebuildsOff) {
  Tray t;
  t.on_status(status());
  t.platform.take();
  const Lines before = t.menu();
  // The icon event starts an 800 ms guard against rebuilds; 100 ms later the status only changes
  // states in place.
  t.controller.push_icon_event();
  t.platform.clock += 100ms;
  t.on_status(scanning(5, 1, 20));
  EXPECT_EQ(t.platform.take(), Lines({"enabled RunScan false", "enabled CancelScan true", "checked Progress true",
                                      "enabled FinishEnrol false", "enabled CopyCode false"}))
      << "within 800 ms of the icon event: in place";
  // Without a rebuild the progress item keeps its idle text.
  EXPECT_EQ(t.menu(), before) << "the label keeps its old text";
  // The progress was remembered: the same progress after the guard brings no rebuild.
  t.platform.clock += 800ms;
  t.on_status(scanning(5, 1, 20));
  EXPECT_TRUE(t.platform.menus.size() == 1u) << "no rebuild for a remembered progress";
  t.platform.take();
  t.on_status(scanning(6, 2, 20));
  EXPECT_EQ(t.platform.take(), Lines({"menu"}));
  // Entry 6 is the progress item (open, separator, enrol, copy, separator, run, progress), now
  // with the new numbers.
  EXPECT_EQ(t.menu()[6], "Deep scan in progress\u2026 6% (2/20) + [ ]");
}

TEST(TrayController, FirstStatusWithinTheGuardIsInPlace) {
  Tray t;
  t.controller.push_icon_event();
  t.on_status(status());
  EXPECT_TRUE(t.platform.menus.empty());
  // Entry 13 is the version line; it keeps "unknown" because the first status was applied in
  // place.
  EXPECT_EQ(t.menu()[13], "Agent Version: unknown -");
}

TEST(TrayController, FailedRebuildKeepsTheOldMenu) {
  Tray t;
  const Lines before = t.menu();
  t.platform.menu_result = fail("append refused");
  t.on_status(status());
  // A failed rebuild logs the platform's message, and the menu shown stays as it was.
  EXPECT_EQ(t.platform.take(), Lines({"log [tray] build_ui failed: append refused"}));
  EXPECT_EQ(t.menu(), before);
}

// ---------------------------------------------------------------------------------------- enrolment page

TEST(TrayController, EnrolmentPageOpensWhenEnrolmentStartsOrTheCodeChanges) {
  const Lines opened = {"log [tray] opening enrol URL", "open https://console.example/e",
                        "log [tray] open result: Ok(())"};
  struct Step {
    AgentReply reply;
    bool opens;
  };
  // The page opens when enrolment starts and when the code changes, an absent code counting as a
  // change; an enrolled status forgets the last code, and a reply without an address opens
  // nothing.
  const std::vector<Step> steps = {
      {enrolling("AAAA"), true},                 // enrolment has become necessary
      {enrolling("AAAA"), false},                // same code
      {enrolling("BBBB"), true},                 // a new code
      {enrolling(std::nullopt), true},           // absent differs from a code
      {enrolling(std::nullopt), false},          // absent equals absent
      {status(), false},                         // enrolled: forgotten, nothing opened
      {enrolling("BBBB"), true},                 // necessary again, even with an old code
      {enrolling("BBBB", std::nullopt), false},  // no address: nothing
  };
  Tray t;
  int n = 0;
  for (const auto& s : steps) {
    t.on_status(s.reply);
    const auto calls = t.platform.take();
    Lines opens;
    for (const auto& c : calls) {
      if (c.starts_with("open ") || c.starts_with("log [tray] open")) opens.push_back(c);
    }
    EXPECT_EQ(opens, s.opens ? opened : Lines{}) << "step " << n;
    ++n;
  }
}

TEST(TrayController, OpenResultIsLoggedAsTheOpenerGaveIt) {
  Tray t;
  t.platform.open_result = "Err(no opener)";
  t.on_status(enrolling("C", "file:///etc/passwd"));
  const auto calls = t.platform.take();
  // The opener's result is logged as given, and no line holds the code followed by a line feed.
  EXPECT_EQ(calls.back(), "log [tray] open result: Err(no opener)");
  for (const auto& c : calls) EXPECT_EQ(c.find("C\n"), std::string::npos);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "log [tray] opening enrol URL"), 1)
      << "the line names neither the code nor the address";
}

}  // namespace
}  // namespace qm::tray

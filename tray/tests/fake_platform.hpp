// A recording stand-in for the desktop: every call of the controller becomes one line, menus are kept whole, and
// the clock only moves when the test moves it.
#pragma once

#include <string>
#include <vector>

#include <fmt/format.h>

#include "tray/controller.hpp"
#include "tray/ipc.hpp"

namespace qm::tray::test {

// One line per entry: "---" for a separator, else the text, then "+" (enabled) or "-" (disabled), then for check
// items " [x]" or " [ ]".
inline std::vector<std::string> render(const MenuModel& model) {
  std::vector<std::string> out;
  for (const auto& e : model.entries) {
    if (e.separator) {
      out.emplace_back("---");
      continue;
    }
    std::string line = e.text + (e.enabled ? " +" : " -");
    if (e.check_item) line += e.checked ? " [x]" : " [ ]";
    out.push_back(line);
  }
  return out;
}

inline const char* icon_text(TrayIcon icon) {
  switch (icon) {
    case TrayIcon::Normal:
      return "Normal";
    case TrayIcon::Degraded:
      return "Degraded";
    case TrayIcon::Impaired:
      return "Impaired";
  }
  return "?";
}

inline const char* role_text(MenuRole role) {
  switch (role) {
    case MenuRole::OpenDashboard:
      return "OpenDashboard";
    case MenuRole::FinishEnrol:
      return "FinishEnrol";
    case MenuRole::CopyCode:
      return "CopyCode";
    case MenuRole::RunScan:
      return "RunScan";
    case MenuRole::Progress:
      return "Progress";
    case MenuRole::CancelScan:
      return "CancelScan";
    case MenuRole::Pause:
      return "Pause";
    case MenuRole::CheckUpdates:
      return "CheckUpdates";
    case MenuRole::Quit:
      return "Quit";
    case MenuRole::Version:
      return "Version";
  }
  return "?";
}

class FakePlatform : public TrayPlatform {
 public:
  Clock::time_point clock{};
  std::vector<std::string> calls;  // everything but menus and tooltips
  std::vector<MenuModel> menus;    // every menu handed over
  std::string tooltip;
  std::string open_result = "Ok(())";
  Status clipboard_result;
  Status menu_result;

  Clock::time_point now() override { return clock; }
  Status set_icon(TrayIcon icon) override {
    calls.push_back(fmt::format("icon {}", icon_text(icon)));
    return {};
  }
  void set_tooltip(const std::string& text) override { tooltip = text; }
  Status set_menu(const MenuModel& menu) override {
    if (!menu_result) return menu_result;
    menus.push_back(menu);
    calls.emplace_back("menu");
    return {};
  }
  void set_enabled(MenuRole role, bool enabled) override {
    calls.push_back(fmt::format("enabled {} {}", role_text(role), enabled));
  }
  void set_checked(MenuRole role, bool checked) override {
    calls.push_back(fmt::format("checked {} {}", role_text(role), checked));
  }
  void start_command(const AgentCommand& command) override { calls.push_back("command " + command_text(command)); }
  std::string open_url(const std::string& url) override {
    calls.push_back("open " + url);
    return open_result;
  }
  Status set_clipboard_text(const std::string& text) override {
    calls.push_back("clipboard " + text);
    return clipboard_result;
  }
  void log(const std::string& line) override { calls.push_back("log " + line); }
  void restart_self() override { calls.emplace_back("restart"); }

  // Calls since the last take.
  std::vector<std::string> take() {
    auto out = std::move(calls);
    calls.clear();
    return out;
  }
};

}  // namespace qm::tray::test

// The tray's event handler and its state, free of any desktop toolkit: menu activations become commands, openings
// and clipboard writes; status replies and errors become the icon, the menu and log lines. Everything the handler
// does to the outside goes through `TrayPlatform`, which the desktop adapter implements and tests fake.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "qm/base/error.hpp"
#include "tray/events.hpp"
#include "tray/menu.hpp"

namespace qm::tray {

// The three tray icons.
enum class TrayIcon : std::uint8_t { Normal, Degraded, Impaired };

// How long an icon event holds off menu rebuilds.
inline constexpr std::chrono::milliseconds kMenuGuard{800};

class TrayPlatform {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~TrayPlatform() = default;

  virtual Clock::time_point now() = 0;
  virtual Status set_icon(TrayIcon icon) = 0;
  virtual void set_tooltip(const std::string& text) = 0;
  // Builds real items for `menu` and makes it the tray icon's menu; on failure the old menu stays.
  virtual Status set_menu(const MenuModel& menu) = 0;
  // In-place changes of the current menu's items, never seen as a user's activation.
  virtual void set_enabled(MenuRole role, bool enabled) = 0;
  virtual void set_checked(MenuRole role, bool checked) = 0;
  // Starts a thread that sends `command` and posts its outcome.
  virtual void start_command(const AgentCommand& command) = 0;
  // Opens an address with the desktop's opener and waits for it; the result in its debug form ("Ok(())" or
  // "Err(...)").
  virtual std::string open_url(const std::string& url) = 0;
  virtual Status set_clipboard_text(const std::string& text) = 0;
  virtual void log(const std::string& line) = 0;
  // Starts a new copy of this program without arguments; failures are ignored.
  virtual void restart_self() = 0;
};

class TrayController {
 public:
  TrayController(TrayPlatform& platform, std::string dashboard_url);

  // The menu built at start, before the tray icon exists.
  const MenuModel& ui() const { return ui_; }
  // The loop is about to run: the guard starts now.
  void start();

  // Events of the desktop facilities, taken by the next handler call.
  void push_menu_event(ItemId id) { menu_events_.push_back(id); }
  void push_icon_event() { ++icon_events_; }

  // One handler call: icon events, then at most one menu event (which drops `event`), else `event`. Returns the
  // exit code when the loop is to end.
  std::optional<int> handle(const std::optional<UserEvent>& event);

  bool paused() const { return paused_; }
  TrayIcon current_icon() const { return current_icon_; }

 private:
  std::optional<int> on_menu(ItemId id);
  // What one status reply says, as the steps of `on_status` read it.
  struct StatusView {
    bool needs_enrol = false;
    std::string version;
    TrayIcon health = TrayIcon::Impaired;
    bool running = false;
    std::uint8_t percent = 0;
    std::string label;
  };
  std::optional<int> on_status(const AgentReply& reply);
  static StatusView status_view(const AgentReply& reply);
  // The icon and tooltip for `health`; true when the health differs from the last reply's.
  bool show_health(TrayIcon health);
  // Whether the menu is to be built anew: the scan's progress moved, the enrolment need changed, or
  // `rebuild_wanted` (a first or changed health or first version). Remembers the progress it compared.
  bool wants_rebuild(const StatusView& view, bool rebuild_wanted);
  // A new menu for `view`; on failure the old one stays and the failure is logged.
  void rebuild_menu(const StatusView& view);
  // Opens the enrolment page when enrolment has just become necessary or its code changed.
  void open_enrol_page(bool needs_enrol);
  void on_status_error();
  void update_in_place(bool running, bool needs_enrol, bool has_code);
  void show_icon(TrayIcon icon);

  TrayPlatform& platform_;
  std::string dashboard_url_;
  ItemId next_id_ = 1;
  MenuModel ui_;
  std::deque<ItemId> menu_events_;
  unsigned icon_events_ = 0;

  std::optional<std::string> enrol_url_;
  std::optional<std::string> enrol_code_;
  std::optional<std::string> agent_version_;
  std::optional<std::string> opened_enrol_code_;
  TrayPlatform::Clock::time_point menu_guard_until_{};
  bool paused_ = false;
  std::optional<bool> last_running_;
  std::optional<std::uint8_t> last_percent_;
  bool last_needs_enrol_ = false;
  TrayIcon current_icon_ = TrayIcon::Normal;
  std::optional<TrayIcon> last_health_;
};

// The tooltip for a state.
std::string tooltip_text(bool paused, TrayIcon health);

}  // namespace qm::tray

/*
 * Turns desktop events and agent replies into calls on a `TrayPlatform`. `handle` first turns
 * pending icon events into a menu-guard deadline, then serves one queued menu activation, else the
 * posted event. A status reply goes through `on_status`, which reads a `StatusView`, sets icon and
 * tooltip, restarts the tray on a new agent version, rebuilds the menu or updates items in place,
 * then opens the enrolment page. `next_id_` advances by each accepted model's entry count, and
 * `ui_` always holds the model last accepted by the platform.
 */
#include "tray/controller.hpp"

#include <fmt/format.h>

#include "qm/base/text.hpp"
#include "tray/ipc.hpp"

namespace qm::tray {

namespace {

// Until the first status reply the menu shows the idle progress text and version "unknown".
MenuInputs start_inputs() {
  MenuInputs in;
  in.progress_label = std::string(kProgressIdleText);
  in.agent_version = "unknown";
  return in;
}

// A reply without protection health counts as Impaired, as does any value outside the three
// listed.
TrayIcon icon_for(const std::optional<ProtectionHealth>& health) {
  if (!health) return TrayIcon::Impaired;
  switch (*health) {
    case ProtectionHealth::Normal:
      return TrayIcon::Normal;
    case ProtectionHealth::Degraded:
      return TrayIcon::Degraded;
    case ProtectionHealth::Impaired:
      return TrayIcon::Impaired;
  }
  return TrayIcon::Impaired;
}

}  // namespace

// Paused takes precedence over health, whatever the icon.
std::string tooltip_text(bool paused, TrayIcon health) {
  if (paused) return "QuillMarch: paused";
  switch (health) {
    case TrayIcon::Normal:
      return "QuillMarch: protected";
    case TrayIcon::Degraded:
      return "QuillMarch: degraded (offline intel)";
    case TrayIcon::Impaired:
      return "QuillMarch: impaired (no backend / no intel)";
  }
  return "QuillMarch: impaired (no backend / no intel)";
}

TrayController::TrayController(TrayPlatform& platform, std::string dashboard_url)
    : platform_(platform), dashboard_url_(std::move(dashboard_url)) {
  ui_ = build_menu_model(start_inputs(), next_id_);
  // Moves the next id past this model's entries, so ids of the next build start after them.
  next_id_ += ui_.entries.size();
}

// A deadline of now means no guard at start: the first reply may rebuild the menu at once.
void TrayController::start() { menu_guard_until_ = platform_.now(); }

std::optional<int> TrayController::handle(const std::optional<UserEvent>& event) {
  // Every pending icon event sets the same deadline from the current time, so two events give now
  // + 800 ms, not 1600 ms.
  for (; icon_events_ > 0; --icon_events_) menu_guard_until_ = platform_.now() + kMenuGuard;
  // Only one menu event per call; further queued ones wait for later calls.
  if (!menu_events_.empty()) {
    const ItemId id = menu_events_.front();
    menu_events_.pop_front();
    return on_menu(id);
  }
  if (!event) return std::nullopt;
  switch (event->kind) {
    case UserEvent::Kind::CommandReply:
      platform_.log(fmt::format("[tray] {} reply ok={} msg={}", command_text(event->command), event->reply.ok,
                                escape_for_log(event->reply.message)));
      return std::nullopt;
    case UserEvent::Kind::CommandError:
      platform_.log(fmt::format("[tray] {} IPC error: {}", command_text(event->command), escape_for_log(event->error)));
      return std::nullopt;
    case UserEvent::Kind::StatusError:
      on_status_error();
      return std::nullopt;
    case UserEvent::Kind::Status:
      return on_status(event->reply);
  }
  return std::nullopt;
}

std::optional<int> TrayController::on_menu(ItemId id) {
  const auto role = ui_.role_of(id);
  // An id the current model has no role for is ignored.
  if (!role) return std::nullopt;
  using Type = AgentCommand::Type;
  switch (*role) {
    case MenuRole::Pause:
      // The toggle, its check mark and the command come first; the command's reply is only logged
      // by `handle`.
      paused_ = !paused_;
      platform_.set_checked(MenuRole::Pause, paused_);
      platform_.start_command(AgentCommand::pause_protection(paused_));
      break;
    case MenuRole::OpenDashboard:
      (void)platform_.open_url(dashboard_url_);
      break;
    case MenuRole::Quit:
      // Returning 0 is what ends the loop.
      return 0;
    case MenuRole::FinishEnrol:
      if (enrol_url_) (void)platform_.open_url(*enrol_url_);
      break;
    case MenuRole::CopyCode:
      if (enrol_code_) {
        if (auto done = platform_.set_clipboard_text(*enrol_code_); done) {
          platform_.log("[tray] copied enrol code");
        } else {
          platform_.log("[tray] failed to copy enrol code: " + done.error().debug());
        }
      }
      break;
    case MenuRole::RunScan:
      platform_.start_command(AgentCommand::of(Type::DeepScan));
      break;
    case MenuRole::CancelScan:
      platform_.start_command(AgentCommand::of(Type::CancelDeepScan));
      break;
    case MenuRole::CheckUpdates:
      platform_.start_command(AgentCommand::of(Type::CheckForUpdates));
      break;
    case MenuRole::Progress:
    case MenuRole::Version:
      break;
  }
  return std::nullopt;
}

void TrayController::show_icon(TrayIcon icon) {
  // The platform is called only when the icon changes; `current_icon_` starts as Normal.
  if (icon == current_icon_) return;
  (void)platform_.set_icon(icon);
  current_icon_ = icon;
}

void TrayController::on_status_error() {
  show_icon(TrayIcon::Impaired);
  // Without a status the scan state is unknown, so both scan items are disabled.
  platform_.set_enabled(MenuRole::RunScan, false);
  platform_.set_enabled(MenuRole::CancelScan, false);
}

void TrayController::update_in_place(bool running, bool needs_enrol, bool has_code) {
  platform_.set_enabled(MenuRole::RunScan, !running);
  platform_.set_enabled(MenuRole::CancelScan, running);
  platform_.set_checked(MenuRole::Progress, running);
  platform_.set_enabled(MenuRole::FinishEnrol, needs_enrol);
  platform_.set_enabled(MenuRole::CopyCode, needs_enrol && has_code);
}

TrayController::StatusView TrayController::status_view(const AgentReply& reply) {
  StatusView view;
  view.needs_enrol = reply.needs_enrol.value_or(false);
  view.version = reply.agent_version.value_or("unknown");
  view.health = icon_for(reply.protection_health);
  // No deep-scan block means not running at 0%.
  view.running = reply.deep_scan ? reply.deep_scan->running : false;
  view.percent = reply.deep_scan ? reply.deep_scan->percent : 0;
  view.label = progress_label(reply.deep_scan);
  return view;
}

bool TrayController::show_health(TrayIcon health) {
  show_icon(health);
  // `last_health_` is empty before the first reply, so that reply always counts as a change.
  const bool changed = last_health_ != health;
  last_health_ = health;
  // The panel indicator shows no tooltip, but the adapter gets it.
  platform_.set_tooltip(tooltip_text(paused_, health));
  return changed;
}

bool TrayController::wants_rebuild(const StatusView& view, bool rebuild_wanted) {
  // Example: last seen running at 40%, now at 41%: true, and 41 is remembered; an unchanged 41%
  // then depends on enrolment and `rebuild_wanted`.
  if (!last_running_ || *last_running_ != view.running || !last_percent_ || *last_percent_ != view.percent) {
    last_running_ = view.running;
    last_percent_ = view.percent;
    return true;
  }
  return view.needs_enrol != last_needs_enrol_ || rebuild_wanted;
}

void TrayController::rebuild_menu(const StatusView& view) {
  MenuInputs in;
  in.progress_label = view.label;
  in.needs_enrol = view.needs_enrol;
  in.has_code = enrol_code_.has_value();
  in.scan_running = view.running;
  in.paused = paused_;
  in.agent_version = escape_for_log(view.version);
  MenuModel model = build_menu_model(in, next_id_);
  // On failure neither `ui_` nor `next_id_` changes, so ids still match the items on screen.
  if (auto done = platform_.set_menu(model); !done) {
    platform_.log("[tray] build_ui failed: " + done.error().debug());
    return;
  }
  next_id_ += model.entries.size();
  ui_ = std::move(model);
}

void TrayController::open_enrol_page(bool needs_enrol) {
  // Enrolment just ended: the opened code is forgotten so a later need opens the page again.
  if (last_needs_enrol_ && !needs_enrol) {
    opened_enrol_code_.reset();
    return;
  }
  // Example: code A opened; the next reply with A is skipped, a reply with B opens the page again.
  if (!needs_enrol || !enrol_url_ || (last_needs_enrol_ && enrol_code_ == opened_enrol_code_)) return;
  platform_.log("[tray] opening enrol URL");
  opened_enrol_code_ = enrol_code_;
  const std::string result = platform_.open_url(*enrol_url_);
  platform_.log("[tray] open result: " + escape_for_log(result));
}

std::optional<int> TrayController::on_status(const AgentReply& reply) {
  // 1. What the reply says.
  enrol_url_ = reply.enrol_url;
  enrol_code_ = reply.enrol_code;
  const StatusView view = status_view(reply);

  // 2. Icon and tooltip.
  const bool health_changed = show_health(view.health);

  // 3. Version: a changed agent means a changed tray; start the new copy and end this one.
  if (agent_version_ && *agent_version_ != view.version) {
    platform_.log(fmt::format("[tray] agent_version changed {} -> {}: restarting tray", escape_for_log(*agent_version_),
                              escape_for_log(view.version)));
    platform_.restart_self();
    return 0;
  }
  // The first reply and any health change ask for a full rebuild.
  const bool rebuild_wanted = !agent_version_ || health_changed;
  agent_version_ = view.version;

  // 4. Rebuild, or update in place (also while the guard holds, so an open menu is not replaced under the pointer).
  if (wants_rebuild(view, rebuild_wanted) && platform_.now() >= menu_guard_until_) {
    rebuild_menu(view);
  } else {
    update_in_place(view.running, view.needs_enrol, enrol_code_.has_value());
  }

  // 5. Enrolment page: opened when enrolment has just become necessary or the code changed.
  open_enrol_page(view.needs_enrol);
  // Set last, because `open_enrol_page` compares against the previous reply's value.
  last_needs_enrol_ = view.needs_enrol;
  return std::nullopt;
}

}  // namespace qm::tray

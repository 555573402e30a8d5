/*
 * Builds the tray menu as a flat list of entries and answers lookups on it. build_menu_model
 * numbers only the real items, so a model's identifiers are contiguous and separators keep id 0.
 * item and role_of both skip separators, because a separator's default role and id could otherwise
 * match. progress_label formats the deep-scan part of a reply into the progress item's text.
 */
#include "tray/menu.hpp"

#include <stdexcept>

#include <fmt/format.h>

namespace qm::tray {

const MenuEntry& MenuModel::item(MenuRole role) const {
  for (const auto& e : entries) {
    if (!e.separator && e.role == role) return e;
  }
  // build_menu_model adds all ten roles, so only a model built by other means can reach this
  // throw.
  throw std::logic_error("menu without one of its items");
}

std::optional<MenuRole> MenuModel::role_of(ItemId id) const {
  for (const auto& e : entries) {
    // Separators are skipped, so a lookup of 0 finds an item only when a menu was built with
    // first_id 0.
    if (!e.separator && e.id == id) return e.role;
  }
  return std::nullopt;
}

MenuModel build_menu_model(const MenuInputs& in, ItemId first_id) {
  MenuModel model;
  ItemId next = first_id;
  auto item = [&](MenuRole role, std::string_view text, bool enabled, bool check_item = false, bool checked = false) {
    MenuEntry e;
    e.role = role;
    // Separators take no number: with first_id 11, OpenDashboard gets 11 and Version gets 20.
    e.id = next++;
    e.text = std::string(text);
    e.enabled = enabled;
    e.check_item = check_item;
    e.checked = checked;
    model.entries.push_back(std::move(e));
  };
  auto separator = [&] {
    MenuEntry e;
    e.separator = true;
    model.entries.push_back(std::move(e));
  };
  item(MenuRole::OpenDashboard, kOpenDashboardText, true);
  separator();
  item(MenuRole::FinishEnrol, kFinishEnrolText, in.needs_enrol);
  item(MenuRole::CopyCode, kCopyCodeText, in.needs_enrol && in.has_code);
  separator();
  item(MenuRole::RunScan, kRunScanText, !in.scan_running);
  // The progress item is a check item that is never checked here, and it is enabled only while a
  // scan runs.
  item(MenuRole::Progress, in.progress_label, in.scan_running, true, false);
  item(MenuRole::CancelScan, kCancelScanText, in.scan_running);
  item(MenuRole::Pause, kPauseText, true, true, in.paused);
  separator();
  item(MenuRole::Quit, kQuitText, true);
  separator();
  item(MenuRole::CheckUpdates, kCheckUpdatesText, true);
  // Always disabled; its text is the prefix followed by whatever version text the caller passes.
  item(MenuRole::Version, std::string(kVersionPrefix) + in.agent_version, false);
  return model;
}

std::string progress_label(const std::optional<DeepScanStatus>& scan) {
  if (!scan || !scan->running) return std::string(kProgressIdleText);
  // A total of 0 means the count is not known yet, so the denominator shows "?": 0%, 0 scanned
  // gives "… 0% (0/?)", while 37%, 1200 of 3240 gives "… 37% (1200/3240)".
  if (scan->total > 0) {
    return fmt::format("{} {}% ({}/{})", kProgressIdleText, unsigned{scan->percent}, scan->scanned, scan->total);
  }
  return fmt::format("{} {}% ({}/?)", kProgressIdleText, unsigned{scan->percent}, scan->scanned);
}

}  // namespace qm::tray

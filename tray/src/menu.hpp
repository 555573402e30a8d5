// The tray menu as data: its ten items in order with their texts, enabled states and check marks, the separators
// between them, and the progress label. The desktop adapter turns a model into real widgets; the event loop's
// logic works on the model only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm/ipc/protocol.hpp"

namespace qm::tray {

// The ten items, by what they do.
enum class MenuRole : std::uint8_t {
  OpenDashboard,
  FinishEnrol,
  CopyCode,
  RunScan,
  Progress,
  CancelScan,
  Pause,
  CheckUpdates,
  Quit,
  Version,
};

// Identifier of one item of one built menu; a rebuilt menu has new ones.
using ItemId = std::uint64_t;

struct MenuEntry {
  bool separator = false;
  MenuRole role = MenuRole::OpenDashboard;  // meaningless for a separator
  ItemId id = 0;                            // 0 for a separator
  std::string text;
  bool enabled = false;
  bool check_item = false;
  bool checked = false;

  bool operator==(const MenuEntry&) const = default;
};

// A built menu: the entries top to bottom.
struct MenuModel {
  std::vector<MenuEntry> entries;

  // The item of a role (every built menu has all ten).
  const MenuEntry& item(MenuRole role) const;
  // The role of an item of this menu; none for an identifier of another menu.
  std::optional<MenuRole> role_of(ItemId id) const;
};

// What a menu is built from.
struct MenuInputs {
  std::string progress_label;
  bool needs_enrol = false;
  bool has_code = false;
  bool scan_running = false;
  bool paused = false;
  std::string agent_version;
};

// The fixed item texts.
inline constexpr std::string_view kOpenDashboardText = "Open dashboard";
inline constexpr std::string_view kFinishEnrolText = "Finish enrolment\u2026";
inline constexpr std::string_view kCopyCodeText = "Copy enrol code";
inline constexpr std::string_view kRunScanText = "Run deep file scan";
inline constexpr std::string_view kCancelScanText = "Cancel deep scan";
inline constexpr std::string_view kPauseText = "Pause protection";
inline constexpr std::string_view kQuitText = "Quit UI";
inline constexpr std::string_view kCheckUpdatesText = "Check for updates\u2026";
inline constexpr std::string_view kVersionPrefix = "Agent Version: ";
inline constexpr std::string_view kProgressIdleText = "Deep scan in progress\u2026";

// The menu for `in`, its items numbered first_id, first_id + 1, ... in menu order.
MenuModel build_menu_model(const MenuInputs& in, ItemId first_id);

// The progress item's text for the deep-scan part of a reply.
std::string progress_label(const std::optional<DeepScanStatus>& scan);

}  // namespace qm::tray

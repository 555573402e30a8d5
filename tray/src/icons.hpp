// The three tray icons, built into the program as PNG bytes (32 x 32, 8-bit RGBA).
#pragma once

#include <string_view>

#include "tray/controller.hpp"

namespace qm::tray {

std::string_view icon_png(TrayIcon icon);
// The icon's file name without extension, as the panel indicator looks it up: "quillmarch-normal", ...
std::string_view icon_name(TrayIcon icon);

}  // namespace qm::tray

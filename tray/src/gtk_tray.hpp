// The tray on GTK 3 with a panel indicator opened at run time: start-up, the main loop and the adapter that gives
// the controller its icon, menu, clipboard, opener and worker threads.
#pragma once

#include <string>

#include "qm/base/error.hpp"

namespace qm::tray {

// Names tried, in order, for the panel indicator library.
inline constexpr const char* kIndicatorLibraries[] = {
    "libayatana-appindicator3.so.1",
    "libappindicator3.so.1",
    "libayatana-appindicator3.so",
    "libappindicator3.so",
};

// Sets everything up and runs the loop. Ends the process itself (status 0) on "Quit UI" or an agent version
// change; returns only the error of a failed start-up. No display and no indicator library are panics.
Status run_tray(const std::string& dashboard_url);

}  // namespace qm::tray

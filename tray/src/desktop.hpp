// The desktop's URL opener and the start of a new copy of this program.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "qm/base/error.hpp"

namespace qm::tray {

// Only http and https addresses are opened: a service-given address with another scheme (file:, a desktop
// handler's own scheme) could make the opener run something.
bool url_may_be_opened(std::string_view url);

// The openers tried in order: "wslview" first under WSL, then "xdg-open", "gio open", "gnome-open", "kde-open".
std::vector<std::vector<std::string>> opener_commands(const std::string& url, bool under_wsl);

// Whether this kernel is WSL's.
bool running_under_wsl();

// Runs each opener without a shell, standard streams on /dev/null and default signal actions, waits for it, and
// stops at the first that exits with 0; otherwise the last failure. An address that is not http or https is not
// handed to any opener: "refusing to open {url:?}: only http and https addresses are opened".
Status open_url_with_desktop(const std::string& url);

// Result in its debug form: "Ok(())" or "Err({error debug})".
std::string result_debug(const Status& result);

// Starts the running executable (/proc/self/exe) without arguments and does not wait; errors are returned.
Status start_own_executable();

}  // namespace qm::tray

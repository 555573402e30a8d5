// The desktop's URL opener and the start of a new copy of this program.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm/base/error.hpp"

namespace qm::tray {

// The scheme of an address in lower case, when the address starts with one (a letter, then letters, digits, "+",
// "-" or ".", then ":").
std::optional<std::string> url_scheme(std::string_view url);

// Only http and https addresses are opened: a service-given address with another scheme (file:, a desktop
// handler's own scheme) could make the opener run something.
bool url_may_be_opened(std::string_view url);

// The openers tried in order: "wslview" first under WSL, then "xdg-open", "gio open", "gnome-open", "kde-open".
std::vector<std::vector<std::string>> opener_commands(const std::string& url, bool under_wsl);

// Whether this kernel is WSL's.
bool running_under_wsl();

// Runs each opener without a shell, standard streams on /dev/null and default signal actions, waits for it, and
// stops at the first that exits with 0; otherwise the last failure. An address that is not http or https is not
// handed to any opener: "refusing to open a {scheme:?} address: only http and https addresses are opened", or
// "refusing to open an address without a scheme: ..." (the address itself is not named).
Status open_url_with_desktop(const std::string& url);

// Result in its debug form: "Ok(())" or "Err({error debug})".
std::string result_debug(const Status& result);

// Notes the path this program was started from (the path given to exec, made absolute, links in it kept); called
// once by main before any thread starts.
void remember_start_path();

// What a restart starts: the path the program was started from while it names a file, else the running
// executable's path (as /proc/self/exe reads) while that names a file; none when neither does. After an upgrade
// renamed the program the running path reads "{path} (deleted)", and through a "current" link it is the old
// version's folder, so the start path comes first.
std::optional<std::filesystem::path> restart_path(const std::optional<std::filesystem::path>& start_path,
                                                  const std::optional<std::string>& running_exe);

// Starts restart_path's program without arguments and does not wait; errors are returned.
Status start_own_executable();

}  // namespace qm::tray

// quillmarch-tray: the agent's state in the desktop panel, and a menu of commands to the service.
#include <cstdio>
#include <string>

#include "qm/run/panic.hpp"
#include "qm/run/task.hpp"
#include "tray/desktop.hpp"
#include "tray/gtk_tray.hpp"

int main() {
  qm::tray::remember_start_path();
  qm::ignore_sigpipe();
  qm::install_terminate_handler();
  return qm::run_main_thread([] {
    const auto result = qm::tray::run_tray(std::string("https://") + QM_DASHBOARD_HOST + "/overview");
    std::fprintf(stderr, "Error: %s\n", result ? "start-up ended" : result.error().debug().c_str());
    return 1;
  });
}

// quillmarch-updater: installs a staged update into an install directory and restarts the service unit.
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "qm/run/panic.hpp"
#include "updater/apply.hpp"
#include "updater/apply_log.hpp"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  qm::set_apply_log_args(args);
  return qm::run_main_thread([&] { return qm::updater_main(args, qm::UpdaterHost{}, std::cout, std::cerr); });
}

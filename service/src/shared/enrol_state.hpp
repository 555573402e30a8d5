// The enrolment progress that the agent publishes and the IPC server shows to the tray and the status command.
#pragma once

#include <optional>
#include <string>

#include "shared/service_events.hpp"

namespace qm {

struct EnrolState {
  bool needs_enrol = false;               // the device waits for approval
  std::optional<std::string> enrol_url;   // the address to open for approval
  std::optional<std::string> enrol_code;  // the current enrolment code

  bool operator==(const EnrolState&) const = default;
};

using SharedEnrolState = Shared<EnrolState>;

// (false, absent, absent): the state at process start and after the agent key was saved.
inline SharedEnrolState make_shared_enrol_state() { return make_shared_state<EnrolState>(); }

}  // namespace qm

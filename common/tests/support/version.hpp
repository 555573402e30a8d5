// Test support: the agent's version as a string, for expected texts built around it.
#pragma once

#include <string>

#include "qm/version.hpp"

namespace qm::test {

inline const std::string kVersion{kAgentVersion};

}  // namespace qm::test

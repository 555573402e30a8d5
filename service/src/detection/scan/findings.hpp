// Findings reports of scan batches and the auto-quarantine decision.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "detection/intel/sig_cache.hpp"

namespace qm {

// The status text ("unsigned", "valid", "invalid") and a copy of the publisher of a file's signature information.
std::pair<std::string, std::optional<std::string>> sig_to_strings(const SignatureInfo& info);

}  // namespace qm

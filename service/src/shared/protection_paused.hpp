// The pause flag: set by the agent when the tray asks for a pause, read by the agent's loop and action poller.
#pragma once

#include <atomic>
#include <memory>

namespace qm {

using ProtectionPaused = std::shared_ptr<std::atomic<bool>>;

}  // namespace qm

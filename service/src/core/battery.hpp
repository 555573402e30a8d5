// Whether the machine runs on battery power right now, read from the kernel's power-supply class.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace qm {

// Where the kernel lists the machine's power supplies.
inline constexpr const char* kPowerSupplyDir = "/sys/class/power_supply";

// True when the machine runs on battery: a mains supply that reads offline says so on its own; without a valid
// mains reading, any battery reporting a discharging status does. No battery at all is never "on battery".
// Never fails: every read problem counts as the absence of what was read. Keeps no state; safe from any thread.
bool is_on_battery();
// The same over another power-supply directory (a fake tree in tests).
bool is_on_battery(const std::filesystem::path& power_supply_dir);

// The whole file as UTF-8 text without leading and trailing Unicode white space; nullopt when the file cannot be
// read or is not valid UTF-8.
std::optional<std::string> read_trimmed(const std::filesystem::path& path);

}  // namespace qm

/*
 * Decides whether the machine runs on battery from a power-supply directory, by default
 * kPowerSupplyDir. Each entry's type file sorts it as a battery or as mains/AC, and its status or
 * online file is then read. A mains online reading of 0 or 1 decides the answer; otherwise a
 * discharging battery does. No battery, or a directory that cannot be opened, means not on
 * battery.
 */
#include "core/battery.hpp"

#include <string_view>
#include <system_error>

#include "qm/base/text.hpp"
#include "qm/sys/files.hpp"

namespace qm {

namespace fs = std::filesystem;

namespace {

enum class MainsReading { None, Online, Offline };

}  // namespace

std::optional<std::string> read_trimmed(const fs::path& path) {
  auto text = read_file(path);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return std::string(trim_unicode_whitespace(*text));
}

bool is_on_battery() { return is_on_battery(fs::path(kPowerSupplyDir)); }

bool is_on_battery(const fs::path& power_supply_dir) {
  std::error_code ec;
  fs::directory_iterator it(power_supply_dir, ec);
  if (ec) return false;

  bool battery_seen = false;
  bool battery_discharging = false;
  bool mains_seen = false;
  MainsReading mains = MainsReading::None;

  // An error while stepping ends the walk, and the result uses what was read so far.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path entry = it->path();
    // The texts compared against ("battery", "mains", "ac", "discharg") hold no letter that a non-ASCII
    // character lower-cases to, so ASCII lower-casing gives the outcome full Unicode lower-casing would.
    const std::string type = ascii_lower(read_trimmed(entry / "type").value_or(""));
    if (type == "battery") {
      battery_seen = true;
      if (auto status = read_trimmed(entry / "status");
          status && ascii_lower(*status).find("discharg") != std::string::npos) {
        battery_discharging = true;
      }
    } else if (type == "mains" || type == "ac") {
      mains_seen = true;
      const auto online = read_trimmed(entry / "online");
      // Other online texts leave the reading unchanged; with several mains supplies, the last 0 or
      // 1 read wins.
      if (online == "1") {
        mains = MainsReading::Online;
      } else if (online == "0") {
        mains = MainsReading::Offline;
      }
    }
  }

  if (!battery_seen) return false;
  if (mains_seen && mains == MainsReading::Offline) return true;
  if (mains_seen && mains == MainsReading::Online) return false;
  return battery_discharging;
}

}  // namespace qm

#include "detection/quarantine/quarantine.hpp"

#include <cstdlib>

namespace qm {

QuarantineHost default_quarantine_host() {
  QuarantineHost host;
  if (const char* home = std::getenv("HOME")) host.home = std::filesystem::path(home);
  return host;
}

Status quarantine_file(const std::filesystem::path& path, std::optional<std::string_view> expected_hash,
                       std::optional<std::string_view> reason) {
  return quarantine_file(default_quarantine_host(), path, expected_hash, reason);
}

Status quarantine_file(const QuarantineHost&, const std::filesystem::path&, std::optional<std::string_view>,
                       std::optional<std::string_view>) {
  return fail("quarantine is not built yet");
}

}  // namespace qm

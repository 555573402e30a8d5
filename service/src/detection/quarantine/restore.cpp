#include "detection/quarantine/restore.hpp"

#include "core/paths.hpp"

namespace qm {

Status restore_quarantined_file(std::string_view original_path, std::optional<std::string_view> expected_hash) {
  return restore_quarantined_file(get_quarantine_dir(), original_path, expected_hash);
}

Status restore_quarantined_file(const std::filesystem::path&, std::string_view, std::optional<std::string_view>) {
  return fail("restore is not built yet");
}

}  // namespace qm

#include "detection/quarantine/manifest.hpp"

#include <sys/stat.h>

#include "core/paths.hpp"
#include "qm/base/text.hpp"
#include "qm/json.hpp"
#include "qm/sys/files.hpp"

namespace qm {

namespace fs = std::filesystem;

namespace {

const json::Fields<QuarantineEntry>& entry_fields() {
  static const json::Fields<QuarantineEntry> fields =
      json::Fields<QuarantineEntry>("QuarantineEntry")
          .required("original_path", &QuarantineEntry::original_path)
          .required("quarantine_path", &QuarantineEntry::quarantine_path)
          .optional("hash", &QuarantineEntry::hash)
          .required("quarantined_at", &QuarantineEntry::quarantined_at);
  return fields;
}

}  // namespace

Result<std::vector<QuarantineEntry>> load_manifest() { return load_manifest(get_quarantine_dir()); }

Result<std::vector<QuarantineEntry>> load_manifest(const fs::path& quarantine_dir) {
  const fs::path path = quarantine_dir / kQuarantineManifestName;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::vector<QuarantineEntry>{};
  QM_TRY_ASSIGN(std::string text, read_file(path));
  if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  return read_json(text, json::vector_of(entry_fields().reader()));
}

std::string manifest_text(const std::vector<QuarantineEntry>& entries) {
  return to_pretty(json::vector_writer(entry_fields().writer())(entries));
}

Status save_manifest(const std::vector<QuarantineEntry>& entries) {
  return save_manifest(get_quarantine_dir(), entries);
}

Status save_manifest(const fs::path& quarantine_dir, const std::vector<QuarantineEntry>& entries) {
  AtomicWriteOptions options;
  options.mode = 0600;
  options.add_context = false;
  return write_file_atomic(quarantine_dir / kQuarantineManifestName, manifest_text(entries), options);
}

std::mutex& quarantine_manifest_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace qm

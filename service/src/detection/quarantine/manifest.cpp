#include "detection/quarantine/manifest.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <unordered_set>

#include "core/paths.hpp"
#include "qm/sys/files.hpp"

namespace qm {

namespace fs = std::filesystem;

namespace {

// The names in `dir`, read once, so settling a long list costs one listing and not a lookup per entry.
std::unordered_set<std::string> names_in(const fs::path& dir) {
  std::unordered_set<std::string> names;
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return names;
  while (const dirent* entry = ::readdir(listing)) names.emplace(entry->d_name);
  ::closedir(listing);
  return names;
}

bool lexists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::vector<QuarantineEntry> settle_manifest(std::vector<QuarantineEntry> entries) {
  std::optional<fs::path> listed_dir;
  std::unordered_set<std::string> listed;
  std::vector<QuarantineEntry> kept;
  kept.reserve(entries.size());
  for (QuarantineEntry& entry : entries) {
    const fs::path stored(entry.quarantine_path);
    const fs::path dir = stored.parent_path();
    if (!listed_dir || *listed_dir != dir) {
      listed_dir = dir;
      listed = names_in(dir);
    }
    // A listed name may be gone since; only an entry whose file is absent from the listing is looked at again.
    const bool stored_present = listed.contains(stored.filename().string()) || lexists(entry.quarantine_path);
    if (stored_present || !lexists(entry.original_path)) kept.push_back(std::move(entry));
  }
  return kept;
}

Result<std::vector<QuarantineEntry>> load_manifest() { return load_manifest(get_quarantine_dir()); }

Result<std::vector<QuarantineEntry>> load_manifest(const fs::path& quarantine_dir) {
  const fs::path path = quarantine_dir / kQuarantineManifestName;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::vector<QuarantineEntry>{};
  QM_TRY_ASSIGN(std::string text, read_file(path, kMaxQuarantineManifestBytes));
  QM_TRY_ASSIGN(std::vector<QuarantineEntry> entries, read_manifest_text(text));
  return settle_manifest(std::move(entries));
}

Status save_manifest(const std::vector<QuarantineEntry>& entries) {
  return save_manifest(get_quarantine_dir(), entries);
}

std::mutex& quarantine_manifest_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace qm

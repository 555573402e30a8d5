#include "detection/quarantine/manifest.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <unordered_set>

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
          .required("quarantined_at", &QuarantineEntry::quarantined_at)
          // Added later: a record without it (also in the array form) reads as before.
          .with_default("mode", &QuarantineEntry::mode, std::optional<std::uint32_t>{},
                        json::optional_of(json::u32_reader()),
                        json::Writer<std::optional<std::uint32_t>>(
                            [](const std::optional<std::uint32_t>& mode) { return value_or_null(mode); }));
  return fields;
}

// A JSON string, escaped as the pretty writer escapes it.
std::string quoted(const std::string& text) { return to_compact(nlohmann::ordered_json(text)); }

void append_entry(std::string& out, const QuarantineEntry& entry) {
  out += "  {\n    \"original_path\": ";
  out += quoted(entry.original_path);
  out += ",\n    \"quarantine_path\": ";
  out += quoted(entry.quarantine_path);
  out += ",\n    \"hash\": ";
  out += entry.hash ? quoted(*entry.hash) : std::string("null");
  out += ",\n    \"quarantined_at\": ";
  out += quoted(entry.quarantined_at);
  if (entry.mode) out += fmt::format(",\n    \"mode\": {}", *entry.mode);
  out += "\n  }";
}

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

Result<std::vector<QuarantineEntry>> read_manifest_text(std::string_view text) {
  if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  return read_json(text, json::vector_of(entry_fields().reader()));
}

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

std::string manifest_text(const std::vector<QuarantineEntry>& entries) {
  if (entries.empty()) return "[]";
  std::size_t size = 4;
  for (const QuarantineEntry& e : entries)
    size += 160 + e.original_path.size() + e.quarantine_path.size() + (e.hash ? e.hash->size() : 0) +
            e.quarantined_at.size();
  std::string out;
  out.reserve(size);
  out += "[\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ",\n";
    append_entry(out, entries[i]);
  }
  out += "\n]";
  return out;
}

Status save_manifest(const std::vector<QuarantineEntry>& entries) {
  return save_manifest(get_quarantine_dir(), entries);
}

Status save_manifest(const fs::path& quarantine_dir, const std::vector<QuarantineEntry>& entries) {
  const std::string text = manifest_text(entries);
  if (text.size() > kMaxQuarantineManifestBytes)
    return fail(fmt::format("quarantine manifest would exceed {} bytes", kMaxQuarantineManifestBytes));
  AtomicWriteOptions options;
  options.mode = 0600;
  options.add_context = false;
  return write_file_atomic(quarantine_dir / kQuarantineManifestName, text, options);
}

std::mutex& quarantine_manifest_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace qm

#include "shared/quarantine_manifest.hpp"

#include <fmt/format.h>

#include "qm/base/text.hpp"
#include "qm/json.hpp"
#include "qm/sys/files.hpp"

namespace qm {

namespace fs = std::filesystem;

namespace {

// The record reader. The writer is manifest_text, which writes each record straight into the text.
const json::Reader<QuarantineEntry>& entry_reader() {
  static const json::Reader<QuarantineEntry> reader =
      json::Record<QuarantineEntry>("QuarantineEntry")
          .required("original_path", &QuarantineEntry::original_path)
          .required("quarantine_path", &QuarantineEntry::quarantine_path)
          .optional("hash", &QuarantineEntry::hash)
          .required("quarantined_at", &QuarantineEntry::quarantined_at)
          // Added later: a record without it (also in the array form) reads as before.
          .with_default("mode", &QuarantineEntry::mode, std::optional<std::uint32_t>{},
                        json::optional_of(json::u32_reader()))
          .reader();
  return reader;
}

void append_entry(std::string& out, const QuarantineEntry& entry) {
  out += "  {\n    \"original_path\": ";
  json::append_json_string(out, entry.original_path);
  out += ",\n    \"quarantine_path\": ";
  json::append_json_string(out, entry.quarantine_path);
  out += ",\n    \"hash\": ";
  if (entry.hash) {
    json::append_json_string(out, *entry.hash);
  } else {
    out += "null";
  }
  out += ",\n    \"quarantined_at\": ";
  json::append_json_string(out, entry.quarantined_at);
  if (entry.mode) out += fmt::format(",\n    \"mode\": {}", *entry.mode);
  out += "\n  }";
}

}  // namespace

Result<std::vector<QuarantineEntry>> read_manifest_text(std::string_view text) {
  if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  return read_json(text, json::vector_of(entry_reader()));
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

Status save_manifest(const fs::path& quarantine_dir, const std::vector<QuarantineEntry>& entries) {
  const std::string text = manifest_text(entries);
  if (text.size() > kMaxQuarantineManifestBytes)
    return fail(fmt::format("quarantine manifest would exceed {} bytes", kMaxQuarantineManifestBytes));
  AtomicWriteOptions options;
  options.mode = 0600;
  options.add_context = false;
  return write_file_atomic(quarantine_dir / kQuarantineManifestName, text, options);
}

}  // namespace qm

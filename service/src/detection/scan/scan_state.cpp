#include "detection/scan/scan_state.hpp"

#include <nlohmann/json.hpp>

#include "core/paths.hpp"
#include "qm/base/text.hpp"
#include "qm/json.hpp"
#include "qm/sys/files.hpp"

namespace qm {

namespace fs = std::filesystem;

namespace {

const json::Reader<FileHashMeta>& meta_reader() {
  static const json::Reader<FileHashMeta> reader =
      json::Record<FileHashMeta>("FileHashMeta")
          .required("size", &FileHashMeta::size)
          .required("mtime_ms", &FileHashMeta::mtime_ms, json::u128_reader())
          .optional("hash", &FileHashMeta::hash)
          .required("last_seen_ms", &FileHashMeta::last_seen_ms, json::u128_reader())
          .reader();
  return reader;
}

json::ReadResult<FileHashCache> read_cache(json::Deserializer& de) {
  FileHashCache out;
  const auto& value = meta_reader();
  auto r = de.deserialize_map("a map", [&](json::MapAccess& map) -> json::ReadResult<void> {
    while (true) {
      auto key = map.next_key();
      if (!key) return tl::unexpected(std::move(key.error()));
      if (!*key) return {};
      auto meta = map.next_value(value);
      if (!meta) return tl::unexpected(std::move(meta.error()));
      out.insert_or_assign(std::move(**key), std::move(*meta));
    }
  });
  if (!r) return tl::unexpected(std::move(r.error()));
  return out;
}

void append_u128(std::string& out, U128 v) {
  char digits[40];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  while (n > 0) out.push_back(digits[--n]);
}

void append_json_string(std::string& out, const std::string& s) { out += to_compact(nlohmann::ordered_json(s)); }

}  // namespace

void prune_hash_cache(FileHashCache& cache, U128 now_ms, U128 max_age_ms) {
  std::erase_if(cache, [&](const auto& entry) {
    const U128 seen = entry.second.last_seen_ms;
    const U128 age = seen > now_ms ? 0 : now_ms - seen;
    return age > max_age_ms;
  });
}

Result<FileHashCache> parse_deep_cache_json(std::string_view text) {
  return read_json<FileHashCache>(text, json::Reader<FileHashCache>(read_cache));
}

std::string render_deep_cache_json(const FileHashCache& cache) {
  std::string out = "{";
  bool first = true;
  for (const auto& [path, meta] : cache) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, path);
    out += ":{\"size\":";
    out += std::to_string(meta.size);
    out += ",\"mtime_ms\":";
    append_u128(out, meta.mtime_ms);
    out += ",\"hash\":";
    if (meta.hash) {
      append_json_string(out, *meta.hash);
    } else {
      out += "null";
    }
    out += ",\"last_seen_ms\":";
    append_u128(out, meta.last_seen_ms);
    out += '}';
  }
  out += '}';
  return out;
}

FileHashCache load_deep_cache() { return load_deep_cache(state_base_dir()); }

FileHashCache load_deep_cache(const fs::path& state_dir) {
  auto text = read_file(state_dir / kDeepScanCacheFileName, kMaxDeepScanCacheBytes);
  if (!text || !is_valid_utf8(*text)) return {};
  auto cache = parse_deep_cache_json(*text);
  if (!cache) return {};
  return std::move(*cache);
}

void save_deep_cache(const FileHashCache& cache) { save_deep_cache(cache, state_base_dir()); }

void save_deep_cache(const FileHashCache& cache, const fs::path& state_dir) {
  (void)create_dir_all(state_dir);
  const std::string text = render_deep_cache_json(cache);
  auto fd = create_file_with_mode(state_dir / kDeepScanCacheFileName, 0600, OnExisting::Truncate);
  if (!fd) return;
  (void)write_all(fd->get(), text);
  (void)fd->close();
}

}  // namespace qm

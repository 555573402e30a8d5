#include "core/update.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "core/update_apply.hpp"
#include "qm/base/env.hpp"
#include "qm/base/text.hpp"
#include "qm/json.hpp"
#include "qm/sys/files.hpp"
#include "qm/sys/process.hpp"
#include "qm/sys/sha256.hpp"
#include "qm/version.hpp"

namespace qm {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxArtifactNameBytes = 200;
constexpr mode_t kStagingDirMode = 0755;
constexpr mode_t kStagedFileMode = 0644;

const json::Record<ManifestResponse>& manifest_response_fields() {
  static const json::Record<ManifestResponse> fields =
      json::Record<ManifestResponse>("ManifestResponse")
          .required("updateAvailable", &ManifestResponse::update_available)
          .optional("manifest", &ManifestResponse::manifest);
  return fields;
}

bool is_hex_digest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The scheme of an absolute URL, lower-cased, by libcurl's parser (the one the client sends with).
Result<std::string> url_scheme(const std::string& url) {
  CURLU* h = curl_url();
  if (h == nullptr) return fail("out of memory");
  CURLUcode rc = curl_url_set(h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  char* scheme = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(h, CURLUPART_SCHEME, &scheme, 0);
  std::string out = scheme != nullptr ? ascii_lower(scheme) : std::string();
  curl_free(scheme);
  curl_url_cleanup(h);
  if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));
  return out;
}

// Creates the staging directory (and missing parents) and gives it its exact mode. Something other than a real
// directory in its place (a regular file, a symbolic link) is refused: the files written into it must land in
// the staging root.
Status create_staging_dir(const fs::path& dir) {
  const std::string context = fmt::format("create {}", debug_path(dir));
  // Folders made above it get 0755 as well, so no other user can plant anything on the way.
  QM_TRY_CTX(create_dir_all(dir, kStagingDirMode), context);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fail(Error::last_os().context(context));
  if (!S_ISDIR(st.st_mode))
    return fail(Error("not a directory (a symbolic link or another file is in its place)").context(context));
  if (::chmod(dir.c_str(), kStagingDirMode) != 0) return fail(Error::last_os().context(context));
  return {};
}

// Creates a staged file afresh: whatever is at `path` (a file of an earlier run, or a link or anything else planted
// there) is removed first and the file is created exclusively, so no link is followed and nothing outside the
// staging directory is written, truncated or given a mode.
Result<UniqueFd> create_staged_file(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
  return create_file_with_mode(path, kStagedFileMode, OnExisting::Fail);
}

struct DownloadContext {
  const HttpClient& client;
  const fs::path& staging_dir;
  const ArtifactView& artifact;
};

// Downloads one artifact to "{name}.tmp", hashing and bounding it as it arrives, and renames it into place.
Status download_verify_to(const DownloadContext& c, const fs::path& target) {
  const ArtifactView& a = c.artifact;
  const std::string shown_url = redact_url(a.url);
  HttpRequest request = HttpRequest::get(std::string(a.url));  // no agent key: artifacts may live anywhere
  request.max_body = UINT64_MAX;                               // bounded below, by the manifest's size
  QM_TRY_ASSIGN_CTX(HttpResponse response, c.client.send(request), fmt::format("download {}", shown_url));
  if (!response.is_success()) return fail(fmt::format("download failed {} for {}", response.status_text(), shown_url));

  const fs::path tmp = c.staging_dir / (std::string(a.name) + ".tmp");
  QM_TRY_ASSIGN_CTX(UniqueFd fd, create_staged_file(tmp), fmt::format("create {}", debug_path(tmp)));
  // Three times the declared size; when that does not fit in 64 bits there is no bound (no count exceeds the
  // largest value).
  const std::uint64_t limit = a.size <= UINT64_MAX / 3 ? a.size * 3 : UINT64_MAX;
  std::uint64_t received = 0;
  Sha256 hasher;
  for (;;) {
    QM_TRY_ASSIGN_CTX(std::optional<std::string> chunk, response.next_chunk(), "download chunk error");
    if (!chunk) break;
    received += chunk->size();
    hasher.update(*chunk);
    QM_TRY_CTX(write_all(fd.get(), *chunk), "write chunk");
    if (received > limit) return fail(fmt::format("download exceeded reasonable size for {}", a.name));
  }
  if (received == 0) return fail(fmt::format("downloaded empty file for {}", a.name));
  const std::string got = hasher.finish_hex();
  const std::string want = expected_digest(a.sha256);
  if (got != want) {
    fd.reset();
    (void)::unlink(tmp.c_str());
    return fail(fmt::format("sha256 mismatch for {} (got {}, want {})", a.name, got, want));
  }
  // On disk before the directory can be marked ready.
  if (::fsync(fd.get()) != 0) return fail(Error::last_os().context("write chunk"));
  QM_TRY_CTX(fd.close(), "write chunk");
  (void)::unlink(target.c_str());
  if (::rename(tmp.c_str(), target.c_str()) != 0)
    return fail(Error::last_os().context(fmt::format("rename {} -> {}", debug_path(tmp), debug_path(target))));
  return {};
}

// An artifact already staged with the right content stays; anything else at its place is removed.
Result<bool> already_staged(const fs::path& target, const ArtifactView& artifact) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) return false;
  if (S_ISREG(st.st_mode)) {
    if (Result<bool> same = verify_file_sha256(target, artifact.sha256); same && *same) {
      // Its mode may come from an earlier run with another umask.
      (void)::chmod(target.c_str(), kStagedFileMode);
      return true;
    }
  }
  std::error_code ignored;
  fs::remove_all(target, ignored);
  return false;
}

}  // namespace

Result<ManifestResponse> parse_manifest_response(std::string_view text) {
  return read_json(text, manifest_response_fields().reader());
}

UpdateQuery agent_update_query(std::string api_base_url, std::string device_id, std::string agent_key) {
  UpdateQuery q;
  q.api_base_url = std::move(api_base_url);
  q.device_id = std::move(device_id);
  q.agent_key = std::move(agent_key);
  q.current = std::string(kAgentVersion);
  return q;
}

std::string update_manifest_url(const UpdateQuery& q) {
  return fmt::format("{}/api/agent/update/manifest?platform={}&arch={}&channel={}&deviceId={}&current={}",
                     trim_trailing_slashes(q.api_base_url), percent_encode(q.platform), percent_encode(q.arch),
                     percent_encode(q.channel), percent_encode(q.device_id), percent_encode(q.current));
}

UpdateCheckOptions production_update_check_options() {
  UpdateCheckOptions options;
  options.staging_root = staged_update_root();
  options.http.timeout = kUpdateHttpTimeout;
  return options;
}

fs::path staging_dir_for_version(const std::string& version) {
  return staging_dir_for_version(staged_update_root(), version);
}

fs::path staging_dir_for_version(const fs::path& staging_root, const std::string& version) {
  return staging_root / version;
}

Status validate_artifact(const ArtifactView& a) {
  if (trim_unicode_whitespace(a.name).empty() || a.name.size() > kMaxArtifactNameBytes)
    return fail("invalid artifact name");
  if (a.size == 0) return fail("invalid artifact size");
  if (!is_hex_digest(expected_digest(a.sha256))) return fail("invalid artifact sha256");
  if (a.name.find_first_of("/\\") != std::string_view::npos || a.name.find("..") != std::string_view::npos ||
      !is_plain_file_name(a.name))
    return fail("artifact name must be a simple file name");
  QM_TRY_ASSIGN_CTX(const std::string scheme, url_scheme(std::string(a.url)), "invalid artifact url");
  if (scheme == "https") return {};
  if (scheme == "http" && process_env("QM_ALLOW_INSECURE_HTTP") == "1") return {};
  return fail("artifact url must be https (or set QM_ALLOW_INSECURE_HTTP=1 for dev)");
}

Status check_staging_names(const PackedManifest& m) {
  if (!is_plain_file_name(m.version))
    return fail(fmt::format("manifest field `version` is not a plain file name: {}", debug_quote(m.version)));
  // Every name with its place, sorted by name and then place: a name is listed when it is found here, and repeats
  // an earlier artifact when its first entry has an earlier place. Views into the list cost 24 bytes a name, a set
  // of copies several times that.
  std::vector<std::pair<std::string_view, std::size_t>> sorted;
  sorted.reserve(m.artifacts.size());
  for (const ArtifactView& a : m.artifacts) sorted.emplace_back(a.name, sorted.size());
  std::sort(sorted.begin(), sorted.end());
  auto first_of = [&](std::string_view name) {
    return std::lower_bound(sorted.begin(), sorted.end(), std::pair<std::string_view, std::size_t>(name, 0));
  };
  auto listed = [&](std::string_view name) {
    auto it = first_of(name);
    return it != sorted.end() && it->first == name;
  };
  std::size_t i = 0;
  for (const ArtifactView& a : m.artifacts) {
    const std::string_view name = a.name;
    const bool temp_of_other = name.ends_with(".tmp") && listed(name.substr(0, name.size() - 4));
    if (name == kStagedManifestName || name == "manifest.tmp" || name == kReadyMarker || temp_of_other)
      return fail(fmt::format("manifest field `artifacts[{}].name` is reserved in the staging directory: {}", i,
                              debug_quote(name)));
    if (first_of(name)->second != i)
      return fail(
          fmt::format("manifest field `artifacts[{}].name` repeats an earlier artifact: {}", i, debug_quote(name)));
    ++i;
  }
  return {};
}

Result<bool> verify_file_sha256(const fs::path& path, std::string_view expected) {
  QM_TRY_ASSIGN_CTX(const std::string got, compute_file_sha256_checked(path.string()),
                    fmt::format("read {}", debug_path(path)));
  return got == expected_digest(expected);
}

Status atomic_write(const fs::path& path, std::string_view bytes) {
  AtomicWriteOptions options;
  options.temp_name = TempName::ReplaceExtension;
  options.mode = kStagedFileMode;
  options.keep_mode = false;
  options.remove_target_first = true;
  return write_file_atomic(path, bytes, options);
}

namespace {

// The body is dropped once read into the records (the artifacts packed), before the signature check makes its text.
Result<ManifestResponse> read_manifest_reply(HttpResponse& response) {
  QM_TRY_ASSIGN_CTX(const std::string body, response.bytes(), "parse manifest json");
  QM_TRY_ASSIGN_CTX(ManifestResponse reply, parse_manifest_response(body), "parse manifest json");
  return reply;
}

}  // namespace

Result<std::optional<fs::path>> check_and_stage_update(const UpdateQuery& query) {
  return check_and_stage_update(query, production_update_check_options());
}

Result<std::optional<fs::path>> check_and_stage_update(const UpdateQuery& query, const UpdateCheckOptions& options) {
  const HttpClient client(options.http);
  const std::string url = update_manifest_url(query);
  QM_TRY_ASSIGN_CTX(HttpResponse response, client.get(url, {{"X-Agent-Key", query.agent_key}}),
                    fmt::format("GET manifest {}", redact_url(url)));
  if (!response.is_success()) {
    const std::string status = response.status_text();
    return fail(fmt::format("manifest request failed: {} {}", status, shown_body(response, {query.agent_key})));
  }
  QM_TRY_ASSIGN(ManifestResponse reply, read_manifest_reply(response));
  if (!reply.update_available) return std::optional<fs::path>();
  if (!reply.manifest) return fail("updateAvailable=true but manifest is null");
  // The body is gone; its pages go back to the system before the signature check makes its text, which would
  // otherwise come on top of them.
  release_free_memory();
  const PackedManifest& manifest = *reply.manifest;
  QM_TRY_CTX(verify_manifest_signature(manifest), "verify manifest signature");
  // The same for the signed text, before manifest.json's text is made.
  release_free_memory();

  // Every name and artifact is checked before anything is created or downloaded, so a refused manifest leaves
  // nothing behind.
  QM_TRY(check_staging_names(manifest));
  for (const ArtifactView& artifact : manifest.artifacts) QM_TRY(validate_artifact(artifact));

  const fs::path dir = staging_dir_for_version(options.staging_root, manifest.version);
  QM_TRY(create_staging_dir(dir));
  for (const ArtifactView& artifact : manifest.artifacts) {
    const fs::path target = dir / artifact.name;
    QM_TRY_ASSIGN(const bool done, already_staged(target, artifact));
    if (done) continue;
    QM_TRY(download_verify_to(DownloadContext{client, dir, artifact}, target));
  }
  QM_TRY(atomic_write(dir / kStagedManifestName, manifest_pretty_json(manifest)));
  return std::optional<fs::path>(dir);
}

Status write_ready_marker(const fs::path& staging_dir) {
  // The renames of the artifacts and of manifest.json reach the disk before the marker can.
  QM_TRY(sync_to_disk(staging_dir));
  const fs::path ready = staging_dir / kReadyMarker;
  QM_TRY_ASSIGN(UniqueFd fd, create_staged_file(ready));
  QM_TRY(write_all(fd.get(), kReadyContent));
  (void)::fsync(fd.get());
  QM_TRY(fd.close());
  (void)sync_to_disk(staging_dir);
  return {};
}

Status spawn_updater_and_exit(const fs::path& staging_dir) {
  QM_TRY(write_ready_marker(staging_dir));
  exit_now(0);
}

}  // namespace qm

// The update check and staging: asks the backend whether a newer agent is offered, verifies the signed manifest,
// downloads every artifact into the version's staging directory with a SHA-256 check, writes the verified manifest
// beside them, and finally marks the directory READY and ends the process, so the next start installs it
// (update_apply.hpp).
//
// Staging layout: {staging root}/{version}/ holds each artifact under its name (written as "{name}.tmp" first),
// manifest.json (written as manifest.tmp first) and, last, READY. The directory is 0755 and every file 0644,
// whatever the umask; files and the directory are flushed to disk before READY is written.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qm/base/error.hpp"
#include "qm/net/http.hpp"
#include "qm/trust/manifest.hpp"

namespace qm {

// The query every caller sends.
inline constexpr std::string_view kUpdateChannel = "stable";
inline constexpr std::string_view kUpdatePlatform = "linux";
inline constexpr std::string_view kUpdateArch = "x86_64";
// Whole-request time-out of the update check's client.
inline constexpr std::chrono::seconds kUpdateHttpTimeout{30};
inline constexpr std::string_view kReadyMarker = "READY";
inline constexpr std::string_view kReadyContent = "ready\n";
inline constexpr std::string_view kStagedManifestName = "manifest.json";

// The reply of the manifest endpoint.
struct ManifestResponse {
  bool update_available = false;
  std::optional<PackedManifest> manifest;  // missing or null: absent
};

// Reads a ManifestResponse ("struct ManifestResponse" in type errors; unknown keys skipped).
Result<ManifestResponse> parse_manifest_response(std::string_view text);

// What one check asks for. `agent_key` goes only to the manifest request (and only to the backend's origin).
struct UpdateQuery {
  std::string api_base_url;
  std::string device_id;
  std::string agent_key;
  std::string channel{kUpdateChannel};
  std::string platform{kUpdatePlatform};
  std::string arch{kUpdateArch};
  std::string current;  // the running version
};

// The query of the running agent: the configuration's three values, "stable", "linux", "x86_64" and kAgentVersion.
UpdateQuery agent_update_query(std::string api_base_url, std::string device_id, std::string agent_key);

// The manifest URL: api_base_url without its trailing '/', then
// "/api/agent/update/manifest?platform=..&arch=..&channel=..&deviceId=..&current=..", each value through
// percent_encode (unreserved bytes kept, every other byte %XX).
std::string update_manifest_url(const UpdateQuery& query);

// Where a check stages and how it talks to the network; tests give their own.
struct UpdateCheckOptions {
  std::filesystem::path staging_root;  // staged_update_root() in the service
  HttpClientOptions http;              // timeout kUpdateHttpTimeout in the service
};
UpdateCheckOptions production_update_check_options();

// {staging root}/{version}; creates nothing.
std::filesystem::path staging_dir_for_version(const std::string& version);
std::filesystem::path staging_dir_for_version(const std::filesystem::path& staging_root, const std::string& version);

// The checks of one artifact, the first failing rule deciding: "invalid artifact name" (blank, or over 200 bytes),
// "invalid artifact size" (0), "invalid artifact sha256" (not 64 hex digits once trimmed and lower-cased),
// "artifact name must be a simple file name" ('/', '\\' or ".." anywhere, or ".", or a control character),
// "invalid artifact url" over the parser's error, "artifact url must be https (or set QM_ALLOW_INSECURE_HTTP=1 for
// dev)" (http only with QM_ALLOW_INSECURE_HTTP exactly "1", read at every call).
Status validate_artifact(const ArtifactView& artifact);

// The names a manifest gives path components: `version` one plain file name; no artifact named like a file of the
// staging layout (manifest.json, manifest.tmp, READY, another artifact's name followed by ".tmp") or like an
// earlier artifact. Errors name the field: "manifest field `version` is not a plain file name: {quoted}",
// "manifest field `artifacts[{i}].name` is reserved in the staging directory: {quoted}", "manifest field
// `artifacts[{i}].name` repeats an earlier artifact: {quoted}".
Status check_staging_names(const PackedManifest& manifest);

// Whether the whole file's SHA-256 equals `expected` (trimmed, case ignored); "read {quoted path}" over the
// system's error when it cannot be read.
Result<bool> verify_file_sha256(const std::filesystem::path& path, std::string_view expected);

// Replaces `path` with `bytes` through `path` with its extension replaced by "tmp" (mode 0644, flushed, an existing
// target removed first). Errors: "create {quoted tmp}", "write", "rename {quoted} -> {quoted}".
Status atomic_write(const std::filesystem::path& path, std::string_view bytes);

// One check: the manifest request, verification, the staging of every artifact and manifest.json. No update: an
// empty result; staged: the staging directory. The error texts are those of the header comments above and of the
// steps ("GET manifest {url}", "manifest request failed: {status} {body}", "parse manifest json",
// "updateAvailable=true but manifest is null", "verify manifest signature", "create {path}", "download {url}",
// "download failed {status} for {url}", "download chunk error", "write chunk", "download exceeded reasonable size
// for {name}", "downloaded empty file for {name}", "sha256 mismatch for {name} (got {got}, want {want})",
// "rename {from} -> {to}"). URLs in error texts carry no query string; echoed secrets are masked.
Result<std::optional<std::filesystem::path>> check_and_stage_update(const UpdateQuery& query);
Result<std::optional<std::filesystem::path>> check_and_stage_update(const UpdateQuery& query,
                                                                    const UpdateCheckOptions& options);

// Flushes the staging directory, writes READY ("ready\n", mode 0644) and flushes it and the directory again.
// The system's error, without context.
Status write_ready_marker(const std::filesystem::path& staging_dir);

// write_ready_marker, then ends the process at once with status 0 (stdio flushed, no other code runs). Returns
// only with the marker's error; the process keeps running then.
Status spawn_updater_and_exit(const std::filesystem::path& staging_dir);

}  // namespace qm

// The staging layout of a downloaded update, as the service and the updater read it: one directory per version
// under a staging root, ready once it holds READY and manifest.json; a directory whose name ends with ".refused"
// failed its checks once and is never taken again. Reads and checks only; installing is the caller's.
#pragma once

#include <dirent.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "qm/base/error.hpp"
#include "qm/trust/manifest.hpp"

namespace qm {

// What a refused staging directory's name ends with.
inline constexpr std::string_view kRefusedSuffix = ".refused";

// Whether a staging directory's name (its last path component) ends with kRefusedSuffix.
bool is_refused_staging_dir(const std::filesystem::path& dir);

// Whether `dir` is a ready staging directory: a directory (links followed) holding READY and manifest.json.
bool is_ready_staging_dir(const std::filesystem::path& dir);

// The newest ready staging directory under `staging_root` (by the directory's own modification time; one whose
// time cannot be read counts as oldest): a directory (links followed) holding READY and manifest.json, its name
// not ending with ".refused". None when the root does not exist or holds no candidate. An unreadable root gives
// "read_dir {root}" with the operating system's error. An entry of the listing that cannot be read is skipped and
// the listing goes on; a listing that keeps failing ends after a few failures in a row.
Result<std::optional<std::filesystem::path>> newest_ready_staging_dir(const std::filesystem::path& staging_root);
// Reads the next entry of a listing as readdir(3) does: none at the end (errno untouched) or on a failure (errno
// set).
using ReadDirEntry = std::function<const dirent*(DIR* dir)>;
// The same with the given reader of entries, so tests can make entries fail.
Result<std::optional<std::filesystem::path>> newest_ready_staging_dir(const std::filesystem::path& staging_root,
                                                                      const ReadDirEntry& read_entry);

// The staged manifest of `staging_dir`, read (at most 1 MiB), its signature verified and its names checked by
// check_manifest_names. Errors: "read {path}", "parse staged manifest", "verify staged manifest signature" (each
// with its cause), or the name error.
Result<ManifestSigned> read_staged_manifest(const std::filesystem::path& staging_dir);

// Names from the signed manifest become path components: each must be one plain file name. Errors: "staged
// manifest field `version` is not a plain file name: {quoted}", "staged manifest field `artifacts[{i}].name` is
// not a plain file name: {quoted}".
Status check_manifest_names(const ManifestSigned& manifest);
// The same checks one at a time: the version, and the artifact name at `index` of the artifact list.
Status check_version_name(const std::string& version);
Status check_artifact_name(size_t index, const std::string& name);

// Every staged artifact exists, has a safe name and the content the signed manifest names. Errors: "missing
// expected artifact {path}", the ensure_safe_rel_path error, "read {path}" with its cause, or the sha256_mismatch.
Status check_staged_artifacts(const ManifestSigned& manifest, const std::filesystem::path& staging_dir);

// Fails when an artifact name is absolute or holds a ".." component.
Status ensure_safe_rel_path(std::string_view name);

// The digest a manifest names, as hex compares: white space trimmed, lower case.
std::string expected_digest(std::string_view sha256);

// "sha256 mismatch for staged artifact {name} (got {got}, want {expected digest})".
Error sha256_mismatch(const Artifact& artifact, const std::string& got);

}  // namespace qm

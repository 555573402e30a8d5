// Installing a staged update at start-up: takes the newest ready staging directory, verifies its signed manifest
// again (both through the staging-layout reader, qm/trust/staging.hpp), installs the version under the install root,
// points `current` at it (the former target kept in `previous`) and removes the staging directory.
#pragma once

#include <filesystem>
#include <string_view>

#include "qm/base/error.hpp"
#include "qm/trust/staging.hpp"

namespace qm {

// Where versions are installed; `current` there points at the active version directory.
inline constexpr const char* kAgentInstallRoot = "/opt/quillmarch/agent";

// The staging root of the running user: {data dir}/state/updates/staging. Only computed.
std::filesystem::path staged_update_root();

// Installs the newest ready staged version, with the production staging root and install root (first removing the
// unfinished staging folders, remove_unfinished_staging_dirs). True when a
// version was installed or `current` was switched to an existing version directory (the caller then runs the
// installed program); false when nothing is staged or `current` already points at the staged version. A staging
// directory that fails its checks (manifest, signature, names, artifacts) is renamed "{name}.refused" before its
// error is returned, with one line on stderr saying where it went; directories so named are never taken. Prints
// nothing else. Before the staging directory is removed everything installed is on disk: each installed file and
// the version directory before it is renamed into place, the install root (and its parent) after that rename and
// after the links are switched; a flush that fails is returned as "flush {path}" over the system's error and the
// staging directory stays.
Result<bool> maybe_apply_staged_update();
// The same step on the given staging root and install root.
Result<bool> maybe_apply_staged_update(const std::filesystem::path& staging_root,
                                       const std::filesystem::path& install_root);

// Sets the permission bits of `path` to exactly 0755, except for files named like JSON, text or bloom-filter
// files (".json", ".txt", ".bf") or named "READY", and for paths where nothing exists.
Status chmod_if_binary(const std::filesystem::path& path);

// Points `link` at `target` through a temporary link (`link` with its extension replaced by "tmp") renamed over
// it; when `link` was a symbolic link, `previous` first gets its exact target text. The operating system's error,
// without context.
Status atomic_symlink_swap(const std::filesystem::path& target, const std::filesystem::path& link,
                           const std::filesystem::path& previous);

// Removes a staging directory with everything in it, READY first, so that a removal cut short leaves a directory
// that is no longer ready; errors are ignored.
void cleanup_staging(const std::filesystem::path& dir);

// Removes every folder directly under `staging_root` that is not ready (no READY or no manifest.json) and is not a
// refused one: what a staging or a clean-up cut short by a kill left behind. Only real folders are removed, never
// through a link; errors are ignored. Called at start, before any update check of this run can be staging.
void remove_unfinished_staging_dirs(const std::filesystem::path& staging_root);

}  // namespace qm

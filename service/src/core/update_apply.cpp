#include "core/update_apply.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/platform.hpp"
#include "core/update.hpp"
#include "qm/base/console.hpp"
#include "qm/base/text.hpp"
#include "qm/sys/files.hpp"
#include "qm/sys/sha256.hpp"
#include "qm/trust/manifest.hpp"
#include "qm/trust/staging.hpp"

namespace qm {

namespace fs = std::filesystem;

namespace {

bool same_path(std::string_view a, std::string_view b) { return path_components(a) == path_components(b); }

std::string copy_context(const fs::path& from, const fs::path& to) {
  return fmt::format("copy {} -> {}", from.string(), to.string());
}

// A staging directory that fails its checks would fail every later start the same way: it is renamed
// "{name}.refused" (replacing an earlier refusal of that name), which is no longer a candidate, so the next start
// runs the installed version. Says where it went in one line on stderr, and returns `why`.
tl::unexpected<Error> refuse(const fs::path& staging_dir, Error why) {
  const fs::path target = staging_dir.parent_path() / (staging_dir.filename().native() + std::string(kRefusedSuffix));
  std::error_code ignored;
  fs::remove_all(target, ignored);
  // Names in the staging root are not all ours to choose, so the line escapes control characters.
  if (Status moved = rename_no_replace(staging_dir, target); moved) {
    err_line(Severity::warning, escape_for_log(fmt::format("Staged update refused; moved {} to {}",
                                                           staging_dir.string(), target.string())));
  } else {
    err_line(Severity::failure, escape_for_log(fmt::format("Staged update refused; {} could not be moved aside: {}",
                                                           staging_dir.string(), moved.error().message())));
  }
  return fail(std::move(why));
}

Status flushed(const fs::path& path, LinkAtPath links = LinkAtPath::NotFollowed) {
  if (Status synced = sync_to_disk(path, links); !synced) {
    return fail(std::move(synced).error().context(fmt::format("flush {}", path.string())));
  }
  return {};
}

// The staging directory is the only other copy of what was installed: it goes only once the install root's
// entries (the version directory, `current`, `previous`) are on disk, and so is the install root's own entry in
// its parent. Both are the service's own paths, which an operator may have moved elsewhere and linked: links
// are followed.
Status flush_install_root(const fs::path& install_root) {
  QM_TRY(flushed(install_root, LinkAtPath::Followed));
  if (auto parent = parent_path(install_root); parent && !parent->empty()) {
    QM_TRY(flushed(*parent, LinkAtPath::Followed));
  }
  return {};
}

// Copies the version into a fresh work directory, flushes every file and the directory itself to disk, and moves
// it to `version_dir` in one rename.
Status install_version(const ManifestSigned& manifest, const fs::path& staging_dir, const fs::path& install_root,
                       const fs::path& version_dir) {
  const fs::path work_dir = install_root / ("." + manifest.version + ".tmp");
  std::error_code ignored;
  fs::remove_all(work_dir, ignored);
  QM_TRY(create_dir_all(work_dir));

  for (const Artifact& artifact : manifest.artifacts) {
    const fs::path source = staging_dir / artifact.name;
    const fs::path dest = work_dir / artifact.name;
    if (auto parent = parent_path(dest)) (void)create_dir_all(*parent);
    QM_TRY_ASSIGN_CTX(const std::string got, copy_file_hashed(source, dest), copy_context(source, dest));
    if (got != expected_digest(artifact.sha256)) return fail(sha256_mismatch(artifact, got));
    QM_TRY(chmod_if_binary(dest));
    QM_TRY(flushed(dest));
  }
  if (copy_file_hashed(staging_dir / kStagedManifestName, work_dir / kStagedManifestName)) {
    (void)sync_to_disk(work_dir / kStagedManifestName);
  }
  QM_TRY(flushed(work_dir));

  if (::rename(work_dir.c_str(), version_dir.c_str()) != 0) {
    return fail(Error::last_os().context(fmt::format("rename {} -> {}", work_dir.string(), version_dir.string())));
  }
  return flushed(install_root, LinkAtPath::Followed);
}

}  // namespace

fs::path staged_update_root() { return platform::data_dir() / "state" / "updates" / "staging"; }

Result<bool> maybe_apply_staged_update() { return maybe_apply_staged_update(staged_update_root(), kAgentInstallRoot); }

Result<bool> maybe_apply_staged_update(const fs::path& staging_root, const fs::path& install_root) {
  remove_unfinished_staging_dirs(staging_root);
  QM_TRY_ASSIGN(const std::optional<fs::path> newest, newest_ready_staging_dir(staging_root));
  if (!newest) return false;
  const fs::path& staging_dir = *newest;

  Result<ManifestSigned> staged = read_staged_manifest(staging_dir);
  if (!staged) return refuse(staging_dir, std::move(staged).error());
  const ManifestSigned& manifest = *staged;

  const fs::path version_dir = install_root / manifest.version;
  const fs::path current = install_root / "current";
  const fs::path previous = install_root / "previous";
  QM_TRY(create_dir_all(install_root));

  struct stat st {};
  if (::lstat(current.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (auto target = read_link_text(current); target && same_path(*target, version_dir.native())) {
      // The start that switched the links flushed them; this one only removes the staging directory, and a flush
      // it cannot make is no reason to stop the service.
      (void)flush_install_root(install_root);
      cleanup_staging(staging_dir);
      return false;
    }
  }

  if (!exists_following_links(version_dir)) {
    if (Status checked = check_staged_artifacts(manifest, staging_dir); !checked) {
      return refuse(staging_dir, std::move(checked).error());
    }
    QM_TRY(install_version(manifest, staging_dir, install_root, version_dir));
  }
  QM_TRY(atomic_symlink_swap(version_dir, current, previous));
  QM_TRY(flush_install_root(install_root));
  cleanup_staging(staging_dir);
  return true;
}

Status chmod_if_binary(const fs::path& path) {
  const std::string name = path.filename().string();
  if (is_valid_utf8(name)) {
    auto ends_with = [&](std::string_view suffix) { return std::string_view(name).ends_with(suffix); };
    if (ends_with(".json") || ends_with(".txt") || ends_with(".bf") || name == kReadyMarker) return {};
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return fail_last_os();
  }
  if (::chmod(path.c_str(), 0755) != 0) return fail_last_os();
  return {};
}

Status atomic_symlink_swap(const fs::path& target, const fs::path& link, const fs::path& previous) {
  const fs::path tmp = atomic_temp_path(link, TempName::ReplaceExtension);
  (void)::unlink(tmp.c_str());
  if (::symlink(target.c_str(), tmp.c_str()) != 0) return fail_last_os();
  if (auto old_target = read_link_text(link)) {
    (void)::unlink(previous.c_str());
    if (::symlink(old_target->c_str(), previous.c_str()) != 0) return fail_last_os();
  }
  if (::rename(tmp.c_str(), link.c_str()) != 0) return fail_last_os();
  return {};
}

void cleanup_staging(const fs::path& dir) {
  (void)::unlink((dir / kReadyMarker).c_str());
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

void remove_unfinished_staging_dirs(const fs::path& staging_root) {
  std::error_code ec;
  fs::directory_iterator it(staging_root, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& dir = it->path();
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (is_refused_staging_dir(dir) || is_ready_staging_dir(dir)) continue;
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
}

}  // namespace qm

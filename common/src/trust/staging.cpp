/*
 * Finds the newest usable staged update under a staging root and checks a staged manifest and its
 * files before they are used. newest_ready_staging_dir lists the root, keeps entries that are
 * directories holding both READY and manifest.json and whose last path component does not end in
 * kRefusedSuffix, and returns the one changed last. read_staged_manifest reads manifest.json,
 * parses it, verifies its signature against the built-in key, then checks that the version and
 * every artifact name are plain file names. check_staged_artifacts then requires each listed
 * artifact to exist and hash to the manifest's digest.
 */
#include "qm/trust/staging.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include <algorithm>
#include <ctime>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "qm/base/text.hpp"
#include "qm/json.hpp"
#include "qm/sys/files.hpp"
#include "qm/sys/sha256.hpp"

namespace qm {

namespace fs = std::filesystem;

namespace {

// Failed reads of a staging root in a row after which its listing ends.
constexpr int kMaxListingFailures = 16;

}  // namespace

bool is_ready_staging_dir(const fs::path& dir) {
  struct stat st {};
  // stat follows symbolic links, so a link to a directory also passes.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return exists_following_links(dir / "READY") && exists_following_links(dir / "manifest.json");
}

namespace {

// Modification time of the directory itself; none when it cannot be read.
std::optional<timespec> modification_time(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
  return st.st_mtim;
}

// A missing time sorts before any known one, and two missing times are equal. For example, none
// against {5 s} gives true, {5 s} against none gives false, and none against none gives false.
bool older(const std::optional<timespec>& a, const std::optional<timespec>& b) {
  if (!b) return false;
  if (!a) return true;
  if (a->tv_sec != b->tv_sec) return a->tv_sec < b->tv_sec;
  return a->tv_nsec < b->tv_nsec;
}

}  // namespace

bool is_refused_staging_dir(const fs::path& dir) {
  const std::vector<std::string_view> parts = path_components(dir.native());
  // Only the last component counts, so a refused parent directory does not refuse the entries
  // inside it; an empty path is never refused.
  return !parts.empty() && parts.back().ends_with(kRefusedSuffix);
}

Result<std::optional<fs::path>> newest_ready_staging_dir(const fs::path& staging_root) {
  // Reads entries with readdir; the other overload takes the reader as a parameter, so the loop
  // can be driven by any entry source.
  return newest_ready_staging_dir(staging_root, [](DIR* dir) { return ::readdir(dir); });
}

Result<std::optional<fs::path>> newest_ready_staging_dir(const fs::path& staging_root, const ReadDirEntry& read_entry) {
  // A root that does not exist means nothing is staged, which is not an error.
  if (!exists_following_links(staging_root)) return std::optional<fs::path>();

  // The deleter closes the directory on every return path.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(staging_root.c_str()), ::closedir);
  if (!dir) return fail(Error::last_os().context("read_dir " + staging_root.string()));
  std::vector<fs::path> ready;
  // An entry that cannot be read is skipped and the listing goes on; only a listing that fails again and again
  // ends early.
  for (int failures = 0; failures <= kMaxListingFailures;) {
    // readdir returns null both at the end and on error, and only errno tells the two apart, so it
    // is cleared before each call.
    errno = 0;
    const dirent* entry = read_entry(dir.get());
    if (entry == nullptr) {
      if (errno == 0) break;  // the end
      // failures goes back to zero on each entry read, so only 17 nulls in a row with errno set
      // end the loop; the entries gathered so far are still used and no error is reported.
      ++failures;
      continue;
    }
    failures = 0;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const fs::path path = staging_root / name;
    // The cheaper name check runs first, so refused entries are never stat-ed.
    if (!is_refused_staging_dir(path) && is_ready_staging_dir(path)) ready.push_back(path);
  }
  if (ready.empty()) return std::optional<fs::path>();

  std::vector<std::pair<fs::path, std::optional<timespec>>> by_time;
  by_time.reserve(ready.size());
  // Times are read after the whole listing, so a directory can change between the check and the
  // read.
  for (auto& dir : ready) by_time.emplace_back(dir, modification_time(dir));
  // The sort is ascending by time, so the back is the newest. Among equal or unreadable times, the
  // stable sort keeps listing order, so the one listed last is returned.
  std::stable_sort(by_time.begin(), by_time.end(),
                   [](const auto& a, const auto& b) { return older(a.second, b.second); });
  return std::optional<fs::path>(by_time.back().first);
}

Status check_manifest_names(const ManifestSigned& manifest) {
  // The version is checked first, and the first bad name stops the check. Its index goes into the
  // message.
  QM_TRY(check_version_name(manifest.version));
  for (size_t i = 0; i < manifest.artifacts.size(); ++i) QM_TRY(check_artifact_name(i, manifest.artifacts[i].name));
  return {};
}

Status check_version_name(const std::string& version) {
  if (is_plain_file_name(version)) return {};
  return fail(fmt::format("staged manifest field `version` is not a plain file name: {}", debug_quote(version)));
}

Status check_artifact_name(size_t index, const std::string& name) {
  if (is_plain_file_name(name)) return {};
  return fail(
      fmt::format("staged manifest field `artifacts[{}].name` is not a plain file name: {}", index, debug_quote(name)));
}

Status check_staged_artifacts(const ManifestSigned& manifest, const fs::path& staging_dir) {
  for (const Artifact& artifact : manifest.artifacts) {
    const fs::path source = staging_dir / artifact.name;
    // Existence is checked before the name's safety, so a missing file is reported as missing even
    // when its name is also unsafe.
    if (!exists_following_links(source)) return fail("missing expected artifact " + source.string());
    QM_TRY(ensure_safe_rel_path(artifact.name));
    QM_TRY_ASSIGN_CTX(const std::string got, compute_file_sha256_checked(source), "read " + source.string());
    // Both sides are normalised through expected_digest's rules only on the manifest side; the
    // computed digest is compared as returned.
    if (got != expected_digest(artifact.sha256)) return fail(sha256_mismatch(artifact, got));
  }
  return {};
}

Result<ManifestSigned> read_staged_manifest(const fs::path& staging_dir) {
  const fs::path manifest_path = staging_dir / "manifest.json";
  QM_TRY_ASSIGN_CTX(const std::string text, read_file(manifest_path, kMaxStateFileBytes),
                    "read " + manifest_path.string());
  // The manifest is parsed before its signature is verified, so a malformed file fails at parsing.
  // Names are checked only once the signature holds.
  QM_TRY_ASSIGN_CTX(ManifestSigned manifest, read_json<ManifestSigned>(text), "parse staged manifest");
  QM_TRY_CTX(verify_manifest_signature(manifest), "verify staged manifest signature");
  QM_TRY(check_manifest_names(manifest));
  return manifest;
}

Status ensure_safe_rel_path(std::string_view name) {
  // An empty name passes here; only a leading slash and a ".." component are refused.
  if (!name.empty() && name.front() == '/') return fail(fmt::format("artifact name is absolute path: {}", name));
  for (std::string_view part : path_components(name)) {
    if (part == "..") return fail(fmt::format("artifact name contains '..': {}", name));
  }
  return {};
}

std::string expected_digest(std::string_view sha256) {
  std::string out(trim_unicode_whitespace(sha256));
  for (char& c : out) {
    // Only ASCII letters are lowered, so " ABcd\n" becomes "abcd".
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Error sha256_mismatch(const Artifact& artifact, const std::string& got) {
  return Error(fmt::format("sha256 mismatch for staged artifact {} (got {}, want {})", artifact.name, got,
                           expected_digest(artifact.sha256)));
}

}  // namespace qm

#include "updater/apply.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <ostream>
#include <set>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "qm/base/text.hpp"
#include "qm/base/time.hpp"
#include "qm/json.hpp"
#include "qm/sys/files.hpp"
#include "qm/sys/sha256.hpp"
#include "qm/trust/manifest.hpp"
#include "qm/trust/staging.hpp"

namespace qm {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxArtifactNameBytes = 200;
constexpr const char* kVersionMarker = "current-version.txt";

// Values in records and error texts: paths as lossy UTF-8, and control characters escaped in paths and manifest
// texts, so a name holding a line feed cannot forge a record.
std::string shown_path(const fs::path& path) { return escape_for_log(lossy_utf8(path.native())); }
std::string shown(std::string_view text) { return escape_for_log(lossy_utf8(text)); }

// The first `n` characters of a text (fewer when it is shorter), never cutting a UTF-8 sequence.
std::string_view first_chars(std::string_view s, size_t n) {
  size_t end = 0;
  for (size_t chars = 0; end < s.size() && chars < n; ++chars) {
    ++end;
    while (end < s.size() && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) ++end;
  }
  return s.substr(0, end);
}

bool has_parent_component(std::string_view path) {
  const auto parts = path_components(path);
  return std::find(parts.begin(), parts.end(), std::string_view("..")) != parts.end();
}

bool is_hex_digest(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool keeps_staged_mode(std::string_view name) {
  return name.ends_with(".json") || name.ends_with(".txt") || name.ends_with(".bf");
}

fs::path with_tmp_suffix(const fs::path& path) { return fs::path(path.native() + ".tmp"); }

Error hash_mismatch(const Artifact& artifact, const std::string& got, const std::string& want) {
  return Error(fmt::format("sha256 mismatch: got={}, want={}", got, want))
      .context("hash check failed for " + shown(artifact.name));
}

// The checks of one artifact's manifest entry, before its file is looked at.
Status check_artifact_meta(const ManifestSigned& manifest, size_t index) {
  const Artifact& artifact = manifest.artifacts[index];
  const std::string& name = artifact.name;
  if (trim_unicode_whitespace(name).empty() || name.size() > kMaxArtifactNameBytes || name.front() == '/' ||
      has_parent_component(name)) {
    return fail("invalid artifact name");
  }
  // Artifacts are installed flat: each name must be one plain file name.
  QM_TRY(check_artifact_name(index, name));
  // The temporary copy of an artifact is "{name}.tmp"; it must not be another artifact's destination.
  for (const Artifact& other : manifest.artifacts) {
    if (name == other.name + ".tmp") {
      return fail(fmt::format("artifact name {} is the temporary name of artifact {}", debug_quote(name),
                              debug_quote(other.name)));
    }
  }
  if (artifact.size == 0) return fail("invalid artifact size");
  if (!is_hex_digest(expected_digest(artifact.sha256))) return fail("invalid artifact sha256");
  return {};
}

Status check_staged_hash(const Artifact& artifact, const fs::path& staged) {
  const std::string context = "hash check failed for " + shown(artifact.name);
  UniqueFd fd(::open(staged.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fail(Error::last_os().context("open " + shown_path(staged)).context(context));
  QM_TRY_ASSIGN_CTX(const std::string got, sha256_of_fd(fd.get()), context);
  const std::string want = expected_digest(artifact.sha256);
  if (got != want) return fail(hash_mismatch(artifact, got, want));
  return {};
}

// The artifacts to copy and install: each name once, at its first place in the manifest (a repeated name is the
// same staged file, checked against each of its entries).
std::vector<const Artifact*> distinct_artifacts(const ManifestSigned& manifest) {
  std::vector<const Artifact*> out;
  std::set<std::string> seen;
  for (const Artifact& artifact : manifest.artifacts) {
    if (seen.insert(artifact.name).second) out.push_back(&artifact);
  }
  return out;
}

// The temporary copies "{install}/{name}.tmp" of one run. Every copy that was not renamed into place is removed
// when the run ends, whichever step failed, so no failed run leaves one in the install folder.
class TemporaryCopies {
 public:
  explicit TemporaryCopies(const ApplyLog& log) : log_(log) {}
  TemporaryCopies(const TemporaryCopies&) = delete;
  TemporaryCopies& operator=(const TemporaryCopies&) = delete;
  ~TemporaryCopies() {
    for (const fs::path& tmp : pending_) {
      try {
        log_("removing temporary copy: " + shown_path(tmp));
      } catch (...) {
        // The record is lost; the copy goes all the same.
      }
      (void)::unlink(tmp.c_str());
    }
  }

  void made(const fs::path& tmp) { pending_.push_back(tmp); }
  void installed(const fs::path& tmp) { std::erase(pending_, tmp); }

 private:
  const ApplyLog& log_;
  std::vector<fs::path> pending_;
};

// Copies every artifact to "{install}/{name}.tmp", hashing what is written, and flushes each copy to disk. A copy
// that fails or whose hash is not the manifest's (the staged file changed since it was checked) ends the run.
Status copy_to_temporaries(const std::vector<const Artifact*>& artifacts, const Args& args, const UpdaterHost& host,
                           TemporaryCopies& temporaries) {
  for (const Artifact* artifact : artifacts) {
    const fs::path source = args.apply / artifact->name;
    const fs::path tmp = with_tmp_suffix(args.install_dir / artifact->name);
    host.log(fmt::format("copy to tmp: {} -> {}", shown_path(source), shown_path(tmp)));
    temporaries.made(tmp);
    Result<std::string> got = copy_file_hashed(source, tmp);
    if (!got) {
      return fail(std::move(got).error().context(fmt::format("copy {} -> {}", shown_path(source), shown_path(tmp))));
    }
    const std::string want = expected_digest(artifact->sha256);
    if (*got != want) return fail(hash_mismatch(*artifact, *got, want));
    QM_TRY_CTX(host.flush(tmp), "flush " + shown_path(tmp));
  }
  return {};
}

// The backup folder "{install}/backup/{stamp}/{version}", made by this run alone: when a run of the same second
// and version made it already, "{stamp}-1", "{stamp}-2", ... are tried, so no earlier backup is overwritten. The
// last folder is made with mkdir, which fails on an existing one, so two runs at once never share one either.
Result<fs::path> create_backup_dir(const fs::path& install_dir, const std::string& stamp, const std::string& version,
                                   const ApplyLog& log) {
  constexpr int kMaxTries = 1000;
  for (int n = 0; n < kMaxTries; ++n) {
    const fs::path stamp_dir = install_dir / "backup" / (n == 0 ? stamp : fmt::format("{}-{}", stamp, n));
    const fs::path dir = stamp_dir / version;
    // One record, for the folder this run uses (or the one it failed to make); a name taken by an earlier run is
    // passed over silently.
    if (Status made = create_dir_all(stamp_dir); !made) {
      log("creating backup dir: " + shown_path(dir));
      return fail(std::move(made).error().context("create backup dir"));
    }
    if (::mkdir(dir.c_str(), 0777) == 0) {
      log("creating backup dir: " + shown_path(dir));
      return dir;
    }
    if (errno != EEXIST) {
      Error error = Error::last_os();
      log("creating backup dir: " + shown_path(dir));
      return fail(std::move(error).context("create backup dir"));
    }
  }
  return fail(Error::os(EEXIST).context("create backup dir"));
}

// ------------------------------------------------------------------------------------------- real_main steps

// 2. What the run was asked to do.
void log_args(const Args& args, const ApplyLog& log) {
  log(fmt::format(
      "parsed args: staging={} install_dir={} dry_run={} wait_pid={} no_restart={} win_service={} systemd_unit={} "
      "launchd_label={}",
      shown_path(args.apply), shown_path(args.install_dir), args.dry_run, debug_option(args.wait_pid), args.no_restart,
      shown(args.windows_service_name), shown(args.systemd_unit), shown(args.launchd_label)));
}

// 3. Wait for a process (the service) to end.
void wait_for_service(const Args& args, const UpdaterHost& host) {
  if (!args.wait_pid) {
    host.log("no wait_pid provided");
    return;
  }
  host.log(fmt::format("waiting for pid {} to exit (up to 60s)", *args.wait_pid));
  wait_for_pid_exit(*args.wait_pid, host.wait_limit, host.wait_poll);
  host.log(fmt::format("done waiting for pid {}", *args.wait_pid));
}

// 4.-5. The staging directory and its manifest; gives the manifest's path.
Result<fs::path> check_staging(const Args& args, const ApplyLog& log) {
  log("checking staging dir exists: " + shown_path(args.apply));
  if (!exists_following_links(args.apply)) return fail("staging dir does not exist: " + shown_path(args.apply));
  // The service renames a staging directory that failed its checks; such a folder is never applied.
  if (is_refused_staging_dir(args.apply)) return fail("refused staging dir is not applied: " + shown_path(args.apply));
  fs::path manifest_path = args.apply / "manifest.json";
  log("checking manifest exists: " + shown_path(manifest_path));
  if (!exists_following_links(manifest_path)) {
    return fail("missing manifest.json in staging: " + shown_path(manifest_path));
  }
  return manifest_path;
}

// 6.-10. Read, parse and check the manifest: its signature with the built-in key before anything else is used.
Result<ManifestSigned> read_checked_manifest(const Args& args, const fs::path& manifest_path, const ApplyLog& log) {
  log("reading manifest.json");
  QM_TRY_ASSIGN_CTX(const std::string text, read_file(manifest_path, kMaxStateFileBytes), "read manifest.json");
  log(fmt::format("parsing manifest.json ({} bytes)", text.size()));
  QM_TRY_ASSIGN_CTX(ManifestSigned manifest, read_json<ManifestSigned>(text), "parse manifest.json");
  log(fmt::format("manifest: product={} channel={} platform={} arch={} version={} published_at={}",
                  shown(manifest.product), shown(manifest.channel), shown(manifest.platform), shown(manifest.arch),
                  shown(manifest.version), shown(manifest.published_at)));
  log("verifying manifest signature");
  QM_TRY_CTX(verify_manifest_signature(manifest), "verify staged manifest signature");
  if (manifest.product != "quillmarch") {
    return fail("unexpected product in manifest: " + shown(manifest.product));
  }
  // The version becomes a folder name of the backup path: one plain file name.
  QM_TRY(check_version_name(manifest.version));
  log(fmt::format("applying update version {} staging={} install={}", shown(manifest.version), shown_path(args.apply),
                  shown_path(args.install_dir)));
  return manifest;
}

// 12.-14. Every artifact, in manifest order, before anything changes.
Status validate_staged(const ManifestSigned& manifest, const Args& args, const ApplyLog& log) {
  log(fmt::format("validating {} staged artifact(s)", manifest.artifacts.size()));
  for (size_t i = 0; i < manifest.artifacts.size(); ++i) {
    const Artifact& artifact = manifest.artifacts[i];
    log(fmt::format("validate artifact meta: name={} size={} sha256_prefix={}..", shown(artifact.name), artifact.size,
                    shown(first_chars(artifact.sha256, 8))));
    QM_TRY(check_artifact_meta(manifest, i));
    const fs::path staged = args.apply / artifact.name;
    log("check staged exists: " + shown_path(staged));
    if (!exists_following_links(staged)) return fail("staged artifact missing: " + shown_path(staged));
    log("hash check: " + shown(artifact.name));
    QM_TRY(check_staged_hash(artifact, staged));
  }
  log("staged artifacts validated OK");
  return {};
}

// 17. Move every file that will be replaced into the backup folder.
Status back_up_replaced(const ManifestSigned& manifest, const Args& args, const fs::path& backup_dir,
                        const ApplyLog& log) {
  log("backing up existing files if present");
  for (const Artifact& artifact : manifest.artifacts) {
    const fs::path dest = args.install_dir / artifact.name;
    if (!exists_following_links(dest)) {
      log("no existing file to backup: " + shown_path(dest));
      continue;
    }
    const fs::path backup = backup_dir / artifact.name;
    log(fmt::format("backup move: {} -> {}", shown_path(dest), shown_path(backup)));
    if (::rename(dest.c_str(), backup.c_str()) != 0) {
      return fail(Error::last_os().context(fmt::format("backup move {} -> {}", shown_path(dest), shown_path(backup))));
    }
  }
  log("backup step complete");
  return {};
}

// 19. Rename each temporary copy into place.
Status install_copies(const std::vector<const Artifact*>& artifacts, const Args& args, TemporaryCopies& temporaries,
                      const ApplyLog& log) {
  log("installing artifacts");
  for (const Artifact* artifact : artifacts) {
    const fs::path source = args.apply / artifact->name;
    const fs::path dest = args.install_dir / artifact->name;
    const fs::path tmp = with_tmp_suffix(dest);
    log(fmt::format("install artifact: src={} dest={}", shown_path(source), shown_path(dest)));
    if (exists_following_links(dest)) {
      log("removing existing dest before rename: " + shown_path(dest));
      (void)::unlink(dest.c_str());
    }
    log(fmt::format("rename tmp -> dest: {} -> {}", shown_path(tmp), shown_path(dest)));
    if (::rename(tmp.c_str(), dest.c_str()) != 0) {
      return fail(Error::last_os().context(fmt::format("rename {} -> {}", shown_path(tmp), shown_path(dest))));
    }
    temporaries.installed(tmp);
    if (!keeps_staged_mode(artifact->name)) QM_TRY(ensure_executable(dest));
  }
  log("artifact install complete");
  return {};
}

// 21.-22. The version marker, after the last artifact is in place and on disk: the copies were flushed before
// their renames, the folder that holds the renames is flushed now (a step of its own, without a record).
Status write_version_marker(const ManifestSigned& manifest, const Args& args, const UpdaterHost& host) {
  QM_TRY_CTX(host.flush(args.install_dir), "flush " + shown_path(args.install_dir));
  const fs::path marker = args.install_dir / kVersionMarker;
  host.log(fmt::format("writing version marker: {} = {}", shown_path(marker), shown(manifest.version)));
  QM_TRY_CTX(write_file(marker, manifest.version), std::string("write ") + kVersionMarker);
  host.log("update applied OK: " + shown(manifest.version));
  return {};
}

// 23. The restart; its failure is recorded and the run still succeeds.
void restart_service(const Args& args, const UpdaterHost& host) {
  if (args.no_restart) {
    host.log("no_restart=true, skipping service restart");
    return;
  }
  host.log("attempting to start service: " + shown(args.systemd_unit));
  if (Status restarted = restart_agent(args.systemd_unit, host.run); !restarted) {
    host.log(fmt::format("FAILED to start service {}: {}", shown(args.systemd_unit), restarted.error().debug()));
    return;
  }
  host.log("service start requested OK: " + shown(args.systemd_unit));
}

}  // namespace

Status real_main(const Args& args, const UpdaterHost& host) {
  const ApplyLog& log = host.log;
  // 2.-3. What the run was asked to do, then the wait for the service to end.
  log_args(args, log);
  wait_for_service(args, host);

  // 4.-14. The staging directory, its signed manifest and every artifact, checked before anything changes.
  QM_TRY_ASSIGN(const fs::path manifest_path, check_staging(args, log));
  QM_TRY_ASSIGN(const ManifestSigned manifest, read_checked_manifest(args, manifest_path, log));
  QM_TRY(validate_staged(manifest, args, log));

  // 15. A dry run ends here, having changed nothing but the log.
  if (args.dry_run) {
    log("dry_run=true, exiting after validation");
    return {};
  }

  // 16. The install folder, then the temporary copies: each hashed as it is written and flushed, all of them in
  // place before any installed file is touched. From here on every failure removes the copies not yet installed.
  log("ensuring install_dir exists: " + shown_path(args.install_dir));
  QM_TRY_CTX(create_dir_all(args.install_dir), "create install_dir");
  const std::vector<const Artifact*> artifacts = distinct_artifacts(manifest);
  TemporaryCopies temporaries(log);
  log("copying staged artifacts to temporary files");
  QM_TRY(copy_to_temporaries(artifacts, args, host, temporaries));
  QM_TRY_ASSIGN(const fs::path backup_dir,
                create_backup_dir(args.install_dir, format_utc(host.clock(), "%Y%m%d-%H%M%S"), manifest.version, log));

  // 17.-23. Back up, install, mark the version, restart.
  QM_TRY(back_up_replaced(manifest, args, backup_dir, log));
  QM_TRY(install_copies(artifacts, args, temporaries, log));
  QM_TRY(write_version_marker(manifest, args, host));
  restart_service(args, host);
  return {};
}

int updater_main(const std::vector<std::string>& args, const UpdaterHost& host, std::ostream& out, std::ostream& err) {
  host.log("updater starting");
  const std::vector<std::string> options(args.empty() ? args.end() : args.begin() + 1, args.end());
  std::variant<Args, int> parsed = parse_args(options, out, err);
  if (const int* code = std::get_if<int>(&parsed)) return *code;

  const Status run = real_main(std::get<Args>(parsed), host);
  if (!run) {
    const std::string debug = run.error().debug();
    host.log("ERROR: " + debug);
    out.flush();
    err << "Error: " << debug << "\n";
    err.flush();
    return 1;
  }
  host.log("exit OK");
  return 0;
}

Status ensure_executable(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail_last_os();
  if (::chmod(path.c_str(), 0755) != 0) return fail_last_os();
  return {};
}

Status restart_agent(const std::string& unit, const ProcessRunner& run) {
  QM_TRY_ASSIGN_CTX(const ProcessOutput output, run({"systemctl", "restart", unit}), "spawn systemctl restart");
  if (output.success()) return {};
  return fail(fmt::format("systemctl restart failed: status={} stdout={} stderr={}", output.status_text(),
                          lossy_utf8(output.stdout_text), lossy_utf8(output.stderr_text)));
}

bool process_exists(std::uint32_t pid) {
  // kill() reads 0 and negative ids as process groups: those are never the one process asked for.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  // A process that has ended but was not yet reaped by its parent still answers kill(); it has exited all the same.
  auto stat = read_file(fmt::format("/proc/{}/stat", pid), 64 * 1024);
  if (!stat) return true;
  const size_t close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return true;
  const char state = (*stat)[close + 2];
  return state != 'Z' && state != 'X';
}

void wait_for_pid_exit(std::uint32_t pid, std::chrono::milliseconds limit, std::chrono::milliseconds poll) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (process_exists(pid)) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(poll, deadline - now));
  }
}

}  // namespace qm

// One run of the updater: checks a staging directory (the layout the service writes) against its signed manifest,
// backs up the installed files it replaces, installs the artifacts flat into the install directory through
// temporary copies that are hashed as they are written, writes current-version.txt and restarts the systemd unit.
// Every step is one record of the apply log.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "qm/base/error.hpp"
#include "qm/sys/files.hpp"
#include "qm/sys/process.hpp"
#include "updater/apply_log.hpp"
#include "updater/args.hpp"

namespace qm {

// Runs a program with its outputs captured: run_process in the program, a fake in tests.
using ProcessRunner = std::function<Result<ProcessOutput>(const std::vector<std::string>& argv)>;

// What a run reaches outside itself.
struct UpdaterHost {
  ApplyLog log = append_apply_log;
  ProcessRunner run = [](const std::vector<std::string>& argv) { return run_process(argv); };
  // Flushes an installed file or the install folder to disk.
  // The install folder may be given through a link (such as `current`), so links are followed.
  std::function<Status(const std::filesystem::path&)> flush = [](const std::filesystem::path& path) {
    return sync_to_disk(path, LinkAtPath::Followed);
  };
  // The time the backup folder is named by.
  std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };
  // The longest wait for --wait-pid, and how often the process is looked for meanwhile.
  std::chrono::milliseconds wait_limit{60'000};
  std::chrono::milliseconds wait_poll{100};
};

// The whole program: records "updater starting", parses `args` (the program path first), runs real_main and
// records "exit OK" or "ERROR: {debug form}" (also written as "Error: {debug form}\n" on `err`). The exit status:
// 0 after success or help, 1 after a failed run, 2 for a rejected command line.
int updater_main(const std::vector<std::string>& args, const UpdaterHost& host, std::ostream& out, std::ostream& err);

// One run on a parsed command line. All artifacts are checked (signature, product, names, sizes, hashes) before
// anything but the log changes. Errors, outermost first (paths and manifest texts with control characters
// escaped):
//   "staging dir does not exist: {apply}"; "refused staging dir is not applied: {apply}" (a name ending ".refused");
//   "missing manifest.json in staging: {path}"; "read manifest.json" / "parse manifest.json" over their cause;
//   "verify staged manifest signature" over the signature error; "unexpected product in manifest: {product}";
//   the plain-name errors of qm/trust/staging.hpp for the version and for names; "invalid artifact name";
//   "artifact name {quoted} is the temporary name of artifact {quoted}"; "invalid artifact size";
//   "invalid artifact sha256"; "staged artifact missing: {path}"; "hash check failed for {name}" over
//   "open {path}" and the system error, the system error, or "sha256 mismatch: got={got}, want={want}" (also when
//   the copy's own hash differs: the temporary copies are then removed and the install folder is as it was);
//   "create install_dir", "create backup dir", "backup move {dest} -> {backup}", "copy {src} -> {tmp}",
//   "flush {tmp}", "rename {tmp} -> {dest}", "flush {install_dir}", "write current-version.txt" over the system
//   error; ensure_executable's error. A failure after the temporary copies were made removes those not yet renamed
//   into place. The backup folder is backup/{UTC stamp}/{version}, or backup/{stamp}-{n}/{version} when an earlier
//   run made that one. Each installed file and the install folder are flushed before current-version.txt is
//   written. A failed restart is recorded and is no error.
Status real_main(const Args& args, const UpdaterHost& host);

// Sets the permission bits of `path` (links followed) to exactly 0755. The system's error, without context.
Status ensure_executable(const std::filesystem::path& path);

// Runs "systemctl restart {unit}" (looked up on PATH) and waits for it. Errors: "spawn systemctl restart" over the
// system's error; "systemctl restart failed: status={exit status: N | signal: N (NAME)} stdout={out} stderr={err}".
Status restart_agent(const std::string& unit, const ProcessRunner& run);

// Whether a process with this id exists and has not ended (a zombie counts as ended). Ids 0 and above the largest
// pid are never a process.
bool process_exists(std::uint32_t pid);

// Waits until process_exists(pid) is false or `limit` has passed, looking every `poll`.
void wait_for_pid_exit(std::uint32_t pid, std::chrono::milliseconds limit, std::chrono::milliseconds poll);

}  // namespace qm

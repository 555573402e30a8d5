"""quillmarch-updater on temporary folders: validation, install with backups, version marker, the restart through a
stand-in systemctl, --wait-pid, refusals, exit statuses and the apply log. Every path the updater touches is given on
its command line inside a temporary folder, and the only systemctl it can find is the stand-in."""

import hashlib
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import harness  # noqa: E402

VERSION = "1.3.0"
STANDIN_SYSTEMCTL = """#!/bin/sh
printf '%s\\n' "$*" >> "$STANDIN_RECORD"
echo "stand-in out"
echo "stand-in err" >&2
exit "${STANDIN_STATUS:-0}"
"""
RECORD = re.compile(r"\[([^\]]+)\] (.*?)\nargs=(.*?)\ncurrent_exe=(.*?)\n\n", re.S)
TIME = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00")


def snapshot(root):
    """Everything below root, links not followed: relative path -> (mode, content digest)."""
    out = {}
    for base, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(base, name)
            st = os.lstat(path)
            digest = None
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
            out[os.path.relpath(path, root)] = (st.st_mode, digest)
    return out


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


class UpdaterTest(harness.SandboxTestCase):
    def setUp(self):
        harness.require_signing_key(self)
        self.updater = harness.require_program(self, "quillmarch-updater")
        self.work = harness.make_temp_dir(self, "qm-updater-")
        self.home = os.path.join(self.work, "home")
        os.makedirs(self.home)
        self.staging = os.path.join(self.work, "staging", VERSION)
        self.install = os.path.join(self.work, "install")
        self.log_path = os.path.join(self.home, ".local", "share", "quillmarch", "update_apply.log")
        # The stand-in systemctl, first on PATH, records its arguments one line per call.
        bin_dir = os.path.join(self.work, "bin")
        os.makedirs(bin_dir)
        with open(os.path.join(bin_dir, "systemctl"), "w") as f:
            f.write(STANDIN_SYSTEMCTL)
        os.chmod(os.path.join(bin_dir, "systemctl"), 0o755)
        self.systemctl_record = os.path.join(self.work, "systemctl.calls")
        self.env = harness.clean_env({"HOME": self.home, "PATH": bin_dir + ":" + os.environ.get("PATH", ""),
                                      "STANDIN_RECORD": self.systemctl_record})
        self.env.pop("XDG_DATA_HOME", None)
        self.program = b"#!/bin/sh\necho new service\n"
        self.config = b'{"new": true}'
        self.files = [("quillmarch-service", self.program), ("config.json", self.config)]

    def stage(self, manifest=None, files=None, signed=True, key_path=None):
        files = self.files if files is None else files
        manifest = harness.update_manifest(VERSION, files) if manifest is None else manifest
        return harness.write_staging_dir(self.staging, manifest, files, signed=signed, key_path=key_path)

    def old_install(self):
        os.makedirs(self.install)
        with open(os.path.join(self.install, "quillmarch-service"), "wb") as f:
            f.write(b"old service")
        os.chmod(os.path.join(self.install, "quillmarch-service"), 0o755)
        with open(os.path.join(self.install, "current-version.txt"), "w") as f:
            f.write(harness.AGENT_VERSION)

    def run_updater(self, args, env=None):
        return subprocess.run([self.updater] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              timeout=harness.WAIT, env=env or self.env, cwd=self.work)

    def apply_args(self, *extra):
        return ["--apply", self.staging, "--install-dir", self.install] + list(extra)

    def records(self, path=None):
        """The apply log's records as (time, message, args, current_exe); the whole file must be records."""
        with open(path or self.log_path, encoding="utf-8") as f:
            text = f.read()
        found = list(RECORD.finditer(text))
        self.assertEqual("".join(m.group(0) for m in found), text)
        for m in found:
            self.assertRegex(m.group(1), "^" + TIME.pattern + "$")
            self.assertEqual(m.group(4), json.dumps(os.path.realpath(self.updater)).join(["Some(", ")"]))
        return [m.groups() for m in found]

    def messages(self, path=None):
        return [r[1] for r in self.records(path)]

    def systemctl_calls(self):
        try:
            with open(self.systemctl_record) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def test_apply_installs_backs_up_marks_and_restarts(self):
        self.stage()
        self.old_install()
        staged_before = snapshot(self.staging)

        proc = self.run_updater(self.apply_args())
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual((proc.stdout, proc.stderr), ("", ""))

        self.assertEqual(read_bytes(os.path.join(self.install, "quillmarch-service")), self.program)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.install, "quillmarch-service")).st_mode), 0o755)
        self.assertEqual(read_bytes(os.path.join(self.install, "config.json")), self.config)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.install, "config.json")).st_mode), 0o644)
        self.assertEqual(read_bytes(os.path.join(self.install, "current-version.txt")), VERSION.encode())
        stamps = os.listdir(os.path.join(self.install, "backup"))
        self.assertEqual(len(stamps), 1)
        self.assertRegex(stamps[0], r"^\d{8}-\d{6}$")
        backup = os.path.join(self.install, "backup", stamps[0], VERSION)
        self.assertEqual(os.listdir(backup), ["quillmarch-service"])
        self.assertEqual(read_bytes(os.path.join(backup, "quillmarch-service")), b"old service")
        self.assertEqual(sorted(os.listdir(self.install)),
                         ["backup", "config.json", "current-version.txt", "quillmarch-service"])
        self.assertEqual(snapshot(self.staging), staged_before)
        self.assertEqual(self.systemctl_calls(), ["restart quillmarch.service"])

        records = self.records()
        self.assertEqual(records[0][2], json.dumps([self.updater] + self.apply_args(), separators=(", ", ":")))
        messages = [r[1] for r in records]
        self.assertEqual(messages[0], "updater starting")
        self.assertEqual(messages[1], "parsed args: staging=%s install_dir=%s dry_run=false wait_pid=None "
                         "no_restart=false win_service=QuillMarch systemd_unit=quillmarch.service "
                         "launchd_label=example.quillmarch.agent" % (self.staging, self.install))
        self.assertIn("backup move: %s -> %s" % (os.path.join(self.install, "quillmarch-service"),
                                                 os.path.join(backup, "quillmarch-service")), messages)
        self.assertIn("writing version marker: %s = %s" % (os.path.join(self.install, "current-version.txt"),
                                                           VERSION), messages)
        self.assertEqual(messages[-4:], ["update applied OK: " + VERSION,
                                         "attempting to start service: quillmarch.service",
                                         "service start requested OK: quillmarch.service", "exit OK"])

    def test_dry_run_and_no_restart(self):
        self.stage()
        proc = self.run_updater(self.apply_args("--dry-run"))
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual((proc.stdout, proc.stderr), ("", ""))
        self.assertFalse(os.path.exists(self.install))
        self.assertEqual(self.systemctl_calls(), [])
        self.assertEqual(self.messages()[-3:], ["staged artifacts validated OK",
                                                "dry_run=true, exiting after validation", "exit OK"])

        proc = self.run_updater(self.apply_args("--no-restart", "--systemd-unit", "other.service"))
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(read_bytes(os.path.join(self.install, "current-version.txt")), VERSION.encode())
        self.assertEqual(self.systemctl_calls(), [])
        self.assertEqual(self.messages()[-2:], ["no_restart=true, skipping service restart", "exit OK"])

    def test_failing_systemctl_is_logged_and_the_run_still_succeeds(self):
        self.stage()
        env = dict(self.env, STANDIN_STATUS="3")
        proc = self.run_updater(self.apply_args("--systemd-unit", "agent.service"), env=env)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual((proc.stdout, proc.stderr), ("", ""))
        self.assertEqual(self.systemctl_calls(), ["restart agent.service"])
        self.assertEqual(self.messages()[-2:], [
            "FAILED to start service agent.service: systemctl restart failed: status=exit status: 3 "
            "stdout=stand-in out\n stderr=stand-in err\n", "exit OK"])
        self.assertEqual(read_bytes(os.path.join(self.install, "quillmarch-service")), self.program)

    def test_wait_pid_waits_for_the_process_to_end(self):
        self.stage()
        sleeper = subprocess.Popen(["sleep", "600"])
        self.addCleanup(sleeper.kill)
        updater = harness.start_process(self, [self.updater] + self.apply_args("--wait-pid", str(sleeper.pid)),
                                        env=self.env, out_dir=self.work)
        waiting = "waiting for pid %d to exit (up to 60s)" % sleeper.pid
        def waiting_logged():
            # The updater may be appending while the log is read: a record caught half-written means "not yet".
            try:
                return os.path.exists(self.log_path) and waiting in self.messages()
            except AssertionError:
                return False
        harness.wait_for(waiting_logged, what="the waiting record")
        # The process still lives, so the updater is still waiting and has touched nothing.
        self.assertIsNone(updater.returncode)
        self.assertEqual(self.messages()[-1], waiting)
        self.assertFalse(os.path.exists(self.install))

        sleeper.kill()
        sleeper.wait()
        self.assertEqual(updater.wait(), 0, updater.describe())
        messages = self.messages()
        self.assertEqual(messages[messages.index(waiting) + 1], "done waiting for pid %d" % sleeper.pid)
        self.assertEqual(messages[-1], "exit OK")
        self.assertEqual(read_bytes(os.path.join(self.install, "current-version.txt")), VERSION.encode())

        # A pid that names no process ends the wait at once.
        proc = self.run_updater(self.apply_args("--dry-run", "--wait-pid", "4000000000"))
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertIn("done waiting for pid 4000000000", self.messages())

    def test_refusals_change_nothing(self):
        program = self.program
        good = hashlib.sha256(program).hexdigest()
        other_key = os.path.join(self.work, "other_key.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", other_key], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        files = [("quillmarch-service", program)]

        def manifest(**changes):
            m = harness.update_manifest(VERSION, files)
            m.update(changes)
            return m

        def tampered():
            signed = harness.sign_object(manifest())
            signed["notes"] = "changed after signing"
            self.stage(signed, files, signed=False)

        def renamed(name):
            def prepare():
                m = manifest()
                m["artifacts"][0]["name"] = name
                self.stage(m, files)
            return prepare

        def unparsable():
            self.stage()
            with open(os.path.join(self.staging, "manifest.json"), "w") as f:
                f.write('{"product": "quillmarch", "version": ')

        bad_signature = "verify staged manifest signature\n\nCaused by:\n    manifest signature verification failed"
        cases = [
            ("tampered manifest", tampered, bad_signature),
            ("signed with another key", lambda: self.stage(manifest(), files, key_path=other_key), bad_signature),
            ("unsigned manifest", lambda: self.stage(manifest(), files, signed=False),
             "parse manifest.json\n\nCaused by:\n    missing field `signature` at line 18 column 1"),
            ("another product", lambda: self.stage(manifest(product="quillmarch-pro"), files),
             "unexpected product in manifest: quillmarch-pro"),
            ("traversal version", lambda: self.stage(manifest(version="../x"), files),
             "staged manifest field `version` is not a plain file name: \"../x\""),
            ("traversal name", renamed("../quillmarch-service"), "invalid artifact name"),
            ("name with a folder", renamed("bin/quillmarch-service"),
             "staged manifest field `artifacts[0].name` is not a plain file name: \"bin/quillmarch-service\""),
            ("staged file differs", lambda: self.stage(manifest(), [("quillmarch-service", b"other bytes")]),
             "hash check failed for quillmarch-service\n\nCaused by:\n    sha256 mismatch: got=%s, want=%s"
             % (hashlib.sha256(b"other bytes").hexdigest(), good)),
            ("missing artifact", lambda: self.stage(manifest(), []),
             "staged artifact missing: " + os.path.join(self.staging, "quillmarch-service")),
            ("manifest that does not parse", unparsable,
             "parse manifest.json\n\nCaused by:\n    EOF while parsing a value at line 1 column 37"),
        ]
        for name, prepare, error in cases:
            with self.subTest(name):
                for path in (os.path.join(self.work, "staging"), self.install):
                    shutil.rmtree(path, ignore_errors=True)
                if os.path.exists(self.log_path):
                    os.unlink(self.log_path)
                self.old_install()
                prepare()
                before = snapshot(self.install)

                proc = self.run_updater(self.apply_args())
                self.assertEqual(proc.returncode, 1, proc.stderr)
                self.assertEqual(proc.stderr, "Error: " + error + "\n")
                self.assertEqual(proc.stdout, "")
                self.assertEqual(snapshot(self.install), before)
                self.assertEqual(self.systemctl_calls(), [])
                messages = self.messages()
                self.assertEqual(messages[-1], "ERROR: " + error)
                self.assertNotIn("staged artifacts validated OK", messages)

    def test_planted_link_as_log_is_not_written_through(self):
        """A data folder that another user owns holds a link named like the log: the updater (root here) does not
        append to what the link names, and the run's outcome is the same as with a log."""
        data_home = os.path.join(self.work, "data")
        os.makedirs(os.path.join(data_home, "quillmarch"))
        secret = os.path.join(self.work, "secret")
        with open(secret, "w") as f:
            f.write("root only\n")
        os.chmod(secret, 0o600)
        os.symlink(secret, os.path.join(data_home, "quillmarch", "update_apply.log"))
        env = dict(self.env, XDG_DATA_HOME=data_home)
        self.stage()

        proc = self.run_updater(self.apply_args("--no-restart"), env=env)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual((proc.stdout, proc.stderr), ("", ""))
        self.assertEqual(read_bytes(os.path.join(self.install, "current-version.txt")), VERSION.encode())
        # A failed run still says so on standard error and by its status.
        proc = self.run_updater(["--apply", os.path.join(self.work, "absent"), "--install-dir", self.install], env=env)
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(proc.stderr, "Error: staging dir does not exist: %s\n" % os.path.join(self.work, "absent"))

        self.assertEqual(read_bytes(secret), b"root only\n")
        self.assertTrue(os.path.islink(os.path.join(data_home, "quillmarch", "update_apply.log")))

    def test_no_temporary_copy_left_by_a_failed_run(self):
        service = os.path.join(self.install, "quillmarch-service")

        def backup_folder_blocked():
            with open(os.path.join(self.install, "backup"), "w") as f:
                f.write("a file in the folder's place")

        def second_copy_blocked():
            os.makedirs(os.path.join(self.install, "config.json.tmp", "in the way"))

        def in_mount_namespace(mounted):
            # The installed file is a mount point in the updater's own mount namespace, so it cannot be moved.
            script = 'mount --bind "$1" "$1" && shift && exec "$@"'
            return ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh", mounted]

        cases = [
            ("backup folder cannot be made", backup_folder_blocked, [],
             "create backup dir\n\nCaused by:\n    "),
            ("backup move fails", lambda: None, in_mount_namespace(service),
             "backup move %s -> %s/backup/" % (service, self.install)),
            ("second copy fails", second_copy_blocked, [],
             "copy %s -> %s\n\nCaused by:\n    Is a directory (os error 21)"
             % (os.path.join(self.staging, "config.json"), os.path.join(self.install, "config.json.tmp"))),
        ]
        self.stage()
        for name, prepare, wrapper, error in cases:
            with self.subTest(name):
                shutil.rmtree(self.install, ignore_errors=True)
                self.old_install()
                prepare()
                before = {path for path in snapshot(self.install) if not path.startswith("backup" + os.sep)}
                proc = subprocess.run(wrapper + [self.updater] + self.apply_args(), stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True, timeout=harness.WAIT, env=self.env,
                                      cwd=self.work)
                self.assertEqual(proc.returncode, 1, proc.stderr)
                self.assertTrue(proc.stderr.startswith("Error: " + error), proc.stderr)
                after = {path for path in snapshot(self.install) if not path.startswith("backup" + os.sep)}
                self.assertEqual([p for p in after - before if p.endswith(".tmp")], [])
                self.assertEqual(read_bytes(os.path.join(self.install, "current-version.txt")),
                                 harness.AGENT_VERSION.encode())
                self.assertEqual(self.systemctl_calls(), [])

    def test_two_quick_runs_keep_both_backups(self):
        self.stage()
        self.old_install()
        # Backups of earlier runs of this version, one for every second the two runs (up to WAIT each) may fall in.
        now = int(time.time())
        planted = {}
        for t in range(now - 1, now + 2 * int(harness.WAIT) + 1):
            stamp = time.strftime("%Y%m%d-%H%M%S", time.gmtime(t))
            folder = os.path.join(self.install, "backup", stamp, VERSION)
            os.makedirs(folder)
            with open(os.path.join(folder, "quillmarch-service"), "w") as f:
                f.write("earlier backup " + stamp)
            planted[os.path.join(folder, "quillmarch-service")] = ("earlier backup " + stamp).encode()
        for _ in range(2):
            proc = self.run_updater(self.apply_args("--no-restart"))
            self.assertEqual(proc.returncode, 0, proc.stderr)
        for path, content in planted.items():
            self.assertEqual(read_bytes(path), content)
        backups = sorted(read_bytes(os.path.join(base, "quillmarch-service"))
                         for base, _, files in os.walk(os.path.join(self.install, "backup"))
                         if "quillmarch-service" in files
                         and os.path.join(base, "quillmarch-service") not in planted)
        self.assertEqual(backups, sorted([b"old service", self.program]))
        self.assertEqual(read_bytes(os.path.join(self.install, "quillmarch-service")), self.program)
        self.assertEqual([m for m in self.messages() if m.startswith("ERROR")], [])

    def test_command_line_exit_statuses_and_log_place(self):
        proc = self.run_updater(["--help"])
        self.assertEqual(proc.returncode, 0)
        self.assertIn("--apply <APPLY>", proc.stdout)
        self.assertIn("Apply update from staging directory (must contain manifest.json + artifacts)", proc.stdout)
        self.assertEqual(self.messages(), ["updater starting"])

        proc = self.run_updater(["--apply", self.staging])
        self.assertEqual(proc.returncode, 2)
        self.assertIn("--install-dir", proc.stderr)
        self.assertEqual(proc.stdout, "")
        self.assertEqual(self.messages(), ["updater starting", "updater starting"])

        for value in ("4294967296", "12x", "-5"):
            proc = self.run_updater(self.apply_args("--wait-pid", value))
            self.assertEqual(proc.returncode, 2, value)

        # An absolute XDG_DATA_HOME takes the log; a relative one is ignored.
        data_home = os.path.join(self.work, "data")
        proc = self.run_updater(["--help"], env=dict(self.env, XDG_DATA_HOME=data_home))
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(self.messages(os.path.join(data_home, "quillmarch", "update_apply.log")),
                         ["updater starting"])
        count = len(self.messages())
        proc = self.run_updater(["--help"], env=dict(self.env, XDG_DATA_HOME="relative"))
        self.assertEqual(len(self.messages()), count + 1)
        self.assertFalse(os.path.exists(os.path.join(self.work, "relative")))

        # A user without a home directory (no HOME, no user database entry) logs in the working directory.
        nobody_dir = os.path.join(self.work, "no-home")
        os.makedirs(nobody_dir)
        os.chmod(nobody_dir, 0o777)
        os.chmod(self.work, 0o755)
        env = {k: v for k, v in self.env.items() if k not in ("HOME", "XDG_DATA_HOME")}
        proc = subprocess.run(["setpriv", "--reuid", "54321", "--regid", "54321", "--clear-groups", self.updater,
                               "--help"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              timeout=harness.WAIT, env=env, cwd=nobody_dir)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(self.messages(os.path.join(nobody_dir, "update_apply.log")), ["updater starting"])

        # A log folder that cannot be made loses the records; the run is the same.
        blocker = os.path.join(self.work, "blocker")
        with open(blocker, "w") as f:
            f.write("x")
        self.stage()
        proc = self.run_updater(self.apply_args("--dry-run"), env=dict(self.env, XDG_DATA_HOME=blocker))
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual((proc.stdout, proc.stderr), ("", ""))


if __name__ == "__main__":
    unittest.main()

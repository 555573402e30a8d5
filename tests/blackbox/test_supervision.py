"""quillmarch-service's run of its agent: directories and configuration at start, and what each way the agent
ends leaves behind (exit status, agent_crash.log, startup_crash.log, the wait after a failure)."""

import hashlib
import json
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import harness  # noqa: E402
from harness import (  # noqa: E402
    STATE_DIR, LOG_DIR, CONFIG, ROOT_SOCKET, QUARANTINE_DIR, STARTUP_CRASH_LOG, AGENT_CRASH_LOG, STAGING_ROOT, INSTALL_ROOT)


# What the test program's error body fails with, in its debug form.
AGENT_ERROR = ("agent start-up failed\n\nCaused by:\n"
               "    0: register device\n"
               "    1: connection refused by test backend")

TIME = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00"

SERVICE_LOCK = os.path.join(STATE_DIR, "service.lock")
MIGRATION_LOG = os.path.join(LOG_DIR, "migration.log")

# Generous bound for a process that must end by itself (far below the 60 s wait it must not take).
PROMPT = 30


reset_service_paths = harness.reset_service_paths


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def quote(text):
    """A text in the double-quoted form of the crash records (enough for the plain paths used here)."""
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def crash_record(text, args, cwd):
    """A regular expression for one start-up crash record."""
    cwd_form = "None" if cwd is None else "Some(" + quote(cwd) + ")"
    return ("\\[" + TIME + "\\] " + text + "\n"
            "args=" + re.escape("[" + ", ".join(quote(a) for a in args) + "]") + "\n"
            "cwd=" + re.escape(cwd_form) + "\n"
            "PROGRAMDATA=<n/a>\n\n")


class SupervisionTestCase(harness.SandboxTestCase):
    def setUp(self):
        base = harness.build_dir()
        self.bodies = os.path.join(base, "service", "quillmarch-service-testbodies") if base else None
        if not self.bodies or not os.access(self.bodies, os.X_OK):
            self.skipTest("quillmarch-service-testbodies is not built")
        reset_service_paths()
        self.addCleanup(reset_service_paths)
        self.cwd = harness.make_temp_dir(self, "qm-cwd-")

    def env(self, body, **extra):
        values = {"QM_TEST_AGENT_BODY": body}
        values.update(extra)
        return harness.clean_env(values)

    def run_body(self, body, args=(), timeout=PROMPT, **extra):
        return subprocess.run([self.bodies] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              env=self.env(body, **extra), cwd=self.cwd, timeout=timeout)

    def start_body(self, body, **extra):
        return harness.start_process(self, [self.bodies], env=self.env(body, **extra), cwd=self.cwd)


class StartTest(SupervisionTestCase):
    def test_first_start_creates_the_directory_set_and_a_default_config(self):
        # A body that only waits: the real agent would go on to fill in a device identifier.
        proc = self.start_body("wait")
        harness.wait_for_socket(ROOT_SOCKET)
        harness.wait_for_file(CONFIG)
        for d in (STATE_DIR, LOG_DIR, QUARANTINE_DIR):
            self.assertTrue(os.path.isdir(d), d)
        lines = read(CONFIG).split("\n")
        self.assertEqual(len(lines), 8, lines)
        self.assertEqual(lines[7], "")
        self.assertRegex(lines[0], r'^api_base_url = "https://[^"/]+"$')
        self.assertEqual(lines[1:7], [
            "interval_seconds = 300",
            'device_id = ""',
            'agent_key = ""',
            "qm_update_interval_secs = 60",
            "quick_scan_interval_seconds = 60",
            "quick_scan_max_files_per_cycle = 400",
        ])
        self.assertEqual(os.stat(CONFIG).st_mode & 0o7777, 0o600)
        self.assertIsNone(proc.returncode)
        self.assertEqual(proc.stop(), -15)
        self.assertFalse(os.path.exists(STARTUP_CRASH_LOG))
        self.assertFalse(os.path.exists(AGENT_CRASH_LOG))

    def assert_refused_second_start(self, result):
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stdout, "")
        self.assertEqual(result.stderr, "quillmarch-service is already running: %s is locked by another process\n"
                         % SERVICE_LOCK)

    def assert_status_answers(self):
        service = harness.require_program(self, "quillmarch-service")
        result = subprocess.run([service, "status"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env=harness.clean_env(), timeout=PROMPT)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("  message: ok\n", result.stdout)

    def test_a_second_start_beside_a_running_service_exits_1_touching_nothing(self):
        proc = self.start_body("wait")
        harness.wait_for_socket(ROOT_SOCKET)
        harness.wait_for_file(MIGRATION_LOG)
        socket_before = os.stat(ROOT_SOCKET)
        log_before = read(MIGRATION_LOG)
        # A staged folder that is not ready would be removed by any start that ran its install step.
        unfinished = os.path.join(STAGING_ROOT, "9.9.9")
        os.makedirs(unfinished)
        for program in (self.bodies, harness.require_program(self, "quillmarch-service")):
            for args in ([], ["--console"]):
                with self.subTest(program=os.path.basename(program), args=args):
                    result = subprocess.run([program] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                            text=True, env=self.env("ok"), cwd=self.cwd, timeout=PROMPT)
                    self.assert_refused_second_start(result)
        # The running service's socket is the same file and still answers; nothing else was touched.
        socket_after = os.stat(ROOT_SOCKET)
        self.assertEqual((socket_after.st_dev, socket_after.st_ino), (socket_before.st_dev, socket_before.st_ino))
        self.assert_status_answers()
        self.assertEqual(read(MIGRATION_LOG), log_before)
        self.assertTrue(os.path.isdir(unfinished))
        self.assertFalse(os.path.exists(STARTUP_CRASH_LOG))
        self.assertIsNone(proc.returncode)
        # Once the first has ended, a start runs.
        proc.stop()
        again = self.start_body("wait")
        harness.wait_for(lambda: not os.path.exists(unfinished) or again.returncode is not None,
                         what="the next start's install step")
        harness.wait_for_socket(ROOT_SOCKET)
        self.assertIsNone(again.returncode, again.describe())
        self.assert_status_answers()

    def test_starts_racing_each_other_leave_exactly_one_service(self):
        for attempt in range(5):
            with self.subTest(attempt=attempt):
                reset_service_paths()
                procs = [self.start_body("wait") for _ in range(4)]
                harness.wait_for(lambda: sum(p.popen.poll() is not None for p in procs) == 3,
                                 what="all starts but one to end")
                running = [p for p in procs if p.popen.poll() is None]
                self.assertEqual(len(running), 1)
                for p in procs:
                    if p is not running[0]:
                        self.assertEqual(p.popen.returncode, 1, p.describe())
                        self.assertEqual(p.stderr(), "quillmarch-service is already running: %s is locked by "
                                         "another process\n" % SERVICE_LOCK)
                harness.wait_for_socket(ROOT_SOCKET)
                self.assert_status_answers()
                self.assertIsNone(running[0].popen.poll())
                for p in procs:
                    p.stop()

    def test_the_agent_gets_the_file_with_each_override_applied_and_the_file_stays(self):
        file_text = ('api_base_url = "https://file.example"\ninterval_seconds = 11\ndevice_id = "dev-file"\n'
                     'agent_key = "key-file"\nqm_update_interval_secs = 12\nquick_scan_interval_seconds = 13\n'
                     "quick_scan_max_files_per_cycle = 14\n")
        from_file = {"api_base_url": "https://file.example", "interval_seconds": "11", "device_id": "dev-file",
                     "agent_key": "key-file", "qm_update_interval_secs": "12",
                     "quick_scan_interval_seconds": "13", "quick_scan_max_files_per_cycle": "14"}
        overrides = [
            ("QM_API_BASE_URL", "http://127.0.0.1:8080", "api_base_url"),
            ("QM_INTERVAL_SECONDS", "+120", "interval_seconds"),
            ("QM_UPDATE_INTERVAL_SECS", "7", "qm_update_interval_secs"),
            ("QM_QUICK_SCAN_INTERVAL_SECONDS", "8", "quick_scan_interval_seconds"),
            ("QM_QUICK_SCAN_MAX_FILES_PER_CYCLE", "9", "quick_scan_max_files_per_cycle"),
            ("QM_DEVICE_ID", "dev-env", "device_id"),
            ("QM_AGENT_KEY", "key-env ", "agent_key"),
        ]
        for variable, value, key in overrides:
            with self.subTest(variable=variable):
                reset_service_paths()
                write(CONFIG, file_text)
                result = self.run_body("ok", **{variable: value})
                self.assertEqual(result.returncode, 0, result.stderr)
                expected = dict(from_file)
                expected[key] = "120" if value == "+120" else value
                self.assertEqual(self.seen_config(result.stdout), expected)
                self.assertEqual(read(CONFIG), file_text)

        # Values that do not qualify leave the file's values in place.
        reset_service_paths()
        write(CONFIG, file_text)
        result = self.run_body("ok", QM_API_BASE_URL="  ", QM_INTERVAL_SECONDS="0", QM_UPDATE_INTERVAL_SECS=" 5",
                               QM_QUICK_SCAN_INTERVAL_SECONDS="-1", QM_QUICK_SCAN_MAX_FILES_PER_CYCLE="abc",
                               QM_DEVICE_ID="", QM_AGENT_KEY="\t")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.seen_config(result.stdout), from_file)

    @staticmethod
    def seen_config(stdout):
        seen = {}
        for line in stdout.splitlines():
            if line.startswith("config "):
                key, _, value = line[len("config "):].partition("=")
                seen[key] = value
        return seen

    def test_an_unparsable_config_ends_at_once_without_agent_crash_log(self):
        write(CONFIG, 'interval_seconds = "soon"\n')
        # The default 60 s wait is in force: the run must end well before it.
        result = self.run_body("error")
        self.assertEqual(result.returncode, 1)
        prefix = "Error: parse toml /var/lib/quillmarch/config.toml\n\nCaused by:\n    "
        self.assertTrue(result.stderr.startswith(prefix), result.stderr)
        self.assertTrue(result.stderr.endswith("\n"))
        self.assertFalse(os.path.exists(AGENT_CRASH_LOG))
        debug = result.stderr[len("Error: "):-1]
        self.assertRegex(read(STARTUP_CRASH_LOG),
                         "^" + crash_record("ERROR: " + re.escape(debug), [self.bodies], self.cwd) + "$")

    def test_directories_that_cannot_be_created(self):
        write("/var/log/quillmarch", "a file where the log folder belongs")
        result = self.run_body("ok")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, "Error: File exists (os error 17)\n")
        self.assertFalse(os.path.isdir(QUARANTINE_DIR))
        self.assertIn("ERROR: File exists (os error 17)\n", read(STARTUP_CRASH_LOG))


class AgentOutcomeTest(SupervisionTestCase):
    def test_ok_body_ends_with_status_0_and_no_record(self):
        result = self.run_body("ok", ["--console"])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")
        self.assertFalse(os.path.exists(STARTUP_CRASH_LOG))
        self.assertFalse(os.path.exists(AGENT_CRASH_LOG))

    def test_agent_error_is_recorded_waited_out_and_ends_with_status_1(self):
        write(AGENT_CRASH_LOG, "an earlier failure with a much longer text than the one that replaces it\n" * 3)
        result = self.run_body("error", ["--console"], QM_AGENT_FAILURE_WAIT_SECS="1")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, "")
        self.assertEqual(result.stderr, "Error: " + AGENT_ERROR + "\n")
        # The whole content, no time stamp, no final line feed.
        self.assertEqual(read(AGENT_CRASH_LOG), AGENT_ERROR)
        record = crash_record("ERROR: " + re.escape(AGENT_ERROR), [self.bodies, "--console"], self.cwd)
        self.assertRegex(read(STARTUP_CRASH_LOG), "^" + record + "$")

        # A second failure: agent_crash.log holds only the last, startup_crash.log collects both.
        result = self.run_body("error", QM_AGENT_FAILURE_WAIT_SECS="0")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(read(AGENT_CRASH_LOG), AGENT_ERROR)
        second = crash_record("ERROR: " + re.escape(AGENT_ERROR), [self.bodies], self.cwd)
        self.assertRegex(read(STARTUP_CRASH_LOG), "^" + record + second + "$")

    def test_status_is_answered_during_the_wait_after_a_failure(self):
        service = harness.require_program(self, "quillmarch-service")
        proc = self.start_body("error", QM_AGENT_FAILURE_WAIT_SECS="120")
        harness.wait_for_file(AGENT_CRASH_LOG)
        result = subprocess.run([service, "status"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env=harness.clean_env(), timeout=PROMPT)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("  message: ok\n", result.stdout)
        # Still waiting: the failure has not been handed to main yet.
        self.assertIsNone(proc.returncode)
        self.assertFalse(os.path.exists(STARTUP_CRASH_LOG))
        proc.stop()

    def test_panic_on_the_main_thread_ends_with_101(self):
        # The default 60 s wait is in force: a panic must not take it.
        result = self.run_body("panic", ["--console"])
        self.assertEqual(result.returncode, 101)
        self.assertEqual(result.stdout, "")
        self.assertEqual(result.stderr, "")
        self.assertFalse(os.path.exists(AGENT_CRASH_LOG))
        record = crash_record(r"PANIC: panicked at [^\n]*test_bodies_main\.cpp:\d+:\d+:\nboom",
                              [self.bodies, "--console"], self.cwd)
        self.assertRegex(read(STARTUP_CRASH_LOG), "^" + record + "$")

    def test_a_record_without_a_working_directory(self):
        gone = os.path.join(self.cwd, "gone")
        os.mkdir(gone)
        script = 'cd "$1" && rmdir "$1" && exec "$2"'
        result = subprocess.run(["/bin/sh", "-c", script, "sh", gone, self.bodies], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, env=self.env("panic"), timeout=PROMPT)
        self.assertEqual(result.returncode, 101, result.stderr)
        self.assertIn("\ncwd=None\n", read(STARTUP_CRASH_LOG))

    def test_unwritable_data_directory_leaves_no_record(self):
        # A read-only view of a prepared data directory; the log folder stays writable.
        os.makedirs(STATE_DIR)
        os.makedirs(QUARANTINE_DIR)
        write(CONFIG, "")
        subprocess.run(["mount", "--bind", STATE_DIR, STATE_DIR], check=True)
        self.addCleanup(subprocess.run, ["umount", STATE_DIR])
        subprocess.run(["mount", "-o", "remount,bind,ro", STATE_DIR], check=True)

        result = self.run_body("panic")
        self.assertEqual(result.returncode, 101)
        self.assertFalse(os.path.exists(STARTUP_CRASH_LOG))

        result = self.run_body("error", QM_AGENT_FAILURE_WAIT_SECS="0")
        self.assertEqual(result.returncode, 1)
        # The IPC server cannot bind its socket in the read-only data directory either; its report may come first.
        lines = [line for line in result.stderr.splitlines(keepends=True)
                 if not line.startswith("IPC unix accept loop error: ")]
        self.assertEqual("".join(lines), "Error: " + AGENT_ERROR + "\n")
        self.assertFalse(os.path.exists(STARTUP_CRASH_LOG))
        self.assertEqual(read(AGENT_CRASH_LOG), AGENT_ERROR)

    def test_unwritable_log_directory_still_waits_and_fails(self):
        os.makedirs(LOG_DIR)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "ro,mode=0755", "tmpfs", LOG_DIR], check=True)
        self.addCleanup(subprocess.run, ["umount", LOG_DIR])
        result = self.run_body("error", QM_AGENT_FAILURE_WAIT_SECS="0")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, "Error: " + AGENT_ERROR + "\n")
        self.assertFalse(os.path.exists(AGENT_CRASH_LOG))
        self.assertIn("ERROR: " + AGENT_ERROR + "\nargs=", read(STARTUP_CRASH_LOG))


def stage_version(version, artifacts):
    """A ready, signed staging directory for `version` holding the (name, bytes) artifacts."""
    manifest = {
        "product": "quillmarch", "channel": "stable", "platform": "linux", "arch": "x86_64", "version": version,
        "min_supported": None, "published_at": "2024-05-01T12:00:00Z", "notes": None,
        "artifacts": [{"name": name, "size": len(data), "sha256": hashlib.sha256(data).hexdigest(),
                       "url": "https://updates.example/%s/%s" % (version, name)} for name, data in artifacts],
    }
    directory = os.path.join(STAGING_ROOT, version)
    os.makedirs(directory)
    for name, data in artifacts:
        with open(os.path.join(directory, name), "wb") as f:
            f.write(data)
    with open(os.path.join(directory, "manifest.json"), "w", encoding="utf-8") as f:
        json.dump(harness.sign_object(manifest), f)
    write(os.path.join(directory, "READY"), "")


class ReplacementTest(SupervisionTestCase):
    """What main does after the staged-update step switched the installed version."""

    def setUp(self):
        super().setUp()
        harness.require_signing_key(self)

    def test_a_program_that_cannot_be_executed_ends_with_status_1(self):
        stage_version("9.0.0", [("quillmarch-service", b"plain text, no program\n")])
        result = self.run_body("ok", ["--console"])
        self.assertEqual(result.returncode, 1)
        self.assertEqual(os.readlink(os.path.join(INSTALL_ROOT, "current")), os.path.join(INSTALL_ROOT, "9.0.0"))
        self.assertRegex(result.stderr,
                         r'^Error: exec current service\n\nCaused by:\n'
                         r'    exec failed: Os \{ code: 8, kind: \w+, message: "Exec format error" \}\n$')
        self.assertEqual(result.stdout, "")
        self.assertFalse(os.path.exists(STARTUP_CRASH_LOG))
        self.assertFalse(os.path.exists(CONFIG))

    def test_without_an_installed_service_program_the_running_program_goes_on(self):
        stage_version("9.0.1", [("quillmarch-tray", b"tray\n")])
        result = self.run_body("ok")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(os.readlink(os.path.join(INSTALL_ROOT, "current")), os.path.join(INSTALL_ROOT, "9.0.1"))
        # run_console ran in this program: the agent body saw the configuration it created.
        self.assertIn("config interval_seconds=300\n", result.stdout)
        self.assertTrue(os.path.isfile(CONFIG))


if __name__ == "__main__":
    unittest.main()

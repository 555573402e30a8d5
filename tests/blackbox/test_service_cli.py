"""quillmarch-service's command line: help, usage errors, --console and the status command."""

import os
import pwd
import socket
import struct
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import harness  # noqa: E402
from harness import ipc_client  # noqa: E402
from harness import STATE_DIR, LOG_DIR, RUN_DIR, ROOT_SOCKET, STARTUP_CRASH_LOG  # noqa: E402

VERSION = harness.AGENT_VERSION
VERSION_BYTES = VERSION.encode()

CONSOLE_HELP = "Run in console/foreground mode (Windows only; Unix is always foreground)"
STATUS_HELP = "Print current agent status (enrol URL/code, scan state, version) and exit"


def test_bodies_program():
    base = harness.build_dir()
    path = os.path.join(base, "service", "quillmarch-service-testbodies") if base else None
    return path if path and os.access(path, os.X_OK) else None


def run(args, env=None, timeout=60, **kwargs):
    return subprocess.run([str(a) for a in args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          timeout=timeout, env=env if env is not None else harness.clean_env(), **kwargs)


reset_service_paths = harness.reset_service_paths


class FakeStatusServer:
    """Answers status clients on a Unix socket with fixed bytes, one connection at a time, on a thread."""

    def __init__(self, path, reply=None, raw=None, silent=False):
        self.path = path
        self.raw = raw if raw is not None else (ipc_client.encode_frame(reply) if reply is not None else None)
        self.silent = silent
        self.requests = []
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if os.path.exists(path):
            os.unlink(path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        os.chmod(path, 0o777)
        self.sock.listen(8)
        self.stop_event = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stop_event.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                try:
                    self.requests.append(ipc_client.read_frame(conn))
                    if self.silent:
                        ipc_client.read_until_eof(conn, timeout=30)
                    elif self.raw is not None:
                        conn.sendall(self.raw)
                except (ipc_client.IpcError, OSError):
                    pass

    def close(self):
        self.stop_event.set()
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self.thread.join(5)
        if os.path.exists(self.path):
            os.unlink(self.path)


class ServiceTestCase(harness.SandboxTestCase):
    def setUp(self):
        self.service = harness.require_program(self, "quillmarch-service")
        reset_service_paths()
        self.addCleanup(reset_service_paths)

    def fake_server(self, path=ROOT_SOCKET, **kwargs):
        server = FakeStatusServer(path, **kwargs)
        self.addCleanup(server.close)
        return server


class HelpAndUsageTest(ServiceTestCase):
    def test_help_forms_print_the_same_help_on_stdout(self):
        outputs = []
        for args in (["--help"], ["-h"], ["help"]):
            with self.subTest(args=args):
                result = run([self.service] + args)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, "")
                self.assertIn("quillmarch-service", result.stdout)
                self.assertIn("--console", result.stdout)
                self.assertIn(CONSOLE_HELP, result.stdout)
                self.assertIn("status", result.stdout)
                self.assertIn(STATUS_HELP, result.stdout)
                outputs.append(result.stdout)
        self.assertEqual(outputs[0], outputs[1])
        self.assertEqual(outputs[0], outputs[2])
        # Asking for help starts nothing.
        self.assertFalse(os.path.exists(STATE_DIR))

    def test_help_of_the_status_subcommand(self):
        for args in (["status", "--help"], ["help", "status"]):
            with self.subTest(args=args):
                result = run([self.service] + args)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(STATUS_HELP, result.stdout)
                self.assertIn("quillmarch-service status", result.stdout)
                self.assertNotIn("--console", result.stdout)

    def test_usage_errors_exit_2_with_a_hint_on_stderr(self):
        cases = [["--bogus"], ["bogus"], ["-x"], ["--console=true"], ["--console=yes"], ["status", "extra"],
                 ["status", "--console"], ["help", "bogus"], ["--console", "status", "status"],
                 ["--console", "--console"]]
        for args in cases:
            with self.subTest(args=args):
                result = run([self.service] + args)
                self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertIn("--help", result.stderr)
        self.assertFalse(os.path.exists(STATE_DIR))
        self.assertFalse(os.path.exists(LOG_DIR))

    def test_console_flag_changes_nothing(self):
        bodies = test_bodies_program()
        if bodies is None:
            self.skipTest("quillmarch-service-testbodies is not built")
        env = harness.clean_env({"QM_TEST_AGENT_BODY": "ok"})
        runs = []
        for args in ([], ["--console"]):
            reset_service_paths()
            result = run([bodies] + args, env=env)
            self.assertEqual(result.returncode, 0, result.stderr)
            with open(os.path.join(STATE_DIR, "config.toml")) as f:
                config = f.read()
            # The IPC socket appears only if the server's thread bound it before the quick body ended.
            entries = sorted(e for e in os.listdir(STATE_DIR) if e != "quillmarch.sock")
            runs.append((result.stdout, result.stderr, config, entries))
        self.assertEqual(runs[0], runs[1])
        self.assertIn("config interval_seconds=300\n", runs[0][0])

    def test_console_flag_with_the_real_service(self):
        # Both forms serve the status socket until stopped.
        for args in ([], ["--console"]):
            with self.subTest(args=args):
                reset_service_paths()
                proc = harness.start_process(self, [self.service] + args)
                harness.wait_for_socket(ROOT_SOCKET)
                result = run([self.service, "status"])
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIsNone(proc.returncode)
                proc.stop()


class StatusWithoutServiceTest(ServiceTestCase):
    def assert_no_crash_record(self):
        self.assertFalse(os.path.exists(STARTUP_CRASH_LOG))

    def test_missing_socket(self):
        result = run([self.service, "status"])
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, "")
        self.assertEqual(result.stderr, "Error: No such file or directory (os error 2)\n")
        self.assert_no_crash_record()

    def test_refused_connection(self):
        # A socket file nobody listens on, as a service that ended leaves it.
        os.makedirs(STATE_DIR)
        stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        stale.bind(ROOT_SOCKET)
        stale.close()
        result = run([self.service, "status"])
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, "Error: Connection refused (os error 111)\n")
        self.assert_no_crash_record()

    def test_server_that_sends_nothing(self):
        server = self.fake_server(silent=True)
        result = run([self.service, "status"])
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, "Error: deadline has elapsed\n")
        self.assertEqual(server.requests, [b'{"type":"GetStatus"}'])
        self.assert_no_crash_record()

    def test_frame_errors(self):
        cases = [
            (struct.pack("<I", 1048577), "Error: IPC frame too large: 1048577 bytes\n"),
            (struct.pack("<I", 100) + b'{"ok":true', "Error: early eof\n"),
            (b"\x05\x00", "Error: early eof\n"),
        ]
        for raw, stderr in cases:
            with self.subTest(raw=raw):
                self.fake_server(raw=raw)
                result = run([self.service, "status"])
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, "")
                self.assertEqual(result.stderr, stderr)
        self.assert_no_crash_record()

    def test_reply_that_is_no_agent_reply(self):
        for body in (b"not json", b'{"message":"x"}', b'{"ok":"yes","message":"x"}'):
            with self.subTest(body=body):
                self.fake_server(reply=body)
                result = run([self.service, "status"])
                self.assertEqual(result.returncode, 1)
                self.assertTrue(result.stderr.startswith("Error: "), result.stderr)
                self.assertRegex(result.stderr, r" at line \d+ column \d+\n$")
        self.assert_no_crash_record()


class StatusRepliesTest(ServiceTestCase):
    def status(self):
        result = run([self.service, "status"])
        self.assertEqual(result.stderr, "")
        self.assertEqual(result.returncode, 0)
        return result.stdout

    def test_printed_forms(self):
        cases = [
            (b'{"ok":true,"message":"pong","agent_version":"' + VERSION_BYTES + b'"}',
             "QuillMarch Agent Status\n  ok: true\n  message: pong\n  agent_version: " + VERSION + "\n"),
            (b'{"ok":true,"message":"pong"}',
             "QuillMarch Agent Status\n  ok: true\n  message: pong\n  agent_version: unknown\n"),
            # ok false is printed in full and still exits 0.
            (b'{"ok":false,"message":"busy","needs_enrol":null,"agent_version":"2"}',
             "QuillMarch Agent Status\n  ok: false\n  message: busy\n  agent_version: 2\n"),
            (b'{"ok":true,"message":"needs enrol","needs_enrol":true,"enrol_url":"https://b.example/e?c=1",'
             b'"enrol_code":"AB-12","deep_scan":{"running":true,"percent":7,"scanned":70,"total":1000,'
             b'"last_path":null},"agent_version":"' + VERSION_BYTES + b'","protection_health":"Normal"}',
             "QuillMarch Agent Status\n  ok: true\n  message: needs enrol\n  needs_enrol: true\n"
             "  enrol_url: https://b.example/e?c=1\n  enrol_code: AB-12\n"
             "  deep_scan: running=true percent=7 scanned=70 total=1000 last_path=-\n"
             "  agent_version: " + VERSION + "\n"),
            (b'{"ok":true,"message":"ok","deep_scan":{"running":false,"percent":100,"scanned":5,"total":5,'
             b'"last_path":"/srv/x y"},"agent_version":"' + VERSION_BYTES + b'"}',
             "QuillMarch Agent Status\n  ok: true\n  message: ok\n"
             "  deep_scan: running=false percent=100 scanned=5 total=5 last_path=/srv/x y\n"
             "  agent_version: " + VERSION + "\n"),
            # A path holding a line feed cannot add a line of its own.
            (b'{"ok":true,"message":"ok","deep_scan":{"running":true,"percent":1,"scanned":1,"total":2,'
             b'"last_path":"/tmp/a\\n  ok: false"},"agent_version":"' + VERSION_BYTES + b'"}',
             "QuillMarch Agent Status\n  ok: true\n  message: ok\n"
             "  deep_scan: running=true percent=1 scanned=1 total=2 last_path=/tmp/a\\n  ok: false\n"
             "  agent_version: " + VERSION + "\n"),
        ]
        for reply, block in cases:
            with self.subTest(reply=reply):
                server = self.fake_server(reply=reply)
                self.assertEqual(self.status(), block)
                self.assertEqual(server.requests, [b'{"type":"GetStatus"}'])

    def test_run_directory_socket_is_preferred(self):
        self.fake_server(path=ROOT_SOCKET, reply=b'{"ok":true,"message":"data dir"}')
        os.makedirs(RUN_DIR)
        self.fake_server(path=os.path.join(RUN_DIR, "quillmarch.sock"), reply=b'{"ok":true,"message":"run dir"}')
        self.assertIn("  message: run dir\n", self.status())

    def test_against_the_running_service(self):
        proc = harness.start_process(self, [self.service])
        harness.wait_for_socket(ROOT_SOCKET)
        self.assertEqual(self.status(),
                         "QuillMarch Agent Status\n"
                         "  ok: true\n"
                         "  message: ok\n"
                         "  needs_enrol: false\n"
                         "  deep_scan: running=false percent=0 scanned=0 total=0 last_path=-\n"
                         "  agent_version: " + VERSION + "\n")
        self.assertFalse(os.path.exists(STARTUP_CRASH_LOG))
        # A termination signal ends the service with its default action and leaves no crash record.
        self.assertEqual(proc.stop(), -15)
        self.assertFalse(os.path.exists(STARTUP_CRASH_LOG))


class StatusAsOtherUserTest(ServiceTestCase):
    def setUp(self):
        super().setUp()
        try:
            self.user = pwd.getpwnam("nobody")
        except KeyError:
            self.skipTest("no user 'nobody'")
        self.home = harness.make_temp_dir(self, "qm-home-")
        os.chmod(self.home, 0o755)
        os.chown(self.home, self.user.pw_uid, self.user.pw_gid)
        if not os.access(self.service, os.X_OK):
            self.skipTest("program not executable")

    def run_as_user(self, args):
        env = harness.clean_env({"HOME": self.home})
        env.pop("XDG_DATA_HOME", None)
        return run(args, env=env, user=self.user.pw_uid, group=self.user.pw_gid, extra_groups=[])

    def test_looks_in_its_own_data_directory(self):
        probe = self.run_as_user([self.service, "--help"])
        if probe.returncode != 0:
            self.skipTest("the build is not reachable for user nobody: " + probe.stderr)
        # The root service listens on the root path; the user's status does not find it there.
        proc = harness.start_process(self, [self.service])
        harness.wait_for_socket(ROOT_SOCKET)
        result = self.run_as_user([self.service, "status"])
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, "Error: No such file or directory (os error 2)\n")
        self.assertFalse(os.path.exists(STARTUP_CRASH_LOG))
        # A server in the user's data directory is the one it asks.
        user_socket = os.path.join(self.home, ".local", "share", "quillmarch", "quillmarch.sock")
        self.fake_server(path=user_socket, reply=b'{"ok":true,"message":"user socket","agent_version":"x"}')
        result = self.run_as_user([self.service, "status"])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("  message: user socket\n", result.stdout)
        self.assertIsNone(proc.returncode)


if __name__ == "__main__":
    unittest.main()

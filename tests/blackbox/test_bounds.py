"""quillmarch-service against hostile input: huge and endless backend bodies, an enrolment error body of 50 MB,
a config.toml that is a link to /dev/zero or nests a key 100,000 levels deep, a FIFO or device as the staged
manifest, and an IPC request naming a 1 MiB variant. The service stays small (its peak resident memory, VmHWM,
is read from /proc), prints only the start of what it was sent, and refuses the files at once."""

import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import harness  # noqa: E402
from harness import ipc_client  # noqa: E402
from harness import STATE_DIR, CONFIG, ROOT_SOCKET, STARTUP_CRASH_LOG, AGENT_CRASH_LOG, STAGING_ROOT  # noqa: E402


AGENT_KEY = "agent-key-bounds-1"
DEVICE_ID = "3d9f6a1c-2b7e-4c5d-8e9f-0a1b2c3d4e5f"
MIB = 1024 * 1024
# The bodies below are 200 MB or endless; a service that read one whole would pass this by far. The service's
# own working set is a small part of it.
MAX_PEAK_RSS = 160 * MIB
SHOWN = 4096
CUT = "... [truncated]"


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


class BoundsTest(harness.SandboxTestCase):
    def setUp(self):
        self.service = harness.require_program(self, "quillmarch-service")
        harness.reset_service_paths()
        self.addCleanup(harness.reset_service_paths)

    def start_service(self, backend=None, extra=None):
        env = {"QM_INTERVAL_SECONDS": "5", "QM_AGENT_FAILURE_WAIT_SECS": "3600"}
        if backend is not None:
            env.update({"QM_API_BASE_URL": backend.http_url, "QM_DEVICE_ID": DEVICE_ID})
        env.update(extra or {})
        return harness.start_process(self, [self.service], env=harness.clean_env(env))

    def assert_small(self, proc):
        self.assertIsNone(proc.returncode, proc.describe())
        self.assertLess(harness.peak_kib(proc.pid) * 1024, MAX_PEAK_RSS)

    def test_huge_and_endless_bodies_fail_at_the_bound_and_print_their_start(self):
        backend = harness.start_backend(self, {
            # 200 MB behind an echoed agent key; an endless policy; an endless telemetry refusal.
            "POST /api/register": {"status": 500, "body": "bad key %s " % AGENT_KEY, "pad_bytes": 200 * 1000 * 1000},
            "GET /api/agent/policy": {"json": None, "endless": True},
            "POST /api/ingest": {"status": 401, "body": "who is %s? " % AGENT_KEY, "endless": True},
        })
        proc = self.start_service(backend, {"QM_AGENT_KEY": AGENT_KEY})

        shown = "bad key *** " + "x" * (SHOWN - len("bad key *** ")) + CUT
        proc.wait_for_output("Failed to register device (will continue anyway): "
                             "register: HTTP 500 Internal Server Error - %s\n" % shown, stream="stderr", timeout=30)
        shown = "who is ***? " + "x" * (SHOWN - len("who is ***? ")) + CUT
        proc.wait_for_output("Telemetry failed HTTP 401 Unauthorized (queued). Body: %s\n" % shown,
                             stream="stderr", timeout=30)
        backend.wait_for_request("GET", "/api/agent/policy")
        # The policy fetch at start ran into its bound (its answer is never applied); by the second pass it is over.
        harness.wait_for(lambda: proc.stdout().count("E: telemetry done") >= 2, timeout=60, interval=0.1,
                         what="two passes")
        self.assert_small(proc)
        self.assertNotIn(AGENT_KEY, proc.stdout() + proc.stderr())

        # An IPC request naming a variant of almost 1 MiB: the handler's line keeps its start only.
        with ipc_client.connect(ROOT_SOCKET) as sock:
            ipc_client.send_frame(sock, json.dumps({"type": "V" * (MIB - 100)}))
            self.assertEqual(ipc_client.read_until_eof(sock), b"")
        line_start = "IPC handler error: unknown variant `VVVV"
        proc.wait_for_output(line_start, stream="stderr", timeout=10)
        lines = [line for line in proc.stderr().splitlines() if line.startswith(line_start)]
        self.assertEqual(len(lines), 1)
        self.assertTrue(lines[0].endswith(CUT), lines[0][-60:])
        self.assertLess(len(lines[0]), 20 * 1024)
        self.assert_small(proc)

    def test_endless_enrolment_answer_fails_at_the_bound(self):
        backend = harness.start_backend(self, {"POST /api/agent/enrol/start": {"json": None, "endless": True}})
        proc = self.start_service(backend)
        harness.wait_for_file(AGENT_CRASH_LOG, timeout=30)
        self.assertEqual(read(AGENT_CRASH_LOG), "error decoding response body\n\nCaused by:\n"
                                                "    response body larger than 16777216 bytes")
        self.assert_small(proc)

    def test_enrolment_error_body_of_50_mb_leaves_small_crash_records(self):
        backend = harness.start_backend(self, {
            "POST /api/agent/enrol/start": {"status": 503, "body": "down ", "pad_bytes": 50 * 1000 * 1000},
        })
        for _ in range(2):  # two restarts, two records
            proc = self.start_service(backend, {"QM_AGENT_FAILURE_WAIT_SECS": "0"})
            self.assertEqual(proc.wait(timeout=30), 1, proc.describe())
            shown = "enrol_start: HTTP 503 Service Unavailable - down " + "x" * (SHOWN - len("down ")) + CUT
            self.assertEqual(proc.stderr().strip().splitlines()[-1], "Error: " + shown)
            self.assertEqual(read(AGENT_CRASH_LOG), shown)
        log = read(STARTUP_CRASH_LOG)
        self.assertEqual(log.count("] ERROR: " + shown + "\nargs="), 2, log[:200])
        self.assertLess(os.path.getsize(STARTUP_CRASH_LOG), 3 * SHOWN)

    def test_config_files_that_are_devices_or_too_deep_are_refused_at_once(self):
        cases = [
            ("link to /dev/zero", lambda: os.symlink("/dev/zero", CONFIG), "not a regular file"),
            ("FIFO", lambda: os.mkfifo(CONFIG, 0o600), "not a regular file"),
            ("too large", lambda: self.write_sparse(CONFIG, MIB + 1), "file larger than 1048576 bytes"),
            ("dotted key of 100,000 parts",
             lambda: self.write(CONFIG, ".".join(["a"] * 100000) + " = 1\n"),
             "keys nested more than 128 levels deep at line 1 column 1"),
        ]
        for name, make, cause in cases:
            with self.subTest(name):
                harness.reset_service_paths()
                os.makedirs(STATE_DIR)
                make()
                proc = self.start_service()
                self.assertEqual(proc.wait(timeout=30), 1, proc.describe())
                context = "parse toml" if "nested" in cause else "read config"
                self.assertIn("Error: %s %s\n\nCaused by:\n    %s\n" % (context, CONFIG, cause), proc.stderr())

    def test_staged_manifest_that_is_a_fifo_or_a_device_is_refused_at_once(self):
        directory = os.path.join(STAGING_ROOT, "9.9.9")
        manifest = os.path.join(directory, "manifest.json")
        cases = [
            ("FIFO", lambda: os.mkfifo(manifest, 0o600)),
            ("link to /dev/zero", lambda: os.symlink("/dev/zero", manifest)),
        ]
        for name, make in cases:
            with self.subTest(name):
                harness.reset_service_paths()
                os.makedirs(directory)
                self.write(os.path.join(directory, "READY"), "ready\n")
                make()
                proc = self.start_service()
                self.assertEqual(proc.wait(timeout=30), 1, proc.describe())
                self.assertIn("Error: read %s\n\nCaused by:\n    not a regular file\n" % manifest, proc.stderr())

    @staticmethod
    def write(path, text):
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)

    @staticmethod
    def write_sparse(path, size):
        with open(path, "wb") as f:
            f.truncate(size)


if __name__ == "__main__":
    import unittest
    unittest.main()

"""The agent run of quillmarch-service against the fake backend: enrolment of a fresh device, registration, the
passes of the main loop with their lines, the outbox resend (also from a damaged outbox or past a row that cannot
be read), and IPC events taking effect at the next pass."""

import json
import os
import re
import sqlite3
import stat
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import harness  # noqa: E402
from harness import ipc_client  # noqa: E402
from harness import STATE_DIR, LOG_DIR, CONFIG, ROOT_SOCKET, OUTBOX  # noqa: E402


VERSION = harness.AGENT_VERSION
POLL_TOKEN = "poll-secret-7f3a9"
AGENT_KEY = "agent-key-approved-1"
UUID = r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"
PASS_LINES = ["main loop tick", "A: drained events", "B: flushed outbox start", "C: flushed outbox done",
              "D: telemetry start", "E: telemetry done"]
# Passes follow each other after the 5 s sleep; a generous bound for the waits that span passes.
PASS_WAIT = 60


reset_service_paths = harness.reset_service_paths

OUTBOX_TABLE = ("CREATE TABLE outbox (id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, "
                "endpoint TEXT NOT NULL, payload BLOB NOT NULL, headers TEXT NOT NULL, "
                "created_at INTEGER NOT NULL, attempts INTEGER NOT NULL DEFAULT 0, last_error TEXT)")


def write_enrolled_config(device_id):
    os.makedirs(STATE_DIR, exist_ok=True)
    with open(CONFIG, "w", encoding="utf-8") as f:
        f.write('api_base_url = "http://unused.invalid"\ninterval_seconds = 300\ndevice_id = "%s"\n'
                'agent_key = "%s"\n' % (device_id, AGENT_KEY))
    os.chmod(CONFIG, 0o600)


def store_outbox_rows(rows):
    """An outbox.sqlite holding rows of (kind, endpoint, payload, headers, created_at), as another writer left it."""
    with sqlite3.connect(OUTBOX) as db:
        db.execute(OUTBOX_TABLE)
        for row in rows:
            db.execute("INSERT INTO outbox (kind, endpoint, payload, headers, created_at) VALUES (?,?,?,?,?)", row)
    db.close()


def outbox_rows():
    with sqlite3.connect(OUTBOX, timeout=30) as db:
        rows = db.execute("SELECT COUNT(*) FROM outbox").fetchone()[0]
    db.close()
    return rows


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def loop_lines(text):
    """The pass lines and the event lines of an output, in order."""
    keep = set(PASS_LINES)
    return [line for line in text.splitlines() if line in keep or line.startswith("Protection paused: ")]


def passes(text):
    """The pass lines split into passes, each a list starting with "main loop tick"."""
    out = []
    for line in loop_lines(text):
        if line == "main loop tick":
            out.append([])
        if out:
            out[-1].append(line)
    return out


class AgentTest(harness.SandboxTestCase):
    def setUp(self):
        self.service = harness.require_program(self, "quillmarch-service")
        reset_service_paths()
        self.addCleanup(reset_service_paths)

    def start_service(self, backend, base_url=None):
        env = harness.clean_env({
            "QM_API_BASE_URL": base_url or backend.https_url,
            "SSL_CERT_FILE": backend.ca_cert,
            "QM_INTERVAL_SECONDS": "5",
            # An agent failure must not restart anything while the test looks at it.
            "QM_AGENT_FAILURE_WAIT_SECS": "3600",
        })
        return harness.start_process(self, [self.service], env=env)

    def status(self):
        result = subprocess.run([self.service, "status"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, timeout=30, env=harness.clean_env())
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout

    def wait_for_passes(self, proc, count):
        """Waits until `count` passes have printed all their lines; returns the passes."""
        def done():
            found = passes(proc.stdout())
            complete = [p for p in found if p[-1] == PASS_LINES[-1]]
            if proc.returncode is not None:
                raise AssertionError("service ended: " + proc.describe())
            return found if len(complete) >= count else None
        return harness.wait_for(done, timeout=PASS_WAIT * count, interval=0.1, what="%d passes" % count)

    def assert_pass_order(self, found):
        """Every pass prints its lines in order (the last one may still be running)."""
        for one in found:
            lines = [line for line in one if not line.startswith("Protection paused: ")]
            self.assertEqual(lines, PASS_LINES[:len(lines)], found)

    def test_fresh_device_enrols_then_registers_and_runs(self):
        backend = harness.start_backend(self, {
            "POST /api/agent/enrol/start": {"json": {"status": "ok", "enrolCode": "CODE-42",
                                                     "pollToken": POLL_TOKEN, "expiresAt": None}},
            "GET /api/agent/enrol/status": {"json": {"status": "pending"}},
            "POST /api/register": {"json": {"ok": True}},
        })
        proc = self.start_service(backend)
        proc.wait_for_output("ENROL CODE: CODE-42")
        out = proc.stdout()
        generated = re.search(r"^No device_id found in config; generating new one: (%s)$" % UUID, out, re.M)
        self.assertIsNotNone(generated, out)
        device_id = generated.group(1)
        enrol_url = backend.https_url + "/enrol?code=CODE-42"
        self.assertIn("Device ID: %s\n" % device_id, out)
        self.assertIn("Backend: %s\n" % backend.https_url, out)
        self.assertIn("Interval: 5 seconds\n", out)
        self.assertIn("No agent_key configured. Starting enrolment...\n", out)
        self.assertIn("ENROL URL: %s\n" % enrol_url, out)
        self.assertTrue(out.startswith("QuillMarch Service starting...\n"), out)
        # The identifier is saved before enrolment begins.
        self.assertIn('device_id = "%s"' % device_id, read(CONFIG))

        start = backend.wait_for_request("POST", "/api/agent/enrol/start")
        self.assertIsNone(harness.header(start, "x-agent-key"))
        body = json.loads(start["body"])
        self.assertEqual(list(body), ["deviceId", "hostname", "os", "agentVersion"])
        self.assertEqual((body["deviceId"], body["os"], body["agentVersion"]), (device_id, "linux", VERSION))

        block = self.status()
        self.assertIn("  needs_enrol: true\n", block)
        self.assertIn("  enrol_url: %s\n" % enrol_url, block)
        self.assertIn("  enrol_code: CODE-42\n", block)

        # Still pending: the agent keeps polling with its token, and no pass runs meanwhile.
        polls = backend.wait_for_requests("GET", "/api/agent/enrol/status", count=2)
        for poll in polls:
            self.assertEqual(poll["path"], "/api/agent/enrol/status?deviceId=%s&pollToken=%s" % (device_id, POLL_TOKEN))
            self.assertIsNone(harness.header(poll, "x-agent-key"))
        self.assertNotIn("main loop tick", proc.stdout())
        self.assertEqual(backend.requests("POST", "/api/register"), [])

        backend.approve(AGENT_KEY)
        proc.wait_for_output("Saved agent_key into config.toml")
        config = read(CONFIG)
        self.assertIn('agent_key = "%s"' % AGENT_KEY, config)
        self.assertIn('device_id = "%s"' % device_id, config)
        self.assertEqual(stat.S_IMODE(os.stat(CONFIG).st_mode), 0o600)

        register = backend.wait_for_request("POST", "/api/register")
        self.assertEqual(harness.header(register, "x-agent-key"), AGENT_KEY)
        body = json.loads(register["body"])
        self.assertEqual(list(body), ["deviceId", "hostname", "os", "osVersion", "agentVersion"])
        self.assertEqual((body["deviceId"], body["os"], body["agentVersion"]), (device_id, "linux", VERSION))
        proc.wait_for_output("Registered device successfully")

        self.wait_for_passes(proc, 1)
        block = self.status()
        self.assertNotIn("needs_enrol: true", block)
        self.assertNotIn("enrol_code", block)
        out = proc.stdout()
        self.assertLess(out.index("Enrolment approved. Received agent key."), out.index("Registered device successfully"))
        self.assertLess(out.index("Registered device successfully"), out.index("main loop tick"))

        # Neither secret appears in anything the service wrote.
        texts = [proc.stdout(), proc.stderr()]
        for root in (LOG_DIR, STATE_DIR):
            for folder, _, files in os.walk(root):
                for name in files:
                    path = os.path.join(folder, name)
                    if name.endswith(".sock") or name.startswith("outbox.sqlite") or path == CONFIG:
                        continue
                    with open(path, "rb") as f:
                        texts.append(f.read().decode("utf-8", "replace"))
        for text in texts:
            self.assertNotIn(POLL_TOKEN, text)
            self.assertNotIn(AGENT_KEY, text)

    def test_enrolled_device_registers_at_once_resends_outbox_and_takes_events(self):
        device_id = "0b7c2a9e-5d41-4f3a-9c1e-2f6d8a7b4c10"
        write_enrolled_config(device_id)
        # One stored report waiting to be sent again: its string headers are kept, other entries dropped.
        store_outbox_rows([("telemetry", "/api/ingest", b'{"deviceId":"x","n":1}',
                            '{"X-Agent-Key":"%s","X-Count":5}' % AGENT_KEY, 1)])

        backend = harness.start_backend(self, {
            "POST /api/register": {"status": 500, "body": "register broke"},
            "POST /api/ingest": {"json": {}},
        })
        # A trailing '/' in the address: the resend still has exactly one '/' before its endpoint.
        proc = self.start_service(backend, base_url=backend.https_url + "/")

        proc.wait_for_output("Failed to register device (will continue anyway): "
                             "register: HTTP 500 Internal Server Error - register broke", stream="stderr")
        first = self.wait_for_passes(proc, 1)
        out = proc.stdout()
        self.assertIn("Device ID: %s\n" % device_id, out)
        self.assertNotIn("generating new one", out)
        self.assertNotIn("enrol", out.lower())
        self.assertEqual(backend.requests("POST", "/api/agent/enrol/start"), [])
        self.assert_pass_order(first)

        resent = backend.wait_for_request("POST", "/api/ingest")
        self.assertEqual(resent["path"], "/api/ingest")
        self.assertEqual(resent["body"], '{"deviceId":"x","n":1}')
        self.assertEqual(harness.header(resent, "x-agent-key"), AGENT_KEY)
        self.assertIsNone(harness.header(resent, "x-count"))
        self.assertIsNone(harness.header(resent, "content-type"))

        harness.wait_for(lambda: outbox_rows() == 0, what="the delivered row to leave the outbox")

        # A pause asked for over IPC takes effect at the start of the next pass, right after its first line pair.
        reply = ipc_client.request(ROOT_SOCKET, "PauseProtection", True)
        self.assertTrue(reply["ok"], reply)
        proc.wait_for_output("Protection paused: true", timeout=PASS_WAIT)
        later = self.wait_for_passes(proc, len(passes(proc.stdout())))
        paused_pass = [p for p in later if "Protection paused: true" in p]
        self.assertEqual(len(paused_pass), 1, later)
        self.assertEqual(paused_pass[0][:3], ["main loop tick", "A: drained events", "Protection paused: true"])
        self.assert_pass_order(later)
        # The row was delivered once; later passes had nothing to resend (each sent its own report only).
        stored = [r for r in backend.requests("POST", "/api/ingest") if r["body"] == '{"deviceId":"x","n":1}']
        self.assertEqual(len(stored), 1)
        self.assertIsNone(proc.returncode)

    def test_damaged_outbox_or_unreadable_row_does_not_stop_the_resend(self):
        good_body = '{"deviceId":"x","n":2}'
        good = ("telemetry", "/api/ingest", good_body.encode(), '{"X-Agent-Key":"%s"}' % AGENT_KEY, 2)
        unreadable = ("telemetry", "/api/ingest", '{"stored":"as text"}', "{}", 1)  # text where a blob belongs

        def damaged_file():
            with open(OUTBOX, "wb") as f:
                f.write(b"g" * 8192)

        cases = [("damaged file", damaged_file),
                 ("row that cannot be read", lambda: store_outbox_rows([unreadable, good]))]
        for name, prepare in cases:
            with self.subTest(name):
                reset_service_paths()
                write_enrolled_config("6a1f0c3e-2b4d-4e8f-a7c9-0d1e2f3a4b5c")
                prepare()
                backend = harness.start_backend(self, {
                    "POST /api/register": {"json": {"ok": True}},
                    "POST /api/ingest": {"json": {}},
                })
                proc = self.start_service(backend)
                self.wait_for_passes(proc, 2)
                err = proc.stderr()
                self.assertNotIn("Outbox open failed", err)
                self.assertNotIn("Outbox fetch failed", err)
                if name == "damaged file":
                    line = (r"^Outbox: %s is damaged \(file is not a database\); moved it to "
                            r"(%s\.corrupt-\d{8}T\d{6}Z) and started a new outbox$")
                    moved = re.findall(line % (re.escape(OUTBOX), re.escape(OUTBOX)), err, re.M)
                    self.assertEqual(len(moved), 1, err)
                    with open(moved[0], "rb") as f:
                        self.assertEqual(f.read(), b"g" * 8192)
                    self.assertEqual(stat.S_IMODE(os.stat(moved[0]).st_mode), 0o600)
                    self.assertEqual(outbox_rows(), 0)  # a sound, empty outbox in its place
                else:
                    self.assertEqual(err.count("Outbox: skipping row"), 1, err)
                    self.assertIn("Outbox: skipping row 1 that cannot be read "
                                  "(Invalid column type Text at index: 2, name: payload)\n", err)
                    backend.wait_for_request("POST", "/api/ingest", predicate=lambda r: r["body"] == good_body)
                    # The readable row was delivered and removed; the other one stays where it is.
                    harness.wait_for(lambda: outbox_rows() == 1, timeout=10, what="the delivered row to leave")
                self.assertIsNone(proc.returncode, proc.describe())
                proc.stop()
                backend.stop()


if __name__ == "__main__":
    import unittest
    unittest.main()

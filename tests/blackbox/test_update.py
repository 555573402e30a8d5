"""The update check of quillmarch-service against the fake backend over HTTPS: a signed update offered after the
tray's CheckForUpdates is staged (query, verification, downloads without the agent key, modes, manifest.json,
READY) and the service exits 0; started again it installs the staged version and runs it. Refused offers leave no
READY and the service running, each with its record in update.log; an artifact already staged is not fetched
again."""

import hashlib
import json
import os
import stat
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import harness  # noqa: E402
from harness import ipc_client  # noqa: E402
from harness import STATE_DIR, CONFIG, ROOT_SOCKET, STAGING_ROOT  # noqa: E402

UPDATE_LOG = os.path.join(harness.SERVICE_LOG_DIR, "update.log")
CURRENT = os.path.join(harness.INSTALL_ROOT, "current")

DEVICE_ID = "5e0c7d0a-1b2c-4d3e-8f4a-5b6c7d8e9f01"
AGENT_KEY = "update-agent-key-3"
MANIFEST_PATH = "/api/agent/update/manifest"
NEW_VERSION = "1.3.0"
CHECK_WAIT = 60
# R = the identity point and s = 0: verifies any message under a small-order key.
FORGED_SIGNATURE = "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="


# Auto-update off: every check here is the manual one (or the action's), which does not depend on it.
POLICY = {
    "autoQuarantineEnabled": False, "quarantineMinConfidencePct": 90, "allowUnsigned": True, "allowInvalid": False,
    "trustedPublishers": [],
    "agent": {
        "performance": {"skipIfCpuAbovePct": 0, "skipIfOnBattery": False},
        "scans": {"quickScanEnabled": False, "quickScanIntervalSeconds": 600, "startupQuickScanEnabled": False,
                  "startupQuickScanDelaySeconds": 30, "deepScanEnabled": False, "maxFilesPerQuickScan": 500,
                  "maxDepthQuickScan": 4},
        "telemetry": {"includeProcessList": False, "includeProcessHashes": False, "includeSignatures": False,
                      "ingestIntervalSeconds": 5},
        "updates": {"autoUpdateEnabled": False, "updateCheckIntervalSeconds": 60},
    },
}


def write_enrolled_config():
    os.makedirs(STATE_DIR, exist_ok=True)
    with open(CONFIG, "w", encoding="utf-8") as f:
        f.write('api_base_url = "http://unused.invalid"\ninterval_seconds = 300\ndevice_id = "%s"\n'
                'agent_key = "%s"\n' % (DEVICE_ID, AGENT_KEY))
    os.chmod(CONFIG, 0o600)


def read_log():
    try:
        with open(UPDATE_LOG, encoding="utf-8") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def ready_markers():
    found = []
    for base, _, files in os.walk(STAGING_ROOT):
        found += [os.path.join(base, name) for name in files if name == "READY"]
    return found


class UpdateTest(harness.SandboxTestCase):
    def setUp(self):
        harness.require_signing_key(self)
        self.service = harness.require_program(self, "quillmarch-service")
        harness.reset_service_paths()
        self.addCleanup(harness.reset_service_paths)
        self.work = harness.make_temp_dir(self, "qm-update-")
        self.backend = harness.start_backend(self, {
            "POST /api/register": {"json": {"ok": True}},
            "POST /api/ingest": {"json": {}},
            "GET /api/agent/actions": {"json": {"actions": []}},
            "GET /api/agent/policy": {"json": POLICY},
            "GET " + MANIFEST_PATH: {"json": {"updateAvailable": False}},
        })

    def start_service(self, wait_for_socket=True):
        write_enrolled_config()
        # The longest update interval keeps the scheduled check out of the test; the manual check runs anyway.
        env = harness.clean_env({
            "QM_API_BASE_URL": self.backend.https_url,
            "SSL_CERT_FILE": self.backend.ca_cert,
            "QM_INTERVAL_SECONDS": "5",
            "QM_UPDATE_INTERVAL_SECS": "604800",
            "QM_AGENT_FAILURE_WAIT_SECS": "3600",
        })
        proc = harness.start_process(self, [self.service], env=env, out_dir=self.work)
        if not wait_for_socket:
            return proc

        def answers():
            if proc.returncode is not None:
                raise AssertionError("service ended early: " + proc.describe())
            try:
                return ipc_client.request(ROOT_SOCKET, "Ping", connect_timeout=1.0)
            except (OSError, ipc_client.IpcError):
                return None
        harness.wait_for(answers, interval=0.05, what="the service's socket")
        return proc

    def request_check(self):
        reply = ipc_client.request(ROOT_SOCKET, "CheckForUpdates")
        self.assertTrue(reply["ok"], reply)

    def offer(self, files, version=NEW_VERSION, change=None, sign=True, tls=True):
        """Serves the files and offers a manifest for them; returns the manifest as the backend signs it."""
        manifest = harness.update_manifest(version, files)
        for artifact, (name, data) in zip(manifest["artifacts"], files):
            artifact["url"] = self.backend.add_file(name, data, tls=tls)
        if change:
            change(manifest)
        response = {"json": {"updateAvailable": True, "manifest": manifest}}
        if sign:
            response["sign"] = "manifest"
        self.backend.set_route("GET " + MANIFEST_PATH, response)
        return harness.sign_object(manifest)

    def check_and_wait_for_record(self, text):
        """Asks for a check and waits for the next update.log record; returns it."""
        before = len(read_log())
        self.request_check()
        harness.wait_for(lambda: len(read_log()) > before and read_log().endswith("\n"), timeout=CHECK_WAIT,
                         what="an update.log record")
        record = read_log()[before:]
        self.assertIn(text, record)
        return record

    def test_offered_update_is_staged_then_installed_and_run(self):
        marker = os.path.join(self.work, "new-program-ran")
        program = ("#!/bin/sh\necho \"$@\" > %s\n" % marker).encode()
        files = [("quillmarch-service", program), ("notes.txt", b"release notes\n")]
        signed = self.offer(files)
        proc = self.start_service()
        self.request_check()
        self.assertEqual(proc.wait(CHECK_WAIT), 0, proc.describe())

        staged = os.path.join(STAGING_ROOT, NEW_VERSION)
        self.assertIn("manual: STAGED at %s\n" % staged, read_log())
        self.assertNotIn("tick:", read_log())
        self.assertEqual(stat.S_IMODE(os.stat(staged).st_mode), 0o755)
        for name, data in files:
            path = os.path.join(staged, name)
            with open(path, "rb") as f:
                self.assertEqual(f.read(), data)
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o644, name)
        with open(os.path.join(staged, "manifest.json"), encoding="utf-8") as f:
            self.assertEqual(f.read(), json.dumps(signed, indent=2, ensure_ascii=False))
        with open(os.path.join(staged, "READY"), "rb") as f:
            self.assertEqual(f.read(), b"ready\n")
        self.assertEqual(sorted(os.listdir(staged)), ["READY", "manifest.json", "notes.txt", "quillmarch-service"])

        (query,) = self.backend.requests("GET", MANIFEST_PATH)
        self.assertEqual(query["path"], MANIFEST_PATH + "?platform=linux&arch=x86_64&channel=stable&deviceId=%s"
                         "&current=%s" % (DEVICE_ID, harness.AGENT_VERSION))
        self.assertEqual(harness.header(query, "x-agent-key"), AGENT_KEY)
        downloads = [r for r in self.backend.requests("GET") if r["path"].startswith("/files/")]
        self.assertEqual(sorted(r["path"] for r in downloads), ["/files/notes.txt", "/files/quillmarch-service"])
        for entry in downloads:
            self.assertEqual(entry["server"], "https")
            self.assertIsNone(harness.header(entry, "x-agent-key"))

        # The next start installs the staged version and runs it in place of itself.
        again = harness.start_process(self, [self.service, "--console"], env=harness.clean_env(), out_dir=self.work)
        self.assertEqual(again.wait(), 0, again.describe())
        with open(marker, encoding="utf-8") as f:
            self.assertEqual(f.read(), "--console\n")
        self.assertEqual(os.readlink(CURRENT), "/opt/quillmarch/agent/" + NEW_VERSION)
        self.assertFalse(os.path.exists(staged))

    def test_refused_offers_leave_no_ready_and_the_service_running(self):
        files = [("tool", b"TOOL BYTES"), ("extra", b"EXTRA BYTES")]
        other_origin = "https://localhost:%s%s" % (self.backend.https_url.rsplit(":", 1)[1], "/moved/manifest")
        self.backend.set_route("GET /moved/manifest", {"json": {"updateAvailable": False}})

        def set_artifact(index, key, value):
            def change(m):
                m["artifacts"][index][key] = value
            return change

        cases = [
            ("bad signature", lambda: self.backend.set_route("GET " + MANIFEST_PATH, {"json": {
                "updateAvailable": True, "manifest": dict(harness.sign_object(harness.update_manifest(
                    NEW_VERSION, files)), notes="changed after signing")}}),
             "manual: update check FAILED: verify manifest signature\n\nCaused by:\n"
             "    manifest signature verification failed\n"),
            ("small-order forgery", lambda: self.backend.set_route("GET " + MANIFEST_PATH, {"json": {
                "updateAvailable": True, "manifest": dict(harness.update_manifest(NEW_VERSION, files),
                                                          signature=FORGED_SIGNATURE)}}),
             "manual: update check FAILED: verify manifest signature\n"),
            ("version with a solidus", lambda: self.offer(files, version="1.3/../../x"),
             "manual: update check FAILED: manifest field `version` is not a plain file name: \"1.3/../../x\"\n"),
            ("artifact named READY", lambda: self.offer(files, change=set_artifact(1, "name", "READY")),
             "manual: update check FAILED: manifest field `artifacts[1].name` is reserved in the staging "
             "directory: \"READY\"\n"),
            ("size 0", lambda: self.offer(files, change=set_artifact(1, "size", 0)),
             "manual: update check FAILED: invalid artifact size\n"),
            ("http artifact", lambda: self.offer(files, tls=False),
             "manual: update check FAILED: artifact url must be https (or set QM_ALLOW_INSECURE_HTTP=1 for dev)\n"),
            ("null manifest", lambda: self.backend.set_route(
                "GET " + MANIFEST_PATH, {"json": {"updateAvailable": True, "manifest": None}}),
             "manual: update check FAILED: updateAvailable=true but manifest is null\n"),
            ("redirect to another origin", lambda: self.backend.set_route(
                "GET " + MANIFEST_PATH, {"status": 302, "headers": {"Location": other_origin}}),
             "manual: no update available\n"),
            # The first artifact is staged; the second's digest is wrong.
            ("wrong sha256", lambda: self.offer(files, change=set_artifact(1, "sha256", "a" * 64)),
             "manual: update check FAILED: sha256 mismatch for extra (got %s, want %s)\n"
             % (hashlib.sha256(b"EXTRA BYTES").hexdigest(), "a" * 64)),
        ]
        proc = self.start_service()
        # The policy (auto-update off) is in force from the pass after its fetch on.
        self.backend.wait_for_request("GET", "/api/agent/policy")
        ticks = proc.stdout().count("main loop tick")
        harness.wait_for(lambda: proc.stdout().count("main loop tick") > ticks, what="the next pass")
        for what, arrange, text in cases:
            with self.subTest(what):
                arrange()
                self.check_and_wait_for_record(text)
                self.assertEqual(ready_markers(), [])
                self.assertIsNone(proc.returncode, proc.describe())

        (moved,) = self.backend.requests("GET", "/moved/manifest")
        self.assertIsNone(harness.header(moved, "x-agent-key"))
        self.assertEqual(len([r for r in self.backend.requests("GET", "/files/tool")]), 1)

        # Offered again correctly: the staged "tool" stays, only "extra" is fetched, and the service ends.
        self.offer(files)
        self.request_check()
        self.assertEqual(proc.wait(CHECK_WAIT), 0, proc.describe())
        self.assertEqual(len(self.backend.requests("GET", "/files/tool")), 1)
        self.assertEqual(ready_markers(), [os.path.join(STAGING_ROOT, NEW_VERSION, "READY")])


    def test_agent_update_action_reports_completed_then_exits(self):
        files = [("quillmarch-service", b"#!/bin/sh\nexit 0\n")]
        self.offer(files)
        self.backend.set_route("GET /api/agent/actions", [
            {"json": {"actions": [{"_id": "u1", "type": "agent_update"}]}}, {"json": {"actions": []}}])
        self.backend.set_route("POST /api/agent/actions/*", {"json": {}})
        # The action may end the service before its socket is first asked, so only its end is awaited.
        proc = self.start_service(wait_for_socket=False)
        self.assertEqual(proc.wait(CHECK_WAIT), 0, proc.describe())
        (done,) = [r for r in self.backend.requests("POST") if r["path"].startswith("/api/agent/actions/")]
        self.assertEqual(done["path"], "/api/agent/actions/u1/complete")
        self.assertEqual(json.loads(done["body"]), {"status": "completed"})
        self.assertEqual(ready_markers(), [os.path.join(STAGING_ROOT, NEW_VERSION, "READY")])
        self.assertNotIn("STAGED", read_log())  # the action writes nothing to update.log

    def test_a_full_disk_fails_the_check_and_marks_nothing_ready(self):
        os.makedirs(STAGING_ROOT)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", STAGING_ROOT],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if mounted.returncode != 0:
            self.skipTest("cannot mount a small tmpfs: %s" % mounted.stdout.decode(errors="replace"))
        self.addCleanup(subprocess.run, ["umount", "-l", STAGING_ROOT])
        self.offer([("big", os.urandom(512 * 1024))])
        proc = self.start_service()
        self.check_and_wait_for_record(
            "manual: update check FAILED: write chunk\n\nCaused by:\n    No space left on device (os error 28)\n")
        self.assertEqual(ready_markers(), [])
        self.assertIsNone(proc.returncode, proc.describe())


if __name__ == "__main__":
    import unittest
    unittest.main()

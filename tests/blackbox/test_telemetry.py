"""Telemetry of quillmarch-service against the fake backend: one report per pass with the sandbox's processes,
their executables' hashes, resource figures, the network rate, the scan counters and the isolation state; reports
that the backend refuses wait in the outbox and are delivered once when it answers again; the local bloom filter
loaded at start-up keeps protection health at Degraded instead of Impaired while the backend is silent."""

import collections
import json
import os
import re
import sqlite3
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import harness  # noqa: E402
from harness import ipc_client  # noqa: E402
from harness import STATE_DIR, CONFIG, ROOT_SOCKET, OUTBOX, INTEL  # noqa: E402


DEVICE_ID = "5d0f3c1a-8e2b-4c7d-9a6f-1b2c3d4e5f60"
AGENT_KEY = "telemetry-agent-key-3"
VERSION = harness.AGENT_VERSION
# Passes follow each other after the 5 s sleep; a generous bound for the waits that span passes.
PASS_WAIT = 60

REPORT_KEYS = ["deviceId", "agentVersion", "os", "osVersion", "timestamp", "processes", "resources", "scanStats",
               "networkIsolation"]
PROCESS_KEYS = ["pid", "name", "parentPid", "path", "hash", "sigStatus", "publisher", "cpuPercent", "memoryRssMb"]
RESOURCE_KEYS = ["cpuTotal", "logicalCpuCount", "physicalCpuCount", "memoryUsedMb", "memoryTotalMb",
                 "memoryUsedPercent", "networkOutKbPerSec", "networkInKbPerSec"]
SCAN_KEYS = ["quickScansStarted", "quickScansCompleted", "deepScansStarted", "deepScansCompleted", "lastQuickScanAt",
             "lastDeepScanAt"]
RFC3339 = r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)$"


reset_service_paths = harness.reset_service_paths


def write_enrolled_config():
    os.makedirs(STATE_DIR, exist_ok=True)
    with open(CONFIG, "w", encoding="utf-8") as f:
        f.write('api_base_url = "http://unused.invalid"\ninterval_seconds = 300\ndevice_id = "%s"\n'
                'agent_key = "%s"\n' % (DEVICE_ID, AGENT_KEY))
    os.chmod(CONFIG, 0o600)


def sha256sum(path):
    result = subprocess.run(["sha256sum", "--", path], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            timeout=60)
    if result.returncode != 0:
        return None
    return result.stdout.split()[0]


def is_ordered_subset(keys, order):
    """keys appear in `order`'s order, each at most once, none unknown."""
    positions = [order.index(k) if k in order else -1 for k in keys]
    return -1 not in positions and positions == sorted(positions) and len(set(positions)) == len(positions)


def is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def is_unsigned(value):
    return isinstance(value, int) and not isinstance(value, bool) and value >= 0


def reports_of(backend, status=None):
    """The telemetry requests logged so far (optionally only those given `status`), oldest first."""
    found = backend.requests("POST", "/api/ingest")
    return [r for r in found if status is None or r["status"] == status]


def outbox_rows():
    with sqlite3.connect(OUTBOX, timeout=30) as db:
        rows = db.execute("SELECT COUNT(*) FROM outbox").fetchone()[0]
    db.close()
    return rows


class TelemetryTestCase(harness.SandboxTestCase):
    def setUp(self):
        self.service = harness.require_program(self, "quillmarch-service")
        reset_service_paths()
        self.addCleanup(reset_service_paths)

    def start_service(self, backend):
        env = harness.clean_env({
            "QM_API_BASE_URL": backend.https_url,
            "SSL_CERT_FILE": backend.ca_cert,
            "QM_INTERVAL_SECONDS": "5",
            # An agent failure must not restart anything while the test looks at it.
            "QM_AGENT_FAILURE_WAIT_SECS": "3600",
        })
        return harness.start_process(self, [self.service], env=env)

    def assert_running(self, proc):
        self.assertIsNone(proc.returncode, proc.describe())

    def wait_for_pass_ends(self, proc, count):
        def done():
            if proc.returncode is not None:
                raise AssertionError("service ended: " + proc.describe())
            return proc.stdout().count("E: telemetry done\n") >= count
        harness.wait_for(done, timeout=PASS_WAIT * count, interval=0.1, what="%d passes" % count)

    def protection_health(self):
        reply = ipc_client.request(ROOT_SOCKET, "GetStatus")
        self.assertTrue(reply["ok"], reply)
        return reply["protection_health"]


class ReportTest(TelemetryTestCase):
    def assert_report_shape(self, report):
        self.assertEqual(list(report), REPORT_KEYS)
        self.assertEqual(report["deviceId"], DEVICE_ID)
        self.assertEqual(report["agentVersion"], VERSION)
        self.assertEqual(report["os"], "linux")
        self.assertIsInstance(report["osVersion"], str)
        self.assertRegex(report["timestamp"], RFC3339)
        self.assertIsInstance(report["processes"], list)
        for process in report["processes"]:
            self.assertTrue(is_ordered_subset(list(process), PROCESS_KEYS), process)
            for key in ("pid", "name", "cpuPercent", "memoryRssMb"):
                self.assertIn(key, process)
            self.assertRegex(process["pid"], r"^[0-9]+$")
            if "parentPid" in process:
                self.assertRegex(process["parentPid"], r"^[0-9]+$")
            self.assertIsInstance(process["name"], str)
            self.assertTrue(is_number(process["cpuPercent"]), process)
            self.assertTrue(is_unsigned(process["memoryRssMb"]), process)
            if "path" in process:
                self.assertNotEqual(process["path"], "")
                # Signatures are asked for by default; this platform calls every file unsigned, with no signer.
                self.assertEqual(process.get("sigStatus"), "unsigned", process)
                self.assertNotIn("publisher", process)
            else:
                for key in ("hash", "sigStatus", "publisher"):
                    self.assertNotIn(key, process)
        resources = report["resources"]
        self.assertTrue(is_ordered_subset(list(resources), RESOURCE_KEYS), resources)
        for key in ("cpuTotal", "memoryUsedPercent"):
            self.assertTrue(is_number(resources[key]), resources)
        for key in ("logicalCpuCount", "memoryUsedMb", "memoryTotalMb"):
            self.assertTrue(is_unsigned(resources[key]), resources)
        self.assertLessEqual(resources["memoryUsedMb"], resources["memoryTotalMb"])
        # Total memory in bytes divided by 1,024: the kB figure of the kernel.
        with open("/proc/meminfo", encoding="ascii") as f:
            total_kb = int(re.search(r"^MemTotal:\s+(\d+) kB$", f.read(), re.M).group(1))
        self.assertEqual(resources["memoryTotalMb"], total_kb)
        scans = report["scanStats"]
        self.assertEqual(list(scans), SCAN_KEYS)
        # No deep scan runs; the loop's scheduled quick scan (after the first pass's report) may have counted.
        self.assertEqual([scans[k] for k in SCAN_KEYS[2:4]] + [scans["lastDeepScanAt"]], [0, 0, None])
        self.assertLessEqual(scans["quickScansCompleted"], scans["quickScansStarted"])
        if scans["quickScansStarted"] == 0:
            self.assertIsNone(scans["lastQuickScanAt"])
        else:
            self.assertRegex(scans["lastQuickScanAt"], RFC3339)
        self.assertEqual(list(report["networkIsolation"]), ["enabled", "mode"])

    def test_each_pass_sends_a_report_of_the_sandbox(self):
        write_enrolled_config()
        backend = harness.start_backend(self, {
            "POST /api/register": {"json": {"ok": True}},
            "POST /api/ingest": {"json": {}},
        })
        proc = self.start_service(backend)
        requests = backend.wait_for_requests("POST", "/api/ingest", count=2, timeout=PASS_WAIT * 2)
        self.wait_for_pass_ends(proc, 2)

        for request in requests[:2]:
            self.assertEqual(request["path"], "/api/ingest")
            self.assertEqual(harness.header(request, "x-agent-key"), AGENT_KEY)
            self.assertEqual(harness.header(request, "content-type"), "application/json")
        first, second = (json.loads(r["body"]) for r in requests[:2])
        for report in (first, second):
            self.assert_report_shape(report)
            self.assertEqual(report["networkIsolation"], {"enabled": False, "mode": "none"})
        # The first report goes out before the first pass's quick scan.
        self.assertEqual([first["scanStats"][k] for k in SCAN_KEYS], [0, 0, 0, 0, None, None])

        # The sandbox's own process table: this test's process and the service are in it, with their executables
        # and the SHA-256 that sha256sum gives for them; every hash matches its file.
        by_pid = {p["pid"]: p for p in first["processes"]}
        self.assertIn(str(os.getpid()), by_pid)
        self.assertIn("1", by_pid)
        service = by_pid.get(str(proc.pid))
        self.assertIsNotNone(service, sorted(by_pid))
        self.assertEqual(os.path.realpath(service["path"]), os.path.realpath(self.service))
        # A pass that spends its hashing budget leaves the rest for the next one, so the hash may come one pass late.
        service_hashes = [p.get("hash") for r in (first, second) for p in r["processes"] if p["pid"] == str(proc.pid)]
        self.assertIn(sha256sum(self.service), service_hashes)
        python = by_pid[str(os.getpid())]
        self.assertEqual(python["path"], os.readlink("/proc/self/exe"))
        self.assertEqual(python["parentPid"], str(os.getppid()))
        hashed = 0
        for report in (first, second):
            for process in report["processes"]:
                if "hash" in process:
                    self.assertRegex(process["hash"], r"^[0-9a-f]{64}$")
                    if os.path.exists(process["path"]):
                        self.assertEqual(process["hash"], sha256sum(process["path"]), process)
                        hashed += 1
        self.assertGreater(hashed, 2)

        # No rate before the loop has a sample; the next report has both, and the first report's own POST on the
        # loopback counts as traffic out.
        self.assertNotIn("networkOutKbPerSec", first["resources"])
        self.assertNotIn("networkInKbPerSec", first["resources"])
        self.assertTrue(is_number(second["resources"]["networkInKbPerSec"]))
        self.assertGreater(second["resources"]["networkOutKbPerSec"], 0)

        # Each delivered report is confirmed between the pass's telemetry lines.
        out = proc.stdout()
        self.assertGreaterEqual(out.count("D: telemetry start\nSent telemetry successfully\nE: telemetry done\n"), 2,
                                out)
        self.assertNotIn("Telemetry", proc.stderr())

        # An isolation table in the sandbox's own network namespace shows in the next reports.
        seen = len(reports_of(backend))
        result = subprocess.run(["nft", "add", "table", "inet", "quillmarch_isolation"], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, timeout=30)
        self.assertEqual(result.returncode, 0, result.stderr)
        later = backend.wait_for_requests("POST", "/api/ingest", count=seen + 2, timeout=PASS_WAIT * 2)
        # The report built while the table was being added may still say none; the one after cannot.
        self.assertEqual(json.loads(later[seen + 1]["body"])["networkIsolation"], {"enabled": True, "mode": "nft"})
        self.assert_running(proc)

    def test_refused_reports_wait_in_the_outbox_and_are_delivered_once(self):
        write_enrolled_config()
        backend = harness.start_backend(self, {
            "POST /api/register": {"json": {"ok": True}},
            "POST /api/ingest": {"status": 503, "body": "busy"},
        })
        proc = self.start_service(backend)
        failed_line = "Telemetry failed HTTP 503 Service Unavailable (queued). Body: busy\n"
        harness.wait_for(lambda: proc.stderr().count(failed_line) >= 3, timeout=PASS_WAIT * 3, interval=0.1,
                         what="three refused reports")
        self.assert_running(proc)
        backend.set_route("POST /api/ingest", {"json": {}})

        def all_delivered():
            refused = {r["body"] for r in reports_of(backend, 503)}
            delivered = {r["body"] for r in reports_of(backend, 200)}
            return refused and refused <= delivered and outbox_rows() == 0
        harness.wait_for(all_delivered, timeout=PASS_WAIT * 2, interval=0.2, what="the queued reports to arrive")
        # One more pass: nothing is sent a second time.
        ends = proc.stdout().count("E: telemetry done\n")
        self.wait_for_pass_ends(proc, ends + 1)

        refused = {r["body"] for r in reports_of(backend, 503)}
        delivered = collections.Counter(r["body"] for r in reports_of(backend, 200))
        self.assertGreaterEqual(len(refused), 3)
        for body in refused:
            self.assertEqual(delivered[body], 1, body)
        self.assertEqual([b for b, n in delivered.items() if n > 1], [])
        # Every report is a whole report of its own pass (distinct time stamps), resent unchanged with the key.
        stamps = [json.loads(b)["timestamp"] for b in delivered]
        self.assertEqual(len(stamps), len(set(stamps)))
        for request in reports_of(backend, 200):
            self.assertEqual(harness.header(request, "x-agent-key"), AGENT_KEY)
            self.assertEqual(list(json.loads(request["body"])), REPORT_KEYS)
        self.assertEqual(outbox_rows(), 0)
        self.assert_running(proc)


def manifest_text(version, m_bits, k_hashes):
    members = [("product", "quillmarch"), ("kind", "sha256-bloom"), ("version", version),
               ("published_at", "2024-05-01T00:00:00Z"), ("m_bits", m_bits), ("k_hashes", k_hashes),
               ("count", 1), ("sha256", "0" * 64), ("size", (m_bits + 7) // 8), ("url", "https://127.0.0.1/x.bf"),
               ("signature", "c2ln")]
    return "{\n" + ",\n".join("  %s: %s" % (json.dumps(k), json.dumps(v)) for k, v in members) + "\n}"


def write_bloom(manifest, bitset_name=None, bitset=None):
    os.makedirs(INTEL, exist_ok=True)
    with open(os.path.join(INTEL, "malhashes.manifest.json"), "w", encoding="utf-8") as f:
        f.write(manifest)
    if bitset_name is not None:
        with open(os.path.join(INTEL, bitset_name), "wb") as f:
            f.write(bitset)


class BloomHealthTest(TelemetryTestCase):
    # No route answers: registration, policy and telemetry all get 404, so the backend never counts as reached.
    SILENT_BACKEND = {}

    def test_loaded_filter_makes_a_silent_backend_degraded(self):
        write_enrolled_config()
        write_bloom(manifest_text("v7", 1000, 3), "malhashes-v7.bf", b"\x00" * 125)
        backend = harness.start_backend(self, self.SILENT_BACKEND)
        proc = self.start_service(backend)
        proc.wait_for_output("main loop tick")
        out = proc.stdout()
        self.assertIn("Loaded local bloom on startup\n", out)
        self.assertLess(out.index("Loaded local bloom on startup"), out.index("main loop tick"))
        # The start-up reading saw the candidate; a pass 30 s later commits it.
        proc.wait_for_output("Protection health changed: Impaired -> Degraded", timeout=30 + PASS_WAIT * 2)
        self.assertEqual(self.protection_health(), "Degraded")
        self.assertEqual(proc.stdout().count("Protection health changed"), 1)
        self.assert_running(proc)

    def test_refused_filter_files_leave_the_agent_running_without_a_filter(self):
        cases = [
            ("manifest that does not parse", "{\n  \"product\": ", "malhashes-v7.bf", b"\x00" * 125),
            ("bit set one byte short", manifest_text("v7", 1000, 3), "malhashes-v7.bf", b"\x00" * 124),
            ("bit set one byte long", manifest_text("v7", 1000, 3), "malhashes-v7.bf", b"\x00" * 126),
            ("zero bits", manifest_text("v7", 0, 3), "malhashes-v7.bf", b""),
            ("manifest without its bit set", manifest_text("v7", 1000, 3), None, None),
        ]
        backend = harness.start_backend(self, self.SILENT_BACKEND)
        for name, manifest, bitset_name, bitset in cases:
            with self.subTest(name):
                reset_service_paths()
                write_enrolled_config()
                write_bloom(manifest, bitset_name, bitset)
                proc = self.start_service(backend)
                self.wait_for_pass_ends(proc, 1)
                self.assertNotIn("Loaded local bloom", proc.stdout())
                self.assertNotIn("bloom", proc.stderr())
                self.assertEqual(self.protection_health(), "Impaired")
                self.assert_running(proc)
                proc.stop()
                # The files are left as they were.
                with open(os.path.join(INTEL, "malhashes.manifest.json"), encoding="utf-8") as f:
                    self.assertEqual(f.read(), manifest)


if __name__ == "__main__":
    import unittest
    unittest.main()

"""The main loop's own quick scans in quillmarch-service, inside the sandbox: the scheduled quick scan runs in
the first pass and again whenever its interval has passed, and the start-up quick scan runs once, after its delay.
Paused protection keeps the start-up scan pending until it is resumed; the battery gate abandons it for the run.
Each scan's hits among the files planted under HOME reach the fake backend as findings of kind "quick_scan"; the
scan counters in stats.json tell how many scans started."""

import hashlib
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import harness  # noqa: E402
from harness import ipc_client  # noqa: E402
from harness import ROOT_SOCKET, stats  # noqa: E402
from test_update import POLICY  # noqa: E402
from test_scans import ScansTestCase, plant, hits_for, CHECK, FINDINGS, EVIL, EVIL_HASH, PASS_WAIT  # noqa: E402

OTHER = b"MZ another pretend payload\n"
OTHER_HASH = hashlib.sha256(OTHER).hexdigest()
STARTUP_DELAY = 10
POWER_SUPPLY = "/sys/class/power_supply"


def reported_paths(backend):
    return {f["path"] for r in backend.requests("POST", FINDINGS) for f in json.loads(r["body"])["findings"]}


def scan_policy(**scans):
    """The policy of the update tests with quick scans on, a day-long interval and the given scan values."""
    base = dict(POLICY["agent"]["scans"], quickScanEnabled=True, quickScanIntervalSeconds=86400)
    base.update(scans)
    return dict(POLICY, agent=dict(POLICY["agent"], scans=base))


class QuickScanScheduleTest(ScansTestCase):
    def test_scheduled_scan_runs_first_and_again_when_due(self):
        home = os.environ["HOME"]
        first = os.path.join(home, "Downloads", "first.exe")
        second = os.path.join(home, "Desktop", "second.bat")
        plant(self, first, EVIL)
        # No policy is served: the configured 5 s interval holds (passes every 5 s).
        backend, proc = self.start({"POST " + CHECK: hits_for(EVIL_HASH, OTHER_HASH)},
                                   {"QM_QUICK_SCAN_INTERVAL_SECONDS": "5"})
        harness.wait_for(lambda: first in reported_paths(backend), timeout=PASS_WAIT, what="the first scan's hit")
        # A file planted after the first scan is only seen by a later one.
        plant(self, second, OTHER)
        harness.wait_for(lambda: second in reported_paths(backend), timeout=PASS_WAIT, what="a later scan's hit")
        report = json.loads(backend.requests("POST", FINDINGS)[0]["body"])
        self.assertEqual(report["kind"], "quick_scan")
        self.assertGreaterEqual(stats().get("quick_scans_started", 0), 2)
        self.assertNotIn("Quick scan error", proc.stderr())
        self.assertIsNone(proc.returncode, proc.describe())

    def test_startup_scan_runs_once_after_its_delay(self):
        home = os.environ["HOME"]
        planted = os.path.join(home, "Downloads", "startup.exe")
        plant(self, planted, EVIL)
        # The policy's day-long interval keeps the scheduled scan away (the configured interval of 1 s, clamped to
        # 5 s, has not passed in the first pass), so the only scan is the start-up one.
        started = time.monotonic()
        backend, proc = self.start({
            "GET /api/agent/policy": {"json": scan_policy(startupQuickScanEnabled=True,
                                                          startupQuickScanDelaySeconds=STARTUP_DELAY)},
            "POST " + CHECK: hits_for(EVIL_HASH),
        }, {"QM_QUICK_SCAN_INTERVAL_SECONDS": "1"})
        harness.wait_for(lambda: planted in reported_paths(backend), timeout=PASS_WAIT + STARTUP_DELAY,
                         what="the start-up scan's hit")
        # Its due instant is fixed at the first pass after the start, so it cannot come sooner.
        self.assertGreaterEqual(time.monotonic() - started, STARTUP_DELAY)
        self.assertEqual(stats().get("quick_scans_started"), 1)
        # Two more passes: no further scan starts.
        ticks = proc.stdout().count("main loop tick\n")
        harness.wait_for(lambda: proc.stdout().count("main loop tick\n") >= ticks + 2, timeout=PASS_WAIT,
                         what="two more passes")
        self.assertEqual(stats().get("quick_scans_started"), 1)
        self.assertEqual(len(backend.requests("POST", CHECK)), 1)
        self.assertNotIn("quick scan error", proc.stderr().lower())
        self.assertIsNone(proc.returncode, proc.describe())

    def start_with_startup_scan(self, delay, skip_on_battery=False):
        planted = os.path.join(os.environ["HOME"], "Downloads", "startup.exe")
        plant(self, planted, EVIL)
        policy = scan_policy(startupQuickScanEnabled=True, startupQuickScanDelaySeconds=delay)
        policy["agent"]["performance"] = {"skipIfCpuAbovePct": 0, "skipIfOnBattery": skip_on_battery}
        backend, proc = self.start({"GET /api/agent/policy": {"json": policy}, "POST " + CHECK: hits_for(EVIL_HASH)},
                                   {"QM_QUICK_SCAN_INTERVAL_SECONDS": "1"})
        return planted, backend, proc

    def wait_passes(self, proc, count):
        ticks = proc.stdout().count("main loop tick\n")
        harness.wait_for(lambda: proc.stdout().count("main loop tick\n") >= ticks + count,
                         timeout=PASS_WAIT * count, what="%d more passes" % count)

    def test_paused_protection_keeps_the_startup_scan_pending(self):
        planted, backend, proc = self.start_with_startup_scan(STARTUP_DELAY)
        harness.wait_for_socket(ROOT_SOCKET)
        self.assertTrue(ipc_client.request(ROOT_SOCKET, "PauseProtection", True)["ok"])
        started = time.monotonic()
        # Past the delay and a pass more, still paused: nothing ran.
        harness.wait_for(lambda: time.monotonic() - started > STARTUP_DELAY, timeout=STARTUP_DELAY + 5)
        self.wait_passes(proc, 2)
        self.assertEqual(stats().get("quick_scans_started", 0), 0)
        self.assertEqual(reported_paths(backend), set())
        self.assertTrue(ipc_client.request(ROOT_SOCKET, "PauseProtection", False)["ok"])
        harness.wait_for(lambda: planted in reported_paths(backend), timeout=PASS_WAIT,
                         what="the start-up scan after the resume")
        self.assertEqual(stats().get("quick_scans_started"), 1)

    def test_the_battery_gate_abandons_the_startup_scan(self):
        tree = harness.make_temp_dir(self, "qm-power-")
        for name, text in (("BAT0/type", "Battery\n"), ("BAT0/status", "Discharging\n"), ("AC/type", "Mains\n"),
                           ("AC/online", "0\n")):
            os.makedirs(os.path.dirname(os.path.join(tree, name)), exist_ok=True)
            with open(os.path.join(tree, name), "w", encoding="utf-8") as f:
                f.write(text)
        os.makedirs(POWER_SUPPLY, exist_ok=True)
        subprocess.run(["mount", "--bind", tree, POWER_SUPPLY], check=True)
        self.addCleanup(subprocess.run, ["umount", POWER_SUPPLY])
        planted, backend, proc = self.start_with_startup_scan(0, skip_on_battery=True)
        # A whole pass after the policy arrived has evaluated the start-up scan on battery.
        backend.wait_for_request("GET", "/api/agent/policy", timeout=PASS_WAIT)
        self.wait_passes(proc, 2)
        # Back on mains power: the abandoned start-up scan does not come back, and the day-long interval keeps the
        # scheduled one away.
        for name, text in (("BAT0/status", "Charging\n"), ("AC/online", "1\n")):
            with open(os.path.join(tree, name), "w", encoding="utf-8") as f:
                f.write(text)
        self.wait_passes(proc, 3)
        self.assertEqual(stats().get("quick_scans_started", 0), 0)
        self.assertEqual(backend.requests("POST", CHECK), [])
        self.assertIsNone(proc.returncode, proc.describe())

    def test_junk_names_cannot_hide_a_known_bad_file(self):
        home = os.fsencode(os.environ["HOME"])
        # Names that are not UTF-8 (any local user can make them) in the folder walked first take the whole
        # budget of a cycle; the known-bad file lies in a folder walked after them.
        junk = [os.path.join(home, b".cache", name) for name in (b"\x80.exe", b"\xff\xfe.exe", b"\xc3.exe")]
        for i, path in enumerate(junk):
            plant(self, path, b"junk %d\n" % i)
        bad = os.path.join(os.environ["HOME"], "Downloads", "invoice.exe")
        plant(self, bad, EVIL)
        backend, proc = self.start({"POST " + CHECK: hits_for(EVIL_HASH)},
                                   {"QM_QUICK_SCAN_INTERVAL_SECONDS": "5", "QM_QUICK_SCAN_MAX_FILES_PER_CYCLE": "3"})
        harness.wait_for(lambda: bad in reported_paths(backend), timeout=PASS_WAIT * 2, what="the known-bad file's hit")
        # Two more cycles: the unchanged junk files are not read and sent again.
        done = stats().get("quick_scans_completed", 0)
        harness.wait_for(lambda: stats().get("quick_scans_completed", 0) >= done + 2, timeout=PASS_WAIT * 2,
                         what="two more quick scans")
        asked = [h for r in backend.requests("POST", CHECK) for h in json.loads(r["body"])["hashes"]]
        for i in range(len(junk)):
            self.assertEqual(asked.count(hashlib.sha256(b"junk %d\n" % i).hexdigest()), 1, asked)
        self.assertIsNone(proc.returncode, proc.describe())

    def test_huge_sparse_files_in_tmp_keep_passes_near_their_interval(self):
        # An empty /home of this sandbox: the roots are /tmp and /var/tmp.
        empty = harness.make_temp_dir(self, "qm-home-")
        subprocess.run(["mount", "--bind", empty, "/home"], check=True)
        self.addCleanup(subprocess.run, ["umount", "/home"])
        for i in range(4):
            path = "/tmp/huge%d.exe" % i
            with open(path, "wb") as f:
                f.truncate(10 << 30)  # sparse: 10 GB that take no space
            self.addCleanup(os.remove, path)
        payload = "/tmp/drop/payload.exe"
        plant(self, payload, EVIL)
        backend, proc = self.start({"POST " + CHECK: hits_for(EVIL_HASH)}, {"QM_QUICK_SCAN_INTERVAL_SECONDS": "5"},
                                   home=False)
        # Files over 256 MiB are not read: the first scan ends within its pass and the scans go on every pass.
        harness.wait_for(lambda: payload in reported_paths(backend), timeout=PASS_WAIT, what="the first scan's hit")
        harness.wait_for(lambda: stats().get("quick_scans_completed", 0) >= 3, timeout=PASS_WAIT,
                         what="three quick scans")
        with open("/proc/%d/io" % proc.pid, encoding="ascii") as f:
            read = dict(line.split(": ") for line in f.read().splitlines())
        self.assertLess(int(read["rchar"]), 1 << 30, read)
        self.assertIsNone(proc.returncode, proc.describe())


if __name__ == "__main__":
    import unittest
    unittest.main()

"""Quick and deep scans of quillmarch-service against the fake backend, inside the sandbox: a "quick_scan" action
hashes the executable-type files planted under HOME (and, without HOME, under /tmp and /var/tmp) and reports the
known-bad ones as findings of kind "quick_scan"; a deep scan asked for over IPC shows its progress in GetStatus,
refuses a second request while it runs, stops on CancelDeepScan, leaves pseudo file systems and FIFOs alone and
keeps its cache in deep_scan_cache.json (0600). The deep scan's roots are a small tree of the test
(QM_DEEP_SCAN_ROOTS), never the machine's file systems."""

import hashlib
import json
import os
import stat
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import harness  # noqa: E402
from harness import ipc_client  # noqa: E402
from harness import STATE_DIR, CONFIG, ROOT_SOCKET, DEEP_CACHE  # noqa: E402

DEVICE_ID = "5c0e2a44-9b1f-4d6e-8a3c-2f7b1d0e9a11"
AGENT_KEY = "scans-agent-key-3"
ACTIONS = "/api/agent/actions"
CHECK = "/api/agent/intel/check-hashes"
FINDINGS = "/api/agent/scan/findings"
EVIL = b"MZ pretend this is malware\n"
EVIL_HASH = hashlib.sha256(EVIL).hexdigest()
# Spans a few 5 s passes on a busy machine.
PASS_WAIT = 60
# Files of the cancelled deep scan: more than the walker can get ahead of the slow checks (four in flight) before a
# pass drains the cancel request.
FILES = 20000
# Seconds before the fake backend answers each hash check of the second back-to-back scan.
SECOND_SCAN_CHECK_DELAY = 4

reset_service_paths = harness.reset_service_paths


def plant(test, path, data=None):
    """A file (or, without data, a FIFO) that is removed when the test ends, with the folders made for it."""
    made = []
    parent = os.path.dirname(path)
    while not os.path.isdir(parent):
        made.append(parent)
        parent = os.path.dirname(parent)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    for folder in reversed(made):  # removed deepest first, after the file
        test.addCleanup(os.rmdir, folder)
    if data is None:
        os.mkfifo(path)
    else:
        with open(path, "wb") as f:
            f.write(data)
    test.addCleanup(os.remove, path)


def hits_for(*hashes):
    return {"json": {"hits": [{"sha256": h, "label": "known_bad", "confidence": 100} for h in hashes]}}


class ScansTestCase(harness.SandboxTestCase):
    def setUp(self):
        self.service = harness.require_program(self, "quillmarch-service")
        reset_service_paths()
        self.addCleanup(reset_service_paths)

    def start(self, routes, env_extra=None, home=True):
        os.makedirs(STATE_DIR, exist_ok=True)
        with open(CONFIG, "w", encoding="utf-8") as f:
            f.write('api_base_url = "http://unused.invalid"\ninterval_seconds = 300\ndevice_id = "%s"\n'
                    'agent_key = "%s"\n' % (DEVICE_ID, AGENT_KEY))
        os.chmod(CONFIG, 0o600)
        scenario = {
            "POST /api/register": {"json": {"ok": True}},
            "POST /api/ingest": {"json": {}},
            "GET " + ACTIONS: {"json": {"actions": []}},
            "POST " + ACTIONS + "/*": {"json": {}},
            "POST " + FINDINGS: {"json": {}},
        }
        scenario.update(routes)
        backend = harness.start_backend(self, scenario)
        extra = {"QM_API_BASE_URL": backend.https_url, "SSL_CERT_FILE": backend.ca_cert,
                 "QM_INTERVAL_SECONDS": "5", "QM_AGENT_FAILURE_WAIT_SECS": "3600"}
        extra.update(env_extra or {})
        env = harness.clean_env(extra)
        if not home:
            env.pop("HOME", None)
        proc = harness.start_process(self, [self.service], env=env)
        return backend, proc

    def findings(self, backend, count=1):
        logged = backend.wait_for_requests("POST", FINDINGS, count=count, timeout=PASS_WAIT)
        return [json.loads(r["body"]) for r in logged]


class QuickScanTest(ScansTestCase):
    def run_quick_scan_action(self, env_extra=None, home=True):
        backend, proc = self.start({
            "GET " + ACTIONS: [{"json": {"actions": [{"_id": "q1", "type": "quick_scan"}]}},
                               {"json": {"actions": []}}],
            "POST " + CHECK: hits_for(EVIL_HASH),
        }, env_extra, home)
        done = backend.wait_for_requests("POST", ACTIONS + "/q1/complete", timeout=PASS_WAIT)
        self.assertEqual(json.loads(done[0]["body"]), {"status": "completed"})
        return backend, proc

    def test_files_under_home_are_checked_and_hits_reported(self):
        home = os.environ["HOME"]
        plant(self, os.path.join(home, "Downloads", "setup.EXE"), EVIL)
        plant(self, os.path.join(home, "Downloads", "nested", "same.js"), EVIL)
        plant(self, os.path.join(home, "Desktop", "fine.ps1"), b"Write-Host hi\n")
        plant(self, os.path.join(home, "Documents", "notes.txt"), EVIL)
        plant(self, os.path.join(home, "Downloads", "line\nfeed.bat"), EVIL)
        plant(self, os.path.join(home, "Downloads", "pipe.exe"))
        plant(self, "/tmp/outside-home.exe", EVIL)  # with HOME set, /tmp is not a quick-scan root
        backend, proc = self.run_quick_scan_action()

        # The main loop's first scheduled quick scan may look at the same files, with a cache of its own: every
        # check asks for the same hashes.
        checks = backend.requests("POST", CHECK)
        self.assertIn(len(checks), (1, 2))
        for check in checks:
            asked = json.loads(check["body"])["hashes"]
            self.assertEqual(asked, sorted({EVIL_HASH, hashlib.sha256(b"Write-Host hi\n").hexdigest()}))
            self.assertEqual(harness.header(check, "x-agent-key"), AGENT_KEY)

        report = self.findings(backend)[0]
        self.assertEqual(report["kind"], "quick_scan")
        self.assertEqual(report["deviceId"], DEVICE_ID)
        paths = sorted(f["path"] for f in report["findings"])
        self.assertEqual(paths, sorted([os.path.join(home, "Downloads", "setup.EXE"),
                                        os.path.join(home, "Downloads", "nested", "same.js"),
                                        os.path.join(home, "Downloads", "line\nfeed.bat")]))
        out = proc.stdout()
        self.assertIn("QUICK SCAN HIT: %s label=Some(\"known_bad\") confidence=Some(100) path=%s\n"
                      % (EVIL_HASH, os.path.join(home, "Downloads", "setup.EXE")), out)
        # The line feed of a name is escaped: no line starts with the rest of the name.
        self.assertIn("path=%s\n" % os.path.join(home, "Downloads", "line\\nfeed.bat"), out)
        self.assertNotIn("\nfeed.bat", out)
        self.assertNotIn("outside-home", out)
        # Under the default policy an unsigned file is not quarantined.
        self.assertTrue(os.path.exists(os.path.join(home, "Downloads", "setup.EXE")))

    def test_without_home_the_temporary_folders_are_scanned(self):
        # An empty /home of this sandbox, so no real user's files are read.
        empty = harness.make_temp_dir(self, "qm-home-")
        subprocess.run(["mount", "--bind", empty, "/home"], check=True)
        self.addCleanup(subprocess.run, ["umount", "/home"])
        plant(self, "/tmp/drop/payload.exe", EVIL)
        plant(self, "/var/tmp/other.dll", EVIL)
        backend, proc = self.run_quick_scan_action(home=False)
        report = self.findings(backend)[0]
        self.assertEqual(report["kind"], "quick_scan")
        self.assertEqual(sorted(f["path"] for f in report["findings"]),
                         ["/tmp/drop/payload.exe", "/var/tmp/other.dll"])


    def test_home_folders_that_are_links_are_not_followed(self):
        # Without HOME the homes under /home are scanned. A user's Downloads that is a link to /root, and a whole
        # home that is one, lead the scan nowhere: root's files are neither hashed nor reported; the user's own
        # Desktop is scanned as before.
        empty = harness.make_temp_dir(self, "qm-home-")
        subprocess.run(["mount", "--bind", empty, "/home"], check=True)
        self.addCleanup(subprocess.run, ["umount", "/home"])
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/root"], check=True)  # root's files of this test only
        self.addCleanup(subprocess.run, ["umount", "-l", "/root"])
        root_only = b"MZ root's own file\n"
        for path in ("/root/Downloads/root-only.exe", "/root/root-only.exe"):
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(root_only)
        os.makedirs("/home/attacker/Desktop")
        with open("/home/attacker/Desktop/mine.exe", "wb") as f:
            f.write(EVIL)
        os.symlink("/root", "/home/attacker/Downloads")
        os.symlink("/root", "/home/linked")
        subprocess.run(["chown", "-R", "-h", "65534:65534", "/home/attacker", "/home/linked"], check=True)
        backend, proc = self.start({
            "GET " + ACTIONS: [{"json": {"actions": [{"_id": "q1", "type": "quick_scan"}]}},
                               {"json": {"actions": []}}],
            "POST " + CHECK: hits_for(EVIL_HASH, hashlib.sha256(root_only).hexdigest()),
        }, home=False)
        backend.wait_for_requests("POST", ACTIONS + "/q1/complete", timeout=PASS_WAIT)
        report = self.findings(backend)[0]
        # (/tmp is a root as well, and holds the folder mounted on /home.)
        self.assertEqual([f["path"] for f in report["findings"] if f["path"].startswith("/home/")],
                         ["/home/attacker/Desktop/mine.exe"])
        asked = {h for r in backend.requests("POST", CHECK) for h in json.loads(r["body"])["hashes"]}
        self.assertEqual(asked, {EVIL_HASH})
        self.assertNotIn("root-only", proc.stdout())


class DeepScanTest(ScansTestCase):
    def make_tree(self, files):
        tree = harness.make_temp_dir(self, "qm-deep-")
        for i in range(files):
            folder = os.path.join(tree, "d%d" % (i % 10))
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "f%d" % i), "wb") as f:
                f.write(b"%d\n" % i)
        os.makedirs(os.path.join(tree, "bad"))
        with open(os.path.join(tree, "bad", "evil.bin"), "wb") as f:
            f.write(EVIL)
        os.mkfifo(os.path.join(tree, "pipe"))
        # A proc file system mounted inside the tree is not entered.
        os.makedirs(os.path.join(tree, "procfs"))
        subprocess.run(["mount", "-t", "proc", "proc", os.path.join(tree, "procfs")], check=True)
        self.addCleanup(subprocess.run, ["umount", os.path.join(tree, "procfs")])
        return tree

    def status(self):
        reply = ipc_client.request(ROOT_SOCKET, "GetStatus")
        self.assertTrue(reply["ok"], reply)
        return reply["deep_scan"]

    def test_progress_refusal_and_cancel(self):
        tree = self.make_tree(FILES)
        # The first checks answer slowly. The walker runs at most the four batches in flight, the one being filled
        # and the channel (4,000 files) ahead of the answers, four of which come every 2 s, so it is still walking
        # when the cancel request arrives, a pass later (the slow answers last 20 s).
        slow = dict(hits_for(EVIL_HASH), delay=2)
        backend, proc = self.start({"POST " + CHECK: [slow] * 40 + [hits_for(EVIL_HASH)]},
                                   {"QM_DEEP_SCAN_ROOTS": tree + ":/proc:/sys"})
        harness.wait_for_socket(ROOT_SOCKET)
        reply = ipc_client.request(ROOT_SOCKET, "DeepScan")
        self.assertEqual(reply["message"], "deep scan queued")

        harness.wait_for(lambda: self.status()["scanned"] > 0, timeout=PASS_WAIT, what="deep-scan progress")
        running = self.status()
        self.assertTrue(running["running"], running)
        self.assertEqual(running["total"], FILES + 1)  # the files, the FIFO and proc's entries left out
        self.assertTrue(running["last_path"].startswith(tree + "/"), running)
        self.assertLessEqual(running["percent"], 100)

        second = ipc_client.request(ROOT_SOCKET, "DeepScan")
        self.assertFalse(second["ok"])
        self.assertEqual(second["message"], "deep scan already running")
        self.assertTrue(second["deep_scan"]["running"])

        self.assertEqual(ipc_client.request(ROOT_SOCKET, "CancelDeepScan")["message"], "cancel requested")
        harness.wait_for(lambda: not self.status()["running"], timeout=PASS_WAIT, what="the scan to stop")
        done = self.status()
        self.assertEqual(done["percent"], 100)
        self.assertLess(done["scanned"], FILES + 1, done)
        self.assertNotIn("Deep scan failed", proc.stderr())
        # A cancelled scan finishes like a complete one: its cache is saved, readable by its owner only.
        harness.wait_for(lambda: os.path.exists(DEEP_CACHE), what=DEEP_CACHE)
        self.assertEqual(stat.S_IMODE(os.stat(DEEP_CACHE).st_mode), 0o600)

    def test_a_finished_scan_reports_hits_and_a_second_one_reads_nothing_again(self):
        tree = self.make_tree(20)
        backend, proc = self.start({"POST " + CHECK: hits_for(EVIL_HASH)}, {"QM_DEEP_SCAN_ROOTS": tree})
        harness.wait_for_socket(ROOT_SOCKET)
        self.assertEqual(ipc_client.request(ROOT_SOCKET, "DeepScan")["message"], "deep scan queued")
        report = self.findings(backend)[0]
        self.assertEqual(report["kind"], "deep_scan")
        self.assertEqual([f["path"] for f in report["findings"]], [os.path.join(tree, "bad", "evil.bin")])
        harness.wait_for(lambda: os.path.exists(DEEP_CACHE) and not self.status()["running"], timeout=PASS_WAIT,
                         what="the first scan to finish")
        self.assertEqual(self.status(), {"running": False, "percent": 100, "scanned": 21, "total": 21,
                                         "last_path": self.status()["last_path"]})
        self.assertIn("DEEP SCAN HIT: %s label=Some(\"known_bad\") confidence=Some(100) path=%s\n"
                      % (EVIL_HASH, os.path.join(tree, "bad", "evil.bin")), proc.stdout())
        with open(DEEP_CACHE, encoding="utf-8") as f:
            cached = json.load(f)
        self.assertEqual(len(cached), 21)

        # Same size and time, new content: the second scan sends the cached hash, not the new one.
        victim = os.path.join(tree, "d0", "f0")
        st = os.stat(victim)
        with open(victim, "wb") as f:
            f.write(b"Z\n")
        os.utime(victim, ns=(st.st_atime_ns, st.st_mtime_ns))
        self.assertEqual(ipc_client.request(ROOT_SOCKET, "DeepScan")["message"], "deep scan queued")
        self.findings(backend, count=2)
        asked = [h for r in backend.requests("POST", CHECK) for h in json.loads(r["body"])["hashes"]]
        self.assertIn(hashlib.sha256(b"0\n").hexdigest(), asked)
        self.assertNotIn(hashlib.sha256(b"Z\n").hexdigest(), asked)

    def run_deep_scan(self, count):
        """Asks for a deep scan and waits until `count` deep scans have completed."""
        self.assertEqual(ipc_client.request(ROOT_SOCKET, "DeepScan")["message"], "deep scan queued")
        harness.wait_for(lambda: harness.stats().get("deep_scans_completed", 0) >= count, timeout=PASS_WAIT * 3,
                         what="deep scan %d to complete" % count)

    def test_a_chain_moved_while_the_walk_is_inside_it_loses_no_other_file(self):
        # A 15-level chain moved out of the tree the moment the hashing pass enters its 13th folder (the walk keeps
        # 10 open, so the folders above are closed then): every file outside the chain is still hashed and sent,
        # in each of three scans.
        tree = harness.make_temp_dir(self, "qm-moving-")
        away = harness.make_temp_dir(self, "qm-away-")
        backend, proc = self.start({"POST " + CHECK: hits_for()}, {"QM_DEEP_SCAN_ROOTS": tree})
        harness.wait_for_socket(ROOT_SOCKET)
        for scan in range(1, 4):
            outside, chain, watched = harness.make_moving_tree(tree, "scan %d" % scan)
            # Opened once by the counting pass, then by the hashing pass.
            mover = harness.start_mover(self, watched, 2, chain, os.path.join(away, "chain%d" % scan))
            self.run_deep_scan(scan)
            self.assertEqual(mover.stdout.readline(), "moved\n")
            asked = {h for r in backend.requests("POST", CHECK) for h in json.loads(r["body"])["hashes"]}
            missing = [p for p, data in outside.items() if hashlib.sha256(data).hexdigest() not in asked]
            self.assertEqual(missing, [], "scan %d" % scan)
            for path in outside:
                os.remove(path)
        self.assertNotIn("Deep scan failed", proc.stderr())

    def test_a_fifo_at_the_cache_path_does_not_stop_the_next_scan(self):
        tree = self.make_tree(5)
        os.makedirs(os.path.dirname(DEEP_CACHE), exist_ok=True)
        os.mkfifo(DEEP_CACHE)
        backend, proc = self.start({"POST " + CHECK: hits_for()}, {"QM_DEEP_SCAN_ROOTS": tree})
        harness.wait_for_socket(ROOT_SOCKET)
        self.run_deep_scan(1)
        self.run_deep_scan(2)
        # The cache was saved around the FIFO: a private regular file in its place.
        st = os.lstat(DEEP_CACHE)
        self.assertTrue(stat.S_ISREG(st.st_mode))
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o600)
        with open(DEEP_CACHE, encoding="utf-8") as f:
            self.assertEqual(len(json.load(f)), 6)
        self.assertNotIn("Deep scan failed", proc.stderr())

    def test_a_cache_of_more_than_a_million_entries_is_read_at_the_next_start(self):
        # A cache as the service writes it for a host of 1.1 million files (about 250 MB, past the 128 MiB a load
        # once read at most), holding the tree's own files under a hash their content does not have: a scan that
        # read the cache sends that hash and does not hash the files again.
        tree = harness.make_temp_dir(self, "qm-deep-")
        files = [os.path.join(tree, "f%d.bin" % i) for i in range(3)]
        for i, path in enumerate(files):
            with open(path, "wb") as f:
                f.write(b"content %d\n" % i)
        cached_hash = hashlib.sha256(b"what the cache remembers").hexdigest()
        now_ms = int(time.time() * 1000)
        os.makedirs(os.path.dirname(DEEP_CACHE), exist_ok=True)
        with open(DEEP_CACHE, "w", encoding="utf-8") as out:
            out.write("{")
            entry = '"/srv/projects/customer-%d/build/output/artifact-%d.obj":{"size":%d,"mtime_ms":%d,' \
                    '"hash":"' + EVIL_HASH + '","last_seen_ms":' + str(now_ms) + "}"
            # The entries joined with "," (in chunks of 10,000, each after a comma but the first).
            for start in range(0, 1_100_000, 10000):
                out.write(("," if start else "") + ",".join(entry % (i % 977, i, i, 1700000000000 + i)
                                                            for i in range(start, start + 10000)))
            for path in files:
                st = os.stat(path)
                out.write(',%s:{"size":%d,"mtime_ms":%d,"hash":"%s","last_seen_ms":%d}'
                          % (json.dumps(path), st.st_size, st.st_mtime_ns // 1_000_000, cached_hash, now_ms))
            out.write("}")
        os.chmod(DEEP_CACHE, 0o600)
        self.assertGreater(os.path.getsize(DEEP_CACHE), 128 << 20)

        backend, proc = self.start({"POST " + CHECK: hits_for()}, {"QM_DEEP_SCAN_ROOTS": tree})
        harness.wait_for_socket(ROOT_SOCKET, timeout=PASS_WAIT * 2)
        self.run_deep_scan(1)
        asked = [h for r in backend.requests("POST", CHECK) for h in json.loads(r["body"])["hashes"]]
        self.assertEqual(asked, [cached_hash])
        # Saved again whole: every entry is still there.
        with open(DEEP_CACHE, "rb") as f:
            text = f.read()
        self.assertEqual(text.count(b'"last_seen_ms"'), 1_100_000 + 3)
        self.assertNotIn("Deep scan failed", proc.stderr())


class DeepChainTest(ScansTestCase):
    def test_a_deep_chain_of_long_names_is_hashed_and_costs_little_memory(self):
        # 4,000 folders with 255-byte names (any user can make them): the file at the bottom, a path of about 1 MB,
        # is hashed and reported, and the scan raises the service's peak memory by less than 32 MB.
        tree = harness.make_temp_dir(self, "qm-chain-")
        deep = harness.make_chain(self, tree, 4000, "n" * 255, "bottom.bin", EVIL)
        backend, proc = self.start({"POST " + CHECK: hits_for(EVIL_HASH)}, {"QM_DEEP_SCAN_ROOTS": tree})
        harness.wait_for_socket(ROOT_SOCKET)
        harness.reset_peak(proc.pid)  # the peak starts again from what the running service holds now
        before = harness.peak_kib(proc.pid)
        self.assertEqual(ipc_client.request(ROOT_SOCKET, "DeepScan")["message"], "deep scan queued")
        report = self.findings(backend)[0]
        self.assertEqual([f["path"] for f in report["findings"]], [deep])
        harness.wait_for(lambda: not ipc_client.request(ROOT_SOCKET, "GetStatus")["deep_scan"]["running"],
                         timeout=PASS_WAIT, what="the scan to finish")
        grown = harness.peak_kib(proc.pid) - before
        self.assertLess(grown, 32 * 1024, "KiB over the peak before the scan")
        self.assertIsNone(proc.returncode)




def scan_counts():
    stats = harness.stats()
    return stats.get("deep_scans_started", 0), stats.get("deep_scans_completed", 0)


class BackToBackTest(ScansTestCase):
    def test_two_deep_scans_back_to_back_never_run_at_once(self):
        tree = harness.make_temp_dir(self, "qm-deep-")
        for i in range(1200):
            with open(os.path.join(tree, "f%d" % i), "wb") as f:
                f.write(b"%d\n" % i)
        # Slow checks: the first scan takes a few seconds.
        backend, proc = self.start({"POST " + CHECK: dict(hits_for(), delay=0.7)}, {"QM_DEEP_SCAN_ROOTS": tree})
        harness.wait_for_socket(ROOT_SOCKET)

        def status():
            return ipc_client.request(ROOT_SOCKET, "GetStatus")["deep_scan"]

        self.assertEqual(ipc_client.request(ROOT_SOCKET, "DeepScan")["message"], "deep scan queued")
        harness.wait_for(lambda: scan_counts()[0] == 1, timeout=PASS_WAIT, what="the first scan to start")
        harness.wait_for(lambda: not status()["running"], timeout=PASS_WAIT, what="the first scan to end")
        # The second scan's three batches of checks answer after SECOND_SCAN_CHECK_DELAY each (under the service's
        # 10 s request time-out): it runs for at least 12 s after it is counted as started, far longer than the
        # few local requests between seeing that and asking for a third.
        backend.set_route("POST " + CHECK, dict(hits_for(), delay=SECOND_SCAN_CHECK_DELAY))
        # The second request right after the first scan's end (it may still be saving its cache).
        self.assertEqual(ipc_client.request(ROOT_SOCKET, "DeepScan")["message"], "deep scan queued")
        # A scan is running from before it is counted as started until after its last batch is checked.
        harness.wait_for(lambda: scan_counts()[0] == 2, timeout=PASS_WAIT, what="the second scan to start")

        # From its start to its end the second scan shows running, refuses a third, and never runs beside another.
        self.assertTrue(status()["running"])
        self.assertEqual(ipc_client.request(ROOT_SOCKET, "DeepScan")["message"], "deep scan already running")

        def ended():
            now = status()
            started, completed = scan_counts()
            self.assertLessEqual(started - completed, 1, (started, completed))
            return None if now["running"] else now
        now = harness.wait_for(ended, timeout=PASS_WAIT, interval=0.05, what="the second scan to end")
        self.assertEqual((now["percent"], now["scanned"], now["total"]), (100, 1200, 1200), now)
        harness.wait_for(lambda: scan_counts() == (2, 2), timeout=PASS_WAIT, what="two scans counted")
        self.assertNotIn("Deep scan request ignored", proc.stderr())
        self.assertIsNone(proc.returncode)


if __name__ == "__main__":
    import unittest
    unittest.main()

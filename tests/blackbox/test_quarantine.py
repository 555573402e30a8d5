"""Quarantine, process_quarantine and restore actions of quillmarch-service against the fake backend: files under
HOME and /tmp moved into the quarantine folder with a private mode and an entry in the manifest, processes running
the file killed first, every refusal with its text and nothing moved, a parent folder swapped for a link between
the check and the move refused, a manifest that does not parse refusing before anything moves, and restore
bringing the bytes back (recreating a missing folder, refusing a swapped one); a deep scan's automatic
quarantine of known-bad files below a path longer than PATH_MAX and under names that are not UTF-8, and their
restore under the very bytes they had."""

import hashlib
import json
import os
import random
import shutil
import signal
import stat
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import harness  # noqa: E402
from harness import ipc_client  # noqa: E402
from harness import STATE_DIR, CONFIG, QUARANTINE_DIR, ROOT_SOCKET  # noqa: E402

MANIFEST = os.path.join(QUARANTINE_DIR, "manifest.json")
JOURNAL = os.path.join(QUARANTINE_DIR, "manifest.journal")
# A rename never crosses file systems, and the sandbox gives /var/lib and /tmp a tmpfs each; so inside the
# sandbox the service's state folder is a link to a folder on /tmp, the file system of HOME and /tmp.
STATE_HOLDER = "/tmp/qm-quarantine-state"

DEVICE_ID = "5b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d"
AGENT_KEY = "quarantine-agent-key-3"
ACTIONS = "/api/agent/actions"
CHECK = "/api/agent/intel/check-hashes"
FINDINGS = "/api/agent/scan/findings"
# A policy under which a scan's hit on an unsigned file is quarantined at once.
QUARANTINING_POLICY = {"autoQuarantineEnabled": True, "quarantineMinConfidencePct": 80, "allowUnsigned": True,
                       "allowInvalid": False, "trustedPublishers": []}
# The pause after a kill, long enough for the test to swap a folder in it.
KILL_PAUSE_MS = 1500
WAIT = 60


def listing(*actions):
    return {"json": {"actions": list(actions)}}


def quarantine(action_id, path, **extra):
    return dict({"_id": action_id, "type": "quarantine", "path": path}, **extra)


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def program_copy(path):
    """A copy of sleep(1): a file a process can run, with bytes of its own."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    shutil.copyfile(shutil.which("sleep"), path)
    os.chmod(path, 0o755)
    return path


class QuarantineTest(harness.SandboxTestCase):
    def setUp(self):
        self.service = harness.require_program(self, "quillmarch-service")
        self.home = os.environ["HOME"]
        harness.reset_service_paths()
        self.addCleanup(harness.reset_service_paths)

    def write_config(self, state_on_tmp=True):
        if state_on_tmp:
            shutil.rmtree(STATE_HOLDER, ignore_errors=True)
            os.makedirs(STATE_HOLDER)
            self.addCleanup(shutil.rmtree, STATE_HOLDER, True)
            os.symlink(STATE_HOLDER, STATE_DIR)
        else:
            os.makedirs(STATE_DIR)
        with open(CONFIG, "w", encoding="utf-8") as f:
            f.write('api_base_url = "http://unused.invalid"\ninterval_seconds = 300\ndevice_id = "%s"\n'
                    'agent_key = "%s"\n' % (DEVICE_ID, AGENT_KEY))
        os.chmod(CONFIG, 0o600)

    def path(self, *parts):
        return os.path.join(self.home, *parts)

    def run_file(self, path):
        """A process of this test running `path`."""
        proc = subprocess.Popen([path, "600"], start_new_session=True)
        self.addCleanup(self.end, proc)
        return proc

    @staticmethod
    def end(proc):
        if proc.poll() is None:
            proc.kill()
        proc.wait()

    def start(self, state_on_tmp=True):
        self.write_config(state_on_tmp)
        self.start_backend_and_service()

    def start_backend(self):
        """The fake backend as self.backend: enrolled, no actions until a test serves some."""
        self.backend = harness.start_backend(self, {
            "POST /api/register": {"json": {"ok": True}},
            "POST /api/ingest": {"json": {}},
            "GET " + ACTIONS: listing(),
            "POST " + ACTIONS + "/*": {"json": {}},
        })

    def start_backend_and_service(self):
        self.start_backend()
        self.start_service()

    def start_service(self, env_extra=None):
        self.proc = harness.start_process(self, [self.service], env=harness.clean_env(dict({
            "QM_API_BASE_URL": self.backend.https_url,
            "SSL_CERT_FILE": self.backend.ca_cert,
            "QM_INTERVAL_SECONDS": "5",
            "QM_AGENT_FAILURE_WAIT_SECS": "3600",
            "QM_QUARANTINE_KILL_PAUSE_MS": str(KILL_PAUSE_MS),
            "HOME": self.home,
        }, **(env_extra or {}))))

    def serve(self, *actions):
        """Hands the actions out on the next fetch; gives a function that waits for their reports."""
        seen = len(self.completions())
        self.backend.set_route("GET " + ACTIONS, [listing(*actions), listing()])

        def reports():
            done = self.backend.wait_for_requests(
                "POST", predicate=lambda r: r["path"].startswith(ACTIONS + "/"), count=seen + len(actions),
                timeout=WAIT)[seen:]
            return {r["path"].split("/")[4]: json.loads(r["body"]) for r in done}
        return reports

    def completions(self):
        return [r for r in self.backend.requests("POST") if r["path"].startswith(ACTIONS + "/")]

    def manifest(self):
        """The list as the service reads it: manifest.json (in the pretty form) with its journal replayed."""
        entries = []
        if os.path.exists(MANIFEST):
            with open(MANIFEST, encoding="utf-8") as f:
                text = f.read()
            entries = json.loads(text)
            self.assertEqual(text, json.dumps(entries, indent=2, ensure_ascii=False))  # the pretty form
        if os.path.exists(JOURNAL):
            with open(JOURNAL, "rb") as f:
                lines = f.read().split(b"\n")[:-1]  # a last line without its line feed is a torn record
            for line in lines:
                record = json.loads(line)
                listed = [e["quarantine_path"] for e in entries]
                if "add" in record:
                    if record["add"]["quarantine_path"] not in listed:
                        entries.append(record["add"])
                elif record["remove"] in listed and not os.path.lexists(record["remove"]):
                    entries.pop(listed.index(record["remove"]))
        return entries

    def stored_files(self):
        return sorted(n for n in os.listdir(QUARANTINE_DIR) if n.endswith(".bin"))

    def unnamed_stored_files(self):
        named = {os.path.basename(e["quarantine_path"]) for e in self.manifest()}
        return [n for n in os.listdir(QUARANTINE_DIR) if n not in named and not n.startswith("manifest.")]

    def test_quarantine_refusals_process_quarantine_and_restore(self):
        evil = program_copy(self.path("Downloads", "evil"))
        evil_hash = sha256(evil)
        runner = self.run_file(evil)
        dropper = "/tmp/drop/dropper.sh"
        write(dropper, b"#!/bin/sh\necho dropped\n")
        swap_dir = self.path("swap", "dir")
        swapped = program_copy(os.path.join(swap_dir, "tool"))
        swap_runner = self.run_file(swapped)
        pq_exe = program_copy(self.path("bin", "agent-helper"))
        pq_runner = self.run_file(pq_exe)
        bystander = self.run_file(program_copy(self.path("bin", "bystander")))
        twin = self.run_file(program_copy(self.path("bin", "twin")))  # the same bytes as evil, another file
        os.symlink("/usr/bin/env", self.path("into-usr"))
        write(self.path("plain.txt"), b"plain")
        os.makedirs("/var/lib/elsewhere", exist_ok=True)
        write("/var/lib/elsewhere/f", b"x")
        self.addCleanup(shutil.rmtree, "/var/lib/elsewhere", True)
        untouched = [self.path("into-usr"), self.path("plain.txt"), "/var/lib/elsewhere/f"]

        self.start()
        missing = self.path("missing")
        reports = self.serve(
            quarantine("q-home", evil, hash=evil_hash.upper(), reason="backend says so"),
            quarantine("q-tmp", dropper),
            quarantine("q-swap", swapped),
            quarantine("r-outside", "/var/lib/elsewhere/f"),
            quarantine("r-system", "/usr/bin/env"),
            quarantine("r-link", self.path("into-usr")),
            quarantine("r-hash", self.path("plain.txt"), hash="0" * 64),
            quarantine("r-missing", missing),
            quarantine("r-nopath", None, scope={"kind": "file"}),
            {"_id": "pq-kind", "type": "process_quarantine", "scope": {"kind": "Process", "pid": str(bystander.pid)}},
            {"_id": "pq-nopid", "type": "process_quarantine", "scope": {"kind": "process"}},
            {"_id": "pq-zero", "type": "process_quarantine", "scope": {"kind": "process", "pid": "0"}},
            {"_id": "pq-refused", "type": "process_quarantine",
             "scope": {"kind": "process", "pid": str(bystander.pid), "path": "/usr/bin/env"}},
            {"_id": "pq", "type": "process_quarantine", "scope": {"kind": "process", "pid": " %d " % pq_runner.pid},
             "params": {"reason": "helper"}},
        )
        # Between the check and the move of q-swap its parent folder becomes a link to where it went.
        self.proc.wait_for_output("Killed 1 running process(es) for %s\n" % swapped, timeout=WAIT)
        os.rename(swap_dir, swap_dir + ".moved")
        os.symlink(swap_dir + ".moved", swap_dir)
        done = reports()

        not_allowed = "Quarantine not allowed for path: "
        self.assertEqual(done, {
            "q-home": {"status": "completed"},
            "q-tmp": {"status": "completed"},
            "q-swap": {"status": "failed", "errorMessage":
                       "Refusing to quarantine a file that changed after its check: " + swapped},
            "r-outside": {"status": "failed", "errorMessage": not_allowed + "/var/lib/elsewhere/f"},
            "r-system": {"status": "failed", "errorMessage": not_allowed + "/usr/bin/env"},
            "r-link": {"status": "failed", "errorMessage": not_allowed + self.path("into-usr")},
            "r-hash": {"status": "failed", "errorMessage": "Hash mismatch, refusing quarantine"},
            "r-missing": {"status": "failed", "errorMessage": "File does not exist: " + missing},
            "r-nopath": {"status": "failed", "errorMessage": "quarantine action missing file path"},
            "pq-kind": {"status": "failed",
                        "errorMessage": "process_quarantine scope.kind must be 'process' (got Process)"},
            "pq-nopid": {"status": "failed", "errorMessage": "process_quarantine missing scope.pid"},
            "pq-zero": {"status": "failed", "errorMessage": "pid not found: 0"},
            "pq-refused": {"status": "failed", "errorMessage": not_allowed + "/usr/bin/env"},
            "pq": {"status": "completed"},
        })

        # Killed before the move: the runner of evil, the one of the swapped file, the process_quarantine ones
        # (pq-refused killed its process and then was refused).
        for proc in (runner, swap_runner, pq_runner, bystander):
            self.assertEqual(proc.wait(harness.WAIT), -signal.SIGKILL)
        self.assertIsNone(twin.poll())
        out, err = self.proc.stdout(), self.proc.stderr()
        self.assertLess(out.index("Killed 1 running process(es) for %s\n" % evil),
                        out.index("File quarantined: %s -> " % evil))

        entries = self.manifest()
        self.assertEqual([e["original_path"] for e in entries], [evil, dropper, pq_exe])
        self.assertEqual([e["hash"] for e in entries], [evil_hash.upper(), None, None])
        self.assertEqual([list(e) for e in entries], [["original_path", "quarantine_path", "hash",
                                                       "quarantined_at", "mode", "action_id"]] * 3)
        self.assertEqual([e["mode"] for e in entries], [0o755, 0o644, 0o755])
        for entry in entries:
            self.assertRegex(entry["quarantine_path"], r"^/var/lib/quillmarch/quarantine/[0-9a-f]{8}-[0-9a-f]{4}-"
                                                       r"4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.bin$")
            self.assertRegex(entry["quarantined_at"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00$")
            self.assertEqual(mode(entry["quarantine_path"]), 0o600)
            self.assertFalse(os.path.lexists(entry["original_path"]))
        self.assertEqual(sha256(entries[0]["quarantine_path"]), evil_hash)
        self.assertEqual(mode(QUARANTINE_DIR), 0o700)
        self.assertEqual(mode(MANIFEST), 0o600)
        self.assertEqual(len(self.stored_files()), 3)
        self.assertFalse(os.path.exists(MANIFEST + ".tmp"))
        # The swapped file stayed where the folder went; the refused ones stayed in place.
        self.assertTrue(os.path.exists(os.path.join(swap_dir + ".moved", "tool")))
        for p in untouched:
            self.assertTrue(os.path.lexists(p), p)
        self.assertIn("Auto-quarantine: path=%s expected_hash=Some(\"%s\") reason=Some(\"backend says so\")\n"
                      % (evil, evil_hash.upper()), out)
        self.assertIn("Auto-quarantine: path=%s expected_hash=None reason=Some(\"helper\")\n" % pq_exe, out)
        self.assertIn("Quarantine action error: Hash mismatch, refusing quarantine\n", err)
        self.assertIn("Process quarantine action error: pid not found: 0\n", err)

        # Restore: a missing folder is made again; a folder swapped for a link is refused and nothing moves.
        shutil.rmtree("/tmp/drop")
        downloads = os.path.dirname(evil)
        os.rename(downloads, downloads + ".real")
        os.symlink(downloads + ".real", downloads)
        pq_stored = entries[2]["quarantine_path"]
        os.unlink(pq_stored)
        reports = self.serve(
            {"_id": "s-gone", "type": "restore", "path": pq_exe},
            {"_id": "s-tmp", "type": "restore", "path": dropper},
            {"_id": "s-swapped", "type": "restore", "path": evil, "hash": evil_hash.upper()},
            {"_id": "s-lower", "type": "restore", "path": evil, "hash": evil_hash},
            {"_id": "s-none", "type": "restore", "path": "/tmp/nothing"},
        )
        self.assertEqual(reports(), {
            "s-gone": {"status": "failed", "errorMessage": "Quarantined file missing: " + pq_stored},
            "s-tmp": {"status": "completed"},
            "s-swapped": {"status": "failed",
                          "errorMessage": "Refusing to restore through a symbolic link: " + evil},
            "s-lower": {"status": "failed", "errorMessage": "No matching quarantine entry found"},
            "s-none": {"status": "failed", "errorMessage": "No matching quarantine entry found"},
        })
        with open(dropper, "rb") as f:
            self.assertEqual(f.read(), b"#!/bin/sh\necho dropped\n")
        self.assertEqual(os.listdir(downloads + ".real"), [])
        self.assertEqual([e["original_path"] for e in self.manifest()], [evil, pq_exe])
        # The restores are records of the journal beside the list (the list is written again once the journal
        # outgrows it); both are private.
        self.assertEqual((mode(MANIFEST), mode(JOURNAL)), (0o600, 0o600))
        self.assertIn("Restore requested: path=%s, hash=None\n" % dropper, self.proc.stdout())

        # With the folder back, the hashed entry restores with the bytes intact.
        os.unlink(downloads)
        reports = self.serve({"_id": "s-home", "type": "restore", "path": evil, "hash": evil_hash.upper()})
        self.assertEqual(reports(), {"s-home": {"status": "completed"}})
        self.assertEqual(sha256(evil), evil_hash)
        self.assertEqual([e["original_path"] for e in self.manifest()], [pq_exe])
        self.assertEqual(mode(evil), 0o755)  # stored 0600, given its own mode back

        # A manifest that does not parse refuses the next quarantine before anything is killed or moved.
        with open(MANIFEST, "w", encoding="utf-8") as f:
            f.write("[{")
        again = self.run_file(evil)
        reports = self.serve(quarantine("q-broken", evil))
        done = reports()
        self.assertEqual(done["q-broken"]["status"], "failed")
        self.assertTrue(done["q-broken"]["errorMessage"].startswith("EOF while parsing"), done)
        self.assertIsNone(again.poll())
        self.assertEqual(sha256(evil), evil_hash)
        with open(MANIFEST, encoding="utf-8") as f:
            self.assertEqual(f.read(), "[{")
        self.assertNotIn(AGENT_KEY, self.proc.stdout() + self.proc.stderr())
        self.assertIsNone(self.proc.returncode, self.proc.describe())

    def test_a_file_on_another_file_system_stays_after_its_processes_are_killed(self):
        # Here the state folder is the sandbox's own tmpfs on /var/lib, another file system than /tmp's.
        target = program_copy("/tmp/other-fs/tool")
        self.addCleanup(shutil.rmtree, "/tmp/other-fs", True)
        runner = self.run_file(target)
        self.start(state_on_tmp=False)
        reports = self.serve(quarantine("x-dev", target))
        self.assertEqual(reports(), {"x-dev": {"status": "failed",
                                               "errorMessage": "Invalid cross-device link (os error 18)"}})
        self.assertEqual(runner.wait(harness.WAIT), -signal.SIGKILL)
        self.assertTrue(os.path.exists(target))
        self.assertEqual(self.stored_files(), [])
        self.assertFalse(os.path.exists(MANIFEST))
        self.assertIn("Quarantine action error: Invalid cross-device link (os error 18)\n", self.proc.stderr())


    def reports_for(self, actions):
        """Serves the actions and waits for a report of each (reports queued by an earlier run may come too)."""
        ids = {a["_id"] for a in actions}
        self.backend.set_route("GET " + ACTIONS, [listing(*actions), listing()])

        def reported():
            found = {r["path"].split("/")[4]: json.loads(r["body"]) for r in self.completions()}
            return {i: found[i] for i in ids} if ids <= set(found) else None
        return harness.wait_for(reported, timeout=WAIT, what="reports of %s" % sorted(ids))

    def restorable(self, path, entries):
        """Whether `path` is in place, or has an entry whose stored file is there."""
        return os.path.lexists(path) or any(e["original_path"] == path and os.path.exists(e["quarantine_path"])
                                            for e in entries)

    def kill_after(self, line, count):
        """SIGKILL to the service once `line` was printed `count` times (or the service went idle), a moment later."""
        harness.wait_for(lambda: self.proc.stdout().count(line) >= count or self.proc.returncode is not None,
                         interval=0.001, what="%d x %r" % (count, line))
        end = time.monotonic() + random.uniform(0, 0.004)
        while time.monotonic() < end:
            pass
        os.kill(self.proc.pid, signal.SIGKILL)
        self.proc.wait()

    def test_kills_at_any_moment_of_quarantines_and_restores_lose_no_file(self):
        # Earlier entries make every manifest write take a while, so kills land inside them too.
        self.write_config()
        os.makedirs(QUARANTINE_DIR, mode=0o700)
        filler = [{"original_path": "/tmp/gone/%06d-%s" % (i, "x" * 200), "quarantine_path":
                   "%s/gone-%d.bin" % (QUARANTINE_DIR, i), "hash": None,
                   "quarantined_at": "2025-03-01T10:15:30+00:00"} for i in range(3000)]
        with open(MANIFEST, "w", encoding="utf-8") as f:
            f.write(json.dumps(filler, indent=2))
        self.start_backend()
        burst_dir = "/tmp/burst"
        os.makedirs(burst_dir)
        self.addCleanup(shutil.rmtree, burst_dir, True)
        files = {}  # path -> bytes
        lost = []
        rng = random.Random(2718)

        def check(phase, round_no):
            entries = self.manifest()
            for path in files:
                if not self.restorable(path, entries):
                    lost.append((phase, round_no, path))
            named = {os.path.basename(e["quarantine_path"]) for e in entries}
            for name in self.stored_files():
                if name not in named:
                    lost.append((phase, round_no, "stored without entry: " + name))

        rounds = 50
        for round_no in range(rounds):
            new = []
            for j in range(6):
                path = os.path.join(burst_dir, "r%02d-%d.exe" % (round_no, j))
                data = os.urandom(64)
                write(path, data)
                files[path] = data
                new.append(path)
            self.start_service()
            self.backend.set_route("GET " + ACTIONS, [listing(*[
                quarantine("k%d-%d" % (round_no, j), p) for j, p in enumerate(new)]), listing()])
            # After the second line at least one file is away, so every round has restores to interrupt.
            self.kill_after("Auto-quarantine: path=" + burst_dir, rng.randint(2, len(new)))
            check("quarantine", round_no)

            entries = self.manifest()
            away = [p for p in files if not os.path.lexists(p) and self.restorable(p, entries)]
            self.assertTrue(away, round_no)
            self.start_service()
            self.backend.set_route("GET " + ACTIONS, [listing(*[
                {"_id": "s%d-%d" % (round_no, j), "type": "restore", "path": p} for j, p in enumerate(away)]),
                listing()])
            self.kill_after("Restore requested: path=" + burst_dir, rng.randint(1, len(away)))
            check("restore", round_no)
        self.assertEqual(lost, [])

        # Every file comes back with its bytes; no entry of them stays behind once the manifest is written again.
        self.start_service()
        entries = self.manifest()
        away = sorted({e["original_path"] for e in entries if e["original_path"] in files})
        last = os.path.join(burst_dir, "last.exe")
        write(last, b"last")
        done = self.reports_for([{"_id": "end-%d" % j, "type": "restore", "path": p} for j, p in enumerate(away)]
                                + [quarantine("end-q", last)])
        done.update(self.reports_for([{"_id": "end-s", "type": "restore", "path": last}]))
        self.assertEqual([r for r in done.values() if r["status"] != "completed"], [])
        for path, data in files.items():
            with open(path, "rb") as f:
                self.assertEqual(f.read(), data, path)
        self.assertEqual([e for e in self.manifest() if e["original_path"].startswith(burst_dir)], [])
        self.assertEqual(len(self.manifest()), len(filler))
        self.assertEqual(self.stored_files(), [])

    def test_a_link_path_comes_back_where_the_file_was_with_its_mode(self):
        tool = program_copy("/tmp/real/tool")
        self.addCleanup(shutil.rmtree, "/tmp/real", True)
        os.symlink(tool, "/tmp/shortcut")
        self.addCleanup(os.unlink, "/tmp/shortcut")
        self.start()
        reports = self.serve(quarantine("q-link", "/tmp/shortcut", hash=sha256(tool)))
        self.assertEqual(reports(), {"q-link": {"status": "completed"}})
        entries = self.manifest()
        self.assertEqual([(e["original_path"], e["mode"]) for e in entries], [(tool, 0o755)])
        self.assertFalse(os.path.exists(tool))
        self.assertTrue(os.path.islink("/tmp/shortcut"))
        reports = self.serve({"_id": "s-link", "type": "restore", "path": "/tmp/shortcut"})
        self.assertEqual(reports(), {"s-link": {"status": "completed"}})
        self.assertEqual(mode(tool), 0o755)
        self.assertEqual(os.readlink("/tmp/shortcut"), tool)
        self.assertEqual(self.manifest(), [])

        # A newer file at the original place is never replaced: refused, the entry stays.
        reports = self.serve(quarantine("q-again", tool))
        self.assertEqual(reports(), {"q-again": {"status": "completed"}})
        write(tool, b"newer")
        reports = self.serve({"_id": "s-over", "type": "restore", "path": tool})
        self.assertEqual(reports(), {"s-over": {"status": "failed", "errorMessage":
                                                "Refusing to restore over an existing file: " + tool}})
        with open(tool, "rb") as f:
            self.assertEqual(f.read(), b"newer")
        self.assertEqual(len(self.manifest()), 1)
        self.assertTrue(os.path.exists(self.manifest()[0]["quarantine_path"]))

    def test_another_users_swaps_never_get_root_processes_killed_or_root_files_moved(self):
        attacker = 54321
        daemon = program_copy("/tmp/.rootd")
        lock = "/tmp/.X42-lock"
        write(lock, b"4242\n")
        for p in (daemon, lock):
            self.addCleanup(os.unlink, p)
        daemon_inode, lock_inode = os.stat(daemon).st_ino, os.stat(lock).st_ino
        root_proc = self.run_file(daemon)
        # The attacker (another uid) keeps exchanging a file of its own with a link to root's file, atomically.
        swapper = "import sys\nsys.path.insert(0, %r)\n" % harness.TOOLS_DIR + r"""
import os
import harness
pairs = [("/tmp/evil.exe", "/tmp/evil.lnk", "/tmp/.rootd"), ("/tmp/invoice.exe", "/tmp/invoice.lnk", "/tmp/.X42-lock")]
for name, link, target in pairs:
    with open(name, "wb") as f: f.write(b"user's")
    os.symlink(target, link)
print("ready", flush=True)
n = 0
while True:
    for name, link, target in pairs:
        try:
            harness.exchange_paths(link, name)
        except OSError:
            n += 1
            with open(name + ".new", "wb") as f: f.write(b"user's %d" % n)
            os.rename(name + ".new", name)
"""
        for p in ("/tmp/evil.exe", "/tmp/evil.lnk", "/tmp/invoice.exe", "/tmp/invoice.lnk", "/tmp/evil.exe.new",
                  "/tmp/invoice.exe.new"):
            self.addCleanup(lambda p=p: os.path.lexists(p) and os.unlink(p))
        swap = subprocess.Popen(["setpriv", "--reuid", str(attacker), "--regid", str(attacker), "--clear-groups",
                                 sys.executable, "-c", swapper], stdout=subprocess.PIPE, start_new_session=True)
        self.addCleanup(self.end, swap)
        self.assertEqual(swap.stdout.readline(), b"ready\n")

        self.start()
        tries = 150
        actions = []
        for i in range(tries):
            actions.append(quarantine("e%d" % i, "/tmp/evil.exe"))
            actions.append(quarantine("i%d" % i, "/tmp/invoice.exe"))
        done = self.serve(*actions)()
        self.assertEqual(len(done), 2 * tries)
        self.assertIsNone(root_proc.poll())  # never killed
        self.assertEqual((os.stat(daemon).st_ino, os.stat(lock).st_ino), (daemon_inode, lock_inode))
        for entry in self.manifest():
            self.assertEqual(os.stat(entry["quarantine_path"]).st_uid, attacker)
            self.assertIn(entry["original_path"], ("/tmp/evil.exe", "/tmp/invoice.exe"))
        refusals = {r.get("errorMessage", "").split(":")[0] for r in done.values() if r["status"] == "failed"}
        self.assertLessEqual(refusals, {
            "Refusing to quarantine without an expected hash a file that another user could have swapped",
            "Refusing to quarantine a file that changed after its check", "File does not exist",
            "Quarantine not allowed for path"})
        self.assertIn("Refusing to quarantine without an expected hash a file that another user could have swapped",
                      refusals)
        # An object swapped in at the last instant never stays in root's folder without an entry.
        self.assertEqual(self.unnamed_stored_files(), [])
        self.assertIsNone(self.proc.returncode, self.proc.describe())

    def test_sixty_thousand_entries_still_allow_quarantine_and_restore(self):
        self.write_config()
        os.makedirs(QUARANTINE_DIR, mode=0o700)
        entries = [{"original_path": "/home/someone/%06d-%s" % (i, "y" * 240),
                    "quarantine_path": "%s/%06d.bin" % (QUARANTINE_DIR, i), "hash": "a" * 64,
                    "quarantined_at": "2025-03-01T10:15:30+00:00"} for i in range(60000)]
        with open(MANIFEST, "w", encoding="utf-8") as f:
            f.write(json.dumps(entries, indent=2))
        self.assertGreater(os.path.getsize(MANIFEST), 16 * 1024 * 1024)
        self.start_backend_and_service()
        target = "/tmp/many/one.exe"
        write(target, b"one more")
        self.addCleanup(shutil.rmtree, "/tmp/many", True)
        self.assertEqual(self.serve(quarantine("q-many", target))(), {"q-many": {"status": "completed"}})
        self.assertEqual(len(self.manifest()), 60001)
        self.assertEqual(self.serve({"_id": "s-many", "type": "restore", "path": target})(),
                         {"s-many": {"status": "completed"}})
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"one more")
        self.assertEqual(self.manifest(), entries)

    def test_twelve_thousand_long_named_entries_over_256_mib_still_allow_quarantine_and_restore(self):
        self.write_config()
        os.makedirs(QUARANTINE_DIR, mode=0o700)
        # Names of control characters, each escaped in six bytes: about 22 KB per entry.
        name = "/".join("\x01" * 250 for _ in range(15))
        entries = [{"original_path": "/tmp/%06d/%s" % (i, name), "quarantine_path": "%s/%06d.bin" % (QUARANTINE_DIR, i),
                    "hash": None, "quarantined_at": "2025-03-01T10:15:30+00:00"} for i in range(12000)]
        with open(MANIFEST, "w", encoding="utf-8") as f:
            f.write(json.dumps(entries, indent=2, ensure_ascii=False))
        del entries
        self.assertGreater(os.path.getsize(MANIFEST), 256 * 1024 * 1024)
        self.start_backend_and_service()
        os.makedirs("/tmp/big")
        self.addCleanup(shutil.rmtree, "/tmp/big", True)
        files = ["/tmp/big/%02d.exe" % i for i in range(20)]
        for i, path in enumerate(files):
            write(path, b"%d" % i)
        done = self.reports_for([quarantine("q-big-%d" % i, p) for i, p in enumerate(files)])
        self.assertEqual({r["status"] for r in done.values()}, {"completed"})
        done = self.reports_for([{"_id": "s-big", "type": "restore", "path": files[7]}])
        self.assertEqual(done, {"s-big": {"status": "completed"}})
        with open(files[7], "rb") as f:
            self.assertEqual(f.read(), b"7")
        self.assertEqual(len(self.manifest()), 12019)

    def test_kill_rounds_in_batches_report_no_failure_for_an_action_carried_out(self):
        self.write_config()
        self.start_backend()
        burst = "/tmp/batch"
        os.makedirs(burst)
        self.addCleanup(shutil.rmtree, burst, True)
        rng = random.Random(314)
        failed = []
        for round_no in range(10):
            files = []
            for j in range(40):
                path = os.path.join(burst, "r%02d-%02d.exe" % (round_no, j))
                write(path, b"%d-%d" % (round_no, j))
                files.append(path)
            for kind, actions in (
                    ("quarantine", [quarantine("kq%d-%d" % (round_no, j), p) for j, p in enumerate(files)]),
                    ("restore", [{"_id": "ks%d-%d" % (round_no, j), "type": "restore", "path": p}
                                 for j, p in enumerate(files)])):
                self.start_service()
                self.backend.set_route("GET " + ACTIONS, [listing(*actions), listing()])
                line = "Auto-quarantine: path=" if kind == "quarantine" else "Restore requested: path="
                self.kill_after(line + burst, rng.randint(1, len(actions)))
                # The backend lists again what has no report; the next start carries those out or knows them done.
                reported = {r["path"].split("/")[4] for r in self.completions()}
                pending = [a for a in actions if a["_id"] not in reported]
                self.start_service()
                done = self.reports_for(pending) if pending else {}
                failed += [(i, r) for i, r in done.items() if r["status"] != "completed"]
                os.kill(self.proc.pid, signal.SIGTERM)
                self.proc.wait()
            entries = self.manifest()
            self.assertEqual([e for e in entries if e["original_path"].startswith(burst)], [], round_no)
            self.assertEqual(self.unnamed_stored_files(), [], round_no)
            for path in files:
                self.assertTrue(os.path.exists(path), path)
        self.assertEqual(failed, [])

    def test_a_restore_makes_missing_folders_with_the_files_owner(self):
        owner = 54322
        path = "/tmp/owned/a/b/tool.exe"
        write(path, b"owned")
        self.addCleanup(shutil.rmtree, "/tmp/owned", True)
        for p in ("/tmp/owned", "/tmp/owned/a", "/tmp/owned/a/b", path):
            os.chown(p, owner, owner)
        self.start()
        self.assertEqual(self.serve(quarantine("q-own", path, hash=sha256(path)))(), {"q-own": {"status": "completed"}})
        shutil.rmtree("/tmp/owned/a")
        self.assertEqual(self.serve({"_id": "s-own", "type": "restore", "path": path})(),
                         {"s-own": {"status": "completed"}})
        for p in ("/tmp/owned/a", "/tmp/owned/a/b", path):
            st = os.lstat(p)
            self.assertEqual((st.st_uid, st.st_gid), (owner, owner), p)


    def test_a_deep_scan_quarantines_deep_and_non_utf8_files_and_restore_brings_back_their_bytes(self):
        # In one tree on /tmp: a known-bad file below a path of more than 4,200 bytes (past PATH_MAX), and three
        # known-bad files under names that are not UTF-8, two of which read as the same text.
        tree = harness.make_temp_dir(self, "qm-scanq-")
        levels, folder = 18, "d" * 250
        deep = harness.make_chain(self, tree, levels, folder, "deep.exe", b"MZ deep one\n", mode=0o750)
        self.assertGreater(len(deep), 4200)
        odd = {b"\xff\xfe.exe": b"MZ first twin\n", b"\xfe\xff.exe": b"MZ second twin\n",
               b"caf\xe9.exe": b"MZ latin-1 name\n"}
        tree_bytes = os.fsencode(tree)
        for name, data in odd.items():
            write(os.path.join(tree_bytes, name), data)
        hashes = {deep: hashlib.sha256(b"MZ deep one\n").hexdigest()}
        hashes.update({os.path.join(tree_bytes, n): hashlib.sha256(d).hexdigest() for n, d in odd.items()})

        self.write_config()
        self.start_backend()
        self.backend.set_route("GET /api/agent/policy", {"json": QUARANTINING_POLICY})
        self.backend.set_route("POST " + CHECK, {"json": {"hits": [
            {"sha256": h, "label": "known_bad", "confidence": 100} for h in hashes.values()]}})
        self.backend.set_route("POST " + FINDINGS, {"json": {}})
        self.start_service({"QM_DEEP_SCAN_ROOTS": tree})
        self.backend.wait_for_requests("GET", "/api/agent/policy", timeout=WAIT)
        harness.wait_for_socket(ROOT_SOCKET)
        self.assertEqual(ipc_client.request(ROOT_SOCKET, "DeepScan")["message"], "deep scan queued")
        # A batch's files are quarantined before its report is sent.
        reports = self.backend.wait_for_requests("POST", FINDINGS, timeout=WAIT)
        self.assertEqual(len(json.loads(reports[0]["body"])["findings"]), 4)
        self.assertNotIn("Auto-quarantine failed", self.proc.stderr())

        def text(path):
            return path if isinstance(path, str) else path.decode("utf-8", "replace")
        entries = self.manifest()
        self.assertEqual(sorted(e["original_path"] for e in entries), sorted(text(p) for p in hashes))
        by_text = {}
        for entry in entries:
            self.assertEqual(entry["hash"], hashes[deep if entry["original_path"] == deep else
                                                   bytes.fromhex(entry["original_path_bytes"])])
            self.assertEqual("original_path_bytes" in entry, entry["original_path"] != deep)
            self.assertTrue(os.path.exists(entry["quarantine_path"]))
            by_text.setdefault(entry["original_path"], []).append(entry)
        self.assertEqual(sorted(os.listdir(tree_bytes)), [os.fsencode(folder)])  # all four moved away

        # Restores name the paths as the backend knows them, the text of the findings; the twins also give their
        # hash, the other two only the path.
        twins = text(os.path.join(tree_bytes, b"\xff\xfe.exe"))
        restores = [{"_id": "s-deep", "type": "restore", "path": deep},
                    {"_id": "s-cafe", "type": "restore", "path": text(os.path.join(tree_bytes, b"caf\xe9.exe"))}]
        restores += [{"_id": "s-twin-%d" % i, "type": "restore", "path": twins, "hash": e["hash"]}
                     for i, e in enumerate(by_text[twins])]
        done = self.reports_for(restores)
        self.assertEqual(done, {a["_id"]: {"status": "completed"} for a in restores})
        self.assertEqual(self.manifest(), [])
        self.assertEqual(self.stored_files(), [])
        for name, data in odd.items():
            with open(os.path.join(tree_bytes, name), "rb") as f:
                self.assertEqual(f.read(), data, name)
        self.assertEqual(sorted(os.listdir(tree_bytes)), sorted([os.fsencode(folder)] + list(odd)))
        # The deep file is back at its place, read through folder descriptors, with its mode.
        fd = os.open(tree, os.O_RDONLY | os.O_DIRECTORY)
        try:
            for _ in range(levels):
                child = os.open(folder, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
                os.close(fd)
                fd = child
            self.assertEqual(stat.S_IMODE(os.stat("deep.exe", dir_fd=fd, follow_symlinks=False).st_mode), 0o750)
            out = os.open("deep.exe", os.O_RDONLY, dir_fd=fd)
            try:
                self.assertEqual(os.read(out, 100), b"MZ deep one\n")
            finally:
                os.close(out)
        finally:
            os.close(fd)
        self.assertIsNone(self.proc.returncode, self.proc.describe())


if __name__ == "__main__":
    import unittest
    unittest.main()

"""The legacy migration at service start: a device enrolled under the old per-user layout keeps its identity and its
queued reports, migration.log records the steps, a second start only finds the marker, and hostile legacy trees
(a link loop, a huge folder, a FIFO, a file the service cannot read) end the migration with a record while the
service starts all the same. No agent key appears in migration.log or on the service's streams."""

import json
import os
import re
import shutil
import signal
import sqlite3
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import harness  # noqa: E402
from harness import STATE_DIR, LOG_DIR, CONFIG, OUTBOX, INTEL, IOC_DIR, QUARANTINE_DIR, STATS  # noqa: E402

MARKER = os.path.join(STATE_DIR, ".migration_done_v2")
MIGRATION_LOG = os.path.join(LOG_DIR, "migration.log")

DEVICE_ID = "5f0c1d2e-3b4a-4c5d-8e6f-7a8b9c0d1e2f"
AGENT_KEY = "legacy-agent-key-Q7w9"
STORED_BODY = '{"deviceId":"%s","queued":"before the upgrade"}' % DEVICE_ID

OUTBOX_TABLE = ("CREATE TABLE outbox (id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, "
                "endpoint TEXT NOT NULL, payload BLOB NOT NULL, headers TEXT NOT NULL, "
                "created_at INTEGER NOT NULL, attempts INTEGER NOT NULL DEFAULT 0, last_error TEXT)")

# Bounding-set capabilities that let root read any file; without them a mode-0000 file is unreadable to it.
DAC_CAPS = "-dac_override,-dac_read_search"


def legacy_home():
    """The old per-user folder of the agent under the sandbox's fresh HOME."""
    return os.path.join(os.environ["HOME"], ".quillmarch")


def plant(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    os.chmod(path, mode)


def plant_enrolled_legacy(folder):
    """An old installation: its configuration, with the identity and key, and an outbox with one queued report."""
    plant(os.path.join(folder, "config.toml"),
          'api_base_url = "https://old-backend.invalid"\ninterval_seconds = 300\ndevice_id = "%s"\n'
          'agent_key = "%s"\n' % (DEVICE_ID, AGENT_KEY))
    with sqlite3.connect(os.path.join(folder, "outbox.sqlite")) as db:
        db.execute(OUTBOX_TABLE)
        db.execute("INSERT INTO outbox (kind, endpoint, payload, headers, created_at) VALUES (?,?,?,?,?)",
                   ("telemetry", "/api/ingest", STORED_BODY.encode(), '{"X-Agent-Key":"%s"}' % AGENT_KEY, 1))
    db.close()
    plant(os.path.join(folder, "stats.json"), '{"quick_scans_started":4}')


def bloom_manifest(version, m_bits, k_hashes):
    """A local bloom filter's manifest as the intelligence folder keeps it."""
    return json.dumps({"product": "quillmarch", "kind": "sha256-bloom", "version": version,
                       "published_at": "2024-05-01T00:00:00Z", "m_bits": m_bits, "k_hashes": k_hashes, "count": 1,
                       "sha256": "0" * 64, "size": (m_bits + 7) // 8, "url": "https://127.0.0.1/x.bf",
                       "signature": "c2ln"}, indent=2)


def log_texts():
    """The records of migration.log without their time stamps."""
    try:
        with open(MIGRATION_LOG, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return []
    out = []
    for line in lines:
        match = re.match(r"^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00\] (.*)$", line)
        assert match, line
        out.append(match.group(2))
    return out


def completed_notes(stdout):
    """The notes of the "Migration completed: " line (there must be exactly one)."""
    lines = [line for line in stdout.splitlines() if line.startswith("Migration completed: ")]
    assert len(lines) == 1, stdout
    return json.loads(lines[0][len("Migration completed: "):])


class MigrationTestCase(harness.SandboxTestCase):
    INGEST = {"json": {}}

    def setUp(self):
        self.service = harness.require_program(self, "quillmarch-service")
        harness.reset_service_paths()
        self.addCleanup(harness.reset_service_paths)
        self.addCleanup(shutil.rmtree, legacy_home(), True)
        self.backend = harness.start_backend(self, {
            "POST /api/register": {"json": {"ok": True}},
            "POST /api/ingest": self.INGEST,
        })

    def start_service(self, wrapper=(), home=None):
        extra = {
            "QM_API_BASE_URL": self.backend.https_url,
            "SSL_CERT_FILE": self.backend.ca_cert,
            "QM_INTERVAL_SECONDS": "5",
            "QM_AGENT_FAILURE_WAIT_SECS": "3600",
        }
        if home is not None:
            extra["HOME"] = home
        return harness.start_process(self, list(wrapper) + [self.service], env=harness.clean_env(extra))

    def wait_registered(self, proc):
        """The registration with the legacy identity; the service is up."""
        def registered():
            if proc.returncode is not None:
                raise AssertionError("service ended: " + proc.describe())
            return self.backend.requests("POST", "/api/register")
        entry = harness.wait_for(registered, what="the registration")[0]
        self.assertEqual(harness.header(entry, "x-agent-key"), AGENT_KEY)
        self.assertEqual(json.loads(entry["body"])["deviceId"], DEVICE_ID)
        return entry

    def assert_no_secret(self, proc):
        with open(MIGRATION_LOG, encoding="utf-8") as f:
            self.assertNotIn(AGENT_KEY, f.read())
        self.assertNotIn(AGENT_KEY, proc.stdout())
        self.assertNotIn(AGENT_KEY, proc.stderr())


class MigrationTest(MigrationTestCase):
    def test_device_enrolled_under_the_old_layout_keeps_identity_and_queued_reports(self):
        folder = legacy_home()
        plant_enrolled_legacy(folder)
        legacy_config = os.path.join(folder, "config.toml")
        legacy_outbox = os.path.join(folder, "outbox.sqlite")

        proc = self.start_service()
        proc.wait_for_output("Migration completed: ")
        notes = completed_notes(proc.stdout())
        self.assertEqual(notes, ["merged legacy enrolment fields into canonical",
                                 "migrated outbox.sqlite from " + legacy_outbox,
                                 "migrated stats.json from " + os.path.join(folder, "stats.json")])
        self.wait_registered(proc)
        # The report queued before the upgrade reaches the backend from the moved outbox.
        resent = self.backend.wait_for_request("POST", "/api/ingest", predicate=lambda e: e["body"] == STORED_BODY)
        self.assertEqual(harness.header(resent, "x-agent-key"), AGENT_KEY)
        # No new enrolment: the identity came over.
        self.assertEqual(self.backend.requests("POST", "/api/agent/enrol/start"), [])
        self.assertIn("Device ID: %s\n" % DEVICE_ID, proc.stdout())
        self.assertNotIn("generating new one", proc.stdout())

        with open(CONFIG, encoding="utf-8") as f:
            config = f.read()
        self.assertIn('device_id = "%s"\n' % DEVICE_ID, config)
        self.assertIn('agent_key = "%s"\n' % AGENT_KEY, config)
        self.assertIn("interval_seconds = 300\n", config)
        self.assertEqual(os.stat(CONFIG).st_mode & 0o7777, 0o600)
        self.assertEqual(os.stat(OUTBOX).st_mode & 0o7777, 0o600)
        with open(MARKER, encoding="utf-8") as f:
            self.assertEqual(f.read(), "ok\n")
        # The counters went to the agent's own state folder; the moved outbox left its tombstone (another file
        # system: copied, then renamed aside).
        self.assertTrue(os.path.isfile(STATS))
        self.assertTrue(os.path.isfile(legacy_outbox + ".migrated"))
        self.assertFalse(os.path.exists(legacy_outbox))

        records = log_texts()
        self.assertEqual(records[:9], [
            "migration: start",
            "migration: canonical config exists; checking if enrolment fields present",
            "migration: canonical path=" + CONFIG,
            "migration: canonical missing device_id/agent_key; searching legacy",
            "migration: legacy cfg=" + legacy_config,
            "migration: copied device_id from " + legacy_config,
            "migration: copied agent_key from " + legacy_config,
            "migration: verify canonical device_id_present=true agent_key_present=true",
            "migration: rename failed %s -> %s: Invalid cross-device link (os error 18) (will copy)"
            % (legacy_outbox, OUTBOX),
        ])
        self.assertIn("migration: copied %s -> %s" % (legacy_outbox, OUTBOX), records)
        self.assertEqual(records[-1], "migration: marker written (canonical complete)")
        self.assert_no_secret(proc)

        # A second start finds the marker and does nothing else.
        proc.stop()
        self.backend.clear_log()
        second = self.start_service()
        self.wait_registered(second)
        self.assertEqual(log_texts()[len(records):], ["migration: start", "migration: marker present, skipping"])
        self.assertNotIn("Migration completed", second.stdout())
        self.assertEqual(self.backend.requests("POST", "/api/agent/enrol/start"), [])
        self.assert_no_secret(second)

    def test_hostile_legacy_trees_end_the_migration_with_a_record_and_the_service_starts(self):
        folder = legacy_home()
        plant_enrolled_legacy(folder)
        os.unlink(os.path.join(folder, "outbox.sqlite"))
        os.mkfifo(os.path.join(folder, "outbox.sqlite"))  # a FIFO where the outbox belongs
        intel = os.path.join(folder, "intel")
        plant(os.path.join(intel, "malhashes-1.bf"), "bits")
        os.symlink("..", os.path.join(intel, "loop"))  # a link loop back up the tree
        os.mkfifo(os.path.join(intel, "pipe"))
        ioc = os.path.join(folder, "ioc")
        os.makedirs(ioc)
        for i in range(100000):
            os.close(os.open(os.path.join(ioc, str(i)), os.O_CREAT | os.O_WRONLY, 0o644))
        # A quarantine file the service cannot read: root reads everything, so the service runs without the
        # capabilities that override file modes.
        quarantine = os.path.join(folder, "quarantine")
        plant(os.path.join(quarantine, "locked.bin"), "locked", mode=0o000)
        setpriv = shutil.which("setpriv")
        wrapper = [setpriv, "--bounding-set=" + DAC_CAPS, "--inh-caps=" + DAC_CAPS, "--"] if setpriv else []

        proc = self.start_service(wrapper)
        proc.wait_for_output("Migration completed: ")
        self.wait_registered(proc)
        notes = completed_notes(proc.stdout())
        self.assertEqual(notes[0], "merged legacy enrolment fields into canonical")
        self.assertIn("migrated dir intel from " + intel, notes)

        records = log_texts()
        expected = [
            "migration: ignoring %s: not a regular file" % os.path.join(folder, "outbox.sqlite"),
            "migration: %s holds links or special files; merge-copying it without them" % intel,
            "migration: merge skip %s: a symbolic link" % os.path.join(intel, "loop"),
            "migration: merge skip %s: not a regular file or folder" % os.path.join(intel, "pipe"),
            "migration: dir move failed %s: more than 20000 entries under %s" % (ioc, ioc),
        ]
        if setpriv:
            expected.append("migration: merge failed %s -> %s: Permission denied (os error 13)"
                            % (quarantine, QUARANTINE_DIR))
        else:
            print("[ SKIPPED  ] the unreadable-file case: setpriv is missing")
        for record in expected:
            self.assertIn(record, records)
        # What no later start could take is set aside with its record: the migration ends with its marker.
        self.assertEqual(records[-1], "migration: marker written (canonical complete)")
        with open(MARKER, encoding="utf-8") as f:
            self.assertEqual(f.read(), "ok\n")
        # What could not come over stays where it was; the copy holds the plain file only.
        self.assertTrue(os.path.isdir(ioc))
        self.assertFalse(os.path.exists(IOC_DIR))
        with open(os.path.join(INTEL, "malhashes-1.bf"), encoding="utf-8") as f:
            self.assertEqual(f.read(), "bits")
        self.assertEqual(sorted(os.listdir(INTEL)), ["malhashes-1.bf"])
        if setpriv:
            self.assertTrue(os.path.isfile(os.path.join(quarantine, "locked.bin")))
        self.assert_no_secret(proc)

    def test_four_starts_over_an_unreadable_quarantine_list_take_over_once(self):
        """A legacy quarantine list that cannot be taken (empty, or a file the service cannot read) is logged once
        and set aside: the first start writes the marker, the three after it only skip, and no stored file of that
        folder reaches the service's quarantine without its entry."""
        setpriv = shutil.which("setpriv")
        cases = [("empty list", "", 0o600, [])]
        if setpriv:
            cases.append(("unreadable list", "[]", 0o000,
                          [setpriv, "--bounding-set=" + DAC_CAPS, "--inh-caps=" + DAC_CAPS, "--"]))
        else:
            print("[ SKIPPED  ] the unreadable-list case: setpriv is missing")
        for name, text, mode, wrapper in cases:
            with self.subTest(name):
                harness.reset_service_paths()
                shutil.rmtree(legacy_home(), True)
                folder = legacy_home()
                plant_enrolled_legacy(folder)
                quarantine = os.path.join(folder, "quarantine")
                for i in range(3):
                    plant(os.path.join(quarantine, "%d.bin" % i), "stored %d" % i, mode=0o600)
                plant(os.path.join(quarantine, "manifest.json"), text, mode=mode)

                lengths = []
                for start in range(4):
                    proc = self.start_service(wrapper)
                    self.wait_registered(proc)
                    proc.stop()
                    self.backend.clear_log()
                    lengths.append(len(log_texts()))
                    with open(MARKER, encoding="utf-8") as f:
                        self.assertEqual(f.read(), "ok\n")
                records = log_texts()
                failures = [r for r in records if r.startswith("migration: merge failed %s -> %s: "
                                                               % (quarantine, QUARANTINE_DIR))]
                self.assertEqual(len(failures), 1, records)
                self.assertEqual(records[:lengths[0]].count("migration: start"), 1)
                # Each later start adds only its two records.
                self.assertEqual([b - a for a, b in zip(lengths, lengths[1:])], [2, 2, 2])
                self.assertEqual(records[lengths[0]:],
                                 ["migration: start", "migration: marker present, skipping"] * 3)
                self.assertFalse(os.path.lexists(os.path.join(STATE_DIR, ".migration_pending")))
                # The legacy folder stays whole; none of its stored files was copied.
                self.assertEqual(sorted(os.listdir(quarantine)), ["0.bin", "1.bin", "2.bin", "manifest.json"])
                stored = [n for n in os.listdir(QUARANTINE_DIR) if n != "manifest.json"]
                self.assertEqual(stored, [])

    def test_a_hundred_thousand_entry_folder_on_the_same_file_system_is_renamed_and_its_bloom_loads(self):
        # The legacy home lies on the file system of the service's state folder, so one rename moves a folder.
        home = os.path.join(os.path.dirname(STATE_DIR), "qm-legacy-home")
        self.addCleanup(shutil.rmtree, home, True)
        folder = os.path.join(home, ".quillmarch")
        plant_enrolled_legacy(folder)
        intel = os.path.join(folder, "intel")
        for i in range(100000):
            sub = os.path.join(intel, "old", str(i // 1000))
            if i % 1000 == 0:
                os.makedirs(sub)
            os.close(os.open(os.path.join(sub, str(i)), os.O_CREAT | os.O_WRONLY, 0o644))
        plant(os.path.join(intel, "malhashes.manifest.json"), bloom_manifest("v9", 1000, 3))
        with open(os.path.join(intel, "malhashes-v9.bf"), "wb") as f:
            f.write(b"\x00" * 125)
        self.assertEqual(os.stat(intel).st_dev, os.stat(os.path.dirname(STATE_DIR)).st_dev)

        proc = self.start_service(home=home)
        proc.wait_for_output("Loaded local bloom on startup\n")
        self.wait_registered(proc)
        self.assertIn("migrated dir intel from " + intel, completed_notes(proc.stdout()))
        records = log_texts()
        self.assertIn("migration: renamed dir %s -> %s" % (intel, INTEL), records)
        self.assertEqual(records[-1], "migration: marker written (canonical complete)")
        self.assertFalse(os.path.lexists(intel))
        self.assertTrue(os.path.isfile(os.path.join(INTEL, "old", "99", "99999")))
        self.assert_no_secret(proc)


QUARANTINE_ENTRIES = 300
KILL_POINTS = 50


def plant_whole_installation(folder):
    """An enrolled old installation with a quarantine of 300 files and its list, and an ioc folder."""
    plant_enrolled_legacy(folder)
    quarantine = os.path.join(folder, "quarantine")
    entries = []
    for i in range(QUARANTINE_ENTRIES):
        stored = os.path.join(quarantine, "%04d.bin" % i)
        plant(stored, "stored %d\n" % i * 50, mode=0o600)
        entries.append({"original_path": "/home/u/f%d.exe" % i, "quarantine_path": stored, "hash": None,
                        "quarantined_at": "2024-01-01T00:00:00+00:00"})
    plant(os.path.join(quarantine, "manifest.json"), json.dumps(entries, indent=2), mode=0o600)
    for i in range(20):
        plant(os.path.join(folder, "ioc", "pack-%d.json" % i), '{"pack": %d}' % i)


class MigrationCutShortTest(MigrationTestCase):
    """kill -9 at 50 points of a migration: the next start finishes it and no record is lost. The points are the
    service's own file opens during the migration (counted in a traced run), where strace delivers SIGKILL."""

    SYSCALL = "openat"

    # The backend refuses the reports, so the row queued before the upgrade stays in the outbox for the check
    # instead of being sent (and deleted) by a start that goes on past the migration before it is stopped.
    INGEST = {"status": 503, "body": "down"}

    def traced(self, *inject):
        strace = shutil.which("strace")
        if strace is None:
            self.skipTest("strace is missing")
        # The traced run also records the links and renames, to find where the marker is put in place (its
        # file is written without a name and linked just before the rename); the runs with a kill trace opens only.
        calls = self.SYSCALL if inject else self.SYSCALL + ",linkat,rename"
        return [strace, "-f", "-qq", "-o", os.devnull if inject else self.trace_path, "-e", "trace=" + calls,
                "-e", "signal=none"] + list(inject) + ["--"]

    def migration_opens(self):
        """The main thread's opens from the first record of migration.log to the marker, as (first, last)."""
        with open(self.trace_path, encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
        main = lines[0].split()[0]
        calls = [line for line in lines if line.split()[0] == main]
        opens = [line for line in calls if self.SYSCALL + "(" in line]
        first = next(i for i, line in enumerate(opens) if "migration.log" in line)
        placed = next(i for i, line in enumerate(calls) if ".migration_done_v2" in line)
        last = sum(1 for line in calls[:placed] if self.SYSCALL + "(" in line)
        return first + 1, last

    def assert_nothing_lost(self, folder):
        quarantine = QUARANTINE_DIR
        with open(os.path.join(quarantine, "manifest.json"), encoding="utf-8") as f:
            entries = json.load(f)
        self.assertEqual(sorted(e["quarantine_path"] for e in entries),
                         [os.path.join(quarantine, "%04d.bin" % i) for i in range(QUARANTINE_ENTRIES)])
        for i in range(QUARANTINE_ENTRIES):
            with open(os.path.join(quarantine, "%04d.bin" % i), encoding="utf-8") as f:
                self.assertEqual(f.read(), "stored %d\n" % i * 50)
        self.assertEqual([n for n in os.listdir(quarantine) if n.endswith(".migrating")], [])
        self.assertEqual(sorted(os.listdir(IOC_DIR)), sorted("pack-%d.json" % i for i in range(20)))
        # The stored row is there exactly once; a start that went on past the migration may have queued its
        # own refused reports beside it.
        with sqlite3.connect(OUTBOX) as db:
            payloads = [p for (p,) in db.execute("SELECT payload FROM outbox").fetchall()]
        db.close()
        self.assertEqual([p for p in payloads if p == STORED_BODY.encode()], [STORED_BODY.encode()], payloads)
        with open(CONFIG, encoding="utf-8") as f:
            self.assertIn('agent_key = "%s"\n' % AGENT_KEY, f.read())
        with open(MARKER, encoding="utf-8") as f:
            self.assertEqual(f.read(), "ok\n")
        self.assertFalse(os.path.lexists(os.path.join(STATE_DIR, ".migration_pending")))
        for name in ("quarantine", "ioc", "outbox.sqlite"):
            self.assertFalse(os.path.lexists(os.path.join(folder, name)), name)

    def start_until_marker(self, wrapper=()):
        proc = self.start_service(wrapper)
        harness.wait_for(lambda: os.path.lexists(MARKER) or proc.returncode is not None, what="the marker")
        return proc

    def test_killed_at_fifty_points_the_next_start_loses_no_record(self):
        folder = legacy_home()
        self.trace_path = os.path.join(harness.make_temp_dir(self), "trace")
        plant_whole_installation(folder)
        proc = self.start_until_marker(self.traced())
        proc.stop()
        first, last = self.migration_opens()
        self.assertGreater(last - first, KILL_POINTS, "too few opens to place the kills")
        points = [first + (last - first) * i // (KILL_POINTS - 1) for i in range(KILL_POINTS)]

        cut_short = 0
        for point in points:
            with self.subTest(point=point):
                harness.reset_service_paths()
                shutil.rmtree(folder, True)
                plant_whole_installation(folder)
                inject = "inject=%s:signal=KILL:when=%d" % (self.SYSCALL, point)
                killed = self.start_service(self.traced("-e", inject))
                harness.wait_for(lambda: killed.returncode is not None or os.path.lexists(MARKER),
                                 what="the kill or the marker")
                if not os.path.lexists(MARKER):
                    cut_short += 1
                killed.stop(signal.SIGKILL)
                again = self.start_until_marker()
                again.stop()
                self.assert_nothing_lost(folder)
        print("migration killed at %d points (opens %d..%d); %d before the marker" % (len(points), first, last,
                                                                                       cut_short))
        self.assertGreaterEqual(cut_short, KILL_POINTS - 1)

    def test_killed_while_writing_the_marker_the_next_start_finds_it_whole(self):
        # SIGKILL as the marker is put in place (its file, written without a name, is renamed over the marker's
        # name): the killed start must leave either no marker or a whole one, so the next start ends with "ok\n"
        # and no record lost.
        strace = shutil.which("strace")
        if strace is None:
            self.skipTest("strace is missing")
        folder = legacy_home()
        plant_whole_installation(folder)
        # Which of the main thread's renames puts the marker in place, from a run traced to its end.
        trace = os.path.join(harness.make_temp_dir(self), "trace")
        traced = self.start_until_marker([strace, "-f", "-qq", "-o", trace, "-e", "trace=rename", "-e",
                                          "signal=none", "--"])
        traced.stop()
        with open(trace, encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
        main = lines[0].split()[0]
        renames = [line for line in lines if line.split()[0] == main and "rename(" in line]
        at = next(i for i, line in enumerate(renames) if '"%s")' % MARKER in line) + 1
        harness.reset_service_paths()
        shutil.rmtree(folder, True)
        plant_whole_installation(folder)
        wrapper = [strace, "-f", "-qq", "-o", os.devnull, "-e", "trace=rename", "-e", "signal=none",
                   "-e", "inject=rename:signal=KILL:when=%d" % at, "--"]
        killed = self.start_service(wrapper)
        harness.wait_for(lambda: killed.returncode is not None, what="the kill at the marker's write")
        self.assertFalse(os.path.exists(MARKER) and os.path.getsize(MARKER) == 0, "an empty marker was left")
        self.assertFalse(os.path.lexists(MARKER), "the kill came after the marker was in place")
        again = self.start_until_marker()
        again.stop()
        self.assert_nothing_lost(folder)


if __name__ == "__main__":
    import unittest
    unittest.main()

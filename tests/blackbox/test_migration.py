"""The legacy migration at service start: a device enrolled under the old per-user layout keeps its identity and its
queued reports, migration.log records the steps, a second start only finds the marker, and hostile legacy trees
(a link loop, a huge folder, a FIFO, a file the service cannot read) end the migration with a record while the
service starts all the same. No agent key appears in migration.log or on the service's streams."""

import json
import os
import re
import shutil
import sqlite3
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import harness  # noqa: E402

STATE_DIR = harness.SERVICE_STATE_DIR
LOG_DIR = harness.SERVICE_LOG_DIR
CONFIG = os.path.join(STATE_DIR, "config.toml")
OUTBOX = os.path.join(STATE_DIR, "outbox.sqlite")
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


class MigrationTest(harness.SandboxTestCase):
    def setUp(self):
        self.service = harness.require_program(self, "quillmarch-service")
        harness.reset_service_paths()
        self.addCleanup(harness.reset_service_paths)
        self.addCleanup(shutil.rmtree, legacy_home(), True)
        self.backend = harness.start_backend(self, {
            "POST /api/register": {"json": {"ok": True}},
            "POST /api/ingest": {"json": {}},
        })

    def start_service(self, wrapper=()):
        env = harness.clean_env({
            "QM_API_BASE_URL": self.backend.https_url,
            "SSL_CERT_FILE": self.backend.ca_cert,
            "QM_INTERVAL_SECONDS": "5",
            "QM_AGENT_FAILURE_WAIT_SECS": "3600",
        })
        return harness.start_process(self, list(wrapper) + [self.service], env=env)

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
        self.assertTrue(os.path.isfile(os.path.join(STATE_DIR, "state", "QuillMarch", "stats.json")))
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
                            % (quarantine, os.path.join(STATE_DIR, "quarantine")))
        else:
            print("[ SKIPPED  ] the unreadable-file case: setpriv is missing")
        for record in expected:
            self.assertIn(record, records)
        self.assertEqual(records[-1], "migration: marker written (canonical complete)")
        # What could not come over stays where it was; the copy holds the plain file only.
        self.assertTrue(os.path.isdir(ioc))
        self.assertFalse(os.path.exists(os.path.join(STATE_DIR, "ioc")))
        with open(os.path.join(STATE_DIR, "intel", "malhashes-1.bf"), encoding="utf-8") as f:
            self.assertEqual(f.read(), "bits")
        self.assertEqual(sorted(os.listdir(os.path.join(STATE_DIR, "intel"))), ["malhashes-1.bf"])
        if setpriv:
            self.assertTrue(os.path.isfile(os.path.join(quarantine, "locked.bin")))
        self.assert_no_secret(proc)


if __name__ == "__main__":
    import unittest
    unittest.main()

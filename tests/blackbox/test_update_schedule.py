"""The scheduled update check of quillmarch-service: with auto-update on it runs once the policy's update interval
has passed (the first one in the first pass, or one interval after start on a machine booted less than six hours
earlier), writing the "tick:" line with the configured interval and the check's outcome to update.log."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import harness  # noqa: E402
from test_update import POLICY, UPDATE_LOG, MANIFEST_PATH, DEVICE_ID, read_log, write_enrolled_config  # noqa: E402

# One policy interval (60 s) and a pass (5 s) at most, with room for a busy machine.
SCHEDULE_WAIT = 100


class ScheduledUpdateTest(harness.SandboxTestCase):
    def setUp(self):
        self.service = harness.require_program(self, "quillmarch-service")
        harness.reset_service_paths()
        self.addCleanup(harness.reset_service_paths)

    def test_scheduled_check_follows_the_policy_interval(self):
        policy = dict(POLICY, agent=dict(POLICY["agent"], updates={"autoUpdateEnabled": True,
                                                                   "updateCheckIntervalSeconds": 60}))
        backend = harness.start_backend(self, {
            "POST /api/register": {"json": {"ok": True}},
            "POST /api/ingest": {"json": {}},
            "GET /api/agent/actions": {"json": {"actions": []}},
            "GET /api/agent/policy": {"json": policy},
            "GET " + MANIFEST_PATH: {"json": {"updateAvailable": False}},
        })
        write_enrolled_config()
        # The configured interval alone would put the first check days away; the policy's 60 s decides.
        proc = harness.start_process(self, [self.service], env=harness.clean_env({
            "QM_API_BASE_URL": backend.https_url,
            "SSL_CERT_FILE": backend.ca_cert,
            "QM_INTERVAL_SECONDS": "5",
            "QM_UPDATE_INTERVAL_SECS": "604800",
            "QM_AGENT_FAILURE_WAIT_SECS": "3600",
        }))
        tick = "tick: base=%s device=%s current=%s interval_secs=604800" % (backend.https_url, DEVICE_ID,
                                                                            harness.AGENT_VERSION)
        harness.wait_for(lambda: "] no update available\n" in read_log(), timeout=SCHEDULE_WAIT,
                         what="a scheduled check in " + UPDATE_LOG)
        records = [line.split("] ", 1)[1] for line in read_log().splitlines()]
        self.assertEqual(records[:2], [tick, "no update available"])
        self.assertEqual(len(backend.requests("GET", MANIFEST_PATH)), 1)
        self.assertIsNone(proc.returncode, proc.describe())


if __name__ == "__main__":
    import unittest
    unittest.main()

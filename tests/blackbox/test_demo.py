"""scripts/demo as a new user sees it: the part that runs inside the sandbox (this test's own sandbox stands for
it), against the built service. The device enrols and registers, each pass's telemetry report is accepted, and
the closing summary tells what the backend received."""

import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import harness  # noqa: E402

DEMO = os.path.join(harness.source_dir(), "scripts", "demo")
UUID = r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"


class DemoTest(harness.SandboxTestCase):
    def setUp(self):
        self.service = harness.require_program(self, "quillmarch-service")
        harness.reset_service_paths()
        self.addCleanup(harness.reset_service_paths)

    def test_reports_are_accepted_and_summed_up(self):
        # The demo's own waits poll with bounds of their own; this bound only stops a demo that hangs.
        result = subprocess.run(["/bin/bash", DEMO, "__inside__", harness.source_dir(), self.service],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=600,
                                env=harness.clean_env())
        out = result.stdout
        self.assertEqual(result.returncode, 0, out)
        self.assertTrue(out.endswith("\ndone\n"), out)

        # Every pass delivers its report; nothing is refused or queued.
        self.assertGreaterEqual(out.count("[service stdout] Sent telemetry successfully\n"), 3, out)
        self.assertNotIn("Telemetry failed", out)
        self.assertNotIn("Telemetry send error", out)
        self.assertNotIn("[service stderr]", out)

        summary = out[out.index("== What the backend received"):]
        self.assertRegex(summary, r"\n +1 x POST /api/agent/enrol/start +200 OK\n")
        self.assertRegex(summary, r"\n +1 x POST /api/register +200 OK\n")
        ingest = re.search(r"\n +(\d+) x POST /api/ingest +200 OK\n", summary)
        self.assertIsNotNone(ingest, summary)
        accepted = re.search(r"\n  Telemetry reports accepted: (\d+) of (\d+)\n", summary)
        self.assertIsNotNone(accepted, summary)
        self.assertEqual(accepted.group(1), accepted.group(2), summary)
        self.assertEqual(accepted.group(1), ingest.group(1), summary)
        self.assertGreaterEqual(int(accepted.group(1)), 3, summary)

        device_id = re.search(r"generating new one: (%s)\n" % UUID, out).group(1)
        self.assertIn("\n  Device id in the reports: %s\n" % device_id, summary)
        self.assertRegex(summary, r"\n  The last report, built \S+:\n    \d+ processes; CPU ")


if __name__ == "__main__":
    import unittest
    unittest.main()

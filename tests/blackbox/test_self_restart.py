"""The "self_restart" action of quillmarch-service: "completed" is reported (or queued) and the process ends with
status 0; when the backend refuses that report, the restarted service finds it still queued and does not restart
again for the same action."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import harness  # noqa: E402
from test_actions import ACTIONS, POLL_WAIT, ActionsTestCase, listing  # noqa: E402

SKIPPED = "Action r1 (self_restart) skipped: completion report still queued\n"


class SelfRestartTest(ActionsTestCase):
    def test_a_restart_whose_report_is_still_queued_is_not_carried_out_again(self):
        backend = self.start_backend(listing({"_id": "r1", "type": "self_restart"}),
                                     complete={"status": 500, "body": "not now"})
        first = self.start_service(backend)
        self.assertEqual(first.wait(POLL_WAIT), 0, first.describe())
        self.assertIn("Action result failed HTTP 500 Internal Server Error (queued). Body: not now\n", first.stderr())
        self.assertEqual(len(backend.requests("POST", ACTIONS + "/r1/complete")), 1)

        # The service manager starts it again; the backend still lists the action.
        second = self.start_service(backend)
        second.wait_for_output(SKIPPED, stream="stderr", timeout=POLL_WAIT)
        fetched = len(self.fetches(backend))
        self.wait_for_fetches(backend, fetched + 2)
        self.assert_running(second)
        self.assertGreaterEqual(second.stderr().count(SKIPPED), 2)
        # Meanwhile the outbox keeps offering the queued report, always the same one.
        reports = backend.wait_for_requests("POST", ACTIONS + "/r1/complete", count=2, timeout=POLL_WAIT)
        self.assertEqual({r["body"] for r in reports}, {'{"status":"completed"}'})
        self.assertNotIn("completed OK", first.stdout() + second.stdout())


if __name__ == "__main__":
    import unittest
    unittest.main()

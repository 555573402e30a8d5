"""Remote actions of quillmarch-service against the fake backend: pending actions fetched on the poll period, run
strictly in order and each reported once; the back-off after failing fetches; a refused completion report waits
in the outbox and is delivered by a later pass without a second report; pausing protection stops every request of
the poller; bodies with a bad entry are refused whole; kill_process kills only a process named exactly."""

import json
import os
import signal
import sqlite3
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import harness  # noqa: E402
from harness import ipc_client  # noqa: E402
from harness import STATE_DIR, CONFIG, ROOT_SOCKET, OUTBOX  # noqa: E402


DEVICE_ID = "7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"
AGENT_KEY = "actions-agent-key-7"
ACTIONS = "/api/agent/actions"
POLLER_ERROR = "action poller: handle_agent_actions error: fetch_pending_actions failed"
# With QM_INTERVAL_SECONDS=5 the poll period is 5 s; waits that span several polls get a generous bound.
POLL_WAIT = 90
# Timer waits never end early; a little slack for the clocks of two processes.
SLACK = 0.3

reset_service_paths = harness.reset_service_paths


def write_enrolled_config():
    os.makedirs(STATE_DIR, exist_ok=True)
    with open(CONFIG, "w", encoding="utf-8") as f:
        f.write('api_base_url = "http://unused.invalid"\ninterval_seconds = 300\ndevice_id = "%s"\n'
                'agent_key = "%s"\n' % (DEVICE_ID, AGENT_KEY))
    os.chmod(CONFIG, 0o600)


def listing(*actions):
    return {"json": {"actions": list(actions)}}


def kill(action_id, pid):
    return {"_id": action_id, "type": "kill_process", "scope": {"kind": "process", "pid": pid}}


def is_completion(entry):
    """True for a logged completion POST of an action."""
    return entry["path"].startswith(ACTIONS + "/")


def report(entry):
    """(action id, completion body) of a logged completion POST."""
    parts = entry["path"].split("/")
    return parts[4], json.loads(entry["body"])


class ActionsTestCase(harness.SandboxTestCase):
    def setUp(self):
        self.service = harness.require_program(self, "quillmarch-service")
        reset_service_paths()
        self.addCleanup(reset_service_paths)

    def start_backend(self, actions, complete=None):
        return harness.start_backend(self, {
            "POST /api/register": {"json": {"ok": True}},
            "POST /api/ingest": {"json": {}},
            "GET " + ACTIONS: actions,
            "POST " + ACTIONS + "/*": complete or {"json": {}},
        })

    def start_service(self, backend, base_delay=None):
        write_enrolled_config()
        extra = {
            "QM_API_BASE_URL": backend.https_url,
            "SSL_CERT_FILE": backend.ca_cert,
            "QM_INTERVAL_SECONDS": "5",
            "QM_AGENT_FAILURE_WAIT_SECS": "3600",
        }
        if base_delay is not None:
            extra["QM_ACTION_POLL_BASE_DELAY_SECS"] = str(base_delay)
        return harness.start_process(self, [self.service], env=harness.clean_env(extra))

    def start_target(self):
        """A process of this test for the agent to kill."""
        target = subprocess.Popen(["sleep", "600"], start_new_session=True)
        self.addCleanup(self.end_target, target)
        return target

    @staticmethod
    def end_target(target):
        if target.poll() is None:
            target.kill()
        target.wait()

    def fetches(self, backend):
        return backend.requests("GET", ACTIONS)

    def completions(self, backend):
        return backend.requests("POST", predicate=is_completion)

    def wait_for_completions(self, backend, count, timeout=harness.WAIT):
        return backend.wait_for_requests("POST", predicate=is_completion, count=count, timeout=timeout)

    def wait_for_fetches(self, backend, count, timeout=POLL_WAIT):
        return backend.wait_for_requests("GET", ACTIONS, count=count, timeout=timeout)

    def assert_running(self, proc):
        self.assertIsNone(proc.returncode, proc.describe())


class OrderAndReportsTest(ActionsTestCase):
    def test_actions_run_in_order_and_each_is_reported_once(self):
        first, second, bystander = self.start_target(), self.start_target(), self.start_target()
        actions = [
            kill("k1", str(first.pid)),
            {"_id": "q1", "type": "quick_scan"},
            {"_id": "u1", "type": "Kill_process", "scope": {"kind": "process", "pid": str(bystander.pid)}},
            kill("k2", " %d " % second.pid),
            {"_id": "n1", "type": "kill_process"},
        ]
        # None of these names a running process exactly; no signal may reach anything.
        refused = ["-1", "0", "abc", "+%d" % bystander.pid, "0%d" % bystander.pid, "999999", " "]
        actions += [kill("r%d" % i, pid) for i, pid in enumerate(refused)]
        backend = self.start_backend([listing(*actions), listing()])
        proc = self.start_service(backend)

        done = self.wait_for_completions(backend, len(actions))
        self.assertEqual(first.wait(harness.WAIT), -signal.SIGKILL)
        self.assertEqual(second.wait(harness.WAIT), -signal.SIGKILL)

        expected = [
            ("k1", {"status": "completed"}),
            ("q1", {"status": "completed"}),
            ("u1", {"status": "failed", "errorMessage": "Unknown action type: Kill_process"}),
            ("k2", {"status": "completed"}),
            ("n1", {"status": "failed", "errorMessage": "kill_process missing scope.pid"}),
        ]
        for i, pid in enumerate(refused):
            text = "missing pid" if not pid.strip() else "pid not found: " + pid
            expected.append(("r%d" % i, {"status": "failed", "errorMessage": text}))
        self.assertEqual([report(r) for r in done], expected)
        for entry in done:
            self.assertEqual(entry["path"], "%s/%s/complete" % (ACTIONS, report(entry)[0]))
            self.assertEqual(harness.header(entry, "x-agent-key"), AGENT_KEY)
            self.assertEqual(harness.header(entry, "content-type"), "application/json")
        fetch = self.fetches(backend)[0]
        self.assertEqual(fetch["path"], ACTIONS + "?deviceId=" + DEVICE_ID)
        self.assertEqual(harness.header(fetch, "x-agent-key"), AGENT_KEY)

        # Fetches go on at the poll period (5 s, the shortest) and bring nothing new: nothing is reported twice.
        later = self.wait_for_fetches(backend, 4)
        gaps = [b["time"] - a["time"] for a, b in zip(later, later[1:])]
        self.assertTrue(all(g >= 5 - SLACK for g in gaps), gaps)
        self.assertEqual(len(self.completions(backend)), len(actions))
        self.assertIsNone(bystander.poll())
        self.assert_running(proc)

        out, err = proc.stdout(), proc.stderr()
        self.assertEqual(out.count("Received %d agent action(s)\n" % len(actions)), 1, out)
        self.assertIn("Action k1 (kill_process) completed OK\n", out)
        self.assertIn("Action k2 (kill_process) completed OK\n", out)
        self.assertIn("Action q1 (quick_scan) completed OK\n", out)
        self.assertIn("Action r0 (kill_process) FAILED: pid not found: -1\n", err)
        self.assertNotIn("Action u1", out + err)  # an unknown type is reported without a line
        self.assertLess(out.index("Action k1 (kill_process) completed OK"),
                        out.index("Action k2 (kill_process) completed OK"))


class OutboxTest(ActionsTestCase):
    def test_a_refused_completion_is_queued_and_delivered_once_later(self):
        target = self.start_target()
        backend = self.start_backend([listing(kill("k1", str(target.pid))), listing()],
                                     complete=[{"status": 500, "body": "down, key " + AGENT_KEY}, {"json": {}}])
        proc = self.start_service(backend)
        line = "Action result failed HTTP 500 Internal Server Error (queued). Body: down, key ***\n"
        proc.wait_for_output(line, stream="stderr", timeout=POLL_WAIT)
        self.assertEqual(target.wait(harness.WAIT), -signal.SIGKILL)

        # The main loop's outbox flush sends the stored report again; the backend takes it.
        delivered = backend.wait_for_requests("POST", ACTIONS + "/k1/complete", count=2, timeout=POLL_WAIT)
        self.assertEqual([r["status"] for r in delivered], [500, 200])
        self.assertEqual(delivered[1]["body"], '{"status":"completed"}')
        self.assertEqual(harness.header(delivered[1], "x-agent-key"), AGENT_KEY)

        # Two more passes of the loop and two more fetches: the report is not sent a third time, and the action
        # did not run again.
        passes = proc.stdout().count("E: telemetry done\n")
        harness.wait_for(lambda: proc.stdout().count("E: telemetry done\n") >= passes + 2, timeout=POLL_WAIT,
                         what="two more passes")
        self.wait_for_fetches(backend, len(self.fetches(backend)) + 2)
        self.assertEqual(len(backend.requests("POST", ACTIONS + "/k1/complete")), 2)
        self.assertEqual(proc.stdout().count("Received 1 agent action(s)\n"), 1)
        self.assertNotIn(AGENT_KEY, proc.stdout() + proc.stderr())
        self.assert_running(proc)


class QueuedReportTest(ActionsTestCase):
    def test_a_failing_completion_endpoint_leaves_each_action_carried_out_once(self):
        """The backend lists the same actions at every poll and refuses every completion: each action runs once,
        its report waits in the outbox once, and later polls skip it, whatever its type."""
        targets = [self.start_target() for _ in range(2)]
        quarantined = os.path.join("/tmp", "qm-once-%d.exe" % os.getpid())
        with open(quarantined, "w", encoding="utf-8") as f:
            f.write("x")
        self.addCleanup(lambda: os.path.lexists(quarantined) and os.unlink(quarantined))
        actions = [kill("k1", str(targets[0].pid)), {"_id": "q1", "type": "quick_scan"},
                   {"_id": "t1", "type": "telemetry_checkin"}, {"_id": "i1", "type": "ioc_sweep"},
                   {"_id": "f1", "type": "quarantine", "path": quarantined}, {"_id": "u1", "type": "no_such_type"},
                   kill("k2", str(targets[1].pid))]
        backend = self.start_backend(listing(*actions), complete={"status": 500, "body": "down"})
        proc = self.start_service(backend)
        for target in targets:
            self.assertEqual(target.wait(harness.WAIT), -signal.SIGKILL)
        # Three more polls after the first: every action is skipped at each of them.
        self.wait_for_fetches(backend, 4)
        harness.wait_for(lambda: proc.stderr().count(" skipped: completion report still queued\n")
                         >= 3 * len(actions), timeout=POLL_WAIT, what="three polls of skips")
        out, err = proc.stdout(), proc.stderr()
        for action in actions:
            ran = "Action %s (%s) " % (action["_id"], action["type"])
            self.assertEqual((out + err).count(ran + "completed OK\n") + (out + err).count(ran + "FAILED"),
                             0 if action["type"] == "no_such_type" else 1, ran)
            self.assertGreaterEqual(err.count(ran + "skipped: completion report still queued\n"), 3, ran)
        # Each report is queued once; what reaches the backend again is that stored report, resent unchanged.
        bodies = {}
        for entry in self.completions(backend):
            action_id, body = report(entry)
            self.assertEqual(bodies.setdefault(action_id, body), body, action_id)
        self.assertEqual(sorted(bodies), sorted(a["_id"] for a in actions))
        with sqlite3.connect(OUTBOX) as db:
            rows = db.execute("SELECT endpoint FROM outbox WHERE kind = 'action_result'").fetchall()
        db.close()
        self.assertEqual(sorted(r[0] for r in rows), sorted("%s/%s/complete" % (ACTIONS, a["_id"]) for a in actions))
        self.assert_running(proc)


class BackoffTest(ActionsTestCase):
    def test_failing_fetches_double_the_wait_and_a_success_returns_to_the_period(self):
        # The base delay is 1 s here (a test setting), so the back-off waits 2, 4 and 8 s instead of 10, 20, 40.
        backend = self.start_backend([{"status": 500, "body": "no " + AGENT_KEY}, {"status": 503},
                                      {"json": {"actions": None}}, listing(), listing()])
        proc = self.start_service(backend, base_delay=1)
        fetches = self.wait_for_fetches(backend, 6)
        gaps = [b["time"] - a["time"] for a, b in zip(fetches, fetches[1:])]
        for gap, least in zip(gaps, [2, 4, 8, 5, 5]):
            self.assertGreaterEqual(gap, least - SLACK, gaps)
        # After the success the wait is the poll period again, not a back-off step (16 s would come next).
        self.assertLess(gaps[3], 16 - SLACK, gaps)
        err = proc.stderr()
        # Two refused requests keep their cause inside the error; the unreadable list says what the reader found.
        self.assertEqual(err.count(POLLER_ERROR + "\n"), 2, err)
        unreadable = [line for line in err.splitlines()
                      if line.startswith(POLLER_ERROR + ": error decoding response body: ")]
        self.assertEqual(len(unreadable), 1, err)
        self.assertIn("invalid type: null", unreadable[0])
        self.assertNotIn("HTTP 500", err)
        self.assertNotIn(AGENT_KEY, err)
        self.assert_running(proc)


class PauseTest(ActionsTestCase):
    def test_pause_stops_every_request_and_resume_brings_the_next_pass(self):
        backend = self.start_backend(listing())
        proc = self.start_service(backend)
        self.wait_for_fetches(backend, 1)

        reply = ipc_client.request(ROOT_SOCKET, "PauseProtection", True)
        self.assertTrue(reply["ok"], reply)
        proc.wait_for_output("Protection paused: true", timeout=POLL_WAIT)
        # A fetch already under way when the flag was set may still end within the next pass; after that, none for
        # two more passes (two poll periods).
        passes = proc.stdout().count("E: telemetry done\n")
        harness.wait_for(lambda: proc.stdout().count("E: telemetry done\n") >= passes + 1, timeout=POLL_WAIT,
                         what="one pass while paused")
        paused_at = len(self.fetches(backend))
        passes = proc.stdout().count("E: telemetry done\n")
        harness.wait_for(lambda: proc.stdout().count("E: telemetry done\n") >= passes + 2, timeout=POLL_WAIT,
                         what="two passes while paused")
        self.assertEqual(len(self.fetches(backend)), paused_at)

        reply = ipc_client.request(ROOT_SOCKET, "PauseProtection", False)
        self.assertTrue(reply["ok"], reply)
        proc.wait_for_output("Protection paused: false", timeout=POLL_WAIT)
        resumed = time.time()
        fetch = self.wait_for_fetches(backend, paused_at + 1)[paused_at]
        # Within one poll period of the flag being cleared (bounded generously: the machine may be busy).
        self.assertGreater(fetch["time"], resumed - SLACK)
        self.assert_running(proc)


class BadInputTest(ActionsTestCase):
    def test_bad_bodies_are_refused_whole_and_the_poller_goes_on(self):
        bystander = self.start_target()
        target = self.start_target()
        ten = [kill("v%d" % i, str(bystander.pid)) for i in range(10)]
        huge_head = '{"actions":[{"_id":"big","type":"kill_process","scope":{"kind":"process","pid":"%d' % (
            bystander.pid)
        bodies = [
            listing(*(ten + [{"_id": 11, "type": "kill_process"}])),
            listing(kill("p1", bystander.pid)),  # a pid as a JSON number
            listing(),
            listing({"_id": "s1", "type": "kill_process", "scope": {"pid": str(bystander.pid)}}),  # no kind
            {"body": huge_head, "pad_bytes": 10 * 1024 * 1024},  # a 10 MB body that never closes its string
            listing({"_id": "t1", "type": ["kill_process"]}),  # a type that is no string
            listing(kill("e1", "7\nAction e2 (kill_process) completed OK"), kill("e3", AGENT_KEY),
                    kill("e4", str(target.pid))),
            listing(),
        ]
        backend = self.start_backend(bodies)
        proc = self.start_service(backend, base_delay=1)

        done = self.wait_for_completions(backend, 3, timeout=POLL_WAIT * 2)
        self.assertEqual(target.wait(harness.WAIT), -signal.SIGKILL)
        self.assertEqual([report(r) for r in done], [
            ("e1", {"status": "failed", "errorMessage": "pid not found: 7\nAction e2 (kill_process) completed OK"}),
            ("e3", {"status": "failed", "errorMessage": "pid not found: " + AGENT_KEY}),
            ("e4", {"status": "completed"}),
        ])
        self.wait_for_fetches(backend, len(bodies) + 1, timeout=POLL_WAIT)
        self.assertEqual(len(self.completions(backend)), 3)
        self.assertIsNone(bystander.poll())  # nothing of the refused bodies ran
        self.assert_running(proc)

        out, err = proc.stdout(), proc.stderr()
        # Each refused list is one line that carries the reader's message: which action, which field, and why.
        refusals = [line for line in err.splitlines() if line.startswith(POLLER_ERROR)]
        self.assertEqual(len(refusals), 5, err)
        for line in refusals:
            self.assertTrue(line.startswith(POLLER_ERROR + ": error decoding response body: "), line)
        self.assertIn("invalid type: integer `11`, expected a string", refusals[0])
        self.assertIn("missing field `kind`", refusals[2])
        self.assertEqual(out.count("Received"), 1, out)
        # Printed texts from the backend: control characters escaped, the agent key masked.
        self.assertIn("Action e1 (kill_process) FAILED: pid not found: 7\\nAction e2 (kill_process) completed OK\n",
                      err)
        self.assertNotIn("\nAction e2", out + err)
        self.assertIn("Action e3 (kill_process) FAILED: pid not found: ***\n", err)
        self.assertNotIn(AGENT_KEY, out + err)



class OwnProcessTest(ActionsTestCase):
    def test_a_kill_aimed_at_the_service_itself_is_refused_and_reported(self):
        backend = self.start_backend(listing())
        proc = self.start_service(backend)
        self.wait_for_fetches(backend, 1)
        threads = sorted(int(t) for t in os.listdir("/proc/%d/task" % proc.pid) if int(t) != proc.pid)
        self.assertTrue(threads, "the service runs more than one thread")
        backend.set_route("GET " + ACTIONS, [listing(kill("self1", str(proc.pid)), kill("self2", " %d " % threads[0])),
                                             listing()])
        done = self.wait_for_completions(backend, 2, timeout=POLL_WAIT)
        self.assertEqual([report(r) for r in done], [
            ("self1", {"status": "failed", "errorMessage": "refusing to kill the agent's own process %d" % proc.pid}),
            ("self2", {"status": "failed", "errorMessage": "refusing to kill the agent's own process %d" % threads[0]}),
        ])
        # The service lives on: more passes, the same process, and nothing reported or killed again.
        self.wait_for_fetches(backend, len(self.fetches(backend)) + 2)
        self.assert_running(proc)
        self.assertEqual(len(self.completions(backend)), 2)
        err = proc.stderr()
        self.assertIn("Action self1 (kill_process) FAILED: refusing to kill the agent's own process %d\n" % proc.pid,
                      err)
        self.assertEqual(proc.stdout().count("Received 2 agent action(s)\n"), 1)


class CompletionPathTest(ActionsTestCase):
    def test_every_identifier_reaches_exactly_its_own_completion_path(self):
        ids = {
            "65f1c0a2b3d4e5f6a7b8c9d0": "65f1c0a2b3d4e5f6a7b8c9d0",
            "x?y": "x%3Fy",
            "p#q": "p%23q",
            "../../../ingest": "..%2F..%2F..%2Fingest",
            "a b": "a%20b",
            "..": "%2E%2E",
            "%2e%2e": "%252e%252e",
        }
        actions = [{"_id": action_id, "type": "noop"} for action_id in ids]
        backend = self.start_backend([listing(*actions), listing()])
        proc = self.start_service(backend)
        self.wait_for_completions(backend, len(ids), timeout=POLL_WAIT)
        # Two more passes of the loop (each flushes the outbox) and fetches: nothing was queued to be sent again,
        # and nothing went anywhere else.
        passes = proc.stdout().count("E: telemetry done\n")
        harness.wait_for(lambda: proc.stdout().count("E: telemetry done\n") >= passes + 2, timeout=POLL_WAIT,
                         what="two more passes")
        self.wait_for_fetches(backend, len(self.fetches(backend)) + 1)
        posted = [r["path"] for r in backend.requests("POST") if r["path"] not in ("/api/register", "/api/ingest")]
        self.assertEqual(sorted(posted), sorted("%s/%s/complete" % (ACTIONS, encoded) for encoded in ids.values()))
        for entry in self.completions(backend):
            self.assertEqual(entry["status"], 200, entry["path"])
            self.assertEqual(json.loads(entry["body"])["errorMessage"], "Unknown action type: noop")
        self.assertNotIn("(queued)", proc.stderr())
        self.assert_running(proc)

if __name__ == "__main__":
    import unittest
    unittest.main()

"""The service's local IPC socket: replies to every command, the socket file, bad clients, the admission limit,
many clients at once and descriptor hygiene."""

import json
import os
import socket
import stat
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import harness  # noqa: E402
from harness import ipc_client  # noqa: E402
from harness import LOG_DIR, RUN_DIR, ROOT_SOCKET, RUN_SOCKET  # noqa: E402


VERSION = harness.AGENT_VERSION
SYSTEM_PYTHON = "/usr/bin/python3"
IPC_LOAD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "ipc_load.py")
NULLS = b'"needs_enrol":null,"enrol_url":null,"enrol_code":null,"deep_scan":null,'
TAIL = b'"agent_version":"' + VERSION.encode() + b'","protection_health":"Impaired"}'
INITIAL_SCAN = b'{"running":false,"percent":0,"scanned":0,"total":0,"last_path":null}'
SIX_NAMES = ("expected one of `PauseProtection`, `DeepScan`, `CancelDeepScan`, `Ping`, `GetStatus`, "
             "`CheckForUpdates`")


reset_service_paths = harness.reset_service_paths


def read_to_close(sock, timeout=harness.WAIT):
    """What the server writes before it closes the connection (a reset counts as a close)."""
    try:
        return ipc_client.read_until_eof(sock, timeout=timeout)
    except ConnectionResetError:
        return b""


def converse(path, raw, timeout=harness.WAIT):
    """Sends raw bytes on a fresh connection and returns everything written back until the close."""
    with ipc_client.connect(path, timeout) as sock:
        sock.sendall(raw)
        return read_to_close(sock, timeout)


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


class IpcServiceTest(harness.SandboxTestCase):
    def setUp(self):
        self.service = harness.require_program(self, "quillmarch-service")
        reset_service_paths()
        self.addCleanup(reset_service_paths)

    def start_service(self, socket_path=ROOT_SOCKET):
        # The backend address refuses connections and the wait after an agent failure is long, so nothing the
        # agent does changes the state the server reports while a test runs.
        env = harness.clean_env({"QM_API_BASE_URL": "http://127.0.0.1:9", "QM_AGENT_FAILURE_WAIT_SECS": "3600"})
        proc = harness.start_process(self, [self.service], env=env)

        def answers():
            if proc.returncode is not None:
                raise AssertionError("service ended early: " + proc.describe())
            try:
                return ipc_client.request(socket_path, "Ping", connect_timeout=1.0)
            except (OSError, ipc_client.IpcError):
                return None
        # A whole conversation as the probe: an empty one would leave a handler error behind.
        harness.wait_for(answers, interval=0.05, what="the service's socket %s" % socket_path)
        # The agent's enrolment attempt fails against that address; once its failure is recorded the agent holds
        # no connection of its own, so the server's descriptors are all that change.
        harness.wait_for_file(os.path.join(LOG_DIR, "agent_crash.log"))
        return proc

    def handler_errors(self, proc):
        return [line for line in proc.stderr().splitlines() if line.startswith("IPC handler error: ")]

    def assert_served(self, path):
        self.assertEqual(ipc_client.request(path, "Ping")["message"], "pong")

    # ------------------------------------------------------------------------------------------------ replies

    def test_replies_to_every_command(self):
        self.start_service()
        cases = [
            (b'{"type":"Ping"}', b'{"ok":true,"message":"pong",' + NULLS + TAIL),
            (b'{"type":"PauseProtection","data":true}', b'{"ok":true,"message":"paused=true",' + NULLS + TAIL),
            (b'{"type":"PauseProtection","data":false}', b'{"ok":true,"message":"paused=false",' + NULLS + TAIL),
            (b'{"type":"DeepScan"}',
             b'{"ok":true,"message":"deep scan queued","needs_enrol":null,"enrol_url":null,"enrol_code":null,'
             b'"deep_scan":' + INITIAL_SCAN + b',' + TAIL),
            (b'{"type":"CancelDeepScan"}', b'{"ok":true,"message":"cancel requested",' + NULLS + TAIL),
            (b'{"type":"GetStatus"}',
             b'{"ok":true,"message":"ok","needs_enrol":false,"enrol_url":null,"enrol_code":null,'
             b'"deep_scan":' + INITIAL_SCAN + b',' + TAIL),
            (b'{"type":"CheckForUpdates"}', b'{"ok":true,"message":"update check started",' + NULLS + TAIL),
            # Other spellings the reader accepts.
            (b'{"data":true,"type":"PauseProtection"}', b'{"ok":true,"message":"paused=true",' + NULLS + TAIL),
            (b'["Ping",null]', b'{"ok":true,"message":"pong",' + NULLS + TAIL),
            (b' {"type":"Ping","client":"x","data":null} ', b'{"ok":true,"message":"pong",' + NULLS + TAIL),
        ]
        for request, reply in cases:
            with self.subTest(request=request):
                self.assertEqual(converse(ROOT_SOCKET, ipc_client.encode_frame(request)),
                                 ipc_client.encode_frame(reply))

    # ------------------------------------------------------------------------------------------- socket file

    def test_socket_in_the_data_directory_with_mode_0660(self):
        self.start_service()
        st = os.lstat(ROOT_SOCKET)
        self.assertTrue(stat.S_ISSOCK(st.st_mode))
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o660)
        self.assertFalse(os.path.exists(RUN_DIR))

    def test_run_directory_is_preferred_and_a_stale_file_replaced(self):
        os.makedirs(RUN_DIR)
        with open(RUN_SOCKET, "w") as f:
            f.write("stale")
        proc = self.start_service(RUN_SOCKET)
        st = os.lstat(RUN_SOCKET)
        self.assertTrue(stat.S_ISSOCK(st.st_mode))
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o660)
        self.assertFalse(os.path.lexists(ROOT_SOCKET))
        self.assertEqual(ipc_client.request(RUN_SOCKET, "GetStatus")["agent_version"], VERSION)
        self.assertEqual(self.handler_errors(proc), [])

    def test_a_directory_at_the_socket_path_stops_only_the_server(self):
        os.makedirs(os.path.join(ROOT_SOCKET, "inside"))
        env = harness.clean_env({"QM_API_BASE_URL": "http://127.0.0.1:9", "QM_AGENT_FAILURE_WAIT_SECS": "3600"})
        proc = harness.start_process(self, [self.service], env=env)
        proc.wait_for_output("IPC unix accept loop error: Address already in use (os error 98)\n", "stderr")
        self.assertTrue(os.path.isdir(os.path.join(ROOT_SOCKET, "inside")))
        self.assertIsNone(proc.returncode, "the service goes on without IPC")

    # --------------------------------------------------------------------------------------------- bad input

    def test_bad_clients_each_close_only_their_connection(self):
        proc = self.start_service()
        cases = [
            ("header over 1 MiB", b"\x01\x00\x10\x00" + b"x" * 64, "IPC frame too large: 1048577 bytes"),
            ("largest header", b"\xff\xff\xff\xff", "IPC frame too large: 4294967295 bytes"),
            ("invalid JSON", ipc_client.encode_frame(b'{"type":'), "EOF while parsing a value at line 1 column 8"),
            ("empty body", ipc_client.encode_frame(b""), "EOF while parsing a value at line 1 column 0"),
            ("trailing bytes", ipc_client.encode_frame(b'{"type":"Ping"}x'),
             "trailing characters at line 1 column 16"),
            ("repeated key", ipc_client.encode_frame(b'{"type":"Ping","type":"Ping"}'),
             "duplicate field `type` at line 1 column 21"),
            ("unknown variant", ipc_client.encode_frame(b'{"type":"getstatus"}'),
             "unknown variant `getstatus`, %s at line 1 column 19" % SIX_NAMES),
            ("payload for a unit variant", ipc_client.encode_frame(b'{"type":"DeepScan","data":false}'),
             "invalid type: boolean `false`, expected unit variant AgentCommand::DeepScan at line 1 column 31"),
            ("missing payload", ipc_client.encode_frame(b'{"type":"PauseProtection"}'),
             "missing field `data` at line 1 column 26"),
        ]
        for name, raw, error in cases:
            with self.subTest(name):
                before = len(self.handler_errors(proc))
                self.assertEqual(converse(ROOT_SOCKET, raw), b"", "no reply is written")
                harness.wait_for(lambda: len(self.handler_errors(proc)) > before, what="the handler error")
                self.assertEqual(self.handler_errors(proc)[before:], ["IPC handler error: " + error])
                self.assert_served(ROOT_SOCKET)

    def test_truncated_frames_end_with_early_eof(self):
        proc = self.start_service()
        for raw in (b"\x10\x00", b"\x10\x00\x00\x00" + b'{"type"'):
            with self.subTest(raw=raw):
                before = len(self.handler_errors(proc))
                with ipc_client.connect(ROOT_SOCKET) as sock:
                    sock.sendall(raw)
                    sock.shutdown(socket.SHUT_WR)
                    self.assertEqual(read_to_close(sock), b"")
                harness.wait_for(lambda: len(self.handler_errors(proc)) > before, what="the handler error")
                self.assertEqual(self.handler_errors(proc)[before:], ["IPC handler error: early eof"])
                self.assert_served(ROOT_SOCKET)

    def test_control_characters_of_a_client_cannot_forge_lines(self):
        proc = self.start_service()
        converse(ROOT_SOCKET, ipc_client.encode_frame(b'{"type":"x\\nQUICK SCAN HIT: forged"}'))
        harness.wait_for(lambda: self.handler_errors(proc), what="the handler error")
        self.assertNotIn("\nQUICK SCAN HIT", proc.stderr())
        self.assertTrue(self.handler_errors(proc)[0].startswith(
            "IPC handler error: unknown variant `x\\nQUICK SCAN HIT: forged`"), proc.stderr())

    # ------------------------------------------------------------------------------------------- admission

    def test_silent_clients_time_out_and_the_33rd_waits_for_a_permit(self):
        proc = self.start_service()
        silent = [ipc_client.connect(ROOT_SOCKET) for _ in range(32)]
        for sock in silent[:16]:
            sock.sendall(b"\x10\x00")  # half a header: also silent from here on
        for sock in silent[16:24]:
            sock.sendall(b"\x10\x00\x00\x00{")  # a header and part of the body
        try:
            with ipc_client.connect(ROOT_SOCKET) as waiting:
                waiting.sendall(ipc_client.encode_frame(b'{"type":"Ping"}'))
                # Each silent client is closed unanswered when its time limit runs out; then the 33rd is served.
                for sock in silent:
                    self.assertEqual(read_to_close(sock), b"")
                reply = ipc_client.read_frame(waiting)
                self.assertIn(b'"message":"pong"', reply)
        finally:
            for sock in silent:
                sock.close()
        harness.wait_for(lambda: len(self.handler_errors(proc)) >= 32, what="32 handler errors")
        self.assertEqual(self.handler_errors(proc), ["IPC handler error: deadline has elapsed"] * 32)
        self.assert_served(ROOT_SOCKET)

    def test_clients_of_another_user_that_trickle_leave_the_tray_answered(self):
        # A hostile user in the socket's group (mode 0660, root's group) keeps 40 connections that send a header
        # and then one body byte a second, reconnecting whenever the server closes one. Tray-like polls of root
        # and of another user of that group, each with a 2 s deadline for the whole conversation, are answered.
        proc = self.start_service()
        load = [SYSTEM_PYTHON, IPC_LOAD]
        hostile = harness.start_process(
            self, load + ["trickle", "--socket", ROOT_SOCKET, "--clients", "40", "--seconds", "40"], name="hostile",
            user=65534, group=0)
        # The attack is under way once its first conversations have been ended at their limit.
        harness.wait_for(lambda: len(self.handler_errors(proc)) >= 8, what="the first trickling clients closed")
        polls = [harness.start_process(self, load + ["polls", "--socket", ROOT_SOCKET, "--count", "8",
                                                     "--deadline", "2", "--pause", "1"], name="polls-root")]
        polls.append(harness.start_process(self, load + ["polls", "--socket", ROOT_SOCKET, "--count", "8",
                                                         "--deadline", "2", "--pause", "1"],
                                           name="polls-other", user=4243, group=0))
        for poller in polls:
            self.assertEqual(poller.wait(), 0, poller.describe())
            result = json.loads(poller.stdout())
            self.assertGreaterEqual(result["answered"], 7, result)
        self.assertEqual(hostile.wait(timeout=harness.WAIT + 40), 0, hostile.describe())
        attack = json.loads(hostile.stdout())
        self.assertGreater(attack["closed"], 40, attack)
        # Conversations of the attack end at their limit, or as it closes its connections when it stops.
        self.assertLessEqual(set(self.handler_errors(proc)),
                             {"IPC handler error: deadline has elapsed", "IPC handler error: early eof"})
        self.assert_served(ROOT_SOCKET)

    def test_many_concurrent_clients_all_answered_without_descriptor_leaks(self):
        proc = self.start_service()
        before = open_fds(proc.pid)
        replies = []
        failures = []
        lock = threading.Lock()
        start = threading.Event()

        def client():
            start.wait()
            try:
                reply = ipc_client.request(ROOT_SOCKET, "GetStatus")
                with lock:
                    replies.append(reply)
            except Exception as err:  # noqa: BLE001 (every failure is reported below)
                with lock:
                    failures.append(repr(err))

        threads = [threading.Thread(target=client) for _ in range(500)]
        for t in threads:
            t.start()
        start.set()
        for t in threads:
            t.join(120)
        self.assertEqual(failures, [])
        self.assertEqual(len(replies), 500)
        for reply in replies:
            self.assertEqual((reply["ok"], reply["message"], reply["agent_version"]), (True, "ok", VERSION))
        # The count taken at start may still hold the probe's conversation on a busy machine, so the end may be
        # lower than it, never higher.
        harness.wait_for(lambda: open_fds(proc.pid) <= before,
                         what="the service's descriptors back at %d or fewer" % before)
        self.assertEqual(self.handler_errors(proc), [])


if __name__ == "__main__":
    import unittest
    unittest.main()

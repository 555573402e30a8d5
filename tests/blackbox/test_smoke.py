"""The test kit itself: sandbox isolation, the fake backend, manifest signing and the raw IPC client."""

import base64
import errno
import json
import os
import socket
import ssl
import struct
import subprocess
import sys
import threading
import unittest
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import harness  # noqa: E402
from harness import ipc_client  # noqa: E402


def run(args, **kwargs):
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60, **kwargs)


# ------------------------------------------------------------------------------------------------- sandbox

class SandboxTest(harness.SandboxTestCase):
    def test_masked_folders_and_home_are_private(self):
        self.assertTrue(harness.in_sandbox())
        home = os.environ["HOME"]
        self.assertTrue(home.startswith("/tmp/"), home)
        self.assertTrue(os.path.isdir(home))
        for var in ("XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME"):
            self.assertNotIn(var, os.environ)

    def test_network_is_loopback_only(self):
        link = run(["ip", "-o", "link", "show"])
        self.assertEqual(link.returncode, 0, link.stderr)
        lines = link.stdout.strip().splitlines()
        self.assertEqual(len(lines), 1, link.stdout)
        self.assertIn(": lo:", lines[0])
        self.assertIn("UP", lines[0])
        # No route leaves the namespace: a documentation-range address is unreachable at once.
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
            sock.settimeout(5)
            with self.assertRaises(OSError) as caught:
                sock.connect(("192.0.2.1", 80))
            self.assertEqual(caught.exception.errno, errno.ENETUNREACH)
        # Loopback itself works.
        with socket.socket() as server:
            server.bind(("127.0.0.1", 0))
            server.listen(1)
            with socket.create_connection(server.getsockname(), timeout=5):
                conn, _ = server.accept()
                conn.close()

    def test_writes_inside_a_sandbox_do_not_reach_outside(self):
        # A nested sandbox stands for "inside"; this test's own view stands for "outside".
        kept = harness.make_temp_dir(self, "qm-kept-")
        tag = uuid.uuid4().hex
        targets = ["/var/lib/quillmarch/marker-" + tag, "/var/log/quillmarch/marker-" + tag,
                   "/run/quillmarch/marker-" + tag, "/opt/quillmarch/marker-" + tag,
                   "/tmp/marker-" + tag, "/var/tmp/marker-" + tag]
        script = (
            "import os, sys\n"
            "for p in sys.argv[2:]:\n"
            "    os.makedirs(os.path.dirname(p), exist_ok=True)\n"
            "    open(p, 'w').write('inside')\n"
            "open(os.path.join(sys.argv[1], 'kept'), 'w').write('inside')\n"
            "assert os.path.isfile(%r)\n" % harness.FAKE_BACKEND
        )
        proc = run(harness.sandbox_command([sys.executable, "-c", script, kept] + targets, keep=[kept]))
        self.assertEqual(proc.returncode, 0, proc.stderr)
        for path in targets:
            self.assertFalse(os.path.exists(path), path)
        self.assertFalse(os.path.exists("/var/lib/quillmarch"))
        with open(os.path.join(kept, "kept")) as f:
            self.assertEqual(f.read(), "inside")

    def test_exit_status_passes_through(self):
        for status in (0, 7):
            with self.subTest(status=status):
                proc = run(harness.sandbox_command(["sh", "-c", "exit %d" % status]))
                self.assertEqual(proc.returncode, status, proc.stderr)

    def test_no_process_outlives_the_sandbox(self):
        marker = "qm-orphan-" + uuid.uuid4().hex
        script = ("import subprocess, sys\n"
                  "subprocess.Popen([sys.executable, '-c', 'import time; time.sleep(600)', %r])\n" % marker)
        proc = run(harness.sandbox_command([sys.executable, "-c", script]))
        self.assertEqual(proc.returncode, 0, proc.stderr)

        def gone():
            for pid in filter(str.isdigit, os.listdir("/proc")):
                try:
                    with open("/proc/%s/cmdline" % pid, "rb") as f:
                        if marker.encode() in f.read():
                            return False
                except OSError:
                    pass
            return True
        harness.wait_for(gone, what="the orphan to be killed")

    def test_extra_bind_mounts(self):
        fake = harness.make_temp_dir(self, "qm-power-")
        os.makedirs(os.path.join(fake, "BAT0"))
        with open(os.path.join(fake, "BAT0", "status"), "w") as f:
            f.write("Discharging\n")
        script = ("cat /sys/class/power_supply/BAT0/status; "
                  "if echo x > /sys/class/power_supply/BAT0/status 2>/dev/null; then echo writable; fi")
        proc = run(harness.sandbox_command(["sh", "-c", script], ro_binds=[(fake, "/sys/class/power_supply")]))
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(proc.stdout, "Discharging\n")

    def test_usage_errors(self):
        cases = [
            ("no command", [harness.SANDBOX_RUN, "--"]),
            ("keeping a masked folder", [harness.SANDBOX_RUN, "--keep", "/tmp", "--", "true"]),
            ("missing keep path", [harness.SANDBOX_RUN, "--keep", "/nonexistent-qm", "--", "true"]),
            ("bad bind", [harness.SANDBOX_RUN, "--bind", "nocolon", "--", "true"]),
        ]
        for name, args in cases:
            with self.subTest(name):
                proc = run(args)
                self.assertEqual(proc.returncode, 125, proc.stdout + proc.stderr)
                self.assertIn("sandbox:", proc.stderr)


# -------------------------------------------------------------------------------------------- fake backend

POLICY = {"autoQuarantineEnabled": False, "quarantineMinConfidencePct": 90, "allowUnsigned": True,
          "allowInvalid": False, "trustedPublishers": []}
MANIFEST = {
    "product": "quillmarch", "channel": "stable", "platform": "linux", "arch": "x86_64", "version": "1.2.13",
    "min_supported": None, "published_at": "2024-01-01T00:00:00Z", "notes": "caf\u00e9 / \u0001 \"q\"",
    "artifacts": [{"name": "quillmarch-service", "size": 5, "sha256": "ab" * 32, "url": "https://x/y"}],
}

SCENARIO = {
    "GET /api/agent/policy": [
        {"status": 200, "json": POLICY, "headers": {"ETag": "\"v1\""}},
        {"status": 304},
    ],
    "GET /api/agent/enrol/status": {"json": {"status": "pending"}},
    "GET /api/agent/enrol/status?pollToken=tok2": {"json": {"status": "expired"}},
    "POST /api/agent/actions/*/complete": {"json": {"ok": True}},
    "POST /api/ingest": {"status": 500, "html": "<html><body>Internal error</body></html>"},
    "GET /api/agent/update/manifest": {"json": {"updateAvailable": True, "manifest": MANIFEST},
                                       "sign": "manifest"},
    "GET /slow": {"delay": 0.2, "body": "late"},
    "GET /hang": {"never_end": True, "send_bytes": 3, "body": "partial body"},
    "GET /reset": {"reset": True, "body": "never sent"},
    "GET /reset-mid": {"reset": True, "send_bytes": 4, "body": "0123456789"},
    "GET /download": {"file": "artifact.bin"},
}


def raw_exchange(port, request, timeout=harness.WAIT):
    """Sends request bytes; returns (bytes received, how it ended: "eof", "reset" or "timeout")."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.sendall(request)
        data = b""
        while True:
            try:
                chunk = sock.recv(65536)
            except ConnectionResetError:
                return data, "reset"
            except socket.timeout:
                return data, "timeout"
            if not chunk:
                return data, "eof"
            data += chunk


class FakeBackendTest(harness.SandboxTestCase):
    def setUp(self):
        self.backend = harness.start_backend(self, SCENARIO)

    def get(self, path, **kwargs):
        return harness.http_request(self.backend.url(path), **kwargs)

    def test_ready_file_describes_the_servers(self):
        info = self.backend.info
        self.assertNotEqual(info["http_port"], info["https_port"])
        self.assertEqual(info["http_url"], "http://127.0.0.1:%d" % info["http_port"])
        self.assertEqual(info["https_url"], "https://127.0.0.1:%d" % info["https_port"])
        self.assertTrue(os.path.isfile(info["ca_cert"]))

    def test_responses_are_used_in_order_and_the_last_repeats(self):
        answers = [self.get("/api/agent/policy?deviceId=d1") for _ in range(3)]
        self.assertEqual([a[0] for a in answers], [200, 304, 304])
        self.assertEqual(json.loads(answers[0][2]), POLICY)
        self.assertEqual(answers[0][1]["ETag"], "\"v1\"")
        self.assertEqual(answers[0][1]["Content-Type"], "application/json")
        self.assertEqual(answers[1][2], b"")

    def test_route_matching(self):
        cases = [
            ("/api/agent/enrol/status?deviceId=d&pollToken=tok2", 200, {"status": "expired"}),
            ("/api/agent/enrol/status?pollToken=tok2&deviceId=d", 200, {"status": "expired"}),
            ("/api/agent/enrol/status?deviceId=d&pollToken=other", 200, {"status": "pending"}),
            ("/api/agent/enrol/status", 200, {"status": "pending"}),
            ("/api/agent/actions/a1b2/complete", None, {"ok": True}),
        ]
        for path, status, body in cases:
            with self.subTest(path):
                method = "POST" if path.endswith("complete") else "GET"
                got = self.get(path, method=method, body="{}" if method == "POST" else None)
                self.assertEqual(got[0], 200)
                self.assertEqual(json.loads(got[2]), body)
        status, _, body = self.get("/api/agent/nothing")
        self.assertEqual((status, body), (404, b"not found\n"))
        status, _, _ = self.get("/api/agent/policy", method="POST", body="{}")
        self.assertEqual(status, 404)

    def test_every_request_is_one_json_line(self):
        body = '{"deviceId":"d1","note":"caf\u00e9"}'
        self.get("/api/ingest?x=1", method="POST", body=body,
                 headers={"X-Agent-Key": "k-123", "Content-Type": "application/json"})
        self.backend.state()  # control calls are not logged
        with open(self.backend.log_path, encoding="utf-8") as f:
            lines = f.read().splitlines()
        self.assertEqual(len(lines), 1)
        entry = json.loads(lines[0])
        self.assertEqual(entry["method"], "POST")
        self.assertEqual(entry["path"], "/api/ingest?x=1")
        self.assertEqual(entry["body"], body)
        self.assertEqual(entry["status"], 500)
        self.assertEqual(entry["server"], "http")
        self.assertEqual(harness.header(entry, "x-agent-key"), "k-123")
        self.assertIn(["X-Agent-Key", "k-123"], entry["header_list"])
        self.assertEqual(self.backend.wait_for_request("POST", "/api/ingest")["seq"], entry["seq"])
        self.assertEqual(self.backend.requests(path="/api/ingest?x=2"), [])

    def test_html_and_delayed_answers(self):
        status, headers, body = self.get("/api/ingest", method="POST", body="{}")
        self.assertEqual(status, 500)
        self.assertTrue(headers["Content-Type"].startswith("text/html"))
        self.assertIn(b"<html>", body)
        self.assertEqual(self.get("/slow")[2], b"late")

    def test_never_ending_answer(self):
        with socket.create_connection(("127.0.0.1", self.backend.info["http_port"]), timeout=harness.WAIT) as sock:
            sock.sendall(b"GET /hang HTTP/1.1\r\nHost: x\r\n\r\n")
            # The headers and the 3 promised body bytes, however long a busy machine takes to send them.
            data = b""
            while b"\r\n\r\n" not in data or len(data.partition(b"\r\n\r\n")[2]) < 3:
                chunk = sock.recv(65536)
                self.assertNotEqual(chunk, b"", data)
                data += chunk
            # Then nothing more, and the connection stays open.
            sock.settimeout(0.5)
            with self.assertRaises(socket.timeout):
                data += sock.recv(65536)
        self.assertTrue(data.startswith(b"HTTP/1.1 200 "), data)
        self.assertTrue(data.endswith(b"\r\n\r\npar"), data)
        self.assertNotIn(b"content-length", data.lower())

    def test_connection_reset(self):
        port = self.backend.info["http_port"]
        data, how = raw_exchange(port, b"GET /reset HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertEqual((data, how), (b"", "reset"))
        data, how = raw_exchange(port, b"GET /reset-mid HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertEqual(how, "reset")
        # Bytes already sent may or may not survive the reset; whatever arrived is the promised prefix.
        if data:
            self.assertTrue(data.startswith(b"HTTP/1.1 200 "), data)
            self.assertTrue(data.endswith(b"\r\n\r\n0123") or b"\r\n\r\n" not in data, data)
        proc = run(["curl", "-sS", "--noproxy", "*", "-o", "/dev/null", self.backend.url("/reset")])
        self.assertEqual(proc.returncode, 56, proc.stderr)

    def test_files_for_download(self):
        payload = os.urandom(3000)
        url = self.backend.add_file("artifact.bin", payload, tls=False)
        self.assertEqual(self.get("/files/artifact.bin")[:3:2], (200, payload))
        self.assertEqual(harness.http_request(url)[2], payload)
        self.assertEqual(self.get("/download")[2], payload)
        for path in ("/files/missing.bin", "/files/..%2Fready.json", "/files/"):
            with self.subTest(path):
                self.assertEqual(self.get(path)[0], 404)

    def test_control_api_changes_answers(self):
        self.backend.set_route("GET /api/agent/policy", [{"status": 503, "body": "busy"}])
        self.assertEqual(self.get("/api/agent/policy")[:3:2], (503, b"busy"))

        self.backend.approve("key-1")
        self.assertEqual(json.loads(self.get("/api/agent/enrol/status?deviceId=d&pollToken=t")[2]),
                         {"status": "approved", "agentKey": "key-1"})
        self.backend.approve("key-2", poll_token="tok2")
        self.assertEqual(json.loads(self.get("/api/agent/enrol/status?pollToken=tok2")[2]),
                         {"status": "approved", "agentKey": "key-2"})

        counts = self.backend.state()["routes"]
        self.assertEqual(counts["GET /api/agent/policy"], 1)

        self.backend.set_scenario({"GET /only": {"body": "only"}})
        self.assertEqual(self.get("/only")[2], b"only")
        self.assertEqual(self.get("/api/agent/policy")[0], 404)

        self.backend.clear_log()
        self.assertEqual(self.backend.requests(), [])

    def test_bad_scenarios_are_refused(self):
        cases = [
            ("unknown key", {"GET /x": {"stauts": 200}}),
            ("bad route key", {"/x": {"status": 200}}),
            ("two bodies", {"GET /x": {"body": "a", "json": {}}}),
            ("empty list", {"GET /x": []}),
            ("sign without json", {"GET /x": {"body": "a", "sign": True}}),
            ("file with a path", {"GET /x": {"file": "../etc/passwd"}}),
        ]
        for name, scenario in cases:
            with self.subTest(name):
                with self.assertRaises(RuntimeError):
                    self.backend.set_scenario(scenario)
        self.assertEqual(self.get("/slow")[2], b"late")  # the old scenario stays

    def test_https_with_the_test_ca(self):
        url = self.backend.url("/api/agent/enrol/status", tls=True)
        status, _, body = harness.http_request(url, ca_cert=self.backend.ca_cert)
        self.assertEqual((status, json.loads(body)), (200, {"status": "pending"}))
        localhost = "https://localhost:%d/slow" % self.backend.info["https_port"]
        self.assertEqual(harness.http_request(localhost, ca_cert=self.backend.ca_cert)[2], b"late")
        with self.assertRaises(Exception) as caught:
            harness.http_request(url, ca_cert=None)
        self.assertIsInstance(getattr(caught.exception, "reason", caught.exception), ssl.SSLCertVerificationError)

        proc = run(["curl", "-sS", "--noproxy", "*", "--cacert", self.backend.ca_cert, url])
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(json.loads(proc.stdout), {"status": "pending"})
        proc = run(["curl", "-sS", "--noproxy", "*", url], env=harness.clean_env({"SSL_CERT_FILE": "/dev/null"}))
        self.assertEqual(proc.returncode, 60, proc.stderr)
        self.assertEqual(self.backend.requests(path="/api/agent/enrol/status")[0]["server"], "https")


class SigningTest(harness.SandboxTestCase):
    def test_canonical_json(self):
        cases = [
            ({"aa": 1, "\u00e9": 2, "B": 3, "a": 4}, '{"B":3,"a":4,"aa":1,"\u00e9":2}'),
            ({"s": "a/b \u00e9 \u007f"}, '{"s":"a/b \u00e9 \u007f"}'),
            ({"s": "\"\\\b\t\n\f\r\u0001\u001f"}, '{"s":"\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f"}'),
            ([{"b": None, "a": [True, False]}, -5, 0, 18446744073709551615], '[{"a":[true,false],"b":null},-5,0,18446744073709551615]'),
            ({}, "{}"),
            ([], "[]"),
        ]
        for value, text in cases:
            with self.subTest(text):
                self.assertEqual(harness.canonical_json(value), text)

    def test_signed_manifest_verifies_with_openssl(self):
        harness.require_signing_key(self)
        pubkey = harness.pubkey_pem()
        self.assertIsNotNone(pubkey, "QM_PUBKEY_PEM is not set")
        backend = harness.start_backend(self, SCENARIO)
        status, _, body = harness.http_request(backend.url("/api/agent/update/manifest", tls=True),
                                               ca_cert=backend.ca_cert)
        self.assertEqual(status, 200)
        manifest = json.loads(body)["manifest"]
        signature = manifest["signature"]
        self.assertEqual(len(signature), 88)
        self.assertTrue(signature.endswith("=="))
        self.assertEqual(base64.b64encode(base64.b64decode(signature, validate=True)).decode(), signature)

        work = harness.make_temp_dir(self, "qm-verify-")

        def verifies(obj):
            message = os.path.join(work, "message")
            sigfile = os.path.join(work, "sig")
            with open(message, "wb") as f:
                f.write(harness.canonical_json({k: v for k, v in obj.items() if k != "signature"}).encode())
            with open(sigfile, "wb") as f:
                f.write(base64.b64decode(obj["signature"]))
            proc = run(["openssl", "pkeyutl", "-verify", "-pubin", "-inkey", pubkey, "-rawin",
                        "-in", message, "-sigfile", sigfile])
            return proc.returncode == 0 and "Signature Verified Successfully" in proc.stdout

        self.assertTrue(verifies(manifest))
        tampered = json.loads(json.dumps(manifest))
        tampered["artifacts"][0]["size"] = 6
        self.assertFalse(verifies(tampered))
        self.assertEqual(harness.sign_object(MANIFEST)["signature"], signature)  # Ed25519 is deterministic


# ---------------------------------------------------------------------------------------------- IPC client

class FrameServer:
    """A tiny Unix-socket peer: reads one frame per connection, then acts by `mode`."""

    def __init__(self, path):
        self.path = path
        self.mode = "echo"
        self.received = []
        self.stop = threading.Event()
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(path)
        self.listener.listen(8)
        self.listener.settimeout(0.05)
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def close(self):
        self.stop.set()
        self.thread.join(5)
        self.listener.close()

    def _serve(self):
        while not self.stop.is_set():
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            with conn:
                conn.settimeout(harness.WAIT)
                try:
                    header = conn.recv(4, socket.MSG_WAITALL)
                    (length,) = struct.unpack("<I", header)
                    body = conn.recv(length, socket.MSG_WAITALL) if length else b""
                except (OSError, struct.error):
                    continue
                self.received.append(header + body)
                if self.mode == "echo":
                    conn.sendall(header + body)
                elif self.mode == "half_header":
                    conn.sendall(header[:2])
                elif self.mode == "oversize":
                    conn.sendall(bytes.fromhex("01001000") + b"x" * 16)
                elif self.mode == "silent":
                    try:
                        conn.recv(1)  # until the client gives up and closes
                    except OSError:
                        pass
                # "close": nothing written


class IpcClientTest(harness.SandboxTestCase):
    def setUp(self):
        self.path = os.path.join(harness.make_temp_dir(self, "qm-ipc-"), "echo.sock")
        self.server = FrameServer(self.path)
        self.addCleanup(self.server.close)

    def test_commands_are_framed_exactly(self):
        cases = [
            ("GetStatus", None, b'{"type":"GetStatus"}'),
            ("PauseProtection", True, b'{"type":"PauseProtection","data":true}'),
            ("PauseProtection", False, b'{"type":"PauseProtection","data":false}'),
        ]
        for name, data, body in cases:
            with self.subTest(body):
                reply = ipc_client.request(self.path, name, data)
                self.assertEqual(reply, json.loads(body))
                self.assertEqual(self.server.received[-1], struct.pack("<I", len(body)) + body)

    def test_raw_bytes_and_empty_frames(self):
        with ipc_client.connect(self.path) as sock:
            ipc_client.send_raw(sock, b"\x00\x00\x00\x00")
            self.assertEqual(ipc_client.read_frame(sock), b"")
            self.assertEqual(ipc_client.read_until_eof(sock), b"")

    def test_failures_are_told_apart(self):
        # Only the silent peer gets a short limit: the others must be told apart however late they act.
        cases = [
            ("close", ipc_client.IpcEOF, b"", harness.WAIT),
            ("half_header", ipc_client.IpcEOF, b"\x01\x00", harness.WAIT),  # the echoed header of a 1-byte body
            ("silent", ipc_client.IpcTimeout, b"", 0.3),
            ("oversize", ipc_client.IpcFrameTooLarge, None, harness.WAIT),
        ]
        for mode, error, received, limit in cases:
            with self.subTest(mode):
                self.server.mode = mode
                with ipc_client.connect(self.path) as sock:
                    ipc_client.send_frame(sock, b"x")
                    with self.assertRaises(error) as caught:
                        ipc_client.read_frame(sock, header_timeout=limit, body_timeout=limit)
                if received is not None:
                    self.assertEqual(caught.exception.received, received)
                else:
                    self.assertEqual(caught.exception.length, 1048577)

    def test_command_line(self):
        client = [sys.executable, harness.IPC_CLIENT, "--socket", self.path]
        proc = run(client + ["--command", "PauseProtection", "--data", "true"])
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(proc.stdout, '{"type":"PauseProtection","data":true}\n')
        proc = run(client + ["--raw-hex", "05000000" + b'"abc"'.hex()])
        self.assertEqual((proc.returncode, proc.stdout), (0, '"abc"\n'))
        self.server.mode = "close"
        proc = run(client + ["--command", "Ping"])
        self.assertEqual(proc.returncode, 3, proc.stderr)
        self.assertIn("EOF", proc.stderr)
        proc = run([sys.executable, harness.IPC_CLIENT, "--socket", self.path + ".none", "--command", "Ping"])
        self.assertEqual(proc.returncode, 5)


if __name__ == "__main__":
    unittest.main()

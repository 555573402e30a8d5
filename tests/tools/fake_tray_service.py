#!/usr/bin/env python3
"""A stand-in for the service's local socket, for the tray's black-box tests.

Each connection carries one request frame and gets one reply frame, as the service does. GetStatus is answered
with the status the test set last; every other command gets the service's reply for it. Every request body is
kept (and, with --log, appended to a file as a JSON line).

As a module: svc = FakeService(path); svc.set_status({...}); svc.commands() -> ["GetStatus", ...]; svc.stop().
From the command line (serves until killed): fake_tray_service.py --socket PATH [--log FILE]
"""

import argparse
import json
import os
import socket
import struct
import threading

REPLIES = {
    "DeepScan": (True, "deep scan queued"),
    "CancelDeepScan": (True, "cancel requested"),
    "CheckForUpdates": (True, "update check started"),
    "Ping": (True, "pong"),
}


def reply(ok, message, **fields):
    body = {"ok": ok, "message": message, "needs_enrol": None, "enrol_url": None, "enrol_code": None,
            "deep_scan": None, "agent_version": "1.2.12", "protection_health": "Normal"}
    body.update(fields)
    return body


def status(health="Normal", version="1.2.12", needs_enrol=False, enrol_url=None, enrol_code=None, scan=None):
    """A GetStatus reply; scan is (running, percent, scanned, total) or None for an idle scan."""
    running, percent, scanned, total = scan or (False, 0, 0, 0)
    return reply(True, "needs enrol" if needs_enrol else "ok", needs_enrol=needs_enrol, enrol_url=enrol_url,
                 enrol_code=enrol_code, agent_version=version, protection_health=health,
                 deep_scan={"running": running, "percent": percent, "scanned": scanned, "total": total,
                            "last_path": None})


def _read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


class FakeService:
    def __init__(self, path, log_path=None):
        self.path = path
        self.log_path = log_path
        self._status = status()
        self._requests = []
        self._lock = threading.Lock()
        if os.path.lexists(path):
            os.unlink(path)
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._sock.bind(path)
        self._sock.listen(16)
        self._stopped = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def set_status(self, body):
        with self._lock:
            self._status = body

    def requests(self):
        with self._lock:
            return list(self._requests)

    def commands(self, skip_status=True):
        """Text forms of the commands received, in order: "DeepScan", "PauseProtection(true)", ..."""
        out = []
        for r in self.requests():
            if skip_status and r.get("type") == "GetStatus":
                continue
            text = r.get("type")
            if "data" in r:
                text += "(%s)" % json.dumps(r["data"])
            out.append(text)
        return out

    def _answer(self, request):
        kind = request.get("type")
        with self._lock:
            current = dict(self._status)
        if kind == "GetStatus":
            return current
        if kind == "PauseProtection":
            return reply(True, "paused=%s" % json.dumps(request.get("data")))
        ok, message = REPLIES.get(kind, (False, "unknown"))
        return reply(ok, message)

    def _serve(self):
        while not self._stopped:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            with conn:
                try:
                    conn.settimeout(10)
                    (size,) = struct.unpack("<I", _read_exact(conn, 4))
                    request = json.loads(_read_exact(conn, size))
                except (EOFError, OSError, ValueError):
                    continue
                with self._lock:
                    self._requests.append(request)
                if self.log_path:
                    with open(self.log_path, "a") as f:
                        f.write(json.dumps(request) + "\n")
                body = json.dumps(self._answer(request), separators=(",", ":")).encode()
                try:
                    conn.sendall(struct.pack("<I", len(body)) + body)
                except OSError:
                    pass

    def stop(self):
        """Closes the socket and removes its file: the service is gone."""
        self._stopped = True
        try:
            self._sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._sock.close()
        if os.path.lexists(self.path):
            os.unlink(self.path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--socket", required=True)
    parser.add_argument("--log")
    args = parser.parse_args()
    service = FakeService(args.socket, args.log)
    service._thread.join()


if __name__ == "__main__":
    main()

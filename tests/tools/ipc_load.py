#!/usr/bin/env python3
"""Load on the local IPC socket for black-box tests, each mode bounded in time.

    ipc_load.py trickle --socket PATH --clients N --seconds S
        N hostile clients: each connects, sends a frame header announcing a 64-byte body and then sends the body
        one byte a second; when the server closes it, it connects again (after 50 ms). At the end prints one JSON
        line: {"connections": n, "closed": n, "refused": n} (refused: connects that failed).
    ipc_load.py polls --socket PATH --count N --deadline D --pause P
        N tray-like polls, one after another: GetStatus, the whole conversation (connect, send, read the reply)
        within D seconds, then a pause of P seconds. Prints {"answered": n, "failures": [text, ...]}.
Exit status 0 (the figures tell the outcome), 2 usage.
"""

import argparse
import json
import os
import selectors
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ipc_client  # noqa: E402

BODY_LENGTH = 64


def trickle(path, clients, seconds):
    stats = {"connections": 0, "closed": 0, "refused": 0}
    sel = selectors.DefaultSelector()
    # Per socket: bytes of the body sent so far. Sockets to open again: when.
    sent = {}
    reopen = [0.0] * clients
    end = time.monotonic() + seconds

    def open_one():
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            sock.connect(path)
            sock.sendall(struct.pack("<I", BODY_LENGTH))
        except OSError:
            sock.close()
            stats["refused"] += 1
            return None
        sock.setblocking(False)
        stats["connections"] += 1
        sent[sock] = 0
        sel.register(sock, selectors.EVENT_READ)
        return sock

    def close_one(sock):
        sel.unregister(sock)
        del sent[sock]
        sock.close()

    socks = [None] * clients
    next_tick = time.monotonic()
    while time.monotonic() < end:
        now = time.monotonic()
        for i in range(clients):
            if socks[i] is None and now >= reopen[i]:
                socks[i] = open_one()
                if socks[i] is None:
                    reopen[i] = now + 0.05
        if now >= next_tick:
            next_tick = now + 1.0
            for i, sock in enumerate(socks):
                if sock is None or sent[sock] >= BODY_LENGTH:
                    continue
                try:
                    sock.send(b"x")
                    sent[sock] += 1
                except OSError:
                    close_one(sock)
                    stats["closed"] += 1
                    socks[i] = None
                    reopen[i] = now + 0.05
        wait = max(0.0, min(next_tick, end) - time.monotonic())
        for key, _ in sel.select(timeout=min(wait, 0.05)):
            sock = key.fileobj
            try:
                data = sock.recv(4096)
            except OSError:
                data = b""
            if not data:
                i = socks.index(sock)
                close_one(sock)
                stats["closed"] += 1
                socks[i] = None
                reopen[i] = time.monotonic() + 0.05
    for sock in list(sent):
        close_one(sock)
    return stats


def polls(path, count, deadline, pause):
    answered = 0
    failures = []
    for _ in range(count):
        start = time.monotonic()

        def left():
            return max(0.001, deadline - (time.monotonic() - start))
        try:
            with ipc_client.connect(path, left()) as sock:
                ipc_client.send_command(sock, "GetStatus")
                reply = ipc_client.read_json(sock, header_timeout=left(), body_timeout=left())
            if reply.get("ok") is True:
                answered += 1
            else:
                failures.append("reply %r" % reply)
        except (OSError, ipc_client.IpcError, ValueError) as err:
            failures.append("%s after %.2fs" % (err, time.monotonic() - start))
        time.sleep(pause)
    return {"answered": answered, "failures": failures}


def main(argv=None):
    parser = argparse.ArgumentParser(description="Bounded load on the IPC socket.")
    sub = parser.add_subparsers(dest="mode", required=True)
    t = sub.add_parser("trickle")
    t.add_argument("--socket", required=True)
    t.add_argument("--clients", type=int, required=True)
    t.add_argument("--seconds", type=float, required=True)
    p = sub.add_parser("polls")
    p.add_argument("--socket", required=True)
    p.add_argument("--count", type=int, required=True)
    p.add_argument("--deadline", type=float, required=True)
    p.add_argument("--pause", type=float, default=1.0)
    args = parser.parse_args(argv)
    if args.mode == "trickle":
        result = trickle(args.socket, args.clients, args.seconds)
    else:
        result = polls(args.socket, args.count, args.deadline, args.pause)
    print(json.dumps(result), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

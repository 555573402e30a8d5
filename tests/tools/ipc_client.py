#!/usr/bin/env python3
"""Raw client of the agent's local IPC socket, for black-box tests.

A frame is a 4-byte little-endian length followed by that many body bytes (a JSON document). This client
sends whatever it is told to, well-formed or not, and reads one frame with time-outs, telling a clean end
of stream apart from a time-out.

As a module:
    with connect("/run/quillmarch/quillmarch.sock") as sock:
        send_command(sock, "GetStatus")
        reply = read_json(sock)
    reply = request(path, "PauseProtection", True)
    data = read_until_eof(sock)          # b"" when the server closed without writing anything

From the command line (prints the reply body on standard output):
    ipc_client.py --socket PATH --command GetStatus
    ipc_client.py --socket PATH --command PauseProtection --data true
    ipc_client.py --socket PATH --json '{"type":"Ping"}'
    ipc_client.py --socket PATH --raw-hex 01001000
Exit status: 0 a frame was read, 3 the stream ended first, 4 time-out, 5 could not connect, 2 usage.
"""

import argparse
import json
import socket
import struct
import sys
import time

# Default limits: generous, so a reply that is merely late on a busy machine is still read; a test that expects
# a time-out passes short limits of its own.
CONNECT_TIMEOUT = 60.0
HEADER_TIMEOUT = 60.0
BODY_TIMEOUT = 60.0
MAX_FRAME = 1048576


class IpcError(Exception):
    """Base of the errors below."""


class IpcEOF(IpcError):
    """The peer closed the stream before a whole frame arrived; `received` holds what did arrive."""

    def __init__(self, received, expected):
        self.received = received
        self.expected = expected
        super().__init__("early eof after %d of %d bytes" % (len(received), expected))


class IpcTimeout(IpcError):
    """No (complete) data within the time limit; `received` holds what did arrive."""

    def __init__(self, received, expected, seconds):
        self.received = received
        self.expected = expected
        super().__init__("timed out after %.1fs with %d of %d bytes" % (seconds, len(received), expected))


class IpcFrameTooLarge(IpcError):
    def __init__(self, length):
        self.length = length
        super().__init__("frame of %d bytes is larger than %d" % (length, MAX_FRAME))


def encode_frame(body):
    """One frame around body (bytes or text)."""
    if isinstance(body, str):
        body = body.encode("utf-8")
    return struct.pack("<I", len(body)) + body


def command_body(name, data=None):
    """The compact JSON body of a command: {"type":name} or, with data, {"type":name,"data":data}."""
    doc = {"type": name}
    if data is not None:
        doc["data"] = data
    return json.dumps(doc, separators=(",", ":")).encode("utf-8")


def connect(path, timeout=CONNECT_TIMEOUT):
    """A connected Unix stream socket. Raises OSError when nothing listens."""
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(timeout)
    try:
        sock.connect(path)
    except BaseException:
        sock.close()
        raise
    return sock


def send_raw(sock, data):
    sock.sendall(data)


def send_frame(sock, body):
    sock.sendall(encode_frame(body))


def send_command(sock, name, data=None):
    send_frame(sock, command_body(name, data))


def _read_exact(sock, count, seconds):
    deadline = time.monotonic() + seconds
    buf = bytearray()
    while len(buf) < count:
        left = deadline - time.monotonic()
        if left <= 0:
            raise IpcTimeout(bytes(buf), count, seconds)
        sock.settimeout(left)
        try:
            chunk = sock.recv(count - len(buf))
        except socket.timeout:
            raise IpcTimeout(bytes(buf), count, seconds) from None
        if not chunk:
            raise IpcEOF(bytes(buf), count)
        buf += chunk
    return bytes(buf)


def read_frame(sock, header_timeout=HEADER_TIMEOUT, body_timeout=BODY_TIMEOUT, max_len=MAX_FRAME):
    """The body of one frame. Raises IpcEOF, IpcTimeout or IpcFrameTooLarge (max_len None: no limit)."""
    header = _read_exact(sock, 4, header_timeout)
    (length,) = struct.unpack("<I", header)
    if max_len is not None and length > max_len:
        raise IpcFrameTooLarge(length)
    return _read_exact(sock, length, body_timeout) if length else b""


def read_json(sock, **kwargs):
    return json.loads(read_frame(sock, **kwargs).decode("utf-8"))


def read_until_eof(sock, timeout=BODY_TIMEOUT):
    """Everything the peer sends until it closes the stream. Raises IpcTimeout if it stays open."""
    deadline = time.monotonic() + timeout
    buf = bytearray()
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            raise IpcTimeout(bytes(buf), -1, timeout)
        sock.settimeout(left)
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            raise IpcTimeout(bytes(buf), -1, timeout) from None
        if not chunk:
            return bytes(buf)
        buf += chunk


def request(path, name, data=None, connect_timeout=CONNECT_TIMEOUT, **read_kwargs):
    """One conversation: connect, send the command, return the parsed reply."""
    with connect(path, connect_timeout) as sock:
        send_command(sock, name, data)
        return read_json(sock, **read_kwargs)


def _parse_data(text):
    if text is None:
        return None
    try:
        return json.loads(text)
    except ValueError:
        raise argparse.ArgumentTypeError("--data must be a JSON value, e.g. true") from None


def main(argv=None):
    parser = argparse.ArgumentParser(description="Send one IPC frame and print the reply frame's body.")
    parser.add_argument("--socket", required=True, help="Unix socket path")
    what = parser.add_mutually_exclusive_group(required=True)
    what.add_argument("--command", help="command name, e.g. GetStatus")
    what.add_argument("--json", help="body text sent as one frame")
    what.add_argument("--raw-hex", help="bytes sent as they are (hex), no frame added")
    parser.add_argument("--data", help="JSON payload of --command (e.g. true)")
    parser.add_argument("--timeout", type=float, default=None,
                        help="time limit for the reply header and for its body (default %d s each)" % HEADER_TIMEOUT)
    parser.add_argument("--no-read", action="store_true", help="send and exit without reading")
    args = parser.parse_args(argv)

    try:
        data = _parse_data(args.data)
    except argparse.ArgumentTypeError as err:
        parser.error(str(err))
    try:
        sock = connect(args.socket)
    except OSError as err:
        print("connect %s: %s" % (args.socket, err), file=sys.stderr)
        return 5
    with sock:
        try:
            if args.command:
                send_command(sock, args.command, data)
            elif args.json is not None:
                send_frame(sock, args.json)
            else:
                send_raw(sock, bytes.fromhex(args.raw_hex))
        except OSError as err:
            print("send: %s" % err, file=sys.stderr)
            return 3
        if args.no_read:
            return 0
        limits = {}
        if args.timeout is not None:
            limits = {"header_timeout": args.timeout, "body_timeout": args.timeout}
        try:
            body = read_frame(sock, **limits)
        except IpcEOF as err:
            print("EOF: %s" % err, file=sys.stderr)
            return 3
        except IpcTimeout as err:
            print("timeout: %s" % err, file=sys.stderr)
            return 4
        except IpcFrameTooLarge as err:
            print("error: %s" % err, file=sys.stderr)
            return 1
    sys.stdout.write(body.decode("utf-8", errors="replace") + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())

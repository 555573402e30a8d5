#!/usr/bin/env python3
"""A scriptable stand-in for the QuillMarch backend, for black-box tests.

Serves HTTP and HTTPS on 127.0.0.1 or the --listen address (ports chosen by the OS) from one shared state:

* Answers come from a scenario: a JSON object mapping "METHOD /path" (optionally "METHOD /path?key=value&...",
  which matches when the request's query holds those pairs; "*" in the path is a wildcard) to one response
  or a list of responses used in order, the last one repeating.
* Every request (except the control API) is appended as one JSON line to the request log.
* GET /files/<name> serves <files dir>/<name> when no scenario route matches.
* /__control/... lets a test read the log, replace routes and approve an enrolment while the agent runs.
* Unknown paths get 404 with a short text body.

Response fields: "status" (default 200), "reason", "headers" (object, or list of [name, value]), one body
source out of "body" (text), "json" (any value, written compact), "html" (text, served as text/html),
"body_b64" (bytes) or "file" (a name in the files dir); "sign" (true, or a dotted path such as "manifest":
the object there gets a "signature" over its canonical JSON, made with the test signing key); "delay"
(seconds before answering); "never_end" (send the headers and "send_bytes" body bytes, then hang);
"reset" (abort the connection with a TCP reset, after "send_bytes" body bytes when given, else before
anything is sent); "close" (close the connection after the answer); "pad_bytes" (that many "x" bytes after the
body, declared in Content-Length and sent in pieces, so a huge body costs the backend no memory); "endless"
(the body, then "x" bytes without end, in chunked transfer encoding, until the client goes away); "etag" (an
entity tag: sent as the ETag header, and a request whose If-None-Match equals it gets 304 without a body).

Run: fake_backend.py --state-dir DIR [--scenario FILE] [--files-dir DIR] [--ready-file FILE] [--log FILE]
                     [--certs-dir DIR] [--signing-key PEM] [--listen ADDRESS]
The ready file (JSON, written atomically once both servers listen) holds the ports, the URLs, the CA
certificate path (for SSL_CERT_FILE / --cacert), the log path and the files dir. The same JSON is printed
as one line on standard output.
"""

import argparse
import base64
import copy
import fnmatch
import json
import os
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CONTROL_PREFIX = "/__control/"
FILES_PREFIX = "/files/"
DEFAULT_AGENT_KEY = "test-agent-key"
ENROL_STATUS_ROUTE = "GET /api/agent/enrol/status"

RESPONSE_KEYS = {
    "status", "reason", "headers", "body", "json", "html", "body_b64", "file", "sign", "delay",
    "never_end", "reset", "send_bytes", "close", "pad_bytes", "endless", "etag",
}
BODY_KEYS = ("body", "json", "html", "body_b64", "file")


class ScenarioError(ValueError):
    """A scenario or control request that cannot be used."""


# ------------------------------------------------------------------------------------------ canonical JSON

def _canonical_string(text):
    out = ['"']
    for ch in text:
        code = ord(ch)
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif ch == "\b":
            out.append("\\b")
        elif ch == "\t":
            out.append("\\t")
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\f":
            out.append("\\f")
        elif ch == "\r":
            out.append("\\r")
        elif code < 0x20:
            out.append("\\u%04x" % code)
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def canonical_json(value):
    """Canonical text of a JSON value: object keys sorted by their UTF-8 bytes, no white space,
    only the mandatory string escapes, everything else as raw UTF-8."""
    if value is None:
        return "null"
    if value is True:
        return "true"
    if value is False:
        return "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        if value.is_integer() and abs(value) < 2 ** 63:
            return str(int(value))
        return repr(value)
    if isinstance(value, str):
        return _canonical_string(value)
    if isinstance(value, (list, tuple)):
        return "[" + ",".join(canonical_json(v) for v in value) + "]"
    if isinstance(value, dict):
        keys = sorted(value.keys(), key=lambda k: k.encode("utf-8"))
        return "{" + ",".join(_canonical_string(k) + ":" + canonical_json(value[k]) for k in keys) + "}"
    raise TypeError("not a JSON value: %r" % (value,))


def sign_bytes(data, key_path):
    """Raw 64-byte Ed25519 signature of data, made by the openssl command line tool."""
    if not key_path:
        raise ScenarioError("no signing key (pass --signing-key or set QM_TEST_SIGNING_KEY)")
    with tempfile.TemporaryDirectory(prefix="qm-sign-") as tmp:
        msg = os.path.join(tmp, "message")
        sig = os.path.join(tmp, "signature")
        with open(msg, "wb") as f:
            f.write(data)
        proc = subprocess.run(
            ["openssl", "pkeyutl", "-sign", "-inkey", key_path, "-rawin", "-in", msg, "-out", sig],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if proc.returncode != 0:
            raise ScenarioError("openssl pkeyutl -sign failed: " + proc.stderr.decode(errors="replace").strip())
        with open(sig, "rb") as f:
            return f.read()


def sign_object(obj, key_path):
    """A copy of obj with "signature" set to the padded standard Base64 Ed25519 signature over the
    canonical JSON of obj without its "signature" key."""
    if not isinstance(obj, dict):
        raise ScenarioError("only a JSON object can be signed")
    unsigned = {k: v for k, v in obj.items() if k != "signature"}
    signature = sign_bytes(canonical_json(unsigned).encode("utf-8"), key_path)
    signed = dict(obj)
    signed["signature"] = base64.b64encode(signature).decode("ascii")
    return signed


def _sign_at(document, path, key_path):
    """document with the object at the dotted path (true: the document itself) signed."""
    if path is True:
        return sign_object(document, key_path)
    if not isinstance(path, str) or not path:
        raise ScenarioError('"sign" must be true or a dotted path')
    document = copy.deepcopy(document)
    parent = document
    parts = path.split(".")
    for depth, part in enumerate(parts):
        try:
            index = int(part) if isinstance(parent, list) else part
            if depth == len(parts) - 1:
                parent[index] = sign_object(parent[index], key_path)
            else:
                parent = parent[index]
        except ScenarioError:
            raise
        except (KeyError, IndexError, ValueError, TypeError):
            raise ScenarioError("sign path %r does not exist" % path) from None
    return document


# --------------------------------------------------------------------------------------------- certificates

_OPENSSL_CONFIG = """\
[req]
distinguished_name = dn
prompt = no
[dn]
CN = QuillMarch Test CA
[v3_ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[v3_server]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1,DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
"""

CERT_FILES = ("ca.pem", "ca.key", "server.pem", "server.key")


def _openssl(*args, cwd):
    proc = subprocess.run(["openssl", *args], cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if proc.returncode != 0:
        raise RuntimeError("openssl %s failed: %s" % (args[0], proc.stderr.decode(errors="replace").strip()))


def ensure_certs(certs):
    """A test CA and a server certificate for 127.0.0.1 and localhost in the folder certs, made once and
    reused. Returns (ca_cert, server_cert, server_key)."""
    certs = os.path.abspath(certs)
    if not all(os.path.isfile(os.path.join(certs, f)) for f in CERT_FILES):
        parent = os.path.dirname(certs)
        os.makedirs(parent, exist_ok=True)
        work = tempfile.mkdtemp(prefix=".certs.", dir=parent)
        try:
            with open(os.path.join(work, "openssl.cnf"), "w") as f:
                f.write(_OPENSSL_CONFIG)
            ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
            _openssl("req", "-x509", "-config", "openssl.cnf", "-extensions", "v3_ca", *ec,
                     "-keyout", "ca.key", "-out", "ca.pem", "-days", "3650", "-subj", "/CN=QuillMarch Test CA",
                     cwd=work)
            _openssl("req", "-new", "-config", "openssl.cnf", *ec, "-keyout", "server.key", "-out", "server.csr",
                     "-subj", "/CN=localhost", cwd=work)
            _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                     "-set_serial", "0x" + os.urandom(8).hex(), "-days", "3650", "-extfile", "openssl.cnf",
                     "-extensions", "v3_server", "-out", "server.pem", cwd=work)
            os.remove(os.path.join(work, "server.csr"))
            try:
                os.rename(work, certs)
            except OSError:
                # Another backend sharing the folder finished first; use its set.
                if not all(os.path.isfile(os.path.join(certs, f)) for f in CERT_FILES):
                    raise
        finally:
            shutil.rmtree(work, ignore_errors=True)
    return (os.path.join(certs, "ca.pem"), os.path.join(certs, "server.pem"), os.path.join(certs, "server.key"))


# ------------------------------------------------------------------------------------------------ scenario

def _plain_name(name):
    return bool(name) and name not in (".", "..") and "/" not in name and "\0" not in name


def _check_response(route, resp):
    if not isinstance(resp, dict):
        raise ScenarioError("%s: a response must be an object" % route)
    unknown = set(resp) - RESPONSE_KEYS
    if unknown:
        raise ScenarioError("%s: unknown response keys %s" % (route, sorted(unknown)))
    bodies = [k for k in BODY_KEYS if k in resp]
    if len(bodies) > 1:
        raise ScenarioError("%s: more than one body source %s" % (route, bodies))
    status = resp.get("status", 200)
    if not isinstance(status, int) or isinstance(status, bool) or not 100 <= status <= 999:
        raise ScenarioError("%s: bad status %r" % (route, status))
    if "sign" in resp and "json" not in resp:
        raise ScenarioError('%s: "sign" needs a "json" body' % route)
    if "file" in resp and not _plain_name(resp["file"]):
        raise ScenarioError("%s: \"file\" must be a plain file name" % route)
    if "etag" in resp and not isinstance(resp["etag"], str):
        raise ScenarioError("%s: \"etag\" must be a string" % route)
    for key in ("delay", "send_bytes", "pad_bytes"):
        if key in resp and (not isinstance(resp[key], (int, float)) or isinstance(resp[key], bool) or resp[key] < 0):
            raise ScenarioError("%s: bad %s" % (route, key))
    headers = resp.get("headers", {})
    if isinstance(headers, dict):
        headers = list(headers.items())
    if not isinstance(headers, list) or not all(
            isinstance(h, (list, tuple)) and len(h) == 2 and all(isinstance(x, str) for x in h) for h in headers):
        raise ScenarioError("%s: headers must be an object or a list of [name, value]" % route)


class Route:
    def __init__(self, key, responses):
        if not isinstance(key, str) or " " not in key:
            raise ScenarioError("route key must read 'METHOD /path', got %r" % (key,))
        method, target = key.split(" ", 1)
        if not method or not method.isupper() or not target.startswith("/"):
            raise ScenarioError("route key must read 'METHOD /path', got %r" % (key,))
        if isinstance(responses, dict):
            responses = [responses]
        if not isinstance(responses, list) or not responses:
            raise ScenarioError("%s: responses must be an object or a non-empty list" % key)
        for resp in responses:
            _check_response(key, resp)
        path, _, query = target.partition("?")
        self.key = key
        self.method = method
        self.path = path
        self.is_glob = "*" in path
        self.query = urllib.parse.parse_qsl(query, keep_blank_values=True)
        self.responses = responses
        self.used = 0

    def rank(self):
        # Exact paths before wildcards, query matchers before plain paths.
        return (1 if self.is_glob else 0) * 2 + (0 if self.query else 1)

    def matches(self, method, path, query_pairs):
        if method != self.method:
            return False
        if self.is_glob:
            if not fnmatch.fnmatchcase(path, self.path):
                return False
        elif path != self.path:
            return False
        return all(pair in query_pairs for pair in self.query)

    def next_response(self):
        resp = self.responses[min(self.used, len(self.responses) - 1)]
        self.used += 1
        return resp


def parse_scenario(obj):
    if not isinstance(obj, dict):
        raise ScenarioError("a scenario is a JSON object of 'METHOD /path' -> response(s)")
    return [Route(k, v) for k, v in obj.items()]


# ----------------------------------------------------------------------------------------------- the state

class Backend:
    """State shared by the HTTP and the HTTPS server."""

    def __init__(self, log_path, files_dir, signing_key, scenario=None):
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.routes = parse_scenario(scenario or {})
        self.entries = []
        self.seq = 0
        self.log_path = log_path
        self.files_dir = files_dir
        self.signing_key = signing_key
        self.log_file = open(log_path, "a", encoding="utf-8")

    def set_scenario(self, obj):
        routes = parse_scenario(obj)
        with self.lock:
            self.routes = routes

    def set_route(self, key, responses):
        route = Route(key, responses)
        with self.lock:
            self.routes = [r for r in self.routes if r.key != key] + [route]

    def pick(self, method, path, query_pairs):
        """The matching route's key and its next response, or (None, None)."""
        with self.lock:
            candidates = [r for r in self.routes if r.matches(method, path, query_pairs)]
            if not candidates:
                return None, None
            route = min(candidates, key=lambda r: r.rank())  # min() keeps the first of equal rank
            return route.key, route.next_response()

    def record(self, entry):
        with self.lock:
            self.seq += 1
            entry = dict(seq=self.seq, **entry)
            self.entries.append(entry)
            self.log_file.write(json.dumps(entry, ensure_ascii=False) + "\n")
            self.log_file.flush()
        return entry

    def clear_log(self):
        with self.lock:
            self.entries = []
            self.log_file.truncate(0)
            self.log_file.seek(0)

    def state(self):
        with self.lock:
            return {"requests": self.seq, "routes": {r.key: r.used for r in self.routes}}


# ------------------------------------------------------------------------------------------------ handlers

def _json_bytes(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode("utf-8")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "QuillMarchFakeBackend/1"
    # The head and the body of an answer are written apart: without this, Nagle's algorithm holds the body back
    # until the client acknowledges the head, which a kept-alive connection delays by up to 40 ms per answer.
    disable_nagle_algorithm = True
    timeout = 60  # idle keep-alive connections are dropped after this

    def log_message(self, fmt, *args):  # the JSON request log is the record; keep stderr for errors
        pass

    def log_error(self, fmt, *args):
        sys.stderr.write("fake_backend: " + (fmt % args) + "\n")

    def __getattr__(self, name):
        if name.startswith("do_"):
            return self._handle
        raise AttributeError(name)

    # -- request side

    def _read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            chunks = []
            while True:
                size_line = self.rfile.readline(65537)
                size = int(size_line.split(b";", 1)[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline(65537) not in (b"\r\n", b"\n", b""):
                        pass
                    break
                chunks.append(self.rfile.read(size))
                self.rfile.readline(65537)
            return b"".join(chunks)
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def _handle(self):
        backend = self.server.backend
        try:
            body = self._read_body()
        except (ValueError, OSError):
            self.close_connection = True
            return
        path, _, query = self.path.partition("?")
        if path.startswith(CONTROL_PREFIX):
            self._control(path[len(CONTROL_PREFIX):], query, body)
            return
        query_pairs = urllib.parse.parse_qsl(query, keep_blank_values=True)
        route, resp = backend.pick(self.command, path, query_pairs)
        if resp is None and self.command in ("GET", "HEAD") and path.startswith(FILES_PREFIX):
            name = urllib.parse.unquote(path[len(FILES_PREFIX):])
            if _plain_name(name) and os.path.isfile(os.path.join(backend.files_dir, name)):
                route, resp = "static " + FILES_PREFIX + name, {"file": name}
        if resp is None:
            resp = {"status": 404, "body": "not found\n"}
        entry = {
            "time": time.time(),
            "server": self.server.scheme,
            "method": self.command,
            "path": self.path,
            "route": route,
            "status": resp.get("status", 200),
            "headers": {},
            "header_list": [],
            "body": body.decode("utf-8", errors="replace"),
        }
        for name, value in self.headers.items():
            entry["header_list"].append([name, value])
            lower = name.lower()
            entry["headers"][lower] = entry["headers"][lower] + ", " + value if lower in entry["headers"] else value
        try:
            body.decode("utf-8")
        except UnicodeDecodeError:
            entry["body_b64"] = base64.b64encode(body).decode("ascii")
        backend.record(entry)
        try:
            self._respond(resp)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            self.close_connection = True

    # -- response side

    def _render(self, resp):
        backend = self.server.backend
        if "json" in resp:
            doc = resp["json"]
            if "sign" in resp and resp["sign"] is not False:
                doc = _sign_at(doc, resp["sign"], backend.signing_key)
            return _json_bytes(doc), "application/json"
        if "html" in resp:
            return resp["html"].encode("utf-8"), "text/html; charset=utf-8"
        if "body_b64" in resp:
            return base64.b64decode(resp["body_b64"]), "application/octet-stream"
        if "file" in resp:
            with open(os.path.join(backend.files_dir, resp["file"]), "rb") as f:
                return f.read(), "application/octet-stream"
        return resp.get("body", "").encode("utf-8"), "text/plain; charset=utf-8"

    def _respond(self, resp):
        backend = self.server.backend
        if "etag" in resp:
            tag = resp["etag"]
            extra = [["ETag", tag]]
            if self.headers.get("If-None-Match") == tag:
                resp = {"status": 304, "headers": extra}
            else:
                headers = resp.get("headers", {})
                headers = list(headers.items()) if isinstance(headers, dict) else list(headers)
                resp = dict(resp, headers=[list(h) for h in headers] + extra)
                del resp["etag"]
        try:
            payload, content_type = self._render(resp)
        except (ScenarioError, OSError, ValueError, KeyError, IndexError) as err:
            self.log_error("cannot build the answer: %s", err)
            payload, content_type = ("fake backend error: %s\n" % err).encode(), "text/plain; charset=utf-8"
            resp = {"status": 500}
        if resp.get("delay"):
            if backend.stop.wait(resp["delay"]):
                self.close_connection = True
                return
        reset = bool(resp.get("reset"))
        never_end = bool(resp.get("never_end"))
        if resp.get("endless") or resp.get("pad_bytes"):
            self._respond_large(resp, payload, content_type)
            return
        if reset and "send_bytes" not in resp:
            self._abort()
            return
        headers = resp.get("headers", {})
        headers = list(headers.items()) if isinstance(headers, dict) else [tuple(h) for h in headers]
        names = {name.lower() for name, _ in headers}
        self.send_response(resp.get("status", 200), resp.get("reason"))
        if "content-type" not in names and (payload or "json" in resp or "html" in resp):
            self.send_header("Content-Type", content_type)
        bodiless = resp.get("status", 200) in (204, 304) or resp.get("status", 200) < 200
        if "content-length" not in names and not never_end and not bodiless:
            self.send_header("Content-Length", str(len(payload)))
        for name, value in headers:
            self.send_header(name, value)
        if never_end or resp.get("close"):
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if self.command != "HEAD" and not bodiless:
            self.wfile.write(payload[:int(resp.get("send_bytes", 0))] if (reset or never_end) else payload)
        self.wfile.flush()
        if reset:
            self._abort()
        elif never_end:
            self._hang()

    def _respond_large(self, resp, payload, content_type):
        """The body followed by "pad_bytes" filler bytes, or followed by filler without end ("endless")."""
        block = b"x" * 65536
        endless = bool(resp.get("endless"))
        self.send_response(resp.get("status", 200), resp.get("reason"))
        self.send_header("Content-Type", content_type)
        if endless:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(len(payload) + int(resp["pad_bytes"])))
        self.send_header("Connection", "close")
        self.close_connection = True
        self.end_headers()
        stop = self.server.backend.stop
        try:
            if endless:
                if payload:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(payload), payload))
                chunk = b"%x\r\n%s\r\n" % (len(block), block)
                while not stop.is_set():
                    self.wfile.write(chunk)
            else:
                self.wfile.write(payload)
                left = int(resp["pad_bytes"])
                while left > 0 and not stop.is_set():
                    piece = block[:min(left, len(block))]
                    self.wfile.write(piece)
                    left -= len(piece)
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            pass

    def _abort(self):
        """Ends the connection with a TCP reset (no TLS close alert, no FIN)."""
        self.close_connection = True
        try:
            self.wfile.flush()
        except OSError:
            pass
        try:
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        self.connection.close()

    def _hang(self):
        """Holds the connection open without sending more, until the client goes or the backend stops."""
        self.close_connection = True
        sock = self.connection
        sock.settimeout(0.1)
        while not self.server.backend.stop.is_set():
            try:
                if not sock.recv(4096):
                    return
            except (socket.timeout, ssl.SSLWantReadError):
                continue
            except (OSError, ssl.SSLError):
                return

    # -- control API

    def _reply_json(self, status, value):
        data = _json_bytes(value)
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _control(self, what, query, body):
        backend = self.server.backend
        try:
            doc = json.loads(body.decode("utf-8")) if body.strip() else None
        except (UnicodeDecodeError, ValueError) as err:
            self._reply_json(400, {"error": "body is not JSON: %s" % err})
            return
        try:
            if what == "log" and self.command == "GET":
                since = int(dict(urllib.parse.parse_qsl(query)).get("since", 0))
                with backend.lock:
                    entries = [e for e in backend.entries if e["seq"] > since]
                self._reply_json(200, {"entries": entries})
            elif what == "log/clear" and self.command == "POST":
                backend.clear_log()
                self._reply_json(200, {"ok": True})
            elif what == "scenario" and self.command in ("POST", "PUT"):
                backend.set_scenario(doc if doc is not None else {})
                self._reply_json(200, {"ok": True})
            elif what == "route" and self.command == "POST":
                if not isinstance(doc, dict) or "route" not in doc or "responses" not in doc:
                    raise ScenarioError('expected {"route": "METHOD /path", "responses": ...}')
                backend.set_route(doc["route"], doc["responses"])
                self._reply_json(200, {"ok": True})
            elif what == "approve" and self.command == "POST":
                doc = doc or {}
                key = doc.get("agent_key", DEFAULT_AGENT_KEY)
                route = ENROL_STATUS_ROUTE
                if doc.get("poll_token") is not None:
                    route += "?" + urllib.parse.urlencode({"pollToken": doc["poll_token"]})
                backend.set_route(route, {"status": 200, "json": {"status": "approved", "agentKey": key}})
                self._reply_json(200, {"ok": True, "route": route})
            elif what == "state" and self.command == "GET":
                self._reply_json(200, backend.state())
            elif what == "shutdown" and self.command == "POST":
                self._reply_json(200, {"ok": True})
                backend.stop.set()
            else:
                self._reply_json(404, {"error": "unknown control request %s %s" % (self.command, what)})
        except (ScenarioError, ValueError, TypeError) as err:
            self._reply_json(400, {"error": str(err)})


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, backend, scheme, tls_context=None, address="127.0.0.1"):
        self.backend = backend
        self.scheme = scheme
        self.tls_context = tls_context
        if ":" in address:
            self.address_family = socket.AF_INET6
        super().__init__((address, 0), Handler)

    def finish_request(self, request, client_address):
        # The TLS handshake runs here, on the connection's own thread, so a stalled client blocks nobody.
        if self.tls_context is None:
            self.RequestHandlerClass(request, client_address, self)
            return
        try:
            request.settimeout(10)
            conn = self.tls_context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            request.close()
            return
        try:
            self.RequestHandlerClass(conn, client_address, self)
        finally:
            try:
                conn.shutdown(socket.SHUT_WR)
            except OSError:
                pass
            conn.close()

    def handle_error(self, request, client_address):
        exc = sys.exc_info()[1]
        if isinstance(exc, (ConnectionError, ssl.SSLError, socket.timeout)):
            return
        super().handle_error(request, client_address)


# ---------------------------------------------------------------------------------------------------- main

def write_ready(path, info):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(info, f)
        f.write("\n")
    os.replace(tmp, path)


def main(argv=None):
    parser = argparse.ArgumentParser(description="Scriptable fake backend for black-box tests.")
    parser.add_argument("--state-dir", required=True, help="certificates, log and ready file go here")
    parser.add_argument("--scenario", help="scenario JSON file")
    parser.add_argument("--files-dir", help="files served under /files/ (default: <state dir>/files)")
    parser.add_argument("--ready-file", help="default: <state dir>/ready.json")
    parser.add_argument("--certs-dir", help="test CA and server certificate, made when missing "
                        "(default: <state dir>/certs); backends may share one")
    parser.add_argument("--log", help="request log, one JSON line per request (default: <state dir>/requests.log)")
    parser.add_argument("--listen", default="127.0.0.1",
                        help="the address both servers listen on (default 127.0.0.1); the TLS certificate names "
                        "only 127.0.0.1 and localhost")
    parser.add_argument("--signing-key", default=os.environ.get("QM_TEST_SIGNING_KEY", ""),
                        help="Ed25519 private key PEM for \"sign\" (default: $QM_TEST_SIGNING_KEY)")
    args = parser.parse_args(argv)

    state_dir = os.path.abspath(args.state_dir)
    os.makedirs(state_dir, exist_ok=True)
    files_dir = os.path.abspath(args.files_dir or os.path.join(state_dir, "files"))
    os.makedirs(files_dir, exist_ok=True)
    ready_file = os.path.abspath(args.ready_file or os.path.join(state_dir, "ready.json"))
    log_path = os.path.abspath(args.log or os.path.join(state_dir, "requests.log"))

    scenario = {}
    if args.scenario:
        with open(args.scenario, encoding="utf-8") as f:
            scenario = json.load(f)
    try:
        backend = Backend(log_path, files_dir, args.signing_key, scenario)
    except ScenarioError as err:
        print("fake_backend: bad scenario: %s" % err, file=sys.stderr)
        return 2

    ca_cert, server_cert, server_key = ensure_certs(args.certs_dir or os.path.join(state_dir, "certs"))
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(server_cert, server_key)

    servers = [Server(backend, "http", address=args.listen), Server(backend, "https", tls, address=args.listen)]
    threads = [threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True) for s in servers]
    for t in threads:
        t.start()

    def on_signal(signum, frame):
        backend.stop.set()
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)

    url_host = "[%s]" % args.listen if ":" in args.listen else args.listen
    http_port = servers[0].server_address[1]
    https_port = servers[1].server_address[1]
    info = {
        "pid": os.getpid(),
        "http_port": http_port,
        "https_port": https_port,
        "http_url": "http://%s:%d" % (url_host, http_port),
        "https_url": "https://%s:%d" % (url_host, https_port),
        "ca_cert": ca_cert,
        "log": log_path,
        "files_dir": files_dir,
        "state_dir": state_dir,
    }
    write_ready(ready_file, info)
    print(json.dumps(info), flush=True)

    while not backend.stop.wait(0.2):
        pass
    for s in servers:
        s.shutdown()
        s.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""Shared helpers for the black-box tests.

Every black-box test runs as one Python process inside tests/sandbox/run; the fake backend and the
programs under test are started from it, so all of them share the sandbox's network namespace and its
private /var/lib, /var/log, /run, /opt, /tmp and /var/tmp. Waits poll with short intervals; nothing
sleeps for a fixed time.

Environment (set by tests/CMakeLists.txt): QM_BUILD_DIR, QM_SOURCE_DIR, QM_TEST_SIGNING_KEY, QM_PUBKEY_PEM,
and optionally QM_SERVICE_BIN, QM_TRAY_BIN, QM_UPDATER_BIN to point at other program files.
"""

import ctypes
import hashlib
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

TOOLS_DIR = os.path.dirname(os.path.abspath(__file__))
TESTS_DIR = os.path.dirname(TOOLS_DIR)
SANDBOX_RUN = os.path.join(TESTS_DIR, "sandbox", "run")
FAKE_BACKEND = os.path.join(TOOLS_DIR, "fake_backend.py")
IPC_CLIENT = os.path.join(TOOLS_DIR, "ipc_client.py")

if TOOLS_DIR not in sys.path:
    sys.path.insert(0, TOOLS_DIR)

import fake_backend  # noqa: E402  (the signing helpers are shared with the backend)
import ipc_client  # noqa: E402,F401  (re-exported for the tests)

canonical_json = fake_backend.canonical_json
DEFAULT_AGENT_KEY = fake_backend.DEFAULT_AGENT_KEY

MASKED_DIRS = ("/var/lib", "/var/log", "/run", "/opt", "/tmp", "/var/tmp")

# Program name -> (environment override, sub-directory of the build directory).
PROGRAMS = {
    "quillmarch-service": ("QM_SERVICE_BIN", "service"),
    "quillmarch-tray": ("QM_TRAY_BIN", "tray"),
    "quillmarch-updater": ("QM_UPDATER_BIN", "updater"),
}

# Variables of the test kit itself; every other QM_ variable is dropped from the programs' environment.
KIT_VARIABLES = {"QM_BUILD_DIR", "QM_SOURCE_DIR", "QM_TEST_SIGNING_KEY", "QM_PUBKEY_PEM", "QM_SANDBOX",
                 "QM_SANDBOX_INTERNET",
                 "QM_SERVICE_BIN", "QM_TRAY_BIN", "QM_UPDATER_BIN"}
PROXY_VARIABLES = {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "ftp_proxy"}


# The agent's version, from the project version the build was configured with (tests/CMakeLists.txt).
AGENT_VERSION = os.environ.get("QM_AGENT_VERSION", "")

# ----------------------------------------------------------------------------------------- where things are

def source_dir():
    return os.environ.get("QM_SOURCE_DIR") or os.path.dirname(TESTS_DIR)


def build_dir():
    """The build directory from QM_BUILD_DIR, or None."""
    value = os.environ.get("QM_BUILD_DIR")
    return value if value and os.path.isdir(value) else None


def program(name):
    """Path of a built program (override variable first, then the build directory), or None."""
    var, sub = PROGRAMS[name]
    if os.environ.get(var):
        return os.environ[var] if os.access(os.environ[var], os.X_OK) else None
    base = build_dir()
    if base is None:
        return None
    for candidate in (os.path.join(base, sub, name), os.path.join(base, name)):
        if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return candidate
    return None


def require_program(test, name):
    path = program(name)
    if path is None:
        test.skipTest("%s is not built" % name)
    return path


def signing_key():
    value = os.environ.get("QM_TEST_SIGNING_KEY", "")
    return value if value and os.path.isfile(value) else None


def require_signing_key(test):
    key = signing_key()
    if key is None:
        test.skipTest("no test signing key (the build uses a supplied public key)")
    return key


def pubkey_pem():
    value = os.environ.get("QM_PUBKEY_PEM", "")
    return value if value and os.path.isfile(value) else None


def sign_object(obj, key_path=None):
    """obj with "signature" set, signed the way the backend signs manifests."""
    return fake_backend.sign_object(obj, key_path or signing_key())


# ---------------------------------------------------------------------------------------- staged updates

def update_manifest(version, artifacts, product="quillmarch"):
    """The nine signed fields of an update manifest (unsigned) for (name, bytes) artifacts."""
    return {
        "product": product,
        "channel": "stable",
        "platform": "linux",
        "arch": "x86_64",
        "version": version,
        "min_supported": None,
        "published_at": "2024-05-01T12:00:00Z",
        "notes": None,
        "artifacts": [
            {"name": name, "size": len(data), "sha256": hashlib.sha256(data).hexdigest(),
             "url": "https://updates.example/%s/%s" % (version, name)}
            for name, data in artifacts
        ],
    }


def write_staging_dir(directory, manifest, files, signed=True, key_path=None):
    """A staging directory in the layout the service writes: the (name, bytes) files (mode 0644), manifest.json
    (signed with the build's test key unless told otherwise) and the READY marker. Returns the directory."""
    os.makedirs(directory)
    for name, data in files:
        with open(os.path.join(directory, name), "wb") as f:
            f.write(data)
        os.chmod(os.path.join(directory, name), 0o644)
    document = sign_object(manifest, key_path) if signed else manifest
    with open(os.path.join(directory, "manifest.json"), "w", encoding="utf-8") as f:
        json.dump(document, f, indent=2)
    with open(os.path.join(directory, "READY"), "w") as f:
        f.write("ready\n")
    return directory


# ------------------------------------------------------------------------------------------------ sandbox

def _mount_types():
    types = {}
    with open("/proc/self/mountinfo") as f:
        for line in f:
            left, _, right = line.partition(" - ")
            types[left.split()[4]] = right.split()[0]  # later mounts on the same point win
    return types


# The sandbox's end of the veth pair to its second network namespace (tests/sandbox/run --internet).
INTERNET_LINK = "qm-inet0"


def in_sandbox():
    """True inside tests/sandbox/run: every masked folder is a tmpfs and only loopback exists (and, with
    --internet, the veth pair's end that leads to the sandbox's own second namespace)."""
    if os.environ.get("QM_SANDBOX") != "1":
        return False
    types = _mount_types()
    if any(types.get(d) != "tmpfs" for d in MASKED_DIRS):
        return False
    with open("/proc/net/dev") as f:
        interfaces = sorted(line.split(":")[0].strip() for line in f.readlines()[2:])
    if os.environ.get("QM_SANDBOX_INTERNET"):
        return interfaces == sorted(["lo", INTERNET_LINK])
    return interfaces == ["lo"]


def require_sandbox():
    """Stops a test that is about to touch system paths when it is not inside the sandbox."""
    if not in_sandbox():
        raise RuntimeError("not inside the test sandbox; run it through tests/sandbox/run -- ...")


# The service's fixed folders; inside the sandbox they live on its own tmpfs masks.
SERVICE_STATE_DIR = "/var/lib/quillmarch"
SERVICE_LOG_DIR = "/var/log/quillmarch"
SERVICE_RUN_DIR = "/run/quillmarch"
SERVICE_INSTALL_DIR = "/opt/quillmarch"

# The folders and files of the service the tests read and write (`from harness import CONFIG, ...`).
STATE_DIR = SERVICE_STATE_DIR
LOG_DIR = SERVICE_LOG_DIR
RUN_DIR = SERVICE_RUN_DIR
CONFIG = os.path.join(STATE_DIR, "config.toml")
ROOT_SOCKET = os.path.join(STATE_DIR, "quillmarch.sock")
RUN_SOCKET = os.path.join(RUN_DIR, "quillmarch.sock")
OUTBOX = os.path.join(STATE_DIR, "outbox.sqlite")
INTEL = os.path.join(STATE_DIR, "intel")
IOC_DIR = os.path.join(STATE_DIR, "ioc")
QUARANTINE_DIR = os.path.join(STATE_DIR, "quarantine")
STARTUP_CRASH_LOG = os.path.join(STATE_DIR, "startup_crash.log")
AGENT_CRASH_LOG = os.path.join(LOG_DIR, "agent_crash.log")
STAGING_ROOT = os.path.join(STATE_DIR, "state", "updates", "staging")
STATS = os.path.join(STATE_DIR, "state", "QuillMarch", "stats.json")
DEEP_CACHE = os.path.join(STATE_DIR, "state", "QuillMarch", "deep_scan_cache.json")
INSTALL_ROOT = os.path.join(SERVICE_INSTALL_DIR, "agent")


def reset_service_paths():
    """Removes the service's folders, so a test starts as on a fresh machine; only inside the sandbox."""
    require_sandbox()
    for path in (SERVICE_STATE_DIR, SERVICE_LOG_DIR, SERVICE_RUN_DIR, SERVICE_INSTALL_DIR):
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path, ignore_errors=True)
        elif os.path.lexists(path):
            os.unlink(path)


def sandbox_command(args, keep=(), binds=(), ro_binds=()):
    """Command line that runs args in a (nested) sandbox."""
    cmd = [SANDBOX_RUN]
    for path in keep:
        cmd += ["--keep", path]
    for src, dst in binds:
        cmd += ["--bind", "%s:%s" % (src, dst)]
    for src, dst in ro_binds:
        cmd += ["--ro-bind", "%s:%s" % (src, dst)]
    return cmd + ["--"] + list(args)


# -------------------------------------------------------------------------------------------------- waits

# Upper bound of every wait for something that happens promptly on an idle machine (a line printed, a request
# sent, a file written, a reply read). Waits poll and end as soon as it happens, so a generous bound costs an
# idle machine nothing and lets a machine whose every core is busy with other work still get there.
WAIT = 60.0


def wait_for(predicate, timeout=WAIT, interval=0.02, what="condition"):
    """Polls predicate until it returns something true and returns that; TimeoutError after timeout."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise TimeoutError("timed out after %.1fs waiting for %s" % (timeout, what))
        time.sleep(interval)


def wait_for_file(path, timeout=WAIT, nonempty=True):
    def ready():
        try:
            return os.path.isfile(path) and (not nonempty or os.path.getsize(path) > 0)
        except OSError:
            return False
    wait_for(ready, timeout, what="file %s" % path)
    return path


def socket_accepts(path):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        sock.settimeout(1.0)
        sock.connect(path)
        return True
    except OSError:
        return False
    finally:
        sock.close()


def wait_for_socket(path, timeout=WAIT):
    """Waits until a Unix socket at path accepts connections (each probe is one empty conversation)."""
    wait_for(lambda: socket_accepts(path), timeout, interval=0.05, what="socket %s" % path)
    return path


# ---------------------------------------------------------------------------------------- files and env

def peak_kib(pid):
    """VmHWM of the process, in KiB."""
    with open("/proc/%d/status" % pid, encoding="ascii") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM for %d" % pid)


def reset_peak(pid):
    """Starts the process's peak resident memory (VmHWM) again from what it holds now."""
    with open("/proc/%d/clear_refs" % pid, "w", encoding="ascii") as f:
        f.write("5")


def stats():
    """The service's scan counters (stats.json), or {} while there is none or it is half written."""
    try:
        with open(STATS, encoding="utf-8") as f:
            return json.load(f)
    except (FileNotFoundError, ValueError):
        return {}


def make_chain(test, base, levels, name, file_name, data=b"", mode=0o644):
    """`levels` nested folders named `name` in the existing folder base, made through descriptors (the path may be
    far longer than PATH_MAX), with the file `file_name` (data, mode) in the deepest; returns the file's path. The
    chain is removed with rm, which takes any depth, when the test ends."""
    test.addCleanup(subprocess.run, ["rm", "-rf", "--", os.path.join(base, name)])
    fd = os.open(base, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for _ in range(levels):
            os.mkdir(name, dir_fd=fd)
            child = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = child
        out = os.open(file_name, os.O_WRONLY | os.O_CREAT, mode, dir_fd=fd)
        try:
            os.write(out, data)
        finally:
            os.close(out)
    finally:
        os.close(fd)
    return base + ("/" + name) * levels + "/" + file_name


AT_FDCWD = -100
RENAME_EXCHANGE = 2
_libc = ctypes.CDLL(None, use_errno=True)


def exchange_paths(a, b):
    """Swaps the two names in one step (renameat2 with RENAME_EXCHANGE); OSError when that fails. Also usable
    from a script of another user that puts TOOLS_DIR on its sys.path."""
    if _libc.renameat2(AT_FDCWD, os.fsencode(a), AT_FDCWD, os.fsencode(b), RENAME_EXCHANGE) != 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err), a, None, b)


def start_mover(test, watched, count, src, dst):
    """Renames src to dst the moment the folder `watched` is opened the count-th time by another process (the
    opener waits for the rename where the kernel allows: tools/move_on_open.py). Returns the helper's process."""
    mover = subprocess.Popen([sys.executable, os.path.join(TOOLS_DIR, "move_on_open.py"), watched, str(count), src,
                              dst], stdout=subprocess.PIPE, text=True)
    test.addCleanup(lambda: (mover.kill(), mover.wait()))
    test.assertEqual(mover.stdout.readline(), "ready\n")
    return mover


def make_moving_tree(tree, tag):
    """40 files at the top of the existing folder `tree`, 10 in tree/outer, and a 15-level chain
    tree/outer/chain/c1/.../c15 with a file at every level, each file executable and with content of its own.
    Returns (the files outside the chain as {path: content}, the chain's path, its folder 13 levels down)."""
    outside = {}
    for i in range(40):
        outside[os.path.join(tree, "top%d" % i)] = b"%s top %d\n" % (tag.encode(), i)
    for i in range(10):
        outside[os.path.join(tree, "outer", "o%d" % i)] = b"%s outer %d\n" % (tag.encode(), i)
    chain = os.path.join(tree, "outer", "chain")
    level = chain
    files = dict(outside)
    for i in range(1, 16):
        level = os.path.join(level, "c%d" % i)
        files[os.path.join(level, "f")] = b"%s chain %d\n" % (tag.encode(), i)
        if i == 13:
            watched = level
    for path, data in files.items():
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, 0o755)
    return outside, chain, watched


def cpu_seconds(pid):
    """User and system CPU time the process has used so far, in seconds."""
    with open("/proc/%d/stat" % pid, encoding="ascii") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def make_temp_dir(test, prefix="qm-test-"):
    """A fresh directory removed when the test ends."""
    path = tempfile.mkdtemp(prefix=prefix)
    test.addCleanup(shutil.rmtree, path, True)
    return path


def clean_env(extra=None):
    """The current environment for a program under test: no proxies, no stray QM_ settings; then extra."""
    env = {k: v for k, v in os.environ.items()
           if k.lower() not in PROXY_VARIABLES and (not k.startswith("QM_") or k in KIT_VARIABLES)}
    # A deep scan started by a test never walks the machine's file systems: its roots are a folder that does not
    # exist unless the test names its own.
    env["QM_DEEP_SCAN_ROOTS"] = "/nonexistent/qm-deep-scan-root"
    env.update(extra or {})
    return env


def read_json_lines(path):
    """Parsed lines of a JSON-lines file; a last line still being written is left out."""
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except FileNotFoundError:
        return []
    return [json.loads(line) for line in text.split("\n")[:-1] if line.strip()]


# ------------------------------------------------------------------------------------------------ processes

class Process:
    """A started program whose standard output and error go to files, so they can be polled."""

    def __init__(self, args, out_dir, name=None, env=None, cwd=None, stdin=subprocess.DEVNULL, user=None,
                 group=None):
        self.args = [str(a) for a in args]
        self.name = name or os.path.basename(self.args[0])
        os.makedirs(out_dir, exist_ok=True)
        self.stdout_path = os.path.join(out_dir, self.name + ".stdout")
        self.stderr_path = os.path.join(out_dir, self.name + ".stderr")
        # Another user (and group, with no supplementary groups) when given.
        as_user = {} if user is None else {"user": user, "group": group if group is not None else user,
                                           "extra_groups": []}
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.popen = subprocess.Popen(self.args, stdin=stdin, stdout=out, stderr=err,
                                          env=env if env is not None else clean_env(), cwd=cwd,
                                          start_new_session=True, **as_user)

    @property
    def pid(self):
        return self.popen.pid

    @property
    def returncode(self):
        return self.popen.poll()

    def stdout(self):
        with open(self.stdout_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stderr(self):
        with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_for_output(self, text, stream="stdout", timeout=WAIT):
        """Waits until text appears in the stream; fails early when the program ended without it."""
        read = self.stdout if stream == "stdout" else self.stderr

        def seen():
            if text in read():
                return True
            if self.popen.poll() is not None and text not in read():
                raise AssertionError("%s exited with %s before printing %r\nstdout:\n%s\nstderr:\n%s"
                                     % (self.name, self.popen.returncode, text, self.stdout(), self.stderr()))
            return False
        wait_for(seen, timeout, what="%r on %s of %s" % (text, stream, self.name))

    def wait(self, timeout=WAIT):
        """The exit status; TimeoutError when still running after timeout."""
        try:
            return self.popen.wait(timeout)
        except subprocess.TimeoutExpired:
            raise TimeoutError("%s still running after %.1fs" % (self.name, timeout)) from None

    def stop(self, sig=signal.SIGTERM, timeout=WAIT):
        """Ends the program (and its process group): sig first, SIGKILL when it lingers."""
        if self.popen.poll() is None:
            try:
                os.killpg(self.popen.pid, sig)
            except ProcessLookupError:
                pass
            try:
                self.popen.wait(timeout)
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(self.popen.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                self.popen.wait()
        return self.popen.returncode

    def describe(self):
        return "%s (exit %s)\nstdout:\n%s\nstderr:\n%s" % (self.name, self.popen.poll(), self.stdout(), self.stderr())


def start_process(test, args, name=None, env=None, cwd=None, out_dir=None, user=None, group=None):
    """Starts a program (as another user and group when given), stopped again when the test ends."""
    proc = Process(args, out_dir or make_temp_dir(test, "qm-proc-"), name=name, env=env, cwd=cwd, user=user,
                   group=group)
    test.addCleanup(proc.stop)
    return proc


# ------------------------------------------------------------------------------------------------- HTTP

def http_request(url, method="GET", body=None, headers=None, ca_cert=None, timeout=WAIT):
    """(status, headers, body bytes) of one request; HTTP error statuses are returned, not raised."""
    data = body.encode("utf-8") if isinstance(body, str) else body
    req = urllib.request.Request(url, data=data, method=method, headers=headers or {})
    handlers = [urllib.request.ProxyHandler({})]
    if url.startswith("https:"):
        handlers.append(urllib.request.HTTPSHandler(context=ssl.create_default_context(cafile=ca_cert)))
    opener = urllib.request.build_opener(*handlers)
    try:
        with opener.open(req, timeout=timeout) as resp:
            return resp.status, resp.headers, resp.read()
    except urllib.error.HTTPError as err:
        with err:
            return err.code, err.headers, err.read()


# ------------------------------------------------------------------------------------------ fake backend

_shared_certs = None


def _certs_dir():
    """One test CA per test process, shared by its backends (making certificates takes a while)."""
    global _shared_certs
    if _shared_certs is None:
        import atexit
        _shared_certs = tempfile.mkdtemp(prefix="qm-certs-")
        atexit.register(shutil.rmtree, _shared_certs, True)
    return os.path.join(_shared_certs, "certs")


class FakeBackend:
    """The fake backend as a child process, driven through its files and its control API."""

    def __init__(self, state_dir, scenario=None, files_dir=None, key_path=None, listen=None, netns=None):
        """listen: the address to serve on (default 127.0.0.1); netns: a network namespace file to run in."""
        self.listen = listen
        self.netns = netns
        self.state_dir = state_dir
        self.ready_file = os.path.join(state_dir, "ready.json")
        self.scenario = scenario
        self.files_dir_arg = files_dir
        self.key_path = key_path if key_path is not None else (signing_key() or "")
        self.process = None
        self.info = None

    def start(self, timeout=WAIT):
        os.makedirs(self.state_dir, exist_ok=True)
        args = [sys.executable, FAKE_BACKEND, "--state-dir", self.state_dir, "--ready-file", self.ready_file,
                "--signing-key", self.key_path, "--certs-dir", _certs_dir()]
        if self.scenario is not None:
            path = os.path.join(self.state_dir, "scenario.json")
            with open(path, "w", encoding="utf-8") as f:
                json.dump(self.scenario, f)
            args += ["--scenario", path]
        if self.files_dir_arg:
            args += ["--files-dir", self.files_dir_arg]
        if self.listen:
            args += ["--listen", self.listen]
        if self.netns:
            args = ["nsenter", "--net=" + self.netns, "--"] + args
        self.process = Process(args, self.state_dir, name="fake_backend", env=clean_env())

        def ready():
            if self.process.returncode is not None:
                raise RuntimeError("fake backend ended early: " + self.process.describe())
            return os.path.isfile(self.ready_file)
        wait_for(ready, timeout, what="the fake backend's ready file")
        with open(self.ready_file, encoding="utf-8") as f:
            self.info = json.load(f)
        return self

    def stop(self):
        if self.process is not None and self.process.returncode is None:
            self.process.stop(signal.SIGTERM)

    def __enter__(self):
        return self.start() if self.info is None else self

    def __exit__(self, *exc):
        self.stop()

    # -- addresses and files
    @property
    def http_url(self):
        return self.info["http_url"]

    @property
    def https_url(self):
        return self.info["https_url"]

    @property
    def ca_cert(self):
        return self.info["ca_cert"]

    @property
    def log_path(self):
        return self.info["log"]

    @property
    def files_dir(self):
        return self.info["files_dir"]

    def url(self, path="", tls=False):
        return (self.https_url if tls else self.http_url) + path

    def add_file(self, name, data, tls=True):
        """Puts data into the files dir; returns its download URL."""
        with open(os.path.join(self.files_dir, name), "wb") as f:
            f.write(data)
        return self.url("/files/" + name, tls)

    # -- control API
    def control(self, method, what, doc=None):
        body = json.dumps(doc) if doc is not None else None
        status, _, data = http_request(self.http_url + "/__control/" + what, method, body,
                                       {"Content-Type": "application/json"} if body else None)
        reply = json.loads(data.decode("utf-8"))
        if status != 200:
            raise RuntimeError("control %s %s: %s" % (method, what, reply.get("error")))
        return reply

    def set_scenario(self, scenario):
        self.control("POST", "scenario", scenario)

    def set_route(self, route, responses):
        self.control("POST", "route", {"route": route, "responses": responses})

    def approve(self, agent_key=DEFAULT_AGENT_KEY, poll_token=None):
        """Makes the enrolment status poll answer "approved" with agent_key."""
        self.control("POST", "approve", {"agent_key": agent_key, "poll_token": poll_token})

    def state(self):
        return self.control("GET", "state")

    def clear_log(self):
        self.control("POST", "log/clear")

    # -- the request log
    def requests(self, method=None, path=None, predicate=None):
        """Logged requests, oldest first. path without "?" matches the path part only; with "?" the whole."""
        out = []
        for entry in read_json_lines(self.log_path):
            if method is not None and entry["method"] != method:
                continue
            if path is not None:
                target = entry["path"] if "?" in path else entry["path"].partition("?")[0]
                if target != path:
                    continue
            if predicate is not None and not predicate(entry):
                continue
            out.append(entry)
        return out

    def wait_for_requests(self, method=None, path=None, predicate=None, count=1, timeout=WAIT):
        """Waits until at least count matching requests were logged; returns all matching ones."""
        def enough():
            found = self.requests(method, path, predicate)
            return found if len(found) >= count else None
        return wait_for(enough, timeout, interval=0.02,
                        what="%d request(s) %s %s" % (count, method or "*", path or "*"))

    def wait_for_request(self, method=None, path=None, predicate=None, timeout=WAIT):
        return self.wait_for_requests(method, path, predicate, 1, timeout)[0]


def start_backend(test, scenario=None, state_dir=None, **kwargs):
    """A running fake backend, stopped when the test ends."""
    backend = FakeBackend(state_dir or make_temp_dir(test, "qm-backend-"), scenario, **kwargs)
    backend.start()
    test.addCleanup(backend.stop)
    return backend


def header(entry, name):
    """Value of a request header in a log entry (names compare without case), or None."""
    return entry["headers"].get(name.lower())


class SandboxTestCase(unittest.TestCase):
    """Base class of black-box tests: refuses to run outside the sandbox."""

    @classmethod
    def setUpClass(cls):
        require_sandbox()
        super().setUpClass()

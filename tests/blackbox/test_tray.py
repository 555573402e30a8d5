"""quillmarch-tray on a headless desktop: Xvfb, a private D-Bus session with a stand-in panel, and a fake service on
the tray's socket. The menu is read over the panel protocol and clicked there; the opener is a recording stand-in.
"""

import glob
import json
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import harness  # noqa: E402
import fake_tray_service  # noqa: E402
from fake_tray_service import status  # noqa: E402

PANEL = os.path.join(harness.TOOLS_DIR, "tray_panel.py")
FAKE_SERVICE = os.path.join(harness.TOOLS_DIR, "fake_tray_service.py")
# The system's interpreter, which has the GObject and D-Bus bindings the panel stand-in needs.
SYSTEM_PYTHON = "/usr/bin/python3"
XVFB = shutil.which("Xvfb")
DBUS_DAEMON = shutil.which("dbus-daemon")

ELL = "\u2026"
RENEWED = "[tray] panel item not registered: indicator created again"
IDLE = "Deep scan in progress" + ELL + " - [ ]"
# While a scan runs, the progress item's check mark is clear right after a rebuild and set by the next status reply
# that only updates the items in place; which of the two the panel reads depends on the poll timing, so the tests
# accept either ("[?]"). The controller's unit tables pin down the exact rule.
EITHER = " [?]"
CHECK_HASHES = "/api/agent/intel/check-hashes"
MANIFEST = "/api/agent/update/manifest"
# The real service's deep scan: every hash check is answered after CHECK_DELAY seconds, so a scan of DEEP_FILES
# files (400 hashes a check) takes more than a minute unless it is cancelled; the walker gets at most 2,400 files
# ahead of the checks, so a cancel taken in well within that minute stops it short of the end.
DEEP_FILES = 16000
CHECK_DELAY = 2


def indicator_library():
    for name in ("libayatana-appindicator3.so.1", "libappindicator3.so.1"):
        found = glob.glob("/usr/lib/*/" + name) + glob.glob("/usr/lib/" + name)
        if found:
            return os.path.realpath(found[0])
    return None


def desktop_missing():
    """What the headless desktop lacks, or None."""
    for what, ok in (("Xvfb", XVFB), ("dbus-daemon", DBUS_DAEMON), ("the panel indicator library", indicator_library()),
                     (SYSTEM_PYTHON, os.access(SYSTEM_PYTHON, os.X_OK))):
        if not ok:
            return what
    probe = subprocess.run([SYSTEM_PYTHON, "-c", "import dbus, gi"], capture_output=True)
    return None if probe.returncode == 0 else "python3-gi or python3-dbus"


def menu(enrol="-", copy="-", run="+", progress=IDLE, cancel="-", pause="[ ]", version="1.2.12"):
    """The menu as render() writes it; the same table as the controller's unit tests."""
    return ["Open dashboard +", "---", "Finish enrolment" + ELL + " " + enrol, "Copy enrol code " + copy, "---",
            "Run deep file scan " + run, progress, "Cancel deep scan " + cancel, "Pause protection + " + pause, "---",
            "Quit UI +", "---", "Check for updates" + ELL + " +", "Agent Version: " + version + " -"]


def running(text, enabled="+"):
    """The progress item of a running scan, its check mark either way."""
    return "Deep scan in progress" + ELL + " " + text + " " + enabled + EITHER


def line_matches(seen, expected):
    if expected.endswith(EITHER):
        stem = expected[:-len(EITHER)]
        return seen in (stem + " [ ]", stem + " [x]")
    return seen == expected


def menu_matches(seen, expected):
    return len(seen) == len(expected) and all(line_matches(a, b) for a, b in zip(seen, expected))


def render(layout):
    out = []
    for e in layout:
        if e["separator"]:
            out.append("---")
            continue
        line = e["label"] + (" +" if e["enabled"] else " -")
        if e["toggle"] == "checkmark":
            line += " [x]" if e["checked"] else " [ ]"
        out.append(line)
    return out


def first_line(proc, what):
    """The first line a starting server writes on its standard output (its display number or bus address)."""
    def line():
        text = proc.stdout()
        if "\n" in text:
            return text.split("\n", 1)[0].strip()
        if proc.returncode is not None:
            raise AssertionError("%s ended before its start-up line: %s" % (proc.name, proc.stderr()))
        return None
    return harness.wait_for(line, interval=0.05, what=what)


class Desktop:
    """Xvfb, a session bus and the stand-in panel, shared by the tests of one class."""

    def start(self, work, refuse_until=None):
        self.work = work
        self.procs = []
        xvfb = harness.Process([XVFB, "-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp", "-ac"],
                               work, name="Xvfb")
        self.procs.append(xvfb)
        self.display = ":" + first_line(xvfb, "the display number of Xvfb")
        bus = harness.Process([DBUS_DAEMON, "--session", "--nofork", "--print-address=1"], work, name="dbus-daemon")
        self.procs.append(bus)
        self.bus = first_line(bus, "the session bus address")
        self.items = os.path.join(work, "items.jsonl")
        self.procs.append(harness.Process([SYSTEM_PYTHON, PANEL, "watcher", self.items]
                                          + (["--refuse-until", refuse_until] if refuse_until else []),
                                          work, name="watcher", env=self.env()))
        harness.wait_for_file(self.items + ".ready")

    def env(self, extra=None):
        env = harness.clean_env({"DISPLAY": self.display, "DBUS_SESSION_BUS_ADDRESS": self.bus, "NO_AT_BRIDGE": "1",
                                 "GDK_BACKEND": "x11"})
        env.update(extra or {})
        return env

    def stop(self):
        for p in reversed(self.procs):
            p.stop()

    def registered(self):
        return harness.read_json_lines(self.items)

    def panel(self, *args):
        """Output of one panel request (parsed JSON when there is any)."""
        done = subprocess.run([SYSTEM_PYTHON, PANEL] + [str(a) for a in args], env=self.env(), capture_output=True,
                              text=True, timeout=harness.WAIT)
        if done.returncode != 0:
            raise RuntimeError("panel %s failed: %s" % (args[0], done.stderr))
        return json.loads(done.stdout) if done.stdout.strip() else None


class TrayRun:
    """One tray with its own runtime and data folders, a fake service on its socket and a recording opener."""

    def __init__(self, test, desktop, service=True, extra_env=None):
        self.test = test
        self.desktop = desktop
        self.dir = harness.make_temp_dir(test, "qm-tray-")
        self.runtime = os.path.join(self.dir, "runtime")
        self.data = os.path.join(self.dir, "data")
        self.bin = os.path.join(self.dir, "bin")
        for d in (self.runtime, self.data, self.bin):
            os.makedirs(d, mode=0o700)
        self.socket = os.path.join(self.runtime, "quillmarch.sock")
        self.opened_log = os.path.join(self.dir, "opened.log")
        opener = os.path.join(self.bin, "xdg-open")
        with open(opener, "w") as f:
            f.write("#!/bin/sh\nprintf '%%s\\n' \"$*\" >> '%s'\n" % self.opened_log)
        os.chmod(opener, 0o755)
        self.service = None
        if service:
            self.service = fake_tray_service.FakeService(self.socket)
            test.addCleanup(self.service.stop)
        self.env = desktop.env({"XDG_RUNTIME_DIR": self.runtime, "XDG_DATA_HOME": self.data,
                                "PATH": self.bin + ":" + os.environ.get("PATH", "/usr/bin:/bin")})
        self.env.update(extra_env or {})
        self.proc = None
        self.item = None

    def start(self, registered=True, program=None):
        """Starts the tray (the built one unless program names another copy); with registered, waits for its panel
        item."""
        program = program or harness.require_program(self.test, "quillmarch-tray")
        self.proc = harness.start_process(self.test, [program], env=self.env, cwd=self.dir)
        if registered:
            self.item = self.wait_registered(self.proc.pid)
        return self

    def wait_registered(self, pid):
        def found():
            if self.proc.returncode is not None and pid == self.proc.pid:
                raise AssertionError("tray ended early: " + self.proc.describe())
            return next((i for i in self.desktop.registered() if i["pid"] == pid), None)
        try:
            return harness.wait_for(found, what="the tray's panel item")
        except TimeoutError:
            self.test.fail("no panel item of pid %d among %r\n%s\nwatcher: %s\ntray.log: %s" % (
                pid, self.desktop.registered(), self.proc.describe(), self.desktop.procs[-1].stderr(),
                "\n".join(self.log_lines())))

    # -- what the panel sees
    def layout(self):
        return self.desktop.panel("layout", self.item["bus"], self.item["path"])

    def menu(self):
        return render(self.layout())

    def wait_menu(self, expected):
        """Waits for the menu to equal expected, or, when expected is a function, to satisfy it."""
        seen = []

        def matches():
            seen[:] = self.menu()
            return expected(seen) if callable(expected) else menu_matches(seen, expected)
        try:
            harness.wait_for(matches, interval=0.2, what="the menu %r" % expected)
        except TimeoutError:
            self.test.fail("menu is %r, expected %r\n%s" % (seen, expected, self.proc.describe()))

    def icon(self):
        return self.desktop.panel("icon", self.item["bus"], self.item["path"])

    def wait_icon(self, name):
        harness.wait_for(lambda: self.icon()["name"] == name, interval=0.2, what="icon %s" % name)

    def click(self, label):
        # A menu rebuilt between the layout read and the click (a scan's progress changes every id) refuses the
        # stale id and nothing happens, so the click is tried again on the new layout.
        for attempt in range(20):
            entry = next(e for e in self.layout() if e["label"] == label)
            try:
                self.desktop.panel("click", self.item["bus"], self.item["path"], entry["id"])
                return
            except RuntimeError as error:
                if "does not refer to a menu item" not in str(error) or attempt == 19:
                    raise

    # -- files
    def log_lines(self):
        try:
            with open(os.path.join(self.data, "quillmarch", "tray.log"), encoding="utf-8") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def wait_log(self, line):
        harness.wait_for(lambda: line in self.log_lines(), what="tray.log line %r" % line)

    def opened(self):
        try:
            with open(self.opened_log) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []


class TrayStartupTest(harness.SandboxTestCase):
    def test_no_display(self):
        tray = harness.require_program(self, "quillmarch-tray")
        env = harness.clean_env()
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        done = subprocess.run([tray], env=env, capture_output=True, text=True, timeout=harness.WAIT)
        self.assertIn("Failed to initialize gtk backend!", done.stderr)
        self.assertEqual(done.returncode, 101, done.stderr)


class DesktopTestCase(harness.SandboxTestCase):
    """Tests on one headless desktop per class."""
    # Whether the panel refuses every registration until the file cls.accept_flag is made.
    REFUSE_REGISTRATIONS = False

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        missing = desktop_missing()
        if missing:
            raise unittest.SkipTest("no headless desktop: %s is missing (scripts/setup installs it)" % missing)
        cls.work = harness.tempfile.mkdtemp(prefix="qm-desktop-")
        cls.desktop = Desktop()
        cls.accept_flag = os.path.join(cls.work, "accept-registrations")
        try:
            cls.desktop.start(cls.work, refuse_until=cls.accept_flag if cls.REFUSE_REGISTRATIONS else None)
        except Exception:
            cls.desktop.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.desktop.stop()
        shutil.rmtree(cls.work, ignore_errors=True)
        super().tearDownClass()

    def tray(self, **kwargs):
        return TrayRun(self, self.desktop, **kwargs)


class TrayDesktopTest(DesktopTestCase):
    def test_menu_and_icon_follow_the_status(self):
        run = self.tray()
        run.service.set_status(status("Normal"))
        run.start()
        run.wait_menu(menu())
        info = run.icon()
        self.assertEqual(info["name"], "quillmarch-normal")
        self.assertTrue(os.path.isfile(os.path.join(info["theme_path"], "quillmarch-normal.png")))
        self.assertEqual(os.stat(info["theme_path"]).st_mode & 0o777, 0o700)

        run.service.set_status(status("Degraded"))
        run.wait_icon("quillmarch-degraded")
        run.service.set_status(status("Impaired", scan=(True, 37, 1200, 3240)))
        run.wait_menu(menu(run="-", progress=running("37% (1200/3240)"), cancel="+"))
        run.wait_icon("quillmarch-impaired")
        run.service.set_status(status("Normal", scan=(True, 0, 0, 0)))
        run.wait_menu(menu(run="-", progress=running("0% (0/?)"), cancel="+"))
        run.wait_icon("quillmarch-normal")

        # The service goes away: Impaired, both scan items disabled, one log line per failed poll.
        run.service.stop()
        run.wait_icon("quillmarch-impaired")
        run.wait_menu(menu(run="-", progress=running("0% (0/?)"), cancel="-"))
        harness.wait_for(lambda: any(line.startswith("[tray] GetStatus error: No such file or directory (os error 2)")
                                     for line in run.log_lines()), what="the poll error line")

    def test_clicks_send_commands(self):
        run = self.tray()
        run.service.set_status(status("Normal", scan=(True, 10, 1, 10)))
        run.start()
        run.wait_menu(menu(run="-", progress=running("10% (1/10)"), cancel="+"))
        run.click("Cancel deep scan")
        run.wait_log("[tray] CancelDeepScan reply ok=true msg=cancel requested")
        run.service.set_status(status("Normal"))
        run.wait_menu(menu())
        expected = []
        for label, command, line in (
                ("Run deep file scan", "DeepScan", "[tray] DeepScan reply ok=true msg=deep scan queued"),
                ("Pause protection", "PauseProtection(true)", "[tray] PauseProtection(true) reply ok=true msg=paused=true"),
                ("Check for updates" + ELL, "CheckForUpdates",
                 "[tray] CheckForUpdates reply ok=true msg=update check started")):
            run.click(label)
            run.wait_log(line)
            expected.append(command)
        run.wait_menu(menu(pause="[x]"))
        run.click("Pause protection")
        run.wait_log("[tray] PauseProtection(false) reply ok=true msg=paused=false")
        run.wait_menu(menu(pause="[ ]"))
        self.assertEqual(run.service.commands(), ["CancelDeepScan"] + expected + ["PauseProtection(false)"],
                         "one command per click; the check-mark updates sent nothing")
        self.assertEqual(run.opened(), [])

        run.click("Open dashboard")
        harness.wait_for(lambda: run.opened(), what="the dashboard opening")
        self.assertEqual(len(run.opened()), 1)
        self.assertTrue(run.opened()[0].startswith("https://") and run.opened()[0].endswith("/overview"))

        run.click("Quit UI")
        self.assertEqual(run.proc.wait(), 0)

    def test_enrolment_code_and_address(self):
        run = self.tray()
        run.service.set_status(status("Impaired", needs_enrol=True, enrol_url="http://127.0.0.1:9/enrol?code=AB12",
                                      enrol_code="AB12-CD34"))
        run.start()
        run.wait_menu(menu(enrol="+", copy="+"))
        run.wait_log("[tray] open result: Ok(())")
        self.assertEqual(run.opened(), ["http://127.0.0.1:9/enrol?code=AB12"], "opened once, through the opener")
        self.assertIn("[tray] opening enrol URL", run.log_lines())
        self.assertFalse(any("AB12" in line for line in run.log_lines()), "no code or address in the log")

        run.click("Copy enrol code")
        run.wait_log("[tray] copied enrol code")
        self.assertEqual(self.desktop.panel("clipboard"), "AB12-CD34")

        # A new code with an address that is not a web address: logged as refused, never handed to the opener.
        run.service.set_status(status("Impaired", needs_enrol=True, enrol_url="file:///etc/passwd?code=EF56",
                                      enrol_code="EF56-GH78"))
        run.wait_log('[tray] open result: Err(refusing to open a "file" address: only http and https addresses are '
                     'opened)')
        self.assertFalse(any("EF56" in line or "passwd" in line for line in run.log_lines()),
                         "the refused address is not named")
        run.click("Finish enrolment" + ELL)
        # Clicks are handled in order: once the second copy is logged, the click before it has been handled.
        run.click("Copy enrol code")
        harness.wait_for(lambda: run.log_lines().count("[tray] copied enrol code") == 2, what="the second copy")
        self.assertEqual(self.desktop.panel("clipboard"), "EF56-GH78")
        self.assertEqual(run.opened(), ["http://127.0.0.1:9/enrol?code=AB12"])

    def test_version_change_restarts_the_tray(self):
        run = self.tray()
        run.service.set_status(status("Normal", version="1.2.12"))
        run.start()
        run.wait_menu(menu())
        known = len(self.desktop.registered())
        run.service.set_status(status("Normal", version="1.2.13"))
        self.assertEqual(run.proc.wait(), 0)
        self.assertIn("[tray] agent_version changed 1.2.12 -> 1.2.13: restarting tray", run.log_lines())
        # The new copy (in the old one's process group, which the clean-up ends) registers an item of its own and
        # shows the new version.
        item = harness.wait_for(lambda: next(iter(self.desktop.registered()[known:]), None),
                                what="the restarted tray's item")
        self.assertNotEqual(item["pid"], run.proc.pid)
        run.item = item
        run.wait_menu(menu(version="1.2.13"))

    def test_version_change_restarts_an_executable_renamed_away(self):
        """A package upgrade replaces the running executable; the version change starts the path the tray was
        started from, the new program, not the old file or nothing."""
        built = harness.require_program(self, "quillmarch-tray")

        def replaced(path):
            shutil.copy2(built, path + ".new")
            os.rename(path + ".new", path)  # the running file is unlinked: it reads "... (deleted)"

        def renamed_away(path):
            os.rename(path, path + ".old")
            shutil.copy2(built, path)

        for name, upgrade in (("replaced", replaced), ("renamed away", renamed_away)):
            with self.subTest(name):
                run = self.tray()
                app = os.path.join(run.dir, "app")
                os.makedirs(app)
                program = os.path.join(app, "quillmarch-tray")
                shutil.copy2(built, program)
                run.service.set_status(status("Normal", version="1.2.12"))
                run.start(program=program)
                run.wait_menu(menu())
                known = len(self.desktop.registered())
                upgrade(program)
                new_inode = os.stat(program).st_ino
                run.service.set_status(status("Normal", version="1.2.13"))
                self.assertEqual(run.proc.wait(), 0)
                item = harness.wait_for(lambda: next(iter(self.desktop.registered()[known:]), None),
                                        what="the restarted tray's item")
                self.assertNotEqual(item["pid"], run.proc.pid)
                self.assertEqual(os.readlink("/proc/%d/exe" % item["pid"]), program)
                self.assertEqual(os.stat("/proc/%d/exe" % item["pid"]).st_ino, new_inode)
                run.item = item
                run.wait_menu(menu(version="1.2.13"))

    def test_reply_text_with_control_characters_stays_one_escaped_line(self):
        run = self.tray()
        # A health the tray does not know: the reader's error quotes the value, control characters and all.
        run.service.set_status(status("Evil\n[tray] forged\rline\u0085end"))
        run.start()
        wanted = "[tray] GetStatus error: unknown variant `Evil\\n[tray] forged\\rline\\u{85}end`, expected one of"
        harness.wait_for(lambda: any(line.startswith(wanted) for line in run.log_lines()),
                         what="the escaped poll error")
        run.wait_icon("quillmarch-impaired")
        # splitlines() breaks at every line boundary a viewer knows (CR, NEL and the rest): none is in the file.
        self.assertFalse([line for line in run.log_lines()
                          if not line.startswith("[tray] GetStatus error: ") and line != RENEWED], run.log_lines())

    def test_icon_folder_removed_when_ended_by_a_signal(self):
        for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
            with self.subTest(signal.Signals(sig).name):
                tmp = harness.make_temp_dir(self, "qm-tray-tmp-")
                run = self.tray(extra_env={"TMPDIR": tmp})
                run.service.set_status(status("Normal"))
                run.start()
                run.wait_menu(menu())
                theme = run.icon()["theme_path"]
                self.assertEqual(os.path.dirname(theme), tmp)
                self.assertTrue(os.path.isfile(os.path.join(theme, "quillmarch-normal.png")))
                os.kill(run.proc.pid, sig)
                # It still ends by that signal, as it would without cleaning up.
                self.assertEqual(run.proc.wait(), -sig)
                self.assertEqual(os.listdir(tmp), [])

    def test_socket_of_another_user_is_refused(self):
        run = self.tray(service=False)
        os.chmod(run.dir, 0o711)
        os.chown(run.runtime, 4242, 4242)
        requests = os.path.join(run.runtime, "requests.jsonl")
        # The serving process runs as uid 4242, and the kernel records that user for the socket.
        server = subprocess.Popen([SYSTEM_PYTHON, FAKE_SERVICE, "--socket", run.socket, "--log", requests],
                                  user=4242, group=4242, extra_groups=[], env=harness.clean_env(),
                                  stdin=subprocess.DEVNULL, start_new_session=True)
        self.addCleanup(server.wait)
        self.addCleanup(server.kill)
        harness.wait_for_socket(run.socket)
        run.start()
        harness.wait_for(lambda: any("it is served by uid 4242, neither root nor this user" in line
                                     for line in run.log_lines()), what="the refusal")
        run.wait_icon("quillmarch-impaired")
        sent = harness.read_json_lines(requests)
        self.assertEqual(sent, [], "not even the request went out")

    def test_against_the_real_service(self):
        service = harness.require_program(self, "quillmarch-service")
        harness.reset_service_paths()
        self.addCleanup(harness.reset_service_paths)
        # With /run/quillmarch present the service listens, and the tray looks, at /run/quillmarch/quillmarch.sock.
        os.makedirs(harness.SERVICE_RUN_DIR)
        os.makedirs(harness.SERVICE_STATE_DIR)
        config = os.path.join(harness.SERVICE_STATE_DIR, "config.toml")
        with open(config, "w", encoding="utf-8") as f:
            f.write('api_base_url = "http://unused.invalid"\ninterval_seconds = 300\n'
                    'device_id = "7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"\nagent_key = "tray-agent-key"\n')
        os.chmod(config, 0o600)
        tree = harness.make_temp_dir(self, "qm-tray-deep-")
        for i in range(DEEP_FILES):
            folder = os.path.join(tree, "d%d" % (i % 20))
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "f%d" % i), "wb") as f:
                f.write(b"%d\n" % i)
        backend = harness.start_backend(self, {"POST /api/register": {"json": {"ok": True}},
                                               "POST /api/ingest": {"json": {}},
                                               "GET /api/agent/actions": {"json": {"actions": []}},
                                               "POST " + CHECK_HASHES: {"json": {"hits": []}, "delay": CHECK_DELAY},
                                               "GET " + MANIFEST: {"json": {"updateAvailable": False}}})
        # The longest update interval keeps scheduled checks out of the way; the tray's check runs anyway.
        proc = harness.start_process(self, [service], env=harness.clean_env({
            "QM_API_BASE_URL": backend.https_url, "SSL_CERT_FILE": backend.ca_cert, "QM_INTERVAL_SECONDS": "2",
            "QM_AGENT_FAILURE_WAIT_SECS": "3600", "QM_DEEP_SCAN_ROOTS": tree, "QM_UPDATE_INTERVAL_SECS": "604800"}))
        socket_path = os.path.join(harness.SERVICE_RUN_DIR, "quillmarch.sock")
        harness.wait_for(lambda: os.path.exists(socket_path) or proc.returncode is not None, what="the socket")
        self.assertIsNone(proc.returncode, proc.describe())

        def deep_scan():
            reply = harness.ipc_client.request(socket_path, "GetStatus")
            self.assertTrue(reply["ok"], reply)
            return reply["deep_scan"]

        run = self.tray(service=False)
        run.start()
        run.wait_menu(menu(version=harness.AGENT_VERSION))
        for reply_line, service_line in (
                ("[tray] PauseProtection(true) reply ok=true msg=paused=true", "Protection paused: true"),
                ("[tray] PauseProtection(false) reply ok=true msg=paused=false", "Protection paused: false")):
            run.click("Pause protection")
            run.wait_log(reply_line)
            proc.wait_for_output(service_line, timeout=90)

        # Deep scan: started from the menu, it runs in the service and the tray shows its progress.
        run.click("Run deep file scan")
        run.wait_log("[tray] DeepScan reply ok=true msg=deep scan queued")
        backend.wait_for_requests("POST", CHECK_HASHES, timeout=90)
        run.wait_menu(lambda m: "Run deep file scan -" in m and "Cancel deep scan +" in m
                      and any(line.startswith("Deep scan in progress" + ELL + " ") and "/%d) + [" % DEEP_FILES
                              in line for line in m))
        running = deep_scan()
        self.assertTrue(running["running"], running)
        self.assertEqual(running["total"], DEEP_FILES)
        self.assertLess(running["scanned"], DEEP_FILES, running)
        self.assertTrue(running["last_path"].startswith(tree + "/"), running)

        # Cancelled from the menu while it still runs, it stops short of the end.
        run.click("Cancel deep scan")
        run.wait_log("[tray] CancelDeepScan reply ok=true msg=cancel requested")
        done = harness.wait_for(lambda: (lambda s: None if s["running"] else s)(deep_scan()), timeout=90,
                                what="the deep scan to stop")
        self.assertEqual(done["percent"], 100, done)
        self.assertLess(done["scanned"], DEEP_FILES, done)
        self.assertNotIn("Deep scan failed", proc.stderr())
        self.assertNotIn("check-hashes failed", proc.stderr())
        run.wait_menu(menu(version=harness.AGENT_VERSION))

        # Update check: the manual check runs in a later pass, asks for the manifest and leaves its record.
        update_log = os.path.join(harness.SERVICE_LOG_DIR, "update.log")

        def update_records():
            try:
                with open(update_log, encoding="utf-8") as f:
                    return f.read()
            except FileNotFoundError:
                return ""
        # Without a policy auto-update is on, so a scheduled check may have run in the first pass; its records
        # carry no "manual:" prefix.
        self.assertNotIn("manual:", update_records())
        asked_before = len(backend.requests("GET", MANIFEST))
        run.click("Check for updates" + ELL)
        run.wait_log("[tray] CheckForUpdates reply ok=true msg=update check started")
        harness.wait_for(lambda: "manual: no update available\n" in update_records(), timeout=90,
                         what="the manual check's record in " + update_log)
        (query,) = backend.requests("GET", MANIFEST)[asked_before:]
        self.assertEqual(harness.header(query, "x-agent-key"), "tray-agent-key")
        self.assertIsNone(proc.returncode, proc.describe())

    def test_missing_indicator_library(self):
        tray = harness.require_program(self, "quillmarch-tray")
        library = indicator_library()
        # Inside a mount namespace of its own, the library file reads as empty, so it cannot be loaded.
        script = 'mount --bind /dev/null "$1" && shift && exec "$@"'
        done = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh", library,
                               tray], env=self.desktop.env(), capture_output=True, text=True, timeout=harness.WAIT)
        self.assertIn("Failed to load ayatana-appindicator3 or appindicator3 dynamic library", done.stderr)
        self.assertEqual(done.returncode, 101, done.stderr)


class TrayPanelRegistrationTest(DesktopTestCase):
    REFUSE_REGISTRATIONS = True

    def test_item_made_again_when_the_panel_refused_it(self):
        run = self.tray()
        run.service.set_status(status("Normal"))
        # The panel refuses every registration (the library may send more than one of its own) until the tray has
        # made its item anew; the item made after that is registered.
        run.start(registered=False)
        run.wait_log(RENEWED)
        self.assertEqual(self.desktop.registered(), [])
        open(self.accept_flag, "w").close()
        run.item = run.wait_registered(run.proc.pid)
        run.wait_menu(menu())
        run.click("Pause protection")
        run.wait_menu(menu(pause="[x]"))
        # The renewed item's menu is rebuilt as before, and its clicks arrive.
        run.service.set_status(status("Normal", scan=(True, 5, 1, 20)))
        run.wait_menu(menu(run="-", progress=running("5% (1/20)"), cancel="+",
                           pause="[x]"))
        run.click("Cancel deep scan")
        run.wait_log("[tray] CancelDeepScan reply ok=true msg=cancel requested")


if __name__ == "__main__":
    unittest.main()

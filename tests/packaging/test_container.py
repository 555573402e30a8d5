"""The service package on a booted systemd: a container (systemd-nspawn, as root, with a network of its own) on a
copy-on-write view of this machine's root, whose changes live in a tmpfs and go with it. The built .deb is
installed inside it (never on the machine), against a fake backend that runs in the container too, and the test
checks: the unit runs; it starts again after kill -9 and after an exit with status 0 ("self_restart"); members of
the group quillmarch reach the socket and other users get a permission error; a set-group-ID file comes back from
quarantine with its bit; a failed action's line is at error priority in the journal; and remove and purge leave
what docs/installing.md says. Everything runs inside the test sandbox; the container, its mounts and its
processes are ended in every case, and the sandbox's own namespaces go when the test does."""

import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

TESTS_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TESTS_DIR, "tools"))
import harness  # noqa: E402
from test_packages import build_test_packages, checked, run  # noqa: E402

# Generous bounds: each wait ends as soon as its condition holds, and a busy machine may be far slower than an idle
# one.
BOOT_WAIT = 600
WAIT = 240
ACTIONS = "/api/agent/actions"
DEVICE_ID = "11111111-2222-4333-8444-555555555555"
AGENT_KEY = "test-agent-key"
UNIT = "quillmarch.service"
CONTAINER_ENV = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8", "HOME": "/root", "SYSTEMD_PAGER": "",
                 "SYSTEMD_COLORS": "0"}
SGID_FILE = "/var/tmp/qm-sgid/tool"


def why_no_container():
    """Why this machine cannot boot a container, or None when it can."""
    if os.geteuid() != 0:
        return "booting a container needs root"
    if shutil.which("systemd-nspawn") is None:
        return "systemd-nspawn is missing (Debian's systemd-container; scripts/setup installs it)"
    if not os.path.isdir("/sys/fs/cgroup") or not os.listdir("/sys/fs/cgroup"):
        return "no cgroup file system at /sys/fs/cgroup"
    return None


def wait_until(what, probe, timeout=WAIT, interval=0.5):
    """Polls `probe` until it gives a true value, which is returned; fails after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        last = probe()
        if last:
            return last
        time.sleep(interval)
    raise AssertionError("gave up waiting for %s (last: %r)" % (what, last))


def listing(*actions):
    return {"json": {"actions": list(actions)}}


class Container:
    """A booted container on an overlay of "/" whose upper layer is a tmpfs of its own."""

    def __init__(self):
        self.work = tempfile.mkdtemp(prefix="qm-nspawn-")
        self.layers = os.path.join(self.work, "layers")
        self.root = os.path.join(self.layers, "root")
        self.name = "qm-pkg-" + uuid.uuid4().hex[:8]
        self.mounts = []
        self.proc = None
        self.leader = None
        self.console = None

    def at(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    def prepare(self):
        os.makedirs(self.layers)
        checked(["mount", "-t", "tmpfs", "-o", "mode=0700,size=4G", "tmpfs", self.layers])
        self.mounts.append(self.layers)
        for sub in ("upper", "work", "root"):
            os.makedirs(os.path.join(self.layers, sub))
        # xino: every file shows the overlay's one device number, as on a disk (without it a file reports its
        # layer's, and the service's same-file-system check before a quarantine's rename would refuse).
        checked(["mount", "-t", "overlay", "overlay", "-o",
                 "lowerdir=/,upperdir=%s/upper,workdir=%s/work,xino=on" % (self.layers, self.layers), self.root])
        self.mounts.append(self.root)
        # A machine id of its own, so its journal is not taken for the machine's.
        with open(self.at("/etc/machine-id"), "w") as f:
            f.write(uuid.uuid4().hex + "\n")
        # A machine image made for containers may forbid maintainer scripts to start services (policy-rc.d);
        # the container stands for a machine in service, where they may.
        if os.path.lexists(self.at("/usr/sbin/policy-rc.d")):
            os.remove(self.at("/usr/sbin/policy-rc.d"))

    def boot(self):
        self.console = open(os.path.join(self.work, "console.log"), "wb")
        self.proc = subprocess.Popen(
            ["systemd-nspawn", "--quiet", "-D", self.root, "-M", self.name, "--register=no", "--keep-unit",
             "--link-journal=no", "--private-network", "--console=passive", "-b"],
            stdin=subprocess.DEVNULL, stdout=self.console, stderr=subprocess.STDOUT)
        self.leader = wait_until("the container's init", self.find_leader, timeout=BOOT_WAIT)
        state = wait_until("the container's boot", lambda: self.booted_state(), timeout=BOOT_WAIT, interval=1)
        return state

    def find_leader(self):
        if self.proc.poll() is not None:
            raise AssertionError("systemd-nspawn ended (%s):\n%s" % (self.proc.returncode, self.console_text()))
        try:
            with open("/proc/%d/task/%d/children" % (self.proc.pid, self.proc.pid)) as f:
                children = f.read().split()
        except OSError:
            return None
        for child in children:
            try:
                with open("/proc/%s/comm" % child) as f:
                    if f.read().strip() == "systemd":
                        return int(child)
            except OSError:
                pass
        return None

    def booted_state(self):
        state = self.run("systemctl", "is-system-running").stdout.strip()
        return state if state in ("running", "degraded") else None

    def console_text(self):
        try:
            with open(os.path.join(self.work, "console.log"), encoding="utf-8", errors="replace") as f:
                return f.read()[-4000:]
        except OSError:
            return ""

    def run(self, *args, timeout=WAIT):
        """A command inside the container (all its namespaces, its root), with a plain environment."""
        return run(["nsenter", "-t", str(self.leader), "-a", "--"] + list(args), env=CONTAINER_ENV,
                   timeout=timeout)

    def checked(self, *args, timeout=WAIT):
        result = self.run(*args, timeout=timeout)
        if result.returncode != 0:
            raise AssertionError("in the container: %s failed (%d):\n%s%s" % (
                " ".join(args), result.returncode, result.stdout, result.stderr))
        return result

    def net_run(self, *args):
        """A command of the machine in the container's network (its loopback is the container's)."""
        return checked(["nsenter", "-t", str(self.leader), "-n", "--"] + list(args))

    def stop(self):
        """Powers the container off (kills it when that does not end it), then takes the mounts down."""
        try:
            if self.proc is not None and self.proc.poll() is None:
                if self.leader is not None:
                    try:
                        self.run("systemctl", "poweroff", "--no-block", timeout=60)
                    except subprocess.TimeoutExpired:
                        pass
                try:
                    self.proc.wait(timeout=120)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()
        finally:
            if self.console is not None:
                self.console.close()
            for mount in reversed(self.mounts):
                if run(["umount", mount]).returncode != 0:
                    run(["umount", "-l", mount])
            self.mounts = []
            shutil.rmtree(self.work, ignore_errors=True)


class ContainerTest(unittest.TestCase):
    """One container for the whole class, the steps in order (test_a_ ... test_g_)."""

    @classmethod
    def setUpClass(cls):
        harness.require_sandbox()
        reason = why_no_container()
        if reason:
            raise unittest.SkipTest(reason)
        build = harness.build_dir()
        if build is None or not os.path.isfile(os.path.join(build, "CPackConfig.cmake")):
            raise unittest.SkipTest("no configured build folder (QM_BUILD_DIR)")
        cls.version = harness.AGENT_VERSION
        cls.debs = tempfile.mkdtemp(prefix="qm-container-debs-")
        cls.container = Container()
        try:
            build_test_packages(build, cls.debs)
            cls.container.prepare()
            cls.start(cls.container)
        except BaseException:
            cls.container.stop()
            shutil.rmtree(cls.debs, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            cls.container.stop()
        finally:
            shutil.rmtree(cls.debs, ignore_errors=True)

    @classmethod
    def start(cls, c):
        deb = "quillmarch_%s~test_amd64.deb" % cls.version
        os.makedirs(c.at("/root/qm-debs"), exist_ok=True)
        shutil.copy(os.path.join(cls.debs, deb), c.at("/root/qm-debs/" + deb))
        shutil.copytree(os.path.join(TESTS_DIR, "tools"), c.at("/root/qm-tools"))
        scenario = {
            "POST /api/register": {"json": {"ok": True}},
            "POST /api/ingest": {"json": {}},
            "GET /api/agent/policy": {"json": {"autoQuarantineEnabled": False, "quarantineMinConfidencePct": 80,
                                               "allowUnsigned": True, "allowInvalid": False,
                                               "trustedPublishers": []}},
            "GET " + ACTIONS: listing(),
            "POST " + ACTIONS + "/*": {"json": {}},
        }
        os.makedirs(c.at("/var/tmp/qm-backend"))
        with open(c.at("/var/tmp/qm-backend/scenario.json"), "w") as f:
            json.dump(scenario, f)
        c.boot()
        c.checked("systemd-run", "--unit=qm-backend", "--", "/usr/bin/python3", "/root/qm-tools/fake_backend.py",
                  "--state-dir", "/var/tmp/qm-backend/state", "--scenario", "/var/tmp/qm-backend/scenario.json",
                  "--ready-file", "/var/tmp/qm-backend/ready.json")
        ready = c.at("/var/tmp/qm-backend/ready.json")
        wait_until("the fake backend", lambda: os.path.isfile(ready))
        with open(ready) as f:
            cls.backend = json.load(f)

        # The machine's backend and identity before the package goes in (docs/installing.md): an enrolled
        # config.toml, and the unit's variables in a drop-in (quick passes and polls, no deep-scan roots).
        os.makedirs(c.at("/var/lib/quillmarch"))
        with open(c.at("/var/lib/quillmarch/config.toml"), "w") as f:
            f.write('api_base_url = "%s"\ndevice_id = "%s"\nagent_key = "%s"\n' % (
                cls.backend["https_url"], DEVICE_ID, AGENT_KEY))
        os.chmod(c.at("/var/lib/quillmarch/config.toml"), 0o600)
        os.makedirs(c.at("/etc/systemd/system/quillmarch.service.d"))
        with open(c.at("/etc/systemd/system/quillmarch.service.d/test.conf"), "w") as f:
            f.write("[Service]\nEnvironment=SSL_CERT_FILE=%s QM_INTERVAL_SECONDS=5 QM_ACTION_POLL_BASE_DELAY_SECS=1 "
                    "QM_DEEP_SCAN_ROOTS=/nonexistent QM_QUARANTINE_KILL_PAUSE_MS=0\n" % cls.backend["ca_cert"])
        c.checked("systemctl", "daemon-reload")
        c.checked("dpkg", "-i", "/root/qm-debs/" + deb, timeout=600)

    # ---- helpers

    def show(self, prop):
        return self.container.run("systemctl", "show", "-p", prop, "--value", UNIT).stdout.strip()

    def running_pid(self):
        """The main process of the unit while it is active, else None."""
        if self.show("ActiveState") != "active":
            return None
        pid = int(self.show("MainPID") or 0)
        return pid or None

    def requests(self, method, path):
        entries = []
        try:
            with open(self.container.at(self.backend["log"]), encoding="utf-8") as f:
                for line in f:
                    try:
                        entry = json.loads(line)
                    except ValueError:
                        continue  # a line still being written
                    if entry.get("method") == method and entry.get("path") == path:
                        entries.append(entry)
        except FileNotFoundError:
            pass
        return entries

    def serve_actions(self, *responses):
        body = json.dumps({"route": "GET " + ACTIONS, "responses": list(responses) + [listing()]})
        self.container.net_run("curl", "-sS", "--fail", "-X", "POST", "--data-binary", body,
                               self.backend["http_url"] + "/__control/route")

    def wait_completed(self, action_id):
        path = "%s/%s/complete" % (ACTIONS, action_id)
        return wait_until("the report of action " + action_id, lambda: self.requests("POST", path))[-1]

    def inside(self, *args):
        """Output of a command in the container, for what lives on its own mounts (/run, /tmp are not the overlay)."""
        return self.container.checked(*args).stdout

    def exists_inside(self, path):
        return self.container.run("test", "-e", path).returncode == 0

    def journal(self, *args):
        return self.container.run("journalctl", "--no-pager", "-u", UNIT, *args).stdout

    # ---- the steps, in order

    def test_a_the_unit_runs(self):
        wait_until("the unit to run", self.running_pid)
        wait_until("the registration", lambda: self.requests("POST", "/api/register"))
        self.assertEqual(self.show("ExecStart").split("path=")[1].split(" ")[0],
                         "/opt/quillmarch/agent/current/quillmarch-service")
        self.assertEqual(os.readlink(self.container.at("/opt/quillmarch/agent/current")),
                         "/opt/quillmarch/agent/" + self.version)

    def test_b_it_starts_again_after_kill_9(self):
        before = wait_until("the unit to run", self.running_pid)
        restarts = int(self.show("NRestarts"))
        self.container.checked("kill", "-9", str(before))
        after = wait_until("a new main process", lambda: (self.running_pid() or before) != before and
                           self.running_pid())
        self.assertNotEqual(after, before)
        self.assertEqual(int(self.show("NRestarts")), restarts + 1)

    def test_c_it_starts_again_after_exit_0(self):
        before = wait_until("the unit to run", self.running_pid)
        restarts = int(self.show("NRestarts"))
        self.serve_actions(listing({"_id": "s1", "type": "self_restart"}))
        self.assertEqual(self.wait_completed("s1")["body"], '{"status":"completed"}')
        wait_until("the restart after exit 0", lambda: int(self.show("NRestarts")) > restarts and
                   (self.running_pid() or before) != before)
        self.assertIn("Deactivated successfully", self.journal("-o", "cat"))

    def test_d_group_members_reach_the_socket_and_others_are_refused(self):
        c = self.container
        c.checked("useradd", "--no-create-home", "--groups", "quillmarch", "member")
        c.checked("useradd", "--no-create-home", "outsider")
        socket = "/run/quillmarch/quillmarch.sock"
        wait_until("the socket", lambda: self.exists_inside(socket))
        self.assertEqual(self.inside("stat", "-c", "%a %U %G", socket).split(), ["660", "root", "quillmarch"])
        self.assertEqual(self.inside("stat", "-c", "%a %U %G", "/run/quillmarch").split(),
                         ["2750", "root", "quillmarch"])
        member = c.run("runuser", "-u", "member", "--", "quillmarch-service", "status")
        self.assertEqual(member.returncode, 0, member.stderr)
        self.assertTrue(member.stdout.startswith("QuillMarch Agent Status\n  ok: true\n"), member.stdout)
        outsider = c.run("runuser", "-u", "outsider", "--", "quillmarch-service", "status")
        self.assertEqual(outsider.returncode, 1, outsider.stdout)
        self.assertIn("Permission denied", outsider.stderr)

    def test_e_a_set_group_id_file_comes_back_with_its_bit(self):
        c = self.container
        c.checked("install", "-d", "-m", "0755", os.path.dirname(SGID_FILE))
        c.checked("sh", "-c", "printf 'tool' > %s && chown member:outsider %s && chmod 2755 %s" % (
            SGID_FILE, SGID_FILE, SGID_FILE))
        before = os.lstat(c.at(SGID_FILE))
        self.assertEqual(stat.S_IMODE(before.st_mode), 0o2755)
        self.serve_actions(listing({"_id": "q1", "type": "quarantine", "path": SGID_FILE}),
                           listing({"_id": "r1", "type": "restore", "path": SGID_FILE}))
        self.assertEqual(self.wait_completed("q1")["body"], '{"status":"completed"}')
        self.assertEqual(self.wait_completed("r1")["body"], '{"status":"completed"}')
        after = os.lstat(c.at(SGID_FILE))
        self.assertEqual((stat.S_IMODE(after.st_mode), after.st_uid, after.st_gid),
                         (0o2755, before.st_uid, before.st_gid))

    def test_f_a_failed_action_is_at_error_priority(self):
        self.serve_actions(listing({"_id": "k1", "type": "kill_process", "scope": {"kind": "process",
                                                                                 "pid": "999999"}}))
        self.wait_completed("k1")
        failed = "Action k1 (kill_process) FAILED: "
        errors = wait_until("the failure in the journal at error priority",
                            lambda: failed in self.journal("-p", "err", "-o", "cat") and
                            self.journal("-p", "err", "-o", "json"))
        records = [json.loads(line) for line in errors.splitlines() if line.strip()]
        lines = [r for r in records if isinstance(r.get("MESSAGE"), str) and r["MESSAGE"].startswith(failed)]
        self.assertTrue(lines, errors)
        self.assertEqual({r["PRIORITY"] for r in lines}, {"3"})
        everything = self.journal("-o", "cat")
        # The priority mark is the journal's: it never shows in the text. Standard output stays at info.
        self.assertNotIn("<3>", everything)
        self.assertNotIn("<4>", everything)
        self.assertIn("main loop tick", everything)
        self.assertNotIn("main loop tick", self.journal("-p", "warning", "-o", "cat"))

    def test_g_remove_and_purge_leave_what_the_install_page_says(self):
        c = self.container
        # An nft table of the name the agent uses, in the container's own network, but no isolation flag: removal
        # leaves the firewall alone.
        c.checked("nft", "add", "table", "inet", "quillmarch_isolation")
        wants = c.at("/etc/systemd/system/multi-user.target.wants/" + UNIT)
        self.assertTrue(os.path.lexists(wants))

        c.checked("dpkg", "--remove", "quillmarch", timeout=600)
        self.assertNotEqual(self.show("ActiveState"), "active")
        self.assertEqual(c.run("pgrep", "-x", "quillmarch-serv").stdout, "")
        self.assertFalse(os.path.lexists(c.at("/lib/systemd/system/" + UNIT)))
        self.assertFalse(os.path.lexists(c.at("/etc/systemd/system/" + UNIT)), "the unit is masked")
        self.assertTrue(os.path.lexists(wants))
        self.assertEqual(c.run("nft", "list", "table", "inet", "quillmarch_isolation").returncode, 0)
        c.checked("nft", "delete", "table", "inet", "quillmarch_isolation")
        self.assertTrue(os.path.isfile(c.at("/var/lib/quillmarch/config.toml")))
        self.assertTrue(os.path.isdir(c.at("/var/log/quillmarch")))
        self.assertFalse(os.path.lexists(c.at("/var/lib/quillmarch/state/QuillMarch/isolation.flag")))
        self.assertFalse(os.path.lexists(c.at("/opt/quillmarch/agent/%s/quillmarch-service" % self.version)))

        c.checked("dpkg", "--purge", "quillmarch", timeout=600)
        for gone in ("/var/lib/quillmarch", "/var/log/quillmarch", "/opt/quillmarch"):
            self.assertFalse(os.path.lexists(c.at(gone)), gone)
        self.assertFalse(self.exists_inside("/run/quillmarch"))
        self.assertFalse(os.path.lexists(wants))
        self.assertEqual(c.run("getent", "group", "quillmarch").returncode, 0)


if __name__ == "__main__":
    unittest.main()

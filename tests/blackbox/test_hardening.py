"""quillmarch-service under the hardening of its systemd unit, inside the sandbox: the unit's capability bounding
set and no-new-privileges applied with setpriv, and the folders the unit makes read-only (ProtectSystem=full,
ProtectKernelTunables, ProtectControlGroups) remounted read-only in the sandbox's own mount namespace. With
those in force the agent still isolates the network with nft (and with iptables in its legacy variant) and
releases it, kills another user's process, quarantines another user's file from a private folder under /tmp
(killing the process that runs it and making the stored copy private), and serves its socket in a /run/quillmarch
made as the package's tmpfiles entry makes it, reachable for members of its group only; a staged update is
installed under /opt and the process replaced by the installed program. Seccomp-based settings of the unit are not emulated here (docs/installing.md
gives the check on a real machine)."""

import hashlib
import json
import os
import shutil
import stat
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import harness  # noqa: E402
from harness import STATE_DIR, RUN_DIR, RUN_SOCKET, CONFIG, QUARANTINE_DIR, STAGING_ROOT, INSTALL_ROOT  # noqa: E402
import unit_file  # noqa: E402

# A rename never crosses file systems, and the sandbox gives /var/lib and /tmp a tmpfs each (on a machine they
# share one): the state folder is a link to a folder on /tmp.
STATE_HOLDER = "/tmp/qm-hardening-state"
DEVICE_ID = "3c2d1e0f-5a4b-4c6d-8e7f-0a1b2c3d4e5f"
AGENT_KEY = "hardening-agent-key-1"
ACTIONS = "/api/agent/actions"
NOBODY = 65534
# The group of /run/quillmarch (any number: the folder's setgid bit passes it on to the socket).
SOCKET_GROUP = 64917
NFT = shutil.which("nft") or "/usr/sbin/nft"
IPTABLES_LEGACY = shutil.which("iptables-legacy") or "/usr/sbin/iptables-legacy"
TABLE = ["inet", "quillmarch_isolation"]

# What each unit setting that the sandbox emulates makes read-only.
READ_ONLY = {
    ("ProtectSystem", "full"): ["/usr", "/boot", "/efi", "/etc"],
    ("ProtectKernelTunables", "yes"): ["/proc/sys", "/sys"],
    ("ProtectControlGroups", "yes"): ["/sys/fs/cgroup"],
}


def mount_points():
    with open("/proc/self/mountinfo") as f:
        return [line.split()[4] for line in f]


def make_read_only(path):
    """path and every mount below it read-only, in this sandbox's mount namespace only: a mount point is remounted
    with the bind flag (its own flags, never its file system's), anything else is first bound onto itself."""
    harness.require_sandbox()
    if not os.path.isdir(path):
        return
    points = mount_points()
    if path not in points:
        subprocess.run(["mount", "--bind", path, path], check=True)
        points = mount_points()
    for point in sorted({p for p in points if p == path or p.startswith(path + "/")}):
        subprocess.run(["mount", "-o", "remount,bind,ro", point], check=True)


def listing(*actions):
    return {"json": {"actions": list(actions)}}


def status_field(pid, name):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key == name:
                return value.strip()
    return None


class HardenedServiceTest(harness.SandboxTestCase):
    def setUp(self):
        self.service = harness.require_program(self, "quillmarch-service")
        if shutil.which("setpriv") is None:
            self.skipTest("setpriv is missing")
        harness.reset_service_paths()
        self.addCleanup(harness.reset_service_paths)
        self.unit = unit_file.settings("Service")

    def apply_unit_mounts(self):
        for (key, value), paths in READ_ONLY.items():
            self.assertEqual(self.unit.get(key), value, "the sandbox emulates %s=%s" % (key, value))
            for path in paths:
                make_read_only(path)

    def setpriv_args(self):
        """setpriv options for the unit's NoNewPrivileges and CapabilityBoundingSet."""
        self.assertEqual(self.unit.get("NoNewPrivileges"), "yes")
        names = self.unit["CapabilityBoundingSet"].split()
        caps = ",".join("+" + name[len("CAP_"):].lower() for name in names)
        return names, [shutil.which("setpriv"), "--no-new-privs", "--bounding-set", "-all," + caps, "--inh-caps", "-all", "--"]

    def write_config(self):
        shutil.rmtree(STATE_HOLDER, ignore_errors=True)
        os.makedirs(STATE_HOLDER)
        self.addCleanup(shutil.rmtree, STATE_HOLDER, True)
        os.symlink(STATE_HOLDER, STATE_DIR)
        with open(CONFIG, "w", encoding="utf-8") as f:
            f.write('api_base_url = "http://unused.invalid"\ninterval_seconds = 300\ndevice_id = "%s"\n'
                    'agent_key = "%s"\n' % (DEVICE_ID, AGENT_KEY))
        os.chmod(CONFIG, 0o600)

    def run_as_nobody(self, program, work):
        """A process of another user running `program`."""
        return harness.start_process(self, ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY,
                                            "--clear-groups", "--", program, "600"],
                                     name=os.path.basename(program), out_dir=work)

    def start_hardened(self, work, path=None, before_start=None):
        """The fake backend, and the service under the unit's settings with an enrolled configuration."""
        self.write_config()
        if before_start is not None:
            before_start()
        backend = harness.start_backend(self, {
            "POST /api/register": {"json": {"ok": True}},
            "POST /api/ingest": {"json": {}},
            "GET " + ACTIONS: listing(),
            "POST " + ACTIONS + "/*": {"json": {}},
        })
        self.apply_unit_mounts()
        names, prefix = self.setpriv_args()
        env = {
            "QM_API_BASE_URL": backend.https_url,
            "SSL_CERT_FILE": backend.ca_cert,
            "QM_INTERVAL_SECONDS": "5",
            "QM_ACTION_POLL_BASE_DELAY_SECS": "1",
            "QM_AGENT_FAILURE_WAIT_SECS": "3600",
        }
        if path is not None:
            env["PATH"] = path
        proc = harness.start_process(self, prefix + [self.service], name="quillmarch-service", out_dir=work,
                                     env=harness.clean_env(env))
        self.names = names
        return proc, backend

    def serve(self, backend, action):
        """Hands out one action and gives its completion report."""
        path = ACTIONS + "/%s/complete" % action["_id"]
        backend.set_route("GET " + ACTIONS, [listing(action), listing()])
        return json.loads(backend.wait_for_request("POST", path)["body"])

    def test_isolation_kill_and_quarantine_work_under_the_units_hardening(self):
        work = harness.make_temp_dir(self, "qm-hardening-")
        # Another user's private folder under /tmp, holding a program that user runs.
        private = os.path.join("/tmp", "qm-nobody-private")
        os.makedirs(private)
        self.addCleanup(shutil.rmtree, private, True)
        evil = os.path.join(private, "evil")
        shutil.copyfile(shutil.which("sleep"), evil)
        os.chmod(evil, 0o755)
        os.chown(evil, NOBODY, NOBODY)
        os.chown(private, NOBODY, NOBODY)
        os.chmod(private, 0o700)
        with open(evil, "rb") as f:
            evil_hash = hashlib.sha256(f.read()).hexdigest()
        bystander_program = os.path.join(work, "bystander")
        shutil.copyfile(shutil.which("sleep"), bystander_program)
        os.chmod(bystander_program, 0o755)
        os.chmod(work, 0o755)
        runner = self.run_as_nobody(evil, work)
        bystander = self.run_as_nobody(bystander_program, work)
        # /run/quillmarch as the package's tmpfiles entry makes it.
        os.makedirs(RUN_DIR)
        os.chown(RUN_DIR, 0, SOCKET_GROUP)
        os.chmod(RUN_DIR, 0o2750)
        self.addCleanup(subprocess.run, [NFT, "delete", "table"] + TABLE, stderr=subprocess.DEVNULL)

        proc, backend = self.start_hardened(work)
        backend.wait_for_request("GET", ACTIONS)
        # The service holds exactly the unit's capabilities and cannot gain more.
        self.assertEqual(int(status_field(proc.pid, "CapEff"), 16), unit_file.capability_mask(self.names))
        self.assertEqual(int(status_field(proc.pid, "CapBnd"), 16), unit_file.capability_mask(self.names))
        self.assertEqual(status_field(proc.pid, "NoNewPrivs"), "1")
        for (key, value), paths in READ_ONLY.items():
            for path in filter(os.path.isdir, paths):
                self.assertTrue(os.statvfs(path).f_flag & os.ST_RDONLY, "%s=%s: %s" % (key, value, path))

        # Firewall: isolate, then release.
        self.assertEqual(self.serve(backend, {"_id": "iso-on", "type": "network_isolate"}), {"status": "completed"})
        listed = subprocess.run([NFT, "list", "table"] + TABLE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertEqual(self.serve(backend, {"_id": "iso-off", "type": "network_isolate",
                                              "params": {"enabled": False}}), {"status": "completed"})
        self.assertNotEqual(subprocess.run([NFT, "list", "table"] + TABLE, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL).returncode, 0)

        # Kill another user's process.
        self.assertEqual(self.serve(backend, {"_id": "kill", "type": "kill_process",
                                              "scope": {"kind": "process", "pid": str(bystander.pid)}}),
                         {"status": "completed"})
        self.assertEqual(bystander.wait(), -9)

        # Quarantine another user's running program from their private folder.
        self.assertEqual(self.serve(backend, {"_id": "quarantine", "type": "quarantine", "path": evil,
                                              "hash": evil_hash}), {"status": "completed"})
        self.assertEqual(runner.wait(), -9)
        self.assertFalse(os.path.lexists(evil))
        stored = [n for n in os.listdir(QUARANTINE_DIR) if n.endswith(".bin")]
        self.assertEqual(len(stored), 1)
        st = os.lstat(os.path.join(QUARANTINE_DIR, stored[0]))
        self.assertEqual((st.st_uid, st.st_mode & 0o7777), (NOBODY, 0o600))

        # The socket: the folder's group, mode 0660; a member of the group reaches it, another user does not.
        harness.wait_for_socket(RUN_SOCKET)
        st = os.stat(RUN_SOCKET)
        self.assertEqual((st.st_gid, stat.S_IMODE(st.st_mode)), (SOCKET_GROUP, 0o660))
        for groups, code, text in (("%d" % SOCKET_GROUP, 0, "QuillMarch Agent Status\n"), ("", 1, "Permission denied")):
            with self.subTest(groups=groups):
                status = subprocess.run(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY,
                                         "--groups=" + groups if groups else "--clear-groups", "--",
                                         self.service, "status"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True, env=harness.clean_env(), timeout=harness.WAIT)
                self.assertEqual(status.returncode, code, status.stdout + status.stderr)
                self.assertIn(text, status.stdout + status.stderr)
        self.assertIsNone(proc.returncode, proc.describe())

    def test_legacy_iptables_isolation_works_under_the_units_hardening(self):
        """The legacy iptables variant needs CAP_NET_RAW besides CAP_NET_ADMIN."""
        work = harness.make_temp_dir(self, "qm-hardening-")
        tools = os.path.join(work, "bin")
        os.makedirs(tools)
        os.symlink(IPTABLES_LEGACY, os.path.join(tools, "iptables"))
        for args in (["-D", "OUTPUT", "-j", "QUILLMARCH_OUT"], ["-D", "INPUT", "-j", "QUILLMARCH_IN"],
                     ["-F", "QUILLMARCH_OUT"], ["-F", "QUILLMARCH_IN"], ["-X", "QUILLMARCH_OUT"],
                     ["-X", "QUILLMARCH_IN"]):
            self.addCleanup(subprocess.run, [IPTABLES_LEGACY] + args, stderr=subprocess.DEVNULL)
        proc, backend = self.start_hardened(work, path=tools)

        self.assertEqual(self.serve(backend, {"_id": "iso-on", "type": "network_isolate"}), {"status": "completed"})
        listed = subprocess.run([IPTABLES_LEGACY, "-S", "QUILLMARCH_OUT"], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertEqual(listed.stdout.splitlines()[-1], "-A QUILLMARCH_OUT -j DROP")
        self.assertEqual(self.serve(backend, {"_id": "iso-off", "type": "network_isolate",
                                              "params": {"enabled": False}}), {"status": "completed"})
        self.assertNotEqual(subprocess.run([IPTABLES_LEGACY, "-S", "QUILLMARCH_OUT"], stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL).returncode, 0)
        self.assertIsNone(proc.returncode, proc.describe())

    def test_a_staged_update_installs_and_runs_under_the_units_hardening(self):
        """/opt stays writable (ProtectSystem=full) and the installed program may be executed (no new privileges
        needed): the staged version is installed, `current` switched, and the process replaced by it."""
        harness.require_signing_key(self)
        work = harness.make_temp_dir(self, "qm-hardening-")
        with open(self.service, "rb") as f:
            program = f.read()
        # STATE_DIR is a link to STATE_HOLDER by the time before_start runs, so this is STATE_HOLDER's folder.
        staging = os.path.join(STAGING_ROOT, "9.9.9")
        manifest = harness.update_manifest("9.9.9", [("quillmarch-service", program)])
        proc, backend = self.start_hardened(work, before_start=lambda: harness.write_staging_dir(
            staging, manifest, [("quillmarch-service", program)]))

        backend.wait_for_request("GET", ACTIONS)
        installed = os.path.join(INSTALL_ROOT, "9.9.9", "quillmarch-service")
        self.assertEqual(os.readlink(os.path.join(INSTALL_ROOT, "current")), os.path.join(INSTALL_ROOT, "9.9.9"))
        self.assertEqual(os.readlink("/proc/%d/exe" % proc.pid), installed)
        self.assertEqual(int(status_field(proc.pid, "CapEff"), 16), unit_file.capability_mask(self.names))
        self.assertFalse(os.path.exists(staging))
        self.assertIsNone(proc.returncode, proc.describe())


if __name__ == "__main__":
    import unittest
    unittest.main()

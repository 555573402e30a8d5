"""The Debian packages, built with cpack from the build folder's programs and installed only into private roots
inside the sandbox (dpkg --root, maintainer scripts run with DPKG_ROOT; never on the machine): cpack's refusal to
package a key generated in the build folder and the test build's version, the layout of a
fresh install (version folder and links, unit, tmpfiles, sysusers, logrotate and autostart files, the group and
the socket folder), systemd-analyze verify of the installed unit, an upgrade that moves `current` forward and keeps
`previous` complete, an upgrade that never moves `current` backwards, removal and purge, the release of a network
isolation on removal, and lintian without errors."""

import grp
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

TESTS_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TESTS_DIR, "tools"))
import harness  # noqa: E402
import unit_file  # noqa: E402

AGENT = "/opt/quillmarch/agent"
UNIT = "lib/systemd/system/quillmarch.service"
FLAG = "var/lib/quillmarch/state/QuillMarch/isolation.flag"
NFT = shutil.which("nft") or "/usr/sbin/nft"
IPTABLES = shutil.which("iptables") or "/usr/sbin/iptables"
# Service-manager commands the maintainer scripts may run; in the tests each is a stub that only records.
SERVICE_MANAGER = ("systemctl", "deb-systemd-helper", "deb-systemd-invoke")
STUB = """#!/bin/sh
printf '%s' "$(basename "$0")" >> {log}
for a in "$@"; do printf ' %s' "$a" >> {log}; done
if [ "$(basename "$0")" = deb-systemd-invoke ] && {nft} list table inet quillmarch_isolation >/dev/null 2>&1; then
  printf ' (isolated)' >> {log}
fi
printf '\\n' >> {log}
exit 0
"""


def run(args, **kwargs):
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kwargs)


def checked(args, **kwargs):
    result = run(args, **kwargs)
    if result.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s%s" % (" ".join(args), result.returncode, result.stdout,
                                                          result.stderr))
    return result


# The build folder's key is generated in the build tree (the tests' own key): packages of it are test builds.
TEST_BUILD = "~test"


def build_test_packages(build, out_dir):
    """cpack of the build folder as a test build, into `out_dir`."""
    return checked(["cpack", "-B", out_dir, "-D", "QM_TEST_BUILD=ON"], cwd=build)


def next_version(version):
    parts = version.split(".")
    return ".".join(parts[:-1] + [str(int(parts[-1]) + 1)])


class Packages:
    """Both packages, built once into a temporary folder, and a next version of the service package made from it.
    `version` is the agent's version, which names its folder; the packages' versions carry the test build's mark."""

    def __init__(self):
        build = harness.build_dir()
        if build is None or not os.path.isfile(os.path.join(build, "CPackConfig.cmake")):
            raise unittest.SkipTest("no configured build folder (QM_BUILD_DIR)")
        self.build = build
        self.version = harness.AGENT_VERSION
        self.package_version = self.version + TEST_BUILD
        self.dir = tempfile.mkdtemp(prefix="qm-packages-")
        self.cpack = build_test_packages(build, self.dir)
        self.service = os.path.join(self.dir, "quillmarch_%s_amd64.deb" % self.package_version)
        self.tray = os.path.join(self.dir, "quillmarch-tray_%s_amd64.deb" % self.package_version)
        self.next_version = next_version(self.version)
        self.next_service = self.repack(self.service, self.next_version)

    def repack(self, deb, version):
        """The package as the next release would be: the same files, the version folder and number renamed."""
        tree = os.path.join(self.dir, "repack-" + version)
        checked(["dpkg-deb", "-R", deb, tree])
        os.rename(os.path.join(tree, "opt/quillmarch/agent", self.version),
                  os.path.join(tree, "opt/quillmarch/agent", version))
        for name in ("control", "preinst", "postinst", "md5sums"):
            path = os.path.join(tree, "DEBIAN", name)
            with open(path, encoding="utf-8") as f:
                text = f.read()
            text = text.replace("Version: %s\n" % self.package_version, "Version: %s\n" % (version + TEST_BUILD))
            text = text.replace("version=%s\n" % self.version, "version=%s\n" % version)
            text = text.replace("opt/quillmarch/agent/%s/" % self.version, "opt/quillmarch/agent/%s/" % version)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        out = os.path.join(self.dir, "quillmarch_%s_amd64.deb" % (version + TEST_BUILD))
        checked(["dpkg-deb", "--root-owner-group", "-b", tree, out])
        return out

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        harness.require_sandbox()
        cls.packages = Packages()
        # lintian takes a while; it runs beside the other tests.
        cls.lintian = subprocess.Popen(["lintian", "--fail-on", "error", cls.packages.service,
                                        cls.packages.tray], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                       text=True)

    @classmethod
    def tearDownClass(cls):
        if cls.lintian.poll() is None:
            cls.lintian.kill()
        cls.lintian.communicate()
        cls.packages.remove()

    def setUp(self):
        self.work = harness.make_temp_dir(self, "qm-pkgroot-")
        self.root = os.path.join(self.work, "root")
        for sub in ("var/lib/dpkg/info", "var/lib/dpkg/updates", "etc"):
            os.makedirs(os.path.join(self.root, sub))
        for name in ("status", "available"):
            open(os.path.join(self.root, "var/lib/dpkg", name), "w").close()
        self.stubs = os.path.join(self.work, "stubs")
        self.manager_log = os.path.join(self.work, "service-manager.log")
        os.makedirs(self.stubs)
        for name in SERVICE_MANAGER:
            path = os.path.join(self.stubs, name)
            with open(path, "w") as f:
                f.write(STUB.format(log=self.manager_log, nft=NFT))
            os.chmod(path, 0o755)
        self.env = dict(os.environ, PATH=self.stubs + ":/usr/sbin:/usr/bin:/sbin:/bin")

    # ---- helpers

    def at(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    def dpkg(self, *args):
        """dpkg on the private root; maintainer scripts run outside a chroot with DPKG_ROOT set."""
        return checked(["dpkg", "--root=" + self.root, "--force-script-chrootless", "--force-depends",
                        "--force-confnew"] + list(args), env=self.env)

    def install(self, *debs):
        return self.dpkg("-i", *debs)

    def link(self, name):
        path = self.at(AGENT + "/" + name)
        return os.readlink(path) if os.path.islink(path) else None

    def current_program(self):
        """The program that `current` leads to in the root (its target is an absolute path on the target system)."""
        return self.at(self.link("current") + "/quillmarch-service")

    def manager_calls(self):
        try:
            with open(self.manager_log) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def text(self, path):
        with open(self.at(path), encoding="utf-8") as f:
            return f.read()

    def fake_self_install(self, version):
        """A version the service installed itself: its folder, `current` at it, `previous` at the former."""
        folder = self.at(AGENT + "/" + version)
        os.makedirs(folder)
        with open(os.path.join(folder, "quillmarch-service"), "wb") as f:
            f.write(b"#!/bin/sh\n")
        os.chmod(os.path.join(folder, "quillmarch-service"), 0o755)
        os.symlink(self.link("current"), self.at(AGENT + "/previous.new"))
        os.replace(self.at(AGENT + "/previous.new"), self.at(AGENT + "/previous"))
        os.symlink(AGENT + "/" + version, self.at(AGENT + "/current.new"))
        os.replace(self.at(AGENT + "/current.new"), self.at(AGENT + "/current"))

    # ---- tests

    def test_cpack_refuses_the_build_folders_key_unless_a_test_build(self):
        refused = run(["cpack", "-B", self.work, "-D", "QM_TEST_BUILD=OFF"], cwd=self.packages.build)
        self.assertNotEqual(refused.returncode, 0, refused.stdout)
        self.assertIn("refusing to package: the programs trust the test key generated in", refused.stdout +
                      refused.stderr)
        self.assertEqual([name for name in os.listdir(self.work) if name.endswith(".deb")], [])
        # The test build says what it is: in the packages' versions, their changelogs and cpack's warning.
        self.assertIn("packaging a test build (version %s)" % self.packages.package_version,
                      self.packages.cpack.stdout + self.packages.cpack.stderr)
        for deb, name in ((self.packages.service, "quillmarch"), (self.packages.tray, "quillmarch-tray")):
            with self.subTest(package=name):
                self.assertEqual(checked(["dpkg-deb", "-f", deb, "Version"]).stdout.strip(),
                                 self.packages.package_version)
                tree = os.path.join(self.work, name)
                checked(["dpkg-deb", "-x", deb, tree])
                changelog = checked(["zcat", os.path.join(tree, "usr/share/doc", name, "changelog.gz")]).stdout
                self.assertEqual(changelog.splitlines()[0],
                                 "%s (%s) stable; urgency=medium" % (name, self.packages.package_version))
        # The release of the same number replaces a test build.
        checked(["dpkg", "--compare-versions", self.packages.package_version, "lt", self.packages.version])

    def test_a_fresh_install_lays_out_versions_unit_and_system_files(self):
        version = self.packages.version
        self.install(self.packages.service, self.packages.tray)

        program = self.at("%s/%s/quillmarch-service" % (AGENT, version))
        self.assertEqual(stat.S_IMODE(os.stat(program).st_mode), 0o755)
        with open(program, "rb") as f:
            self.assertEqual(f.read(4), b"\x7fELF")
        self.assertEqual(self.link("current"), "%s/%s" % (AGENT, version))
        self.assertIsNone(self.link("previous"))
        self.assertEqual(sorted(os.listdir(self.at(AGENT))), [version, "current"])
        self.assertEqual(os.readlink(self.at("/usr/bin/quillmarch-service")), AGENT + "/current/quillmarch-service")
        for program in ("/usr/bin/quillmarch-updater", "/usr/bin/quillmarch-tray"):
            self.assertTrue(os.access(self.at(program), os.X_OK), program)

        # The unit, as installed, is the one in the tree.
        with open(unit_file.UNIT_PATH, encoding="utf-8") as f:
            self.assertEqual(self.text(UNIT), f.read())
        service = unit_file.settings("Service", self.at(UNIT))
        self.assertEqual(service["ExecStart"], AGENT + "/current/quillmarch-service")
        self.assertEqual(service["Restart"], "always")
        self.assertLessEqual(int(service["RestartSec"].rstrip("s")), 10)
        for absent in ("User", "PrivateTmp", "ProtectHome", "DynamicUser"):
            self.assertNotIn(absent, service)
        self.assertEqual(service["ProtectSystem"], "full")
        self.assertEqual(unit_file.settings("Install", self.at(UNIT))["WantedBy"], "multi-user.target")

        # The group and the socket folder, made by the maintainer script in the root.
        self.assertEqual(self.text("usr/lib/sysusers.d/quillmarch.conf").splitlines()[-1], "g quillmarch -")
        self.assertEqual(self.text("usr/lib/tmpfiles.d/quillmarch.conf").splitlines()[-1],
                         "d /run/quillmarch 2750 root quillmarch -")
        groups = dict(line.split(":")[0:3:2] for line in self.text("etc/group").splitlines())
        self.assertIn("quillmarch", groups)
        run_dir = os.stat(self.at("/run/quillmarch"))
        self.assertEqual((stat.S_IMODE(run_dir.st_mode), run_dir.st_uid, run_dir.st_gid),
                         (0o2750, 0, int(groups["quillmarch"])))

        # logrotate rotates with the entry (over the sandbox's own /var/log and /var/lib) and leaves the new file to
        # the service: the logs and the start-up crash log, which grows at every failed start.
        self.assertIn("/var/log/quillmarch/*.log /var/lib/quillmarch/startup_crash.log {",
                      self.text("etc/logrotate.d/quillmarch"))
        harness.reset_service_paths()
        self.addCleanup(harness.reset_service_paths)
        os.makedirs("/var/log/quillmarch")
        os.makedirs("/var/lib/quillmarch/state", exist_ok=True)
        with open("/var/log/quillmarch/update.log", "w") as f:
            f.write("[2026-01-01T00:00:00+00:00] manual: no update available\n")
        with open("/var/lib/quillmarch/startup_crash.log", "w") as f:
            f.write("[2026-01-01T00:00:00+00:00] ERROR: parse toml\nargs=[]\ncwd=None\nPROGRAMDATA=<n/a>\n\n")
        checked(["logrotate", "--force", "--state", os.path.join(self.work, "logrotate.state"),
                 self.at("etc/logrotate.d/quillmarch")])
        self.assertEqual(sorted(os.listdir("/var/log/quillmarch")), ["update.log.1"])
        self.assertIn("startup_crash.log.1", os.listdir("/var/lib/quillmarch"))
        self.assertNotIn("startup_crash.log", os.listdir("/var/lib/quillmarch"))

        # The tray starts with every desktop session.
        desktop = self.at("etc/xdg/autostart/quillmarch-tray.desktop")
        self.assertIn("\nExec=quillmarch-tray\n", self.text("etc/xdg/autostart/quillmarch-tray.desktop"))
        checked(["desktop-file-validate", desktop])

        # The files in /etc are conffiles.
        self.assertEqual(self.text("var/lib/dpkg/info/quillmarch.conffiles").split(), ["/etc/logrotate.d/quillmarch"])
        self.assertEqual(self.text("var/lib/dpkg/info/quillmarch-tray.conffiles").split(),
                         ["/etc/xdg/autostart/quillmarch-tray.desktop"])
        # An install into another root asks no service manager.
        self.assertEqual(self.manager_calls(), [])

    def test_the_installed_unit_verifies(self):
        self.install(self.packages.service)
        # systemd-analyze checks that ExecStart names a program: the root's /opt goes over the sandbox's own /opt,
        # where the unit's path leads through `current` to the installed program.
        checked(["mount", "--bind", self.at("/opt"), "/opt"])
        self.addCleanup(subprocess.run, ["umount", "/opt"])
        self.assertTrue(os.access(AGENT + "/current/quillmarch-service", os.X_OK))
        checked(["systemd-analyze", "verify", self.at(UNIT)])

    def test_the_tray_package_declares_gtk_and_the_indicator_library(self):
        depends = checked(["dpkg-deb", "-f", self.packages.tray, "Depends"]).stdout
        self.assertIn("libgtk-3-0", depends)
        with open(os.path.join(harness.source_dir(), "tray", "src", "gtk_tray.hpp"), encoding="utf-8") as f:
            first_library = re.search(r'kIndicatorLibraries\[\] = \{\s*"([^"]+)"', f.read()).group(1)
        self.assertEqual(first_library, "libayatana-appindicator3.so.1")
        self.assertIn("libayatana-appindicator3-1 | libappindicator3-1", depends)

    def test_an_upgrade_moves_current_forward_and_keeps_previous_complete(self):
        old, new = self.packages.version, self.packages.next_version
        self.install(self.packages.service)
        self.install(self.packages.next_service)
        self.assertEqual(self.link("current"), "%s/%s" % (AGENT, new))
        self.assertEqual(self.link("previous"), "%s/%s" % (AGENT, old))
        for version in (old, new):
            self.assertTrue(os.access(self.at("%s/%s/quillmarch-service" % (AGENT, version)), os.X_OK), version)
        self.assertEqual(sorted(os.listdir(self.at(AGENT))), sorted([old, new, "current", "previous"]))

    def test_current_never_moves_backwards(self):
        older, newer = self.packages.service, self.packages.next_service
        cases = [
            # (the package installed first, what the service then installed itself, the package installed next)
            (older, "9.0.0", newer),                        # a newer self-installed version stays
            (older, self.packages.next_version, newer),     # the same version stays
            (older, None, older),                           # reinstalling the package changes nothing
            (newer, None, older),                           # a downgrade of the package leaves `current` too
        ]
        for first, self_installed, then in cases:
            with self.subTest(first=os.path.basename(first), self_installed=self_installed,
                              then=os.path.basename(then)):
                self.setUp()
                self.install(first)
                if self_installed:
                    self.fake_self_install(self_installed)
                before = (self.link("current"), self.link("previous"))
                self.install(then)
                self.assertEqual((self.link("current"), self.link("previous")), before)
                self.assertTrue(os.access(self.current_program(), os.X_OK))

    def test_remove_keeps_the_data_and_purge_removes_data_logs_and_versions(self):
        self.install(self.packages.service)
        self.fake_self_install("9.0.0")
        for path, text in (("var/lib/quillmarch/config.toml", "device_id = \"x\"\n"), (FLAG, "1"),
                           ("var/log/quillmarch/update.log", "[t] checked\n")):
            os.makedirs(os.path.dirname(self.at(path)), exist_ok=True)
            with open(self.at(path), "w") as f:
                f.write(text)

        self.dpkg("--remove", "quillmarch")
        self.assertFalse(os.path.lexists(self.at(FLAG)))
        self.assertTrue(os.path.isfile(self.at("var/lib/quillmarch/config.toml")))
        self.assertTrue(os.path.isfile(self.at("var/log/quillmarch/update.log")))
        self.assertTrue(os.path.isfile(self.at(AGENT + "/9.0.0/quillmarch-service")))
        self.assertFalse(os.path.lexists(self.at(UNIT)))

        self.dpkg("--purge", "quillmarch")
        for gone in ("var/lib/quillmarch", "var/log/quillmarch", "opt/quillmarch", "run/quillmarch"):
            self.assertFalse(os.path.lexists(self.at(gone)), gone)
        self.assertIn("quillmarch:", self.text("etc/group"))
        self.assertEqual(self.manager_calls(), [])

    def test_removal_releases_a_network_isolation_only_with_its_flag(self):
        """The removal script run as on the machine itself: here that is the sandbox, with its own network
        namespace and folders, and a service manager that only records what it is asked. Without the flag (a
        chroot that builds an image, a machine the agent never isolated) the firewall stays as it is."""
        for flagged in (True, False):
            with self.subTest(flag=flagged):
                self.setUp()
                self.check_removal_isolation(flagged)
                self.doCleanups()

    def check_removal_isolation(self, flagged):
        scripts = os.path.join(self.work, "control")
        checked(["dpkg-deb", "-e", self.packages.service, scripts])
        harness.reset_service_paths()
        self.addCleanup(harness.reset_service_paths)
        os.makedirs("/run/systemd/system")
        self.addCleanup(shutil.rmtree, "/run/systemd", True)
        flag = "/" + FLAG
        os.makedirs(os.path.dirname(flag))
        if flagged:
            with open(flag, "w") as f:
                f.write("1")
        checked([NFT, "add", "table", "inet", "quillmarch_isolation"])
        self.addCleanup(run, [NFT, "delete", "table", "inet", "quillmarch_isolation"])
        checked([NFT, "add", "chain", "inet", "quillmarch_isolation", "output",
                 "{ type filter hook output priority -150; policy accept; }"])
        for hook, chain in (("OUTPUT", "QUILLMARCH_OUT"), ("INPUT", "QUILLMARCH_IN")):
            checked([IPTABLES, "-N", chain])
            checked([IPTABLES, "-A", chain, "-j", "DROP"])
            checked([IPTABLES, "-I", hook, "1", "-j", chain])
        env = {k: v for k, v in self.env.items() if k != "DPKG_ROOT"}

        checked(["sh", os.path.join(scripts, "prerm"), "remove"], env=env)
        self.assertEqual(run([NFT, "list", "table", "inet", "quillmarch_isolation"]).returncode == 0, not flagged)
        for hook, chain in (("OUTPUT", "QUILLMARCH_OUT"), ("INPUT", "QUILLMARCH_IN")):
            self.assertEqual(run([IPTABLES, "-S", chain]).returncode == 0, not flagged, chain)
            self.assertEqual(chain in run([IPTABLES, "-S", hook]).stdout, not flagged, chain)
        if not flagged:
            for hook, chain in (("OUTPUT", "QUILLMARCH_OUT"), ("INPUT", "QUILLMARCH_IN")):
                run([IPTABLES, "-D", hook, "-j", chain])
                run([IPTABLES, "-F", chain])
                run([IPTABLES, "-X", chain])
        self.assertFalse(os.path.lexists(flag))
        # The service was stopped first, while the isolation was still there (it cannot apply it again).
        self.assertEqual(self.manager_calls(), ["deb-systemd-invoke stop quillmarch.service (isolated)"])

    def test_lintian_reports_no_errors(self):
        out, _ = self.lintian.communicate(timeout=600)
        self.assertEqual([line for line in out.splitlines() if line.startswith("E:")], [], out)
        self.assertEqual(self.lintian.returncode, 0, out)


if __name__ == "__main__":
    unittest.main()

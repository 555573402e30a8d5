"""The staged-update install at the start of quillmarch-service: install, link switch, replacing the process, refusals."""

import hashlib
import os
import re
import shutil
import stat
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import harness  # noqa: E402
from harness import STATE_DIR, CONFIG, STARTUP_CRASH_LOG, STAGING_ROOT, INSTALL_ROOT  # noqa: E402

OPT = harness.SERVICE_INSTALL_DIR
CURRENT = os.path.join(INSTALL_ROOT, "current")
PREVIOUS = os.path.join(INSTALL_ROOT, "previous")
CURRENT_PROGRAM = os.path.join(CURRENT, "quillmarch-service")
OLD_VERSION = harness.AGENT_VERSION
NEW_VERSION = "1.3.0"


def install_old_version():
    """An installed version that `current` points at."""
    version_dir = os.path.join(INSTALL_ROOT, OLD_VERSION)
    os.makedirs(version_dir)
    with open(os.path.join(version_dir, "quillmarch-service"), "w") as f:
        f.write("#!/bin/sh\nexit 42\n")
    os.chmod(os.path.join(version_dir, "quillmarch-service"), 0o755)
    os.symlink(version_dir, CURRENT)
    return version_dir


def recording_script(record_path):
    """A stand-in service program that writes its pid, program path, arguments and one variable, a line each."""
    return ('#!/bin/sh\n{ echo "$$"; printf \'%%s\\n\' "$0" "$@"; echo "probe=$STAGED_PROBE"; } > %s\n'
            % record_path).encode()


def read_record(path):
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")[:-1]
    return {"pid": int(lines[0]), "argv": lines[1:-1], "probe": lines[-1]}


def manifest_for(version, artifacts):
    return harness.update_manifest(version, artifacts)


def stage(dir_name, manifest, files, signed=True):
    """A ready staging directory holding files ((name, bytes)) and the manifest, signed unless told otherwise."""
    return harness.write_staging_dir(os.path.join(STAGING_ROOT, dir_name), manifest, files, signed=signed)


def snapshot(root):
    """Everything below root, links not followed: relative path -> (mode, link text or content digest)."""
    out = {}
    for base, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(base, name)
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                what = os.readlink(path)
            elif stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    what = hashlib.sha256(f.read()).hexdigest()
            else:
                what = None
            out[os.path.relpath(path, root)] = (st.st_mode, what)
    return out


def executable_of(pid):
    try:
        return os.readlink("/proc/%d/exe" % pid)
    except OSError:
        return None


class StagedInstallTest(harness.SandboxTestCase):
    def setUp(self):
        harness.require_signing_key(self)
        self.service = harness.require_program(self, "quillmarch-service")
        harness.reset_service_paths()
        self.addCleanup(harness.reset_service_paths)
        self.work = harness.make_temp_dir(self, "qm-staged-")

    def start_service(self, args=(), env=None):
        return harness.start_process(self, [self.service] + list(args), env=harness.clean_env(env),
                                     out_dir=self.work)

    def test_installed_program_replaces_the_process_with_the_same_arguments(self):
        old_dir = install_old_version()
        record = os.path.join(self.work, "record.json")
        program = recording_script(record)
        tray = b"tray bytes"
        updater = b"updater bytes"
        files = [("quillmarch-service", program), ("quillmarch-tray", tray), ("quillmarch-updater", updater)]
        staged = stage(NEW_VERSION, manifest_for(NEW_VERSION, files), files)

        proc = self.start_service(["--console"], env={"STAGED_PROBE": "probe value"})
        self.assertEqual(proc.wait(), 0, proc.describe())
        seen = read_record(record)
        self.assertEqual(seen["pid"], proc.pid)  # the same process, replaced
        self.assertEqual(seen["argv"], [CURRENT_PROGRAM, "--console"])
        self.assertEqual(seen["probe"], "probe=probe value")
        self.assertEqual(proc.stdout(), "")
        self.assertEqual(proc.stderr(), "")

        new_dir = os.path.join(INSTALL_ROOT, NEW_VERSION)
        self.assertEqual(os.readlink(CURRENT), new_dir)
        self.assertEqual(os.readlink(PREVIOUS), old_dir)
        self.assertFalse(os.path.lexists(os.path.join(INSTALL_ROOT, "current.tmp")))
        self.assertFalse(os.path.lexists(os.path.join(INSTALL_ROOT, "." + NEW_VERSION + ".tmp")))
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(new_dir, "quillmarch-service")).st_mode), 0o755)
        with open(os.path.join(new_dir, "quillmarch-tray"), "rb") as f:
            self.assertEqual(f.read(), tray)
        # The updater program, when the update carries it, is installed beside the service, executable.
        with open(os.path.join(new_dir, "quillmarch-updater"), "rb") as f:
            self.assertEqual(f.read(), updater)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(new_dir, "quillmarch-updater")).st_mode), 0o755)
        self.assertTrue(os.path.isfile(os.path.join(new_dir, "manifest.json")))
        self.assertFalse(os.path.exists(staged))
        self.assertTrue(os.path.isdir(old_dir))

    def test_installed_service_program_starts_over_and_runs(self):
        with open(self.service, "rb") as f:
            program = f.read()
        staged = stage(NEW_VERSION, manifest_for(NEW_VERSION, [("quillmarch-service", program)]),
                       [("quillmarch-service", program)])
        installed = os.path.join(INSTALL_ROOT, NEW_VERSION, "quillmarch-service")

        proc = self.start_service()
        harness.wait_for(lambda: executable_of(proc.pid) == installed or proc.returncode is not None,
                         what="the installed program running in the service's process")
        self.assertIsNone(proc.returncode, proc.describe())
        self.assertEqual(executable_of(proc.pid), installed)
        self.assertEqual(os.readlink(CURRENT), os.path.join(INSTALL_ROOT, NEW_VERSION))
        self.assertFalse(os.path.lexists(PREVIOUS))
        self.assertFalse(os.path.exists(staged))
        # The installed program found nothing staged and went on to start the service.
        harness.wait_for_file(CONFIG)
        self.assertIsNone(proc.returncode, proc.describe())

    def test_a_staged_update_installs_and_runs_through_a_linked_install_root(self):
        """/opt/quillmarch/agent moved to another folder and linked: the install, the program's start over, and a
        later start that finds `current` already on the staged version all go through the link."""
        moved = os.path.join("/opt", "moved-disk", "agent")
        self.addCleanup(shutil.rmtree, os.path.dirname(moved), True)
        os.makedirs(moved)
        os.makedirs(OPT)
        os.symlink(moved, INSTALL_ROOT)
        with open(self.service, "rb") as f:
            program = f.read()
        files = [("quillmarch-service", program)]
        staged = stage(NEW_VERSION, manifest_for(NEW_VERSION, files), files)
        installed = os.path.join(moved, NEW_VERSION, "quillmarch-service")

        proc = self.start_service()
        harness.wait_for(lambda: executable_of(proc.pid) == installed or proc.returncode is not None,
                         what="the installed program running in the service's process")
        self.assertIsNone(proc.returncode, proc.describe())
        harness.wait_for_file(CONFIG)
        self.assertIsNone(proc.returncode, proc.describe())
        self.assertEqual(proc.stderr(), "")
        self.assertTrue(os.path.islink(INSTALL_ROOT))
        self.assertEqual(os.readlink(CURRENT), os.path.join(INSTALL_ROOT, NEW_VERSION))
        self.assertFalse(os.path.exists(staged))
        proc.stop()

        # The same version staged again: this start only removes the staging directory and runs.
        staged = stage(NEW_VERSION, manifest_for(NEW_VERSION, files), files)
        before = snapshot(moved)
        if os.path.lexists(harness.ROOT_SOCKET):
            os.unlink(harness.ROOT_SOCKET)
        again = self.start_service()
        harness.wait_for(lambda: not os.path.exists(staged) or again.returncode is not None,
                         what="the staging directory removed")
        # The socket comes after the install step: this start went on to run the service.
        harness.wait_for_socket(harness.ROOT_SOCKET)
        self.assertIsNone(again.returncode, again.describe())
        self.assertEqual(executable_of(again.pid), os.path.realpath(self.service))
        self.assertEqual(snapshot(moved), before)
        self.assertNotIn("flush", again.stderr())

    def test_an_unfinished_staging_folder_is_removed_at_start(self):
        """A staging folder whose READY is gone (the install's clean-up was killed part-way) or never came (the
        staging was cut short) is removed at the next start; a refused folder and the ready one's install are
        unchanged by it."""
        files = [("quillmarch-tray", b"tray bytes")]
        half_cleaned = stage("1.2.9", manifest_for("1.2.9", files), files)
        os.unlink(os.path.join(half_cleaned, "READY"))
        os.unlink(os.path.join(half_cleaned, "manifest.json"))
        half_staged = os.path.join(STAGING_ROOT, "1.4.0")
        os.makedirs(half_staged)
        with open(os.path.join(half_staged, "quillmarch-service.tmp"), "wb") as f:
            f.write(b"part of a download")
        refused = os.path.join(STAGING_ROOT, "1.1.0.refused")
        os.makedirs(refused)

        proc = self.start_service()
        harness.wait_for_file(CONFIG)
        self.assertIsNone(proc.returncode, proc.describe())
        self.assertFalse(os.path.lexists(half_cleaned))
        self.assertFalse(os.path.lexists(half_staged))
        self.assertTrue(os.path.isdir(refused))
        self.assertFalse(os.path.lexists(INSTALL_ROOT))

    def test_current_already_at_the_staged_version_keeps_the_running_program(self):
        version_dir = os.path.join(INSTALL_ROOT, NEW_VERSION)
        record = os.path.join(self.work, "record.json")
        program = recording_script(record)
        os.makedirs(version_dir)
        with open(os.path.join(version_dir, "quillmarch-service"), "wb") as f:
            f.write(program)
        os.chmod(os.path.join(version_dir, "quillmarch-service"), 0o755)
        os.symlink(version_dir + "/", CURRENT)
        before = snapshot(OPT)
        staged = stage(NEW_VERSION, manifest_for(NEW_VERSION, [("quillmarch-service", program)]),
                       [("quillmarch-service", program)])

        proc = self.start_service()
        # The service writes its configuration only after the install step has decided not to exec.
        harness.wait_for_file(CONFIG)
        self.assertIsNone(proc.returncode, proc.describe())
        self.assertEqual(executable_of(proc.pid), os.path.realpath(self.service))
        self.assertFalse(os.path.exists(record))
        self.assertFalse(os.path.exists(staged))
        self.assertEqual(snapshot(OPT), before)

    def test_refused_staged_update_ends_one_start_then_is_set_aside(self):
        program = b"#!/bin/sh\nexit 0\n"
        files = [("quillmarch-service", program)]

        def tampered():
            signed = harness.sign_object(manifest_for(NEW_VERSION, files))
            signed["notes"] = "changed after signing"
            return stage(NEW_VERSION, signed, files, signed=False)

        def bad_hash():
            return stage(NEW_VERSION, manifest_for(NEW_VERSION, files), [("quillmarch-service", b"other bytes\n")])

        def escaping_version():
            return stage("x", manifest_for("../x", files), files)

        def missing_artifact():
            return stage(NEW_VERSION, manifest_for(NEW_VERSION, files), [])

        got = hashlib.sha256(b"other bytes\n").hexdigest()
        want = hashlib.sha256(program).hexdigest()
        cases = [
            ("tampered manifest", tampered,
             "Error: verify staged manifest signature\n\nCaused by:\n    manifest signature verification failed\n"),
            ("artifact differs from the manifest", bad_hash,
             "Error: sha256 mismatch for staged artifact quillmarch-service (got %s, want %s)\n" % (got, want)),
            ("version with a parent component", escaping_version,
             "Error: staged manifest field `version` is not a plain file name: \"../x\"\n"),
            ("missing artifact", missing_artifact,
             "Error: missing expected artifact %s\n" % os.path.join(STAGING_ROOT, NEW_VERSION, "quillmarch-service")),
        ]
        for name, prepare, stderr in cases:
            with self.subTest(name):
                harness.reset_service_paths()
                install_old_version()
                staged = prepare()
                refused = staged + ".refused"
                opt_before = snapshot(OPT)
                staged_before = snapshot(staged)

                # The first start refuses the update, ends with status 1 and renames the folder.
                proc = subprocess.run([self.service], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                      timeout=harness.WAIT, env=harness.clean_env())
                self.assertEqual(proc.returncode, 1, proc.stderr)
                self.assertEqual(proc.stderr, "Staged update refused; moved %s to %s\n" % (staged, refused) + stderr)
                self.assertEqual(proc.stdout, "")
                self.assertEqual(snapshot(OPT), opt_before)
                self.assertFalse(os.path.lexists(staged))
                self.assertEqual(snapshot(refused), staged_before)
                self.assertFalse(os.path.exists(STARTUP_CRASH_LOG))
                self.assertFalse(os.path.exists(CONFIG))  # the service itself never started

                # The next start finds nothing to install and runs the service.
                service = self.start_service()
                harness.wait_for_file(CONFIG, timeout=30)
                self.assertIsNone(service.returncode, service.describe())
                self.assertEqual(executable_of(service.pid), os.path.realpath(self.service))
                self.assertEqual(snapshot(OPT), opt_before)
                self.assertEqual(snapshot(refused), staged_before)
                service.stop()
                self.assertNotIn("Staged update", service.stderr())



# One line of `strace -f -y`: "{pid} {call}({arguments}) = {result}". Paths are strings in double quotes, and
# descriptors are shown with the path they name in angle brackets.
TRACE_LINE = re.compile(r'^\d+\s+(\w+)\((.*)\)\s+=\s+(-?\d+)')


def traced_events(path):
    """(call, quoted paths, descriptor paths) of each successful call in a trace, in order."""
    events = []
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = TRACE_LINE.match(line)
            if not m or int(m.group(3)) < 0:
                continue
            args = m.group(2)
            events.append((m.group(1), re.findall(r'"([^"]*)"', args), re.findall(r"<([^>]*)>", args)))
    return events


class InstallFlushTest(harness.SandboxTestCase):
    setUp = StagedInstallTest.setUp

    def test_the_install_is_on_disk_before_the_staging_copy_goes_and_the_new_program_runs(self):
        strace = shutil.which("strace")
        if strace is None:
            self.skipTest("strace is not installed (scripts/setup installs it)")
        install_old_version()
        record = os.path.join(self.work, "record.json")
        files = [("quillmarch-service", recording_script(record)), ("quillmarch-tray", b"tray bytes"),
                 ("notes.txt", b"notes")]
        staged = stage(NEW_VERSION, manifest_for(NEW_VERSION, files), files)
        trace = os.path.join(self.work, "trace.txt")
        proc = harness.start_process(
            self, [strace, "-f", "-y", "-qq", "-o", trace, "-e",
                   "trace=fsync,rename,renameat,renameat2,unlink,unlinkat,rmdir,execve", self.service, "--console"],
            env=harness.clean_env(), out_dir=self.work)
        self.assertEqual(proc.wait(), 0, proc.describe())
        harness.wait_for_file(record)
        self.assertFalse(os.path.exists(staged))

        events = traced_events(trace)
        work_dir = os.path.join(INSTALL_ROOT, "." + NEW_VERSION + ".tmp")
        version_dir = os.path.join(INSTALL_ROOT, NEW_VERSION)

        def first(predicate, what, after=-1):
            for i, event in enumerate(events):
                if i > after and predicate(event):
                    return i
            self.fail("no %s after event %d in the trace:\n%s" % (what, after, "\n".join(map(str, events))))

        def fsync_of(path):
            return lambda e: e[0] == "fsync" and e[2] == [path]

        def rename_of(source, target):
            return lambda e: e[0].startswith("rename") and e[1][-2:] == [source, target]

        moved_in = first(rename_of(work_dir, version_dir), "rename of the version folder into place")
        for name, _ in files:
            self.assertLess(first(fsync_of(os.path.join(work_dir, name)), "flush of " + name), moved_in)
        self.assertLess(first(fsync_of(work_dir), "flush of the version folder"), moved_in)
        root_after_move = first(fsync_of(INSTALL_ROOT), "flush of the install root", after=moved_in)
        switched = first(rename_of(os.path.join(INSTALL_ROOT, "current.tmp"), CURRENT), "switch of current")
        self.assertLess(root_after_move, switched)
        root_after_switch = first(fsync_of(INSTALL_ROOT), "flush of the install root", after=switched)
        removed = first(lambda e: e[0] in ("unlink", "unlinkat", "rmdir") and
                        any(p == staged or p.startswith(staged + "/") for p in e[1] + e[2]),
                        "removal in the staging folder")
        executed = first(lambda e: e[0] == "execve" and e[1][:1] == [CURRENT_PROGRAM], "exec of the new program")
        self.assertLess(root_after_switch, removed)
        self.assertLess(removed, executed)

if __name__ == "__main__":
    unittest.main()

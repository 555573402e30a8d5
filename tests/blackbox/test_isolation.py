"""Network isolation of quillmarch-service inside the sandbox: a second network namespace joined by a veth pair
stands for the internet, with the fake backend on its own address and port there. After "network_isolate" the
backend's host and port stay reachable, other ports and addresses do not, DNS (port 53) and loopback pass and a
connection opened before survives; the rule set is the one the agent writes; without nft on PATH the iptables
chains give the same for IPv4; switching off releases everything and removes the flag; telemetry reports the
mode; the flag brings isolation back after a restart. Every rule lives in the sandbox's own network namespace."""
# sandbox-options: --internet

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import harness  # noqa: E402
from harness import STATE_DIR, CONFIG  # noqa: E402

FLAG = os.path.join(STATE_DIR, "state", "QuillMarch", "isolation.flag")
DEVICE_ID = "2b9c4d1e-7f3a-4c5b-9d6e-1a2b3c4d5e6f"
AGENT_KEY = "isolation-agent-key-3"
ACTIONS = "/api/agent/actions"

# The addresses tests/sandbox/run --internet sets up.
BACKEND_V4, OTHER_V4 = "198.18.0.2", "198.18.0.3"
BACKEND_V6, OTHER_V6 = "fd51:1a70::2", "fd51:1a70::3"
BACKEND_NAME = "backend.qm-test"
ECHO_PORT = 7
# A blocked connection gets no answer at all; this long without one counts as blocked. An allowed one on this
# veth pair answers within milliseconds, so a busy machine can only make a blocked check pass, never fail one.
SILENCE = 3.0

NFT = shutil.which("nft") or "/usr/sbin/nft"
IPTABLES = shutil.which("iptables") or "/usr/sbin/iptables"
TABLE = ["inet", "quillmarch_isolation"]

# Echo servers in the internet namespace: TCP on every (address, port) given, UDP on the DNS port.
ECHO_SERVERS = r'''
import json, os, socket, sys, threading
ready, specs = sys.argv[1], json.loads(sys.argv[2])
def tcp(sock):
    while True:
        conn, _ = sock.accept()
        def serve(c=conn):
            with c:
                while True:
                    data = c.recv(4096)
                    if not data:
                        return
                    c.sendall(data)
        threading.Thread(target=serve, daemon=True).start()
def udp(sock):
    while True:
        data, peer = sock.recvfrom(4096)
        sock.sendto(data, peer)
for address, port, kind in specs:
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM if kind == "tcp" else socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((address, port))
    if kind == "tcp":
        s.listen(16)
    threading.Thread(target=tcp if kind == "tcp" else udp, args=(s,), daemon=True).start()
with open(ready + ".tmp", "w") as f:
    f.write("ok")
os.replace(ready + ".tmp", ready)
threading.Event().wait()
'''

# Wraps a firewall tool: logs each argument list as one JSON line, keeps a copy of every script given to
# "-f", then runs the real tool.
WRAPPER = r'''#!/bin/sh
{python} - "$@" <<'EOF' >> {log}
import json, sys
print(json.dumps(sys.argv[1:]))
EOF
if [ "$1" = "-f" ]; then
  {{ printf '=== script\n'; /bin/cat "$2"; }} >> {scripts}
fi
exec {real} "$@"
'''


def nft_script(port):
    t = "inet quillmarch_isolation"
    return "".join(line + "\n" for line in [
        "add table " + t,
        "add set %s allowed_backend { type ipv4_addr; flags interval; }" % t,
        "add set %s allowed_backend6 { type ipv6_addr; flags interval; }" % t,
        "add element %s allowed_backend { %s }" % (t, BACKEND_V4),
        "add element %s allowed_backend6 { %s }" % (t, BACKEND_V6),
        "add chain %s output { type filter hook output priority -150; policy accept; }" % t,
        "add rule %s output oifname lo accept" % t,
        "add rule %s output ct state established,related accept" % t,
        "add rule %s output icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } accept" % t,
        "add rule %s output udp dport 53 accept" % t,
        "add rule %s output tcp dport 53 accept" % t,
        "add rule %s output ip daddr @allowed_backend tcp dport %d accept" % (t, port),
        "add rule %s output ip6 daddr @allowed_backend6 tcp dport %d accept" % (t, port),
        "add rule %s output counter drop" % t,
        "add chain %s input { type filter hook input priority -150; policy accept; }" % t,
        "add rule %s input iifname lo accept" % t,
        "add rule %s input ct state established,related accept" % t,
        "add rule %s input icmpv6 type { nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert } accept" % t,
        "add rule %s input counter drop" % t,
    ])


def iptables_commands(port):
    return [
        ["-N", "QUILLMARCH_OUT"], ["-N", "QUILLMARCH_IN"],
        ["-D", "OUTPUT", "-j", "QUILLMARCH_OUT"], ["-D", "INPUT", "-j", "QUILLMARCH_IN"],
        ["-I", "OUTPUT", "1", "-j", "QUILLMARCH_OUT"], ["-I", "INPUT", "1", "-j", "QUILLMARCH_IN"],
        ["-F", "QUILLMARCH_OUT"], ["-F", "QUILLMARCH_IN"],
        ["-A", "QUILLMARCH_OUT", "-o", "lo", "-j", "ACCEPT"], ["-A", "QUILLMARCH_IN", "-i", "lo", "-j", "ACCEPT"],
        ["-A", "QUILLMARCH_OUT", "-m", "conntrack", "--ctstate", "ESTABLISHED,RELATED", "-j", "ACCEPT"],
        ["-A", "QUILLMARCH_IN", "-m", "conntrack", "--ctstate", "ESTABLISHED,RELATED", "-j", "ACCEPT"],
        ["-A", "QUILLMARCH_OUT", "-p", "udp", "--dport", "53", "-j", "ACCEPT"],
        ["-A", "QUILLMARCH_OUT", "-p", "tcp", "--dport", "53", "-j", "ACCEPT"],
        ["-A", "QUILLMARCH_OUT", "-p", "tcp", "-d", BACKEND_V4, "--dport", str(port), "-j", "ACCEPT"],
        ["-A", "QUILLMARCH_OUT", "-j", "DROP"], ["-A", "QUILLMARCH_IN", "-j", "DROP"],
    ]


def probe(address, port, timeout=SILENCE):
    """"open", "refused" (an answer came back: reachable) or "silent" (nothing came back: blocked)."""
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        try:
            s.connect((address, port))
            return "open"
        except ConnectionRefusedError:
            return "refused"
        except (socket.timeout, TimeoutError):
            return "silent"


def probes(expected):
    """probe() of every (address, port) at once, so the silent ones cost one wait together. `expected` maps each
    target to what it should give; one that should answer gets the long bound, so only a blocked one can be
    judged by its silence."""
    results = {}

    def run(target):
        results[target] = probe(*target, timeout=SILENCE if expected[target] == "silent" else harness.WAIT)
    threads = [threading.Thread(target=run, args=(t,)) for t in expected]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


def udp_echo(address, port, payload=b"query"):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(harness.WAIT)
        s.sendto(payload, (address, port))
        return s.recvfrom(4096)[0]


def listing(*actions):
    return {"json": {"actions": list(actions)}}


def isolate(action_id, params=None):
    action = {"_id": action_id, "type": "network_isolate"}
    if params is not None:
        action["params"] = params
    return action


def run_tool(*args):
    return subprocess.run(list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


class IsolationTest(harness.SandboxTestCase):
    def setUp(self):
        self.internet = os.environ.get("QM_SANDBOX_INTERNET")
        if not self.internet:
            self.skipTest("needs tests/sandbox/run --internet")
        self.service = harness.require_program(self, "quillmarch-service")
        harness.reset_service_paths()
        self.addCleanup(harness.reset_service_paths)
        self.addCleanup(self.release_firewall)
        self.work = harness.make_temp_dir(self, "qm-isolation-")
        self.use_hosts_file()

        self.backend = harness.start_backend(self, {
            "POST /api/register": {"json": {"ok": True}},
            "POST /api/ingest": {"json": {}},
            "GET " + ACTIONS: listing(),
            "POST " + ACTIONS + "/*": {"json": {}},
        }, listen=BACKEND_V4, netns=self.internet)
        self.port = self.backend.info["http_port"]
        taken = {self.port, self.backend.info["https_port"]}
        self.other_port = next(p for p in (self.port + 1, self.port + 2, self.port - 1, self.port - 2)
                               if p not in taken and 0 < p < 65536)
        self.start_echo_servers()
        self.loopback = socket.socket()
        self.loopback.bind(("127.0.0.1", 0))
        self.loopback.listen(4)
        self.addCleanup(self.loopback.close)

    # ---- fixtures

    def use_hosts_file(self):
        """The backend's name for both families, in a hosts file mounted over /etc/hosts in the sandbox's own
        mount namespace (the machine's file is untouched)."""
        hosts = os.path.join(self.work, "hosts")
        with open(hosts, "w") as f:
            f.write("127.0.0.1 localhost\n%s %s\n%s %s\n" % (BACKEND_V4, BACKEND_NAME, BACKEND_V6, BACKEND_NAME))
        subprocess.run(["mount", "--bind", hosts, "/etc/hosts"], check=True)
        self.addCleanup(subprocess.run, ["umount", "/etc/hosts"], check=False)

    def start_echo_servers(self):
        ready = os.path.join(self.work, "echo.ready")
        specs = [[OTHER_V4, ECHO_PORT, "tcp"], [OTHER_V4, 53, "tcp"], [OTHER_V4, 53, "udp"]]
        proc = harness.start_process(self, ["nsenter", "--net=" + self.internet, "--", sys.executable, "-c",
                                            ECHO_SERVERS, ready, json.dumps(specs)], name="echo_servers")
        harness.wait_for(lambda: os.path.exists(ready) or proc.returncode is not None, what="the echo servers")
        self.assertIsNone(proc.returncode, proc.describe())

    def tool_dir(self, *tools):
        """A PATH folder holding logging wrappers of the given firewall tools and nothing else."""
        folder = os.path.join(self.work, "bin-" + "-".join(tools))
        os.makedirs(folder)
        for tool, real in (("nft", NFT), ("iptables", IPTABLES)):
            if tool not in tools:
                continue
            path = os.path.join(folder, tool)
            with open(path, "w") as f:
                f.write(WRAPPER.format(python=sys.executable, real=real,
                                       log=os.path.join(self.work, tool + ".log"),
                                       scripts=os.path.join(self.work, tool + ".scripts")))
            os.chmod(path, 0o755)
        return folder

    def tool_calls(self, tool):
        return harness.read_json_lines(os.path.join(self.work, tool + ".log"))

    def nft_scripts(self):
        try:
            with open(os.path.join(self.work, "nft.scripts")) as f:
                return f.read().split("=== script\n")[1:]
        except FileNotFoundError:
            return []

    def start_service(self, path):
        os.makedirs(STATE_DIR, exist_ok=True)
        with open(CONFIG, "w", encoding="utf-8") as f:
            f.write('api_base_url = "http://unused.invalid"\ninterval_seconds = 300\ndevice_id = "%s"\n'
                    'agent_key = "%s"\n' % (DEVICE_ID, AGENT_KEY))
        os.chmod(CONFIG, 0o600)
        env = harness.clean_env({
            "QM_API_BASE_URL": "http://%s:%d" % (BACKEND_NAME, self.port),
            "QM_INTERVAL_SECONDS": "5",
            "QM_AGENT_FAILURE_WAIT_SECS": "3600",
            "PATH": path,
        })
        return harness.start_process(self, [self.service], env=env, out_dir=self.work)

    def release_firewall(self):
        run_tool(NFT, "delete", "table", *TABLE)
        for args in (["-D", "OUTPUT", "-j", "QUILLMARCH_OUT"], ["-D", "INPUT", "-j", "QUILLMARCH_IN"],
                     ["-F", "QUILLMARCH_OUT"], ["-F", "QUILLMARCH_IN"], ["-X", "QUILLMARCH_OUT"],
                     ["-X", "QUILLMARCH_IN"]):
            run_tool(IPTABLES, *args)

    def run_action(self, action):
        """Hands out one action, waits for its completion report and returns the report's body."""
        done = len(self.backend.requests("POST", ACTIONS + "/%s/complete" % action["_id"]))
        self.backend.set_route("GET " + ACTIONS, [listing(action), listing()])
        entry = self.backend.wait_for_requests("POST", ACTIONS + "/%s/complete" % action["_id"], count=done + 1)[-1]
        return json.loads(entry["body"])

    def wait_for_telemetry(self, expected):
        """Waits for a telemetry report sent after now whose networkIsolation is `expected`."""
        seen = len(self.backend.requests("POST", "/api/ingest"))

        def reported():
            later = self.backend.requests("POST", "/api/ingest")[seen:]
            return any(json.loads(r["body"]).get("networkIsolation") == expected for r in later)
        harness.wait_for(reported, what="telemetry with networkIsolation %s" % expected)

    def track_connections(self):
        """Makes the kernel track connections in this namespace, as on a machine whose firewall uses connection
        tracking: the rule sets pass only connections that the kernel knew as established. (A namespace
        tracks nothing until some rule asks for it.)"""
        run_tool(NFT, "delete", "table", "inet", "qm_test_tracking")
        for line in (["add", "table", "inet", "qm_test_tracking"],
                     ["add", "chain", "inet", "qm_test_tracking", "output",
                      "{ type filter hook output priority 0; policy accept; }"],
                     ["add", "rule", "inet", "qm_test_tracking", "output", "ct", "state", "new", "counter"]):
            result = run_tool(NFT, *line)
            self.assertEqual(result.returncode, 0, result.stderr)
        self.addCleanup(run_tool, NFT, "delete", "table", "inet", "qm_test_tracking")

    def open_connection(self):
        """A connection opened before isolation, tracked by the kernel."""
        self.track_connections()
        conn = socket.create_connection((OTHER_V4, ECHO_PORT), timeout=harness.WAIT)
        self.addCleanup(conn.close)
        return conn

    # ---- checks

    def assert_backend_reachable(self):
        status, _, _ = harness.http_request(self.backend.url("/__control/state"))
        self.assertEqual(status, 200)

    def assert_isolated(self, earlier, ipv6_filtered):
        self.assert_backend_reachable()
        # Forgotten neighbours must be found again through the isolation rules.
        subprocess.run(["ip", "neigh", "flush", "dev", harness.INTERNET_LINK], check=True)
        subprocess.run(["ip", "-6", "neigh", "flush", "dev", harness.INTERNET_LINK], check=True)
        v6_other = "silent" if ipv6_filtered else "refused"
        expected = {
            (BACKEND_V4, self.other_port): "silent",
            (OTHER_V4, self.port): "silent",
            # Nothing listens on the backend's port over IPv6: a refusal shows the way is open.
            (BACKEND_V6, self.port): "refused",
            (BACKEND_V6, self.other_port): v6_other,
            (OTHER_V6, self.port): v6_other,
        }
        self.assertEqual(probes(expected), expected)
        # DNS over UDP and TCP, loopback, and the connection opened before.
        self.assertEqual(udp_echo(OTHER_V4, 53), b"query")
        self.assertEqual(probe(OTHER_V4, 53, harness.WAIT), "open")
        self.assertEqual(probe("127.0.0.1", self.loopback.getsockname()[1], harness.WAIT), "open")
        earlier.sendall(b"still there\n")
        self.assertEqual(earlier.recv(100), b"still there\n")

    def assert_released(self):
        self.assert_backend_reachable()
        expected = {target: "refused" for target in
                    ((BACKEND_V4, self.other_port), (OTHER_V4, self.port), (BACKEND_V6, self.other_port))}
        self.assertEqual(probes(expected), expected)
        self.assertFalse(os.path.lexists(FLAG))
        self.assertNotEqual(run_tool(NFT, "list", "table", *TABLE).returncode, 0)
        self.assertNotEqual(run_tool(IPTABLES, "-S", "QUILLMARCH_OUT").returncode, 0)

    def assert_flag(self):
        with open(FLAG, "rb") as f:
            self.assertEqual(f.read(), b"1")

    # ---- tests

    def test_nft_isolation_keeps_the_backend_and_comes_back_after_a_restart(self):
        earlier = self.open_connection()
        self.assert_released()
        path = self.tool_dir("nft", "iptables") + ":" + os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin")
        proc = self.start_service(path)

        self.assertEqual(self.run_action(isolate("n1")), {"status": "completed"})
        self.assertEqual(self.nft_scripts(), [nft_script(self.port)])
        self.assertEqual(run_tool(NFT, "list", "table", *TABLE).returncode, 0)
        self.assertNotEqual(run_tool(IPTABLES, "-S", "QUILLMARCH_OUT").returncode, 0)
        self.assert_flag()
        self.assert_isolated(earlier, ipv6_filtered=True)
        self.wait_for_telemetry({"enabled": True, "mode": "nft"})
        self.assertIn("Action n1 (network_isolate) completed OK\n", proc.stdout())

        # A reboot loses the rules but keeps the flag: the next start installs them again.
        proc.stop()
        self.assertEqual(run_tool(NFT, "delete", "table", *TABLE).returncode, 0)
        proc = self.start_service(path)
        proc.wait_for_output("Isolation flag present on startup; re-applying Linux isolation...\n", "stderr")
        harness.wait_for(lambda: run_tool(NFT, "list", "table", *TABLE).returncode == 0, what="the nft table")
        self.assertEqual(self.nft_scripts(), [nft_script(self.port)] * 2)
        self.assert_flag()
        self.assert_isolated(earlier, ipv6_filtered=True)
        self.wait_for_telemetry({"enabled": True, "mode": "nft"})

        # Only the JSON boolean false releases.
        self.assertEqual(self.run_action(isolate("n2", {"enabled": "false"})), {"status": "completed"})
        self.assert_flag()
        self.assertEqual(self.run_action(isolate("n3", {"enabled": False})), {"status": "completed"})
        self.assert_released()
        self.wait_for_telemetry({"enabled": False, "mode": "none"})
        changes = [c for c in self.tool_calls("iptables") if c[:1] != ["-S"]]  # telemetry only lists
        self.assertEqual(changes[-6:], [
            ["-D", "OUTPUT", "-j", "QUILLMARCH_OUT"], ["-D", "INPUT", "-j", "QUILLMARCH_IN"],
            ["-F", "QUILLMARCH_OUT"], ["-F", "QUILLMARCH_IN"], ["-X", "QUILLMARCH_OUT"], ["-X", "QUILLMARCH_IN"]])
        self.assertIsNone(proc.returncode, proc.describe())

    def test_without_nft_the_iptables_chains_filter_ipv4(self):
        earlier = self.open_connection()
        proc = self.start_service(self.tool_dir("iptables"))

        self.assertEqual(self.run_action(isolate("i1", {"enabled": True})), {"status": "completed"})
        changes = [c for c in self.tool_calls("iptables") if c[:1] != ["-S"]]
        self.assertEqual(changes, iptables_commands(self.port))
        self.assertNotEqual(run_tool(NFT, "list", "table", *TABLE).returncode, 0)
        listed = run_tool(IPTABLES, "-S", "QUILLMARCH_OUT").stdout.splitlines()
        self.assertIn("-A QUILLMARCH_OUT -d %s/32 -p tcp -m tcp --dport %d -j ACCEPT" % (BACKEND_V4, self.port),
                      listed)
        self.assertEqual(listed[-1], "-A QUILLMARCH_OUT -j DROP")
        self.assertEqual(run_tool(IPTABLES, "-S", "OUTPUT").stdout.splitlines()[1], "-A OUTPUT -j QUILLMARCH_OUT")
        self.assert_flag()
        self.assert_isolated(earlier, ipv6_filtered=False)
        self.wait_for_telemetry({"enabled": True, "mode": "iptables"})

        self.assertEqual(self.run_action(isolate("i2", {"enabled": False})), {"status": "completed"})
        self.assert_released()
        self.wait_for_telemetry({"enabled": False, "mode": "none"})
        self.assertIsNone(proc.returncode, proc.describe())


if __name__ == "__main__":
    import unittest
    unittest.main()

"""The battery gate of quillmarch-service: with a fake power-supply tree mounted over /sys/class/power_supply
inside the sandbox, a deep-scan request asked for over IPC is held back while the machine runs on battery and
passes the gates on mains power."""

import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import harness  # noqa: E402
from harness import ipc_client  # noqa: E402
from harness import STATE_DIR, CONFIG, ROOT_SOCKET  # noqa: E402

POWER_SUPPLY = "/sys/class/power_supply"
GATE_LINE = "Deep scan request ignored: skip gate hit (cpu/battery)"
PASS_LAST = "E: telemetry done"
# Passes follow each other after the 5 s sleep; a generous bound for a wait that spans one.
PASS_WAIT = 60

# Deep scans allowed, the battery gate on, the CPU gate out of reach: a threshold above 100 never skips, while 100
# itself skips whenever every core is busy.
POLICY = {
    "autoQuarantineEnabled": False, "quarantineMinConfidencePct": 90, "allowUnsigned": True, "allowInvalid": False,
    "trustedPublishers": [],
    "agent": {
        "performance": {"skipIfCpuAbovePct": 255, "skipIfOnBattery": True},
        "scans": {"quickScanEnabled": False, "quickScanIntervalSeconds": 600, "startupQuickScanEnabled": False,
                  "startupQuickScanDelaySeconds": 30, "deepScanEnabled": True, "maxFilesPerQuickScan": 500,
                  "maxDepthQuickScan": 4},
        "telemetry": {"includeProcessList": False, "includeProcessHashes": False, "includeSignatures": False,
                      "ingestIntervalSeconds": 5},
        "updates": {"autoUpdateEnabled": False, "updateCheckIntervalSeconds": 3600},
    },
}


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


class BatteryGateTest(harness.SandboxTestCase):
    def setUp(self):
        super().setUp()
        self.service = harness.require_program(self, "quillmarch-service")

    def mount_power_supply(self, on_battery):
        tree = harness.make_temp_dir(self, "qm-power-")
        write(os.path.join(tree, "BAT0", "type"), "Battery\n")
        write(os.path.join(tree, "BAT0", "status"), "Discharging\n" if on_battery else "Charging\n")
        write(os.path.join(tree, "AC", "type"), "Mains\n")
        write(os.path.join(tree, "AC", "online"), "0\n" if on_battery else "1\n")
        os.makedirs(POWER_SUPPLY, exist_ok=True)
        subprocess.run(["mount", "--bind", tree, POWER_SUPPLY], check=True)
        self.addCleanup(subprocess.run, ["umount", POWER_SUPPLY])

    def run_service_and_request_deep_scan(self):
        os.makedirs(STATE_DIR, exist_ok=True)
        write(CONFIG, 'api_base_url = ""\ninterval_seconds = 5\ndevice_id = "dev-battery"\nagent_key = "k"\n')
        os.chmod(CONFIG, 0o600)
        backend = harness.start_backend(self, {
            "GET /api/agent/policy": {"json": POLICY},
            "POST /api/register": {"json": {}},
            "POST /api/ingest": {"json": {}},
        })
        env = harness.clean_env({"QM_API_BASE_URL": backend.https_url, "SSL_CERT_FILE": backend.ca_cert,
                                 "QM_AGENT_FAILURE_WAIT_SECS": "3600"})
        proc = harness.start_process(self, [self.service], env=env)
        backend.wait_for_request("GET", "/api/agent/policy")
        # The policy is in place once a pass has ended after its fetch.
        passes_before = proc.stdout().count(PASS_LAST)
        harness.wait_for(lambda: proc.stdout().count(PASS_LAST) > passes_before, timeout=PASS_WAIT, what="a pass")
        reply = ipc_client.request(ROOT_SOCKET, "DeepScan")
        self.assertTrue(reply["ok"], reply)
        self.assertEqual(reply["message"], "deep scan queued")
        # The request is drained at the start of the next pass; wait until that pass has ended.
        seen = proc.stdout().count(PASS_LAST)
        harness.wait_for(lambda: proc.stdout().count(PASS_LAST) > seen, timeout=PASS_WAIT, what="the next pass")
        return proc.stderr()

    def test_on_battery_the_request_is_held(self):
        self.mount_power_supply(on_battery=True)
        self.assertIn(GATE_LINE, self.run_service_and_request_deep_scan())

    def test_on_mains_the_request_passes_the_gates(self):
        self.mount_power_supply(on_battery=False)
        stderr = self.run_service_and_request_deep_scan()
        self.assertNotIn(GATE_LINE, stderr)
        self.assertNotIn("Deep scan request ignored", stderr)


if __name__ == "__main__":
    import unittest
    unittest.main()

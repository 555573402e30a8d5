#!/usr/bin/env bash
# Resident memory of an idle, enrolled quillmarch-service: starts the fake backend and the service inside the test
# sandbox (tests/sandbox/run), lets the main loop run a few passes (one every 5 s) and reads VmRSS from
# /proc/<pid>/status between passes, then prints the figures against the 20 MB target. Not a test: run it by hand,
# as root (the sandbox needs its own namespaces). Nothing outside the sandbox is written.
#
# Usage: bench/idle_memory.sh [--build DIR] [--passes N]
#   DIR  build directory holding service/quillmarch-service (default: build)
#   N    passes of the main loop to sample after the first (default 4)
set -euo pipefail

readonly target_kib=$((20 * 1024))

# ------------------------------------------------------------------------------------------- inside the sandbox
if [ "${1:-}" = "__inside__" ]; then
  root=$2
  service=$3
  passes=$4
  unset http_proxy https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
  work=$(mktemp -d /tmp/qm-idle-memory.XXXXXX)

  pids=()
  stop_all() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  }
  trap stop_all EXIT

  # wait_for_count FILE TEXT N SECONDS: waits until FILE holds N lines that are exactly TEXT.
  wait_for_count() {
    local file=$1 text=$2 count=$3 seconds=$4 i
    for ((i = 0; i < seconds * 10; i++)); do
      [ "$(grep -cxF -- "$text" "$file" 2>/dev/null || true)" -ge "$count" ] && return 0
      sleep 0.1
    done
    echo "idle_memory: gave up waiting for $count x '$text' in $file" >&2
    exit 1
  }
  vm_field() { sed -n "s/^$1:[[:space:]]*\([0-9]*\) kB$/\1/p" "/proc/$service_pid/status"; }

  # An enrolled device's routes: the policy, and the ingest endpoint taking the telemetry and queued events.
  cat >"$work/scenario.json" <<'JSON'
{
  "POST /api/ingest": {"json": {}},
  "POST /api/register": {"json": {"ok": true}},
  "GET /api/agent/policy": {"json": {"autoQuarantineEnabled": false, "quarantineMinConfidencePct": 80,
                                     "allowUnsigned": false, "allowInvalid": false, "trustedPublishers": []}}
}
JSON
  python3 "$root/tests/tools/fake_backend.py" --state-dir "$work/backend" --scenario "$work/scenario.json" \
    --ready-file "$work/ready.json" >"$work/backend.out" 2>&1 &
  pids+=($!)
  for ((i = 0; i < 600; i++)); do grep -qF https_url "$work/ready.json" 2>/dev/null && break; sleep 0.1; done
  field() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$work/ready.json" "$1"; }
  https_url=$(field https_url)
  ca_cert=$(field ca_cert)

  QM_API_BASE_URL=$https_url SSL_CERT_FILE=$ca_cert QM_INTERVAL_SECONDS=5 \
    QM_DEVICE_ID=6f1c1a52-6f0e-4e43-9a3b-0d4f1c9b2a11 QM_AGENT_KEY=bench-agent-key \
    "$service" >"$work/service.out" 2>"$work/service.err" &
  service_pid=$!
  pids+=("$service_pid")

  # The first pass warms up (policy, first telemetry, start-up scans); samples are taken after each later one.
  wait_for_count "$work/service.out" "E: telemetry done" 1 120
  samples=()
  for ((n = 2; n <= passes + 1; n++)); do
    wait_for_count "$work/service.out" "E: telemetry done" "$n" 60
    sleep 1  # between passes: the loop sleeps now
    kib=$(vm_field VmRSS)
    samples+=("$kib")
    printf 'after pass %d: VmRSS %d KiB (%.1f MB)\n' "$n" "$kib" "$(echo "$kib / 1024" | bc -l)"
  done
  hwm=$(vm_field VmHWM)
  last=${samples[-1]}
  max=0
  for s in "${samples[@]}"; do [ "$s" -gt "$max" ] && max=$s; done
  printf 'idle VmRSS: last %d KiB, highest sample %d KiB, peak (VmHWM) %d KiB; target %d KiB (20 MB)\n' \
    "$last" "$max" "$hwm" "$target_kib"
  if [ "$max" -le "$target_kib" ]; then
    printf 'within target: %.2f of 20 MB\n' "$(echo "$max / $target_kib" | bc -l)"
  else
    printf 'ABOVE target: %.2f of 20 MB\n' "$(echo "$max / $target_kib" | bc -l)"
  fi
  stop_all
  trap - EXIT
  exit 0
fi

# --------------------------------------------------------------------------------------------------- outside
cd "$(dirname "$0")/.."
root=$PWD
build=build
passes=4
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --passes) passes=$2; shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "idle_memory: unknown option '$1'" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" -eq 0 ] || { echo "idle_memory: run as root (the sandbox needs its own namespaces)" >&2; exit 1; }
build=$(cd "$build" && pwd)
service=$build/service/quillmarch-service
[ -x "$service" ] || { echo "idle_memory: $service not built (cmake --build $build --target quillmarch-service)" >&2; exit 1; }

QM_BUILD_DIR=$build tests/sandbox/run -- /bin/bash "$root/bench/idle_memory.sh" __inside__ "$root" "$service" "$passes"

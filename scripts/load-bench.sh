#!/usr/bin/env bash
# Load benchmark of vlmdaemon, run by hand as root (never by CI). It runs in a
# network namespace of its own, so that discovery and the direct ports meet
# nothing else on the machine, with the ComServer stand-in giving the server
# password. It measures, in one run:
#   - the floor of a handshake's crypto work (bench_handshake_crypto);
#   - handshakes per second with 1 and with 8 parallel test viewers (each a
#     direct connection after UDP discovery, Enhanced II, key exchange,
#     AES-256 with tags), and the ratio of the two;
#   - the daemon's CPU time per handshake, and its ratio to the floor;
#   - the time from the ClientReady reply to the last packet after it
#     (median and 95th percentile).
# Targets: 8 viewers at least 5 times the rate of 1 (on 8 cores), CPU per
# handshake at most 1.5 times the floor, after-ready time under 5 ms.
#
# It needs root and unshare(2) (see tests/support/vlm-sandbox).
# Usage: scripts/load-bench.sh [folder of vlmdaemon, default build/bin]
#            [seconds per run, default 20] [bench_handshake_crypto program,
#            default build/bench/bench_handshake_crypto]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bin="$(cd "${1:-build/bin}" && pwd)"
seconds="${2:-20}"
floor_bench="$(realpath "${3:-build/bench/bench_handshake_crypto}")"

unique_id="load-0000-eu-0000-0000-0000"
host="comserver.eu.regions.vlm-ferrow.example"
# The same namespaces as the black-box tests: its own loopback, the ComServer
# stand-in at the real host name on port 443.
if [ -z "${VLM_LOAD_BENCH_INSIDE:-}" ]; then
  VLM_LOAD_BENCH_INSIDE=1 exec "$root/tests/support/vlm-sandbox" --host "$host" -- \
    "$0" "$bin" "$seconds" "$floor_bench"
fi

support="$root/tests/support"
python=/usr/bin/python3

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cpu_seconds() {
  # utime + stime of the process, in seconds.
  awk -v tck="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); print ($12 + $13) / tck }' "/proc/$1/stat"
}

mkdir -p "$work/conf" "$work/logs" "$work/comserver/replies"
"$python" "$support/comserver.py" --dir "$work/comserver" --port 443 --san "$host" > "$work/comserver.out" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/comserver/port" ] && break; sleep 0.1; done
comserver_port="$(cat "$work/comserver/port")"
printf '%s' "<serverid>100200300</serverid><serverpasswd>load-password</serverpasswd>" \
  > "$work/comserver/replies/verifyserver.php.tmp"
mv "$work/comserver/replies/verifyserver.php.tmp" "$work/comserver/replies/verifyserver.php"
printf '%s\n%s' '<?xml version="1.0" encoding="UTF-8"?>' \
  "<vlm_config><server_uniqueid>$unique_id</server_uniqueid><server_name>load</server_name><language>en</language><ca_cert_file>$work/comserver/ca.pem</ca_cert_file><InstallType>1</InstallType></vlm_config>" \
  > "$work/conf/.config"
printf 'deb\n' > "$work/conf/.platform"

mkfifo "$work/daemon.in"
(cd "$work" && PATH="$support/bin:$PATH" VLM_STUB_LOG="$work/stub-calls" \
  exec "$bin/vlmdaemon" --confdir "$work/conf" --logpath "$work/logs" < "$work/daemon.in" > "$work/daemon.out" 2>&1) &
daemon_pid=$!
pids+=("$daemon_pid")
exec 4> "$work/daemon.in"
for _ in $(seq 200); do grep -q 'Next IP update scheduled' "$work/daemon.out" && break; sleep 0.1; done
"$python" "$support/viewer.py" discover --unique-id "$unique_id" --timeout 10 > /dev/null

floor_ms="$("$floor_bench" --benchmark_filter=Floor --benchmark_format=json 2>/dev/null |
  "$python" -c 'import json,sys; print("%.2f" % json.load(sys.stdin)["benchmarks"][0]["floor_ms"])')"
echo "crypto floor per handshake: $floor_ms ms"

declare -A rate
for workers in 1 8; do
  before="$(cpu_seconds "$daemon_pid")"
  result="$("$python" "$support/viewer_load.py" bench --unique-id "$unique_id" --server-password load-password \
    --workers "$workers" --seconds "$seconds")"
  after="$(cpu_seconds "$daemon_pid")"
  rate[$workers]="$(echo "$result" | "$python" -c 'import json,sys; print(json.load(sys.stdin)["handshakes_per_second"])')"
  echo "$result" | "$python" -c '
import json, sys
r = json.load(sys.stdin)
cpu = (float(sys.argv[2]) - float(sys.argv[1])) * 1000 / max(r["handshakes"], 1)
floor = float(sys.argv[3])
print("{} viewer(s): {} handshakes/s ({} done, {} failed); daemon CPU {:.1f} ms per handshake = {:.2f} x floor; "
      "ClientReady reply to last packet: median {} ms, p95 {} ms".format(
          r["workers"], r["handshakes_per_second"], r["handshakes"], r["failures"], cpu, cpu / floor,
          r["after_ready_ms_median"], r["after_ready_ms_p95"]))' "$before" "$after" "$floor_ms"
done
"$python" -c 'import sys; print("8 viewers / 1 viewer: {:.2f} x".format(float(sys.argv[2]) / float(sys.argv[1])))' \
  "${rate[1]}" "${rate[8]}"

echo >&4
exec 4>&-
wait "$daemon_pid" || true

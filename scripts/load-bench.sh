#!/usr/bin/env bash
# Load benchmark of vlmdaemon, run by hand as root (never by CI). It runs in
# namespaces of its own (tests/support/vlm-sandbox), so that discovery and the
# direct ports meet nothing else on the machine, with the ComServer stand-in
# giving the server password and the relay-gateway stand-in, and a master
# password set as an installer does. It measures, in one run:
#   - the floor of a handshake's crypto work (bench_handshake_crypto), and
#     the same with the daemon's check of the master password;
#   - handshakes per second with 1 and with 8 parallel clients
#     (bench_load_client: each handshake a direct connection after UDP
#     discovery, or with --relay a connection through the gateway stand-in;
#     Enhanced II, key exchange, AES-256 with tags, the master password,
#     ClientReady, one KeepAlive), and the ratio of the two;
#   - the daemon's CPU time per handshake, and its ratio to the floor with
#     the master password check;
#   - the client's own CPU time per handshake, and its ratio to the plain
#     floor (it does the same crypto work as the daemon but the password
#     check, so a client that cost much more would be measuring itself);
#   - the time from the ClientReady reply to the last packet after it
#     (median and 95th percentile);
#   - the cores busy during each run: the daemon's, the client's and those
#     of everything else on the machine, which the rate of 8 clients needs
#     free; and the rate per core the daemon and the client used, which
#     stays about the same from 1 to 8 clients when nothing in the daemon
#     makes them wait for each other.
# Targets: 8 clients at least 5 times the rate of 1 (on 8 cores), daemon CPU
# per handshake at most 1.5 times the floor, after-ready time under 5 ms.
#
# It needs root and unshare(2) (see tests/support/vlm-sandbox).
# Usage: scripts/load-bench.sh [--relay] [folder of vlmdaemon, default build/bin]
#            [seconds per run, default 20] [folder of the bench programs,
#            default build/bench]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
relay=""
if [ "${1:-}" = "--relay" ]; then relay=1; shift; fi
bin="$(cd "${1:-build/bin}" && pwd)"
seconds="${2:-20}"
bench="$(cd "${3:-build/bench}" && pwd)"

unique_id="load-0000-eu-0000-0000-0000"
host="comserver.eu.regions.vlm-ferrow.example"
server_password="load-password"
master_password="load-master-password"
# The same namespaces as the black-box tests: its own loopback, the ComServer
# stand-in at the real host name on port 443.
if [ -z "${VLM_LOAD_BENCH_INSIDE:-}" ]; then
  VLM_LOAD_BENCH_INSIDE=1 exec "$root/tests/support/vlm-sandbox" --host "$host" -- \
    "$0" ${relay:+--relay} "$bin" "$seconds" "$bench"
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

busy_and_total_ticks() {
  # Busy and all ticks of the whole machine (every core) so far.
  awk '$1 == "cpu" { total = 0; for (i = 2; i <= NF; ++i) total += $i; print total - $5 - $6, total }' /proc/stat
}

wait_for_line() {
  # wait_for_line FILE TEXT TENTHS
  for _ in $(seq "$3"); do grep -q "$2" "$1" && return 0; sleep 0.1; done
  echo "timed out waiting for '$2' in $1" >&2
  return 1
}

mkdir -p "$work/conf" "$work/logs" "$work/comserver/replies"
"$python" "$support/comserver.py" --dir "$work/comserver" --port 443 --san "$host" > "$work/comserver.out" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/comserver/port" ] && break; sleep 0.1; done

# The gateway stand-in keeps its waiting connections alive; the daemon is
# sent to it by the verification reply, with room for the parallel clients.
mkfifo "$work/gateway.in"
"$python" "$support/gateway.py" --viewer-port 0 --wait-interval 5 < "$work/gateway.in" > "$work/gateway.out" &
pids+=($!)
exec 5> "$work/gateway.in"
wait_for_line "$work/gateway.out" '^READY' 100
gateway_port="$(awk '$1 == "PORT" { print $2 }' "$work/gateway.out")"
viewer_port="$(awk '$1 == "VIEWERPORT" { print $2 }' "$work/gateway.out")"

printf '%s' "<serverid>100200300</serverid><gatewayip>127.0.0.1</gatewayip><gatewaytcpport>$gateway_port</gatewaytcpport><gatewaytcpaltport>0</gatewaytcpaltport><maxsimultremotedesktopsessions>16</maxsimultremotedesktopsessions><serverpasswd>$server_password</serverpasswd>" \
  > "$work/comserver/replies/verifyserver.php.tmp"
mv "$work/comserver/replies/verifyserver.php.tmp" "$work/comserver/replies/verifyserver.php"
printf '%s\n%s' '<?xml version="1.0" encoding="UTF-8"?>' \
  "<vlm_config><server_uniqueid>$unique_id</server_uniqueid><server_name>load</server_name><language>en</language><ca_cert_file>$work/comserver/ca.pem</ca_cert_file><InstallType>1</InstallType></vlm_config>" \
  > "$work/conf/.config"
printf 'deb\n' > "$work/conf/.platform"
# The master password, stored the way an installer stores it.
(cd "$work" && PATH="$support/bin:$PATH" VLM_STUB_LOG="$work/stub-calls" \
  "$bin/vlmdaemon" --confdir "$work/conf" --logpath "$work/logs" --auth-mode pass --pass "$master_password" \
  > "$work/auth-mode.out" 2>&1) || { cat "$work/auth-mode.out" >&2; exit 1; }

mkfifo "$work/daemon.in"
(cd "$work" && PATH="$support/bin:$PATH" VLM_STUB_LOG="$work/stub-calls" \
  exec "$bin/vlmdaemon" --confdir "$work/conf" --logpath "$work/logs" < "$work/daemon.in" > "$work/daemon.out" 2>&1) &
daemon_pid=$!
pids+=("$daemon_pid")
exec 4> "$work/daemon.in"
wait_for_line "$work/daemon.out" 'Next IP update scheduled' 200
if [ -n "$relay" ]; then
  wait_for_line "$work/gateway.out" '^LINE 1 SOPEN' 300
  target=(--relay-port "$viewer_port")
  echo "relayed through the gateway stand-in"
else
  "$python" "$support/viewer.py" discover --unique-id "$unique_id" --timeout 10 > /dev/null
  target=(--unique-id "$unique_id")
  echo "direct after discovery"
fi

# Two floors: the handshake's own crypto work, which the client does too,
# and the same with the daemon's check of the master password.
read -r floor_ms master_floor_ms < <("$bench/bench_handshake_crypto" --benchmark_filter='^BM_HandshakeCryptoFloor' \
  --benchmark_format=json 2>/dev/null | "$python" -c '
import json, sys
floors = {b["name"].split("/")[0]: b["floor_ms"] for b in json.load(sys.stdin)["benchmarks"]}
print("%.2f %.2f" % (floors["BM_HandshakeCryptoFloor"], floors["BM_HandshakeCryptoFloorWithMasterPassword"]))')
echo "crypto floor per handshake: $floor_ms ms; with the master password check: $master_floor_ms ms"

declare -A rate
for clients in 1 8; do
  before="$(cpu_seconds "$daemon_pid")"
  machine_before="$(busy_and_total_ticks)"
  result="$("$bench/bench_load_client" "${target[@]}" --server-password "$server_password" \
    --master-password "$master_password" --clients "$clients" --seconds "$seconds")" || true
  after="$(cpu_seconds "$daemon_pid")"
  machine_after="$(busy_and_total_ticks)"
  rate[$clients]="$(echo "$result" | "$python" -c 'import json,sys; print(json.load(sys.stdin)["handshakes_per_second"])')"
  echo "$result" | "$python" -c '
import json, sys
r = json.load(sys.stdin)
cpu = (float(sys.argv[2]) - float(sys.argv[1])) * 1000 / max(r["handshakes"], 1)
floor, master_floor = map(float, sys.argv[3].split())
client = r["client_cpu_ms_per_handshake"]
print("{} client(s): {} handshakes/s ({} done, {} failed); daemon CPU {:.1f} ms per handshake = {:.2f} x its floor; "
      "client CPU {:.1f} ms per handshake = {:.2f} x its floor; ClientReady reply to last packet: median {} ms, p95 {} ms"
      .format(r["clients"], r["handshakes_per_second"], r["handshakes"], r["failures"], cpu, cpu / master_floor,
              client, client / floor, r["after_ready_ms_median"], r["after_ready_ms_p95"]))
# What else ran meanwhile: the rate of 8 clients can only grow with the
# cores the rest of the machine leaves free.
busy0, total0 = map(float, sys.argv[4].split())
busy1, total1 = map(float, sys.argv[5].split())
cores = int(sys.argv[6])
busy = (busy1 - busy0) / (total1 - total0) * cores
daemon = (float(sys.argv[2]) - float(sys.argv[1])) / r["seconds"]
client_cores = client * r["handshakes"] / 1000 / r["seconds"]
print("  cores busy: {:.1f} of {} (daemon {:.1f}, client {:.1f}, everything else {:.1f}); "
      "handshakes a second per core of daemon and client: {:.1f}".format(
          busy, cores, daemon, client_cores, max(0.0, busy - daemon - client_cores),
          r["handshakes_per_second"] / max(daemon + client_cores, 1e-9)))
if r["first_failure"]:
    print("  first failure: " + r["first_failure"])' "$before" "$after" "$floor_ms $master_floor_ms" "$machine_before" "$machine_after" "$(nproc)"
done
"$python" -c 'import sys; print("8 clients / 1 client: {:.2f} x".format(float(sys.argv[2]) / float(sys.argv[1])))' \
  "${rate[1]}" "${rate[8]}"

echo >&4
exec 4>&-
wait "$daemon_pid" || true
echo quit >&5
exec 5>&-

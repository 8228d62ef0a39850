#!/usr/bin/env bash
# Runs vlmdaemon in normal mode for a few seconds against the test stand-ins
# of the ComServer and the relay gateway, on loopback only, with the tool
# stand-ins first on PATH (no real systemctl is ever reached). Shows that it
# verified itself, reported its addresses, announced itself at the gateway
# and answers UDP discovery, and that the test viewer passes the handshake
# with the master password. Then the desktop: Xvfb shows a test picture in a
# login session of `nobody` (the loginctl stand-in reports it), the daemon
# spawns vlmagent in it, and the test viewer, through the gateway, receives
# a whole frame, writes it as a PNG beside the build folder's programs
# (build/demo-desktop.png) and compares it with the screen's pixels; then a
# line on its standard input stops the daemon.
# It needs root and unshare(2).
# Usage: scripts/normal-mode-demo.sh [folder of the built programs, default build/bin]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
# The ComServer host of the demo unique id's region under the default build settings.
host="comserver.eu.regions.vlm-ferrow.example"
# Runs in namespaces of its own, as root (tests/support/vlm-sandbox): its own
# loopback, a private /run, and an /etc/hosts that names the ComServer host
# as 127.0.0.1, where the stand-in answers on port 443.
if [ "${1:-}" != "--in-sandbox" ]; then
  exec "$root/tests/support/vlm-sandbox" --host "$host" -- "$0" --in-sandbox "$@"
fi
shift
bin="${1:-build/bin}"
daemon="$(cd "$bin" && pwd)/vlmdaemon"
support="$root/tests/support"
python=/usr/bin/python3
# Outside /tmp, which is the sandbox's own and goes with it.
png="$(cd "$bin/.." && pwd)/demo-desktop.png"
unique_id="demo-0000-eu-0000-0000-0000"

work="$(mktemp -d)"
pids=()
cleanup() {
  local rc=$?
  if [ "$rc" -ne 0 ] && [ -f "$work/daemon.out" ]; then
    echo "== the daemon's last lines"
    tail -n 40 "$work/daemon.out"
  fi
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

wait_for_file() {
  for _ in $(seq 100); do [ -s "$1" ] && return 0; sleep 0.1; done
  echo "timed out waiting for $1" >&2
  return 1
}

mkdir -p "$work/conf" "$work/logs" "$work/stubs" "$work/desktop"
# The agent runs as nobody and must reach the session's X server.
chmod 755 "$work"
"$python" "$support/comserver.py" --dir "$work/comserver" --port 443 --san "$host" > "$work/comserver.out" &
pids+=($!)
wait_for_file "$work/comserver/port"
comserver_port="$(cat "$work/comserver/port")"

# The gateway stand-in runs until its standard input ends.
mkfifo "$work/gateway.in"
"$python" "$support/gateway.py" --port 0 --viewer-port 0 --wait-interval 5 < "$work/gateway.in" > "$work/gateway.out" &
pids+=($!)
exec 3> "$work/gateway.in"
for _ in $(seq 100); do grep -q '^READY' "$work/gateway.out" && break; sleep 0.1; done
gateway_port="$(sed -n 's/^PORT //p' "$work/gateway.out")"

mkdir -p "$work/comserver/replies"
printf '%s' "<serverid>100200300</serverid><gatewayip>127.0.0.1</gatewayip><gatewaytcpport>$gateway_port</gatewaytcpport><gatewaytcpaltport>0</gatewaytcpaltport><maxsimultremotedesktopsessions>1</maxsimultremotedesktopsessions><serverpasswd>demo-password</serverpasswd>" \
  > "$work/comserver/replies/verifyserver.php.tmp"
mv "$work/comserver/replies/verifyserver.php.tmp" "$work/comserver/replies/verifyserver.php"

printf '%s\n%s' '<?xml version="1.0" encoding="UTF-8"?>' \
  "<vlm_config><server_uniqueid>$unique_id</server_uniqueid><server_name>demo</server_name><language>en</language><ca_cert_file>$work/comserver/ca.pem</ca_cert_file><InstallType>1</InstallType></vlm_config>" \
  > "$work/conf/.config"
printf 'deb\n' > "$work/conf/.platform"

# Secondary authentication by master password, stored the way an installer
# would store it.
master_password="demo-master-password"
echo "== vlmdaemon --auth-mode pass"
"$daemon" --confdir "$work/conf" --logpath "$work/logs" --auth-mode pass --pass "$master_password"

echo "== a desktop: Xvfb showing a test picture, a login session of nobody on it"
mkfifo "$work/desktop.in"
"$python" "$support/desktop_session.py" --dir "$work/desktop" --size 640x480 --picture \
  < "$work/desktop.in" > "$work/desktop.out" &
pids+=($!)
exec 5> "$work/desktop.in"
for _ in $(seq 100); do grep -q '^READY' "$work/desktop.out" && break; sleep 0.1; done
grep -q '^READY' "$work/desktop.out" || { echo "the desktop did not start" >&2; exit 1; }
display="$(sed -n 's/^DISPLAY //p' "$work/desktop.out")"
sessions="$(sed -n 's/^SESSIONS //p' "$work/desktop.out")"
echo "display $display, session c1 of nobody"

echo "== vlmdaemon in normal mode (ComServer stand-in on $host:$comserver_port, gateway stand-in on 127.0.0.1:$gateway_port)"
mkfifo "$work/daemon.in"
(cd "$work" && PATH="$support/bin:$PATH" VLM_STUB_LOG="$work/stubs/calls" VLM_LOGINCTL_SESSIONS="$sessions" \
  "$daemon" --confdir "$work/conf" --logpath "$work/logs" < "$work/daemon.in" > "$work/daemon.out" 2>&1) &
daemon_pid=$!
exec 4> "$work/daemon.in"
for _ in $(seq 100); do grep -q 'Next IP update scheduled' "$work/daemon.out" && break; sleep 0.1; done
for _ in $(seq 50); do grep -q 'SOPEN' "$work/gateway.out" && break; sleep 0.1; done

echo "== what the daemon logged about the ComServer"
grep -E 'Verify parameters|Next IP update scheduled' "$work/daemon.out" || true
echo "== requests the ComServer stand-in received"
for r in "$work"/comserver/requests/*; do
  [ -d "$r" ] && echo "$(cat "$r/method") $(cat "$r/path") (authentication: $(cat "$r/auth"))"
done
echo "== lines the gateway stand-in received"
grep '^LINE' "$work/gateway.out" || true

echo "== a viewer finds the daemon by UDP discovery and passes the handshake"
echo "   (Enhanced II answer, key exchange, AES-256 with tags, master password, two KeepAlives)"
"$python" "$support/viewer.py" connect --host 127.0.0.1 --unique-id "$unique_id" --server-id 100200300 \
  --server-password demo-password --answer-mode 2 --ecdh --aes --auth pass --password "$master_password" \
  --keepalives 2
echo "== what the daemon logged about the handshake"
grep -E 'Authentication sucess|Session validated|Encryption Is On|Authentication with master password|Received Client ready|Received keep alive' \
  "$work/daemon.out" || true

echo "== the daemon spawns the agent in the session; a viewer sees the desktop"
"$python" "$support/viewer_agentlink.py" --unique-id "$unique_id" --server-password demo-password \
  --password "$master_password" --gateway-port "$(sed -n 's/^VIEWERPORT //p' "$work/gateway.out")" \
  --display "$display" --checks frame --png "$png"
grep -E 'Spawning agent|Agent IPC connected' "$work/daemon.out" || true
echo "== the picture opens as a PNG"
"$python" - "$png" <<'PY'
import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
assert data[:8] == b"\x89PNG\r\n\x1a\n", "no PNG signature"
pos, idat, size = 8, b"", None
while pos < len(data):
    n, kind = struct.unpack_from(">I4s", data, pos)
    body = data[pos + 8:pos + 8 + n]
    assert zlib.crc32(kind + body) == struct.unpack_from(">I", data, pos + 8 + n)[0], "bad chunk checksum"
    if kind == b"IHDR":
        size = struct.unpack_from(">II", body)
    idat += body if kind == b"IDAT" else b""
    pos += 12 + n
width, height = size
assert len(zlib.decompress(idat)) == height * (1 + 3 * width), "pixel data of the wrong size"
print("{}: PNG image, {} x {}, 8-bit RGB".format(sys.argv[1], width, height))
PY

echo "== a line on standard input stops the daemon"
echo >&4
exec 4>&-
rc=0
wait "$daemon_pid" || rc=$?
echo "exit code: $rc"
exit "$rc"

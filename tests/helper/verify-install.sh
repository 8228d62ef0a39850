#!/bin/sh
# Installs the build into a staging folder (DESTDIR) and checks the layout
# and the two systemd units; systemd need not run for `systemd-analyze
# verify`, which reads the units below the staging root.
set -eu
build=$1
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT INT TERM

DESTDIR="$stage" cmake --install "$build" >/dev/null
bin=$stage/opt/vlm_agent_ferrow/bin
for program in vlmdaemon vlmagent vlmhelper preinstaller; do
    if [ -x "$build/bin/$program" ] && [ ! -x "$bin/$program" ]; then
        echo "$program is not installed in /opt/vlm_agent_ferrow/bin" >&2
        exit 1
    fi
done
[ -x "$bin/vlmhelper" ] && [ -x "$bin/vlmdaemon" ]
mode=$(stat -c %a "$stage/opt/vlm_agent_ferrow/conf")
[ "$mode" = 700 ] || { echo "conf folder has mode $mode" >&2; exit 1; }

units=$stage/usr/lib/systemd/system
grep -qx 'KillMode=process' "$units/vlm_ferrow_helper.service"
grep -q '^ExecStart=/opt/vlm_agent_ferrow/bin/vlmhelper --daemon' "$units/vlm_ferrow_helper.service"
grep -q '^ExecStart=/opt/vlm_agent_ferrow/bin/vlmdaemon --daemon' "$units/vlm_ferrow_daemon.service"
# Not registered: no restart every 5 s for ever (the daemon's and the
# helper's exit codes for a configuration that cannot be loaded).
grep -qx 'RestartPreventExitStatus=34' "$units/vlm_ferrow_daemon.service" ||
    { echo "the daemon's unit restarts when not registered" >&2; exit 1; }
grep -qx 'RestartPreventExitStatus=2' "$units/vlm_ferrow_helper.service" ||
    { echo "the helper's unit restarts when not registered" >&2; exit 1; }
limit=$(sed -n 's/^LimitNOFILE=\([0-9]*\)$/\1/p' "$units/vlm_ferrow_daemon.service")
[ -n "$limit" ] && [ "$limit" -ge 2048 ] ||
    { echo "the daemon's unit does not raise its descriptor limit (LimitNOFILE=$limit)" >&2; exit 1; }

# The targets the units name, from the machine's own unit folder.
cp -an /usr/lib/systemd/system/. "$units/"
out=$(systemd-analyze verify --root="$stage" "$units/vlm_ferrow_daemon.service" \
      "$units/vlm_ferrow_helper.service" 2>&1) || { echo "$out" >&2; exit 1; }
# Unknown settings are only warned about; they count as failures here.
if [ -n "$out" ]; then
    echo "$out" >&2
    exit 1
fi
echo "install layout and units verified"

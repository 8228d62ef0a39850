#!/usr/bin/env bash
# Shows vlmdaemon at work without touching the machine: prints its version,
# then switches the authentication mode of a throw-away configuration folder
# and shows the file it saved.
# Usage: scripts/demo.sh [folder of the built programs, default build/bin]
set -euo pipefail
bin="${1:-build/bin}"
daemon="$(cd "$bin" && pwd)/vlmdaemon"

conf="$(mktemp -d)"
trap 'rm -rf "$conf"' EXIT
printf '%s\n%s' '<?xml version="1.0" encoding="UTF-8"?>' \
  '<vlm_config><server_uniqueid>demo-0000-eu-0000-0000-0000</server_uniqueid><server_name>demo</server_name><InstallType>1</InstallType></vlm_config>' \
  > "$conf/.config"
printf 'deb\n' > "$conf/.platform"

echo "== vlmdaemon --version-full"
"$daemon" --version-full

echo "== vlmdaemon --auth-mode none --confdir $conf --logpath $conf"
rc=0
(cd "$conf" && "$daemon" --auth-mode none --confdir "$conf" --logpath "$conf") || rc=$?
echo "exit code: $rc"

echo "== $conf/.config as saved"
cat "$conf/.config"
echo
exit "$rc"

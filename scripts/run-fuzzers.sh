#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build (or the ones named) for a bounded
# time each, starting from its seeds in tests/fuzz/corpus/<name>/; what a run
# finds goes to a scratch folder, never into the repository. A crash, a leak,
# a hang or a broken property fails the run and prints the reproducer: the
# input in hex and Base64, where it was kept, and the command that replays it.
# Usage: run-fuzzers.sh FUZZ_BUILD_DIR [SECONDS_EACH [TARGET...]]
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?fuzz build folder}" && pwd)
seconds=${2:-15}
shift $(($# < 2 ? $# : 2))

targets=("$@")
if ((${#targets[@]} == 0)); then
    for bin in "$build"/fuzz/fuzz_*; do
        [[ -x "$bin" ]] && targets+=("${bin##*/fuzz_}")
    done
fi
if ((${#targets[@]} == 0)); then
    echo "no fuzz targets in $build/fuzz" >&2
    exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
kept="$build/fuzz-failures"
failed=0
for name in "${targets[@]}"; do
    bin="$build/fuzz/fuzz_$name"
    mkdir -p "$work/$name/found" "$work/$name/artifacts"
    if "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$work/$name/artifacts/" "$work/$name/found" "$src/tests/fuzz/corpus/$name" \
        >"$work/$name/log" 2>&1; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$name/log")
        rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/$name/log")
        echo "fuzz_$name: passed, ${runs:-?} runs in ${seconds} s (${rate:-?} exec/s)"
        continue
    fi
    failed=1
    echo "fuzz_$name: FAILED" >&2
    tail -n 80 "$work/$name/log" >&2
    mkdir -p "$kept"
    for input in "$work/$name/artifacts"/*; do
        [[ -e "$input" ]] || continue
        cp "$input" "$kept/${name}-${input##*/}"
        echo "--- reproducer kept as $kept/${name}-${input##*/} ($(stat -c %s "$input") bytes):" >&2
        od -A x -t x1z -v "$input" | head -n 64 >&2
        echo "--- Base64:" >&2
        base64 -w 76 "$input" | head -n 40 >&2
        echo "--- replay: $bin $kept/${name}-${input##*/}" >&2
    done
done
rm -f /tmp/vlm_ipc_pipe_fuzz_pipe_messages_*
exit $failed

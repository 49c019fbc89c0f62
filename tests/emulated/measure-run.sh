#!/usr/bin/env bash
# Times headless runs of a good cable, on the simulated cable and on the
# emulated one (the real termios backend on the emulated adapters), against
# the least a run can take: its blocks on the line plus the waits the items
# prescribe. Prints one line per run and the median of each.
#   tests/emulated/measure-run.sh [RUNS] [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
runs=${1:-3}
build=${2:-$here/build}
bin=$build/src/app/cabletest
cable=$build/tests/emulated/emulated-cable
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data
export XDG_RUNTIME_DIR=$work CABLETEST_LOCK_DIR=$work

limit=$(awk 'BEGIN {
  baud = 0; split("9600 14400 19200 28800 57600 115200", r, " ")
  for (i in r) baud += 2 * 512 * 10 * 1000 / r[i]
  frame = 2 * 512 * ((10 + 11) + 4 * (11 + 12)) * 1000 / 115200
  printf "%.0f", baud + frame + 100 + 500 + 4 * 300 + 500 }')
echo "line time + prescribed waits: $limit ms"

duration() { grep -o '"duration_ms": [0-9]*' "$1" | head -n 1 | grep -o '[0-9]*$'; }
measure() {  # measure NAME COMMAND...
    local name=$1 i ms all=()
    shift
    for i in $(seq "$runs"); do
        "$@" --headless --no-sound --results-db none --drive-c "$work/c" --report "$work/r.json" \
            >"$work/out" 2>&1 || { echo "$name run $i did not end OK:" >&2; cat "$work/out" >&2; exit 1; }
        ms=$(duration "$work/r.json")
        all+=("$ms")
        echo "$name run $i: $ms ms ($(awk -v a="$ms" -v b="$limit" 'BEGIN { printf "%+.1f", (a - b) * 100 / b }')%)"
    done
    printf '%s\n' "${all[@]}" | sort -n | awk -v n="$name" '{ v[NR] = $1 } END { printf "%s median: %d ms\n", n, v[int((NR + 1) / 2)] }'
}
measure simulated "$bin" --simulate
measure emulated "$cable" --station "$work/station.ini" -- "$bin" --config "$work/station.ini"

#!/usr/bin/env bash
# Measures headless runs of a good simulated cable against what the run must
# take: the time the data needs on the line plus the waits the test items
# prescribe. Prints wall time, CPU time and both ratios for each run.
#   scripts/measure-run.sh [RUNS] [cabletest binary]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-3}
bin=${2:-$here/build/src/app/cabletest}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Line time of the default run (all items, signal rows rts,dtr,cts,dsr):
#  baud sweep: a 512-byte block each way at 9600..115200 bps, 8N1 = 10 bits a byte;
#  frame sweep: the same at 115200 bps, 8 data bits, parities none/odd/even/mark/space,
#    1 and 2 stop bits (10+11 bits without parity, 11+12 with, per byte).
# Fixed waits: 100 ms after the opens, 500 ms after the frame sweep, 300 ms before
# each of the four signal rows and 500 ms after them.
expected_ms=$(awk 'BEGIN {
  bits = 2 * 512 * 10; baud = 0
  split("9600 14400 19200 28800 57600 115200", r, " ")
  for (i in r) baud += bits * 1000 / r[i]
  frame = 2 * 512 * ((10 + 11) + 4 * (11 + 12)) * 1000 / 115200
  waits = 100 + 500 + 4 * 300 + 500
  printf "%.0f", baud + frame + waits }')
echo "line time + fixed waits: ${expected_ms} ms"

TIMEFORMAT="%R %U %S"
for i in $(seq "$runs"); do
  t=$({ time "$bin" --headless --simulate --no-sound --drive-c "$work/c" \
          --report "$work/r.json" >"$work/out" 2>"$work/err"; } 2>&1 | tail -n 1)
  [ "$(tail -n 1 "$work/out")" = OK ] || { echo "run $i did not end OK" >&2; cat "$work/err" >&2; exit 1; }
  # The run itself, from the report (without process start-up); the process
  # wall time and CPU time from the shell.
  run_ms=$(grep -o '"duration_ms": [0-9]*' "$work/r.json" | head -n 1 | grep -o '[0-9]*$')
  echo "$t $run_ms $expected_ms" | awk -v i="$i" '{
    wall = $1 * 1000; cpu = ($2 + $3) * 1000; run = $4; want = $5
    printf "run %d: run %d ms (%+.1f%% over line time + waits), process %d ms, CPU %d ms (%.1f%% of wall)\n",
      i, run, (run - want) * 100 / want, wall, cpu, cpu * 100 / wall }'
done

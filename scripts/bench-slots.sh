#!/usr/bin/env bash
# Runs a simulated station with SLOTS slots at the real line pace for SECONDS
# (cycle=REMOVE_MS:PLUG_MS as the operator) and prints what it measured: runs,
# runs per hour, each run's time (median and slowest, against the 6.238 s the
# sequence needs at least), the station process's own CPU share of one core,
# and whether any child was left.
#   scripts/bench-slots.sh [SLOTS] [SECONDS] [CYCLE] [PROGRAM]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
slots=${1:-4}
seconds=${2:-60}
cycle=${3:-500:500}
program=${4:-$here/build/src/app/cabletest}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data

{
  printf '[station]\nsettle_ms=0\n'
  for ((n = 1; n <= slots; n++)); do
    printf '[slot%d]\ndevice=/dev/ttyS%d\nconnect=/dev/ttyS%d\nsimulate=cycle=%s,usb-serial=S%02d0001\n' \
      "$n" $((2 * n + 10)) $((2 * n + 11)) "$cycle" "$n"
  done
} >"$work/station.ini"

"$program" --headless --station --simulate --config "$work/station.ini" \
  --results-db "sqlite:$work/results.db" --for "$seconds" --trace "$work/trace.jsonl" \
  >"$work/out.txt" 2>"$work/err.txt" &
pid=$!
hz=$(getconf CLK_TCK)
sleep "$seconds"
# The station's own CPU (user + system, its children not counted) just before
# it stops starting runs.
read -r utime stime < <(awk '{print $14, $15}' "/proc/$pid/stat")
wait "$pid" || { echo "station exited $?"; cat "$work/err.txt"; exit 1; }

pids=$(grep -o '"pid":[0-9]*' "$work/trace.jsonl" | cut -d: -f2 || true)
left=0
for p in $pids; do kill -0 "$p" 2>/dev/null && left=$((left + 1)); done
stored=$("$program" results --results-db "sqlite:$work/results.db" --format csv | tail -n +2 | wc -l)
grep -Eo '(OK|NG|error) [0-9.]+ s' "$work/out.txt" >"$work/ends.txt" || true
bad=$(grep -vc '^OK' "$work/ends.txt" || true)
sort -n -k2 "$work/ends.txt" | awk -v slots="$slots" -v secs="$seconds" -v bad="$bad" \
  -v cpu=$(((utime + stime) * 1000 / hz)) -v stored="$stored" -v left="$left" '
  { n++; t[n] = $2 }
  END {
    median = n ? (n % 2 ? t[(n + 1) / 2] : (t[n / 2] + t[n / 2 + 1]) / 2) : 0
    printf "slots %d, %d s: %d runs (%d not OK), %d stored, %.0f runs/hour\n", slots, secs, n, bad, stored, n * 3600 / secs
    printf "run time: median %.1f s, slowest %.1f s (limit 6.238 s; median %.3f x)\n", median, t[n], median / 6.238
    printf "station CPU: %.2f %% of one core; children left: %d\n", cpu / 10 / secs, left
  }'

#!/usr/bin/env bash
# Runs a simulated station with SLOTS slots at the real line pace for SECONDS
# (cycle=REMOVE_MS:PLUG_MS as the operator) and prints what it measured: runs,
# runs per hour, each run's time (median and slowest, against the 6.238 s the
# sequence needs at least), the station process's own CPU share of one core,
# whether any child was left, whether every run that started was stored once,
# and (for runs over a minute: the soak) the station's resident memory and
# open descriptors from the first minute on.
#   scripts/bench-slots.sh [SLOTS] [SECONDS] [CYCLE] [PROGRAM]
# With BENCH_WINDOW=1 the station runs with its window (on an Xvfb display of
# its own, ended by SIGTERM after SECONDS) and the script also prints how long
# a child's event took to reach its tile (median and 99th percentile). The
# child's "t" and the station's are on different clocks, so each run's
# delays are taken over that run's fastest event: the figure is the delay a
# busy station adds, not counting the pipe's own sub-millisecond transit.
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

hz=$(getconf CLK_TCK)
# sample PID: every 2 s until it ends, one line: seconds since its start,
# its resident memory (kB), its open file descriptors and its own CPU ticks
# (user + system, its children not counted).
sample() {
  local start=$SECONDS rss fds ticks
  while kill -0 "$1" 2>/dev/null; do
    rss=$(awk '/^VmRSS/ {print $2}' "/proc/$1/status" 2>/dev/null) || break
    fds=$(ls "/proc/$1/fd" 2>/dev/null | wc -l)
    ticks=$(awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null) || break
    [ -n "$rss" ] && echo "$((SECONDS - start)) $rss $fds $ticks"
    sleep 2
  done >"$work/samples.txt"
}
if [ "${BENCH_WINDOW:-}" = 1 ]; then
  xvfb-run -a -s "-screen 0 1280x800x24" sh -c 'echo $$ >"$1/pid"; shift; exec "$@"' sh "$work" \
    "$program" --simulate --config "$work/station.ini" --results-db "sqlite:$work/results.db" \
    --trace "$work/trace.jsonl" >"$work/out.txt" 2>"$work/err.txt" &
  wrapper=$!
  for _ in $(seq 100); do [ -s "$work/pid" ] && break; sleep 0.1; done
  pid=$(cat "$work/pid")
  sample "$pid" &
  sleep "$seconds"
  kill -TERM "$pid"
  wait "$wrapper" || { echo "station exited $?"; cat "$work/err.txt"; exit 1; }
else
  "$program" --headless --station --simulate --config "$work/station.ini" \
    --results-db "sqlite:$work/results.db" --for "$seconds" --trace "$work/trace.jsonl" \
    >"$work/out.txt" 2>"$work/err.txt" &
  pid=$!
  sample "$pid" &
  wait "$pid" || { echo "station exited $?"; cat "$work/err.txt"; exit 1; }
fi

pids=$(grep -o '"pid":[0-9]*' "$work/trace.jsonl" | cut -d: -f2 || true)
left=0
for p in $pids; do kill -0 "$p" 2>/dev/null && left=$((left + 1)); done
stored=$("$program" results --results-db "sqlite:$work/results.db" --format csv | tail -n +2 | wc -l)
# Every run that started is stored once: the started run ids against the
# stored ones.
grep '"state":"started"' "$work/trace.jsonl" | grep -o '"run_id":"[^"]*"' | cut -d'"' -f4 |
  sort >"$work/started.txt" || true
"$program" results --results-db "sqlite:$work/results.db" --format json |
  python3 -c 'import json, sys; print("\n".join(r["run_id"] for r in json.load(sys.stdin)))' |
  sort >"$work/stored.txt"
echo "runs started $(wc -l <"$work/started.txt"), stored $(wc -l <"$work/stored.txt")," \
  "stored twice $(uniq -d "$work/stored.txt" | wc -l)," \
  "started but not stored $(comm -23 "$work/started.txt" "$work/stored.txt" | wc -l)"
# Memory and descriptors from the first minute on (the soak's figures).
awk '$1 >= 60 && $2 != "" { if (!rss0) { rss0 = $2; fd0 = $3 }; rss = $2;
       if ($2 > top) top = $2; if (!fdmin || $3 < fdmin) fdmin = $3; if ($3 > fdmax) fdmax = $3 }
     END { if (rss0) printf "station RSS after 1 min %d kB, at the end %d kB (%+.1f %%), highest %d kB; open descriptors %d to %d\n",
                          rss0, rss, (rss - rss0) * 100 / rss0, top, fdmin, fdmax }' "$work/samples.txt"
grep -Eo '(OK|NG|error) [0-9.]+ s' "$work/out.txt" >"$work/ends.txt" || true
bad=$(grep -vc '^OK' "$work/ends.txt" || true)
wait 2>/dev/null || true
# The station's own CPU share up to the last sample within SECONDS, while it
# still started runs.
cpu=$(awk -v secs="$seconds" -v hz="$hz" '$1 <= secs && $1 > 0 { share = $4 / hz / $1 * 100 }
      END { printf "%.2f", share }' "$work/samples.txt")
sort -n -k2 "$work/ends.txt" | awk -v slots="$slots" -v secs="$seconds" -v bad="$bad" \
  -v cpu="$cpu" -v stored="$stored" -v left="$left" '
  { n++; t[n] = $2 }
  END {
    median = n ? (n % 2 ? t[(n + 1) / 2] : (t[n / 2] + t[n / 2 + 1]) / 2) : 0
    printf "slots %d, %d s: %d runs (%d not OK), %d stored, %.0f runs/hour\n", slots, secs, n, bad, stored, n * 3600 / secs
    printf "run time: median %.1f s, slowest %.1f s (limit 6.238 s; median %.3f x)\n", median, t[n], median / 6.238
    printf "station CPU: %.2f %% of one core; children left: %d\n", cpu, left
  }'

if [ "${BENCH_WINDOW:-}" = 1 ]; then
  # Per slot, a run lasts from its "started" line to its "ended" line.
  python3 - "$work/trace.jsonl" <<'PY'
import json, sys
runs, delays = {}, []
def close(slot):
    d = runs.pop(slot, [])
    if d:
        least = min(d)
        delays.extend(x - least for x in d)
for line in open(sys.argv[1]):
    e = json.loads(line)
    slot = e.get("slot")
    if e.get("ev") == "slot" and e.get("state") == "started":
        close(slot)
        runs[slot] = []
    elif e.get("ev") == "tile" and slot in runs and "child_t" in e:
        runs[slot].append(e["t"] - e["child_t"])
for slot in list(runs):
    close(slot)
delays.sort()
if delays:
    pick = lambda q: delays[min(len(delays) - 1, int(q * len(delays)))]
    print("event to tile: median %d ms, 99th percentile %d ms, slowest %d ms (%d events)"
          % (pick(0.5), pick(0.99), delays[-1], len(delays)))
else:
    print("event to tile: no events")
PY
fi

#!/usr/bin/env bash
# What a run without a window costs the machine, for two builds side by side
# in one sitting, runs interleaved: CPU time (user + system), peak resident
# memory, and the time from start to the first progress line of a headless
# run on the simulated cable (line=instant,wait-scale=0.1, so the figures are
# the program's own and not the line's); and the same CPU and memory for one
# slot child of a station (the program as a station starts it per run), and
# the whole run's time from start to exit (what a build that takes more
# measurements costs a run: a build before them as BEFORE, one with them as
# AFTER). SIMULATE=SWITCHES runs another cable (SIMULATE= for the real pace).
# Prints each figure's median over RUNS runs.
#   scripts/bench-headless.sh BEFORE_PROGRAM AFTER_PROGRAM [RUNS]
set -euo pipefail
before=$1 after=$2 runs=${3:-15}
simulate=${SIMULATE-line=instant,wait-scale=0.1}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data HOME=$work
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
printf '[slot1]\ndevice=socket:bench-1\nconnect=/dev/bench-1\n' >"$work/station.ini"

# one PROGRAM KIND: prints "cpu_ms rss_kb first_line_ms run_ms" of one run, from the
# kernel's own accounting of the process and its children (microseconds).
one() {
  local program=$1 kind=$2 args
  case $kind in
    run) args=(--headless "--simulate=$simulate" --no-sound) ;;
    child) args=(--headless --slot 1 --run-id "$(cat /proc/sys/kernel/random/uuid)" --trace -
                 "--simulate=$simulate" --config "$work/station.ini" --no-sound) ;;
  esac
  python3 - "$program" "${args[@]}" --results-db "sqlite:$work/$kind.db" <<'PY'
import os, subprocess, sys, time
start = time.monotonic()
p = subprocess.Popen(sys.argv[1:], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
first = None
for line in p.stdout:
    if first is None:
        first = (time.monotonic() - start) * 1000
_, status, usage = os.wait4(p.pid, 0)
whole = (time.monotonic() - start) * 1000
if os.waitstatus_to_exitcode(status) != 0:
    sys.exit("run failed: %s" % " ".join(sys.argv[1:]))
print("%.1f %d %.1f %.1f" % ((usage.ru_utime + usage.ru_stime) * 1000, usage.ru_maxrss, first or 0,
                             whole))
PY
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

for kind in run child; do
  : >"$work/before.$kind"; : >"$work/after.$kind"
  for ((i = 0; i < runs; i++)); do
    one "$before" "$kind" >>"$work/before.$kind"
    one "$after" "$kind" >>"$work/after.$kind"
  done
done

printf '%-34s %12s %12s %8s\n' "median of $runs runs" before after change
for kind in run child; do
  label=$([ $kind = run ] && echo "headless run" || echo "slot child")
  for col in 1 2 3 4; do
    [ $kind = child ] && [ $col = 3 ] && continue
    name=$(case $col in 1) echo "CPU time (ms)" ;; 2) echo "peak RSS (MB)" ;;
                        3) echo "start to first line (ms)" ;; 4) echo "run time (ms)" ;; esac)
    b=$(cut -d' ' -f$col "$work/before.$kind" | median)
    a=$(cut -d' ' -f$col "$work/after.$kind" | median)
    if [ $col = 2 ]; then
      b=$(awk -v k="$b" 'BEGIN { printf "%.1f", k / 1024 }')
      a=$(awk -v k="$a" 'BEGIN { printf "%.1f", k / 1024 }')
    fi
    change=$(awk -v b="$b" -v a="$a" 'BEGIN { if (b > 0) printf "%+.1f %%", (a - b) * 100 / b; else print "-" }')
    printf '%-34s %12s %12s %8s\n' "$label: $name" "$b" "$a" "$change"
  done
done

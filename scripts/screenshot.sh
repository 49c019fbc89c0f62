#!/usr/bin/env bash
# Starts cabletest under Xvfb, optionally presses Start (Return) and waits,
# then captures the screen region of the window into a PNG.
#   scripts/screenshot.sh [--results[=all]] [--screen WxH] OUT.png WAIT_SECONDS [cabletest arguments...]
# WAIT_SECONDS 0 captures the idle window without starting a run.
# --results opens File > "Results ..." (after the run, if any), gives it
# WAIT_SECONDS (at least 5) to read, and captures the results window
# instead; --results=all ticks "All days" first. --screen sets the display's
# size (default 1024x768).
set -euo pipefail
results='' screen=1024x768
while [ $# -gt 0 ]; do
  case $1 in
    --results) results=day; shift ;;
    --results=all) results=all; shift ;;
    --screen) screen=$2; shift 2 ;;
    *) break ;;
  esac
done
out=$1 wait=$2; shift 2
here=$(cd "$(dirname "$0")/.." && pwd)
bin=${CABLETEST_BIN:-$here/build/src/app/cabletest}
xvfb-run -a -s "-screen 0 ${screen}x24" bash -c '
  set -e
  "$0" "${@:4}" & pid=$!
  for i in $(seq 50); do wid=$(xdotool search --name "Cable Test Program" 2>/dev/null | head -1) && [ -n "$wid" ] && break; sleep 0.1; done
  sleep 0.5
  if [ "$2" != 0 ] && [ -z "$3" ]; then xdotool windowfocus --sync "$wid"; xdotool key --window "$wid" Return; sleep "$2"; fi
  if [ -n "$3" ]; then
    xdotool windowfocus --sync "$wid"; xdotool key alt+f; sleep 0.3; xdotool key Return
    for i in $(seq 50); do rid=$(xdotool search --onlyvisible --name "^Results$" 2>/dev/null | head -1) && [ -n "$rid" ] && break; sleep 0.1; done
    sleep 1
    if [ "$3" = all ]; then xdotool windowfocus --sync "$rid"; xdotool key alt+a; fi
    sleep "$(( $2 > 5 ? $2 : 5 ))"
    wid=$rid
  fi
  eval "$(xdotool getwindowgeometry --shell "$wid")"
  import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" "$1"
  kill $pid; wait $pid 2>/dev/null || true
' "$bin" "$out" "$wait" "$results" "$@"

#!/usr/bin/env bash
# Starts cabletest under Xvfb, optionally presses Start (Return) and waits,
# then captures the screen region of the window into a PNG.
#   scripts/screenshot.sh OUT.png WAIT_SECONDS [cabletest arguments...]
# WAIT_SECONDS 0 captures the idle window without starting a run.
set -euo pipefail
out=$1 wait=$2; shift 2
here=$(cd "$(dirname "$0")/.." && pwd)
bin=${CABLETEST_BIN:-$here/build/src/app/cabletest}
xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
  set -e
  "$0" "${@:3}" & pid=$!
  for i in $(seq 50); do wid=$(xdotool search --name "Cable Test Program" 2>/dev/null | head -1) && [ -n "$wid" ] && break; sleep 0.1; done
  sleep 0.5
  if [ "$2" != 0 ]; then xdotool windowfocus --sync "$wid"; xdotool key --window "$wid" Return; sleep "$2"; fi
  eval "$(xdotool getwindowgeometry --shell "$wid")"
  import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" "$1"
  kill $pid; wait $pid 2>/dev/null || true
' "$bin" "$out" "$wait" "$@"

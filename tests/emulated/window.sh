#!/usr/bin/env bash
# The window on the emulated cable under Xvfb: one run of a good cable and
# one of a cable whose RTS path is broken, each started by a real key press
# (Return on Start), the outcome read from the report, and a screenshot of
# the window at the end of each run kept for a person to look at:
# OUTDIR/good.png and OUTDIR/rts-open.png.
#
#   tests/emulated/window.sh CABLETEST EMULATED_CABLE OUTDIR
#
# Every check that fails prints a line starting "FAIL:"; the script ends
# with status 1 when any did.
set -uo pipefail

if [ $# -ne 3 ]; then
    echo "usage: $0 CABLETEST EMULATED_CABLE OUTDIR" >&2
    exit 2
fi
source "$(dirname "${BASH_SOURCE[0]}")/../e2e/lib.sh"
under_xvfb CABLETEST_EMULATED_XVFB 1024x768x24 xauth -- "$0" "$@"

bin=$1 cable=$2 out=$3
need_tools xdotool import
enter_outdir "$out" homes
export CABLETEST_LOCK_DIR=$out/locks
mkdir -p "$CABLETEST_LOCK_DIR"

host=''
stop_host() {
    stop_process "$host"  # SIGTERM is passed on to the program, which closes its window
    host=''
}
trap stop_host EXIT

# run_case NAME SWITCHES: one run in the window on a cable with SWITCHES;
# leaves NAME.jsonl (the report) and NAME.png (the window at the end).
run_case() {
    local name=$1 switches=$2 wid
    "$cable" --switches "$switches" --station "$out/$name.ini" -- \
        "$bin" --config "$out/$name.ini" --drive-c "$out/c" --no-sound --results-db none \
        --report "$out/$name.jsonl" >>"$out/$name.log" 2>&1 &
    host=$!
    find_window "$host" 150
    case $? in
        1) fail "$name: the program ended before showing its window"; cat "$name.log" >&2; return ;;
        2) fail "$name: no window within 15 s"; stop_host; return ;;
    esac
    timeout 10 xdotool windowfocus --sync "$wid" || fail "$name: cannot focus the window"
    xdotool key Return || fail "$name: xdotool key Return failed"
    for _ in $(seq 600); do
        [ -s "$name.jsonl" ] && break
        sleep 0.1
    done
    [ -s "$name.jsonl" ] || { fail "$name: no report within 60 s"; stop_host; return; }
    sleep 1  # the verdict painted, the buttons back
    # shellcheck disable=SC2034 # SCREEN is set by the eval and not needed
    local X Y WIDTH HEIGHT SCREEN
    eval "$(xdotool getwindowgeometry --shell "$wid")"
    import -window root -crop "${WIDTH}x${HEIGHT}+$X+$Y" +repage "$name.png" || fail "$name: no screenshot"
    stop_host
}

run_case good ""
grep -q '"verdict": *"OK"' good.jsonl || fail "good cable: the verdict is not OK: $(cat good.jsonl)"
[ "$(grep -o '"result": *"passed"' good.jsonl | wc -l)" -eq 6 ] || fail "good cable: not all six items passed"

run_case rts-open "open=rts"
grep -q '"verdict": *"NG"' rts-open.jsonl || fail "broken RTS path: the verdict is not NG: $(cat rts-open.jsonl)"
grep -q 'no CTS change while COM3 (socket [^)]*) toggled RTS' rts-open.jsonl ||
    fail "broken RTS path: the signal item does not name the RTS path: $(cat rts-open.jsonl)"

[ "$(ls "$CABLETEST_LOCK_DIR")" = "" ] || fail "lock files left behind: $(ls "$CABLETEST_LOCK_DIR")"
[ "$failures" -eq 0 ] || exit 1
echo "window runs on the emulated cable: good.png, rts-open.png in $out"

#!/usr/bin/env bash
# The main window's Enter and Escape with a port list open, through real X
# input on an Xvfb display: the real program on the simulated cable, the
# lists opened by a mouse click, keys typed through XTEST, and what happened
# read from the --report and --trace files.
#
#   tests/e2e/keys.sh CABLETEST OUTDIR
#
# Cases:
#   1. no run: open "Device Port:", Down, Enter: the list closes on COM4 and
#      no run starts; then Enter without a list starts a run, on COM4;
#   2. in that run: open "Connect With:", Escape: the list closes, the run
#      goes on to "OK";
#   3. a run with "Device Port:" open and Enter: the list closes, the run
#      goes on to "OK";
#   4. a run and Escape with no list open: Stop, the run ends cancelled;
#   5. Escape on Start after that run closes the window, and the program
#      ends as soon after as it does on SIGTERM.
# Every check that fails prints a line starting "FAIL:"; the script ends
# with status 1 when any did. Screenshots of each open list and the
# program's output are left in OUTDIR.
set -uo pipefail

if [ $# -ne 2 ]; then
    echo "usage: $0 CABLETEST OUTDIR" >&2
    exit 2
fi
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
under_xvfb CABLETEST_E2E_XVFB 1024x768x24 -- "$0" "$@"
bin=$1 out=$2
need_tools xdotool import
enter_outdir "$out" homes

# Canvas places of the port boxes (src/app/frmMain.cpp): left, top, 71 x 21.
readonly DEVICE_BOX_X=418 CONNECT_BOX_X=496 BOX_Y=28

pid='' wid='' canvas_x='' canvas_y=''
stop_program() {
    stop_process "$pid"
    pid=
}
trap stop_program EXIT

# start_program: the window on a simulated cable whose device end is COM4
# (the window starts on COM3), every run stored in OUTDIR's own files.
start_program() {
    mkdir -p drive-c
    "$bin" --simulate=device-port=COM4 --drive-c "$out/drive-c" --no-sound \
        --report "$out/keys.jsonl" --trace "$out/keys.trace.jsonl" >>app.log 2>&1 &
    pid=$!
    find_window "$pid"
    case $? in
        1) die "the program ended before showing its window" ;;
        2) die "no window within 10 s" ;;
    esac
    local X Y WIDTH HEIGHT SCREEN
    eval "$(xdotool getwindowgeometry --shell "$wid")"
    canvas_x=$X canvas_y=$((Y + HEIGHT - 320))  # the menu bar lies above the canvas
    sleep 0.5
    timeout 10 xdotool windowfocus --sync "$wid" || die "cannot give the window the focus"
}

windows() { xdotool search --onlyvisible --pid "$pid" 2>/dev/null | wc -l; }

# open_list BOX_X NAME: clicks the port box; a popup window must appear.
open_list() {
    local before i
    before=$(windows)
    xdotool mousemove "$((canvas_x + $1 + 35))" "$((canvas_y + BOX_Y + 10))" click 1
    for i in $(seq 50); do
        [ "$(windows)" -gt "$before" ] && { import -window root "list-$2.png"; return 0; }
        sleep 0.05
    done
    fail "a click on the $2 box opened no list"
    return 1
}

# list_closed NAME: the popup is gone within 2 s.
list_closed() {
    local i
    for i in $(seq 40); do
        [ "$(windows)" -le 1 ] && return 0
        sleep 0.05
    done
    fail "$1: the list stayed open"
}

lines() { if [ -f "$1" ]; then wc -l <"$1"; else echo 0; fi; }

# wait_report N: until keys.jsonl holds N lines (a run ended), at most 60 s.
wait_report() {
    local i
    for i in $(seq 600); do
        [ "$(lines keys.jsonl)" -ge "$1" ] && return 0
        sleep 0.1
    done
    die "no report line $1 within 60 s"
}

# The verdict and the device port of report line N (one compact JSON object
# a line, its keys sorted).
verdict_of() { sed -n "${1}p" keys.jsonl | grep -o '"verdict":"[A-Za-z]*"' | tail -1 | cut -d'"' -f4; }
device_of() { sed -n "${1}p" keys.jsonl | grep -o '"device":{[^}]*}' | grep -o '"name":"[^"]*"' | cut -d'"' -f4; }

# running: the trace says a run is under way (Stop enabled last).
running() { grep '"ev":"buttons"' keys.trace.jsonl 2>/dev/null | tail -1 | grep -q '"stop":true'; }
wait_running() {
    local i
    for i in $(seq 100); do
        running && return 0
        sleep 0.05
    done
    die "the run did not start"
}

# ================================================================== case 1
echo "case 1: Enter in an open list chooses a port and starts nothing"
start_program
open_list $DEVICE_BOX_X device && {
    xdotool key Down Return
    list_closed "device list, Down Enter"
}
sleep 1.5
[ "$(lines keys.jsonl)" -eq 0 ] || fail "Enter in the open list started a run"
grep -q '"ev":"state"' keys.trace.jsonl 2>/dev/null && fail "Enter in the open list started a run (trace)"
xdotool key Return  # no list open: Start
wait_running

# ================================================================== case 2
echo "case 2: Escape in an open list during a run closes only the list"
sleep 1
open_list $CONNECT_BOX_X connect && {
    xdotool key Escape
    list_closed "connect list, Escape in a run"
}
wait_report 1
[ "$(device_of 1)" = COM4 ] || fail "the run after choosing COM4 ran on '$(device_of 1)'"
[ "$(verdict_of 1)" = OK ] || fail "run 1 (Escape in the open list): verdict '$(verdict_of 1)', expected OK"

# ================================================================== case 3
echo "case 3: Enter in an open list during a run closes only the list"
sleep 0.5
xdotool key Return
wait_running
sleep 1
open_list $DEVICE_BOX_X device-in-run && {
    xdotool key Return
    list_closed "device list, Enter in a run"
}
wait_report 2
[ "$(verdict_of 2)" = OK ] || fail "run 2 (Enter in the open list): verdict '$(verdict_of 2)', expected OK"

# ================================================================== case 4
echo "case 4: Escape without a list during a run works Stop"
sleep 0.5
xdotool key Return
wait_running
sleep 1
xdotool key Escape
wait_report 3
[ "$(verdict_of 3)" = cancelled ] || fail "run 3 (Escape, no list): verdict '$(verdict_of 3)', expected cancelled"

# ================================================================== case 5
echo "case 5: Escape on Start ends the program as fast as SIGTERM"
sleep 0.5
t0=$(ms)
xdotool key Escape
waited=0
while kill -0 "$pid" 2>/dev/null && [ $waited -lt 100 ]; do sleep 0.02; waited=$((waited + 1)); done
escape_ms=$(( $(ms) - t0 ))
kill -0 "$pid" 2>/dev/null && fail "Escape on Start: the program still runs after 2 s"
wait "$pid" 2>/dev/null
pid=
start_program
t0=$(ms)
kill -TERM "$pid"
waited=0
while kill -0 "$pid" 2>/dev/null && [ $waited -lt 100 ]; do sleep 0.02; waited=$((waited + 1)); done
term_ms=$(( $(ms) - t0 ))
wait "$pid" 2>/dev/null
pid=
echo "the program ended ${escape_ms} ms after Escape on Start, ${term_ms} ms after SIGTERM"
[ "$escape_ms" -le $((term_ms + 500)) ] ||
    fail "Escape on Start: the program ended ${escape_ms} ms after, SIGTERM ${term_ms} ms"

if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed; output in $out" >&2
    exit 1
fi
echo "all checks passed; output in $out"

#!/usr/bin/env bash
# The window's save of the station file, through the real program on an Xvfb
# display: Configuration > "Start When Cable Is Plugged In" toggled with real
# key presses, on a station file whose values other INI writers would
# rewrite (a comma, quotes, a backslash, a leading '@', comments). After each
# save the file must say the same, line for line, with only auto_start
# changed, and the next start must read every value back as it was.
#
#   tests/station/windowsave.sh CABLETEST OUTDIR
#
# OUTDIR gets the station files after each step, screenshots and the
# program's output. Every failed check prints a line starting "FAIL:".
set -uo pipefail

if [ $# -ne 2 ]; then
    echo "usage: $0 CABLETEST OUTDIR" >&2
    exit 2
fi
source "$(dirname "${BASH_SOURCE[0]}")/../e2e/lib.sh"
under_xvfb CABLETEST_STATION_XVFB 1024x768x24 xauth xdotool import -- "$0" "$@"

bin=$1 out=$2
enter_outdir "$out" homes
mkdir -p drive-c station

cat >station/station.ini <<'EOF'
; station of line 3, written by hand
[station]
name=Line 3,left
operator="kim \"x\""
settle_ms=250

; the EEPROM programs (not run on the simulated cable)
[eeprom]
read=@at --read
write="/opt/back\\slash/eetool --write"
EOF
cp station/station.ini original.ini

pid=''
stop_program() {
    stop_process "$pid"
    pid=''
}
trap stop_program EXIT

"$bin" --simulate --no-sound --drive-c "$out/drive-c" --config "$out/station/station.ini" \
    >>app.log 2>&1 &
pid=$!
if ! find_window "$pid"; then
    fail "no window within 10 s; the program said: $(cat app.log)"
    exit 1
fi

# toggle N: Configuration (Alt+C), its last item, Return; then waits until
# the file says auto_start=VALUE.
toggle() {
    local n=$1 value=$2
    timeout 10 xdotool windowfocus --sync "$wid" || fail "cannot give the window the focus"
    xdotool key alt+c
    sleep 0.3
    import -window root "menu-$n.png"
    xdotool key Up Return
    for _ in $(seq 100); do
        grep -qx "auto_start=$value" station/station.ini && break
        sleep 0.1
    done
    cp station/station.ini "after-$n.ini"
    grep -qx "auto_start=$value" station/station.ini ||
        fail "toggle $n: the file does not say auto_start=$value"
    # Every line of the file as written by hand is still there, in order;
    # the only other line is auto_start.
    diff <(grep -v '^auto_start=' station/station.ini) original.ini >"diff-$n.txt" ||
        fail "toggle $n changed other lines: $(cat "diff-$n.txt")"
    [ "$(grep -c '' station/station.ini)" -eq $(($(grep -c '' original.ini) + 1)) ] ||
        fail "toggle $n: more than one line added"
}
toggle 1 true
toggle 2 false
import -window root window.png
stop_program

leftovers=$(find station -mindepth 1 ! -name station.ini)
[ -z "$leftovers" ] || fail "files left beside the station file: $leftovers"

# The next start reads every value back as it was: the report names the
# station and the operator.
"$bin" --headless --simulate=line=instant --items none --no-sound --drive-c "$out/drive-c" \
    --config "$out/station/station.ini" --report "$out/report.json" >next.log 2>&1
code=$?
[ "$code" -eq 0 ] || fail "the next start exited $code: $(cat next.log)"
grep -qF '"station": "Line 3,left"' report.json 2>/dev/null ||
    fail "the report does not name station 'Line 3,left': $(cat report.json 2>/dev/null)"
grep -qF '"operator": "kim \"x\""' report.json 2>/dev/null ||
    fail "the report does not name operator 'kim \"x\"'"

if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed; see $out" >&2
    exit 1
fi
echo "station file saved by the window reads back as written"

#!/usr/bin/env bash
# Operators and labels in the windows, through the real program on an Xvfb
# display with real X input (a badge or barcode scanner is a keyboard: its
# codes are typed keys):
#
#   tests/e2e/operators.sh CABLETEST OUTDIR
#
#   1. the one-pair window of a station that requires a sign-in opens with
#      the "Sign in" prompt; an id not on the list and an expired one are
#      refused (the prompt stays), a listed one signs in;
#   2. a scan the profile's pattern does not read runs nothing; a good one
#      starts the run, whose record has the operator and the label;
#   3. sign_out_minutes without a run signs the operator out; Start then
#      brings the prompt back; File > "Sign out" signs out;
#   4. the station window of two slots: the prompt, then a label typed into
#      each tile's field starts that slot's run, the second a mismatch (NG);
#   5. the audit trail holds each sign-in and sign-out with its reason.
# Screenshots (sign-in.png, label-scan.png, station.png) and the program's
# output are left in OUTDIR.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

if [ $# -ne 2 ]; then
    echo "usage: $0 CABLETEST OUTDIR" >&2
    exit 2
fi
under_xvfb CABLETEST_E2E_XVFB 1280x800x24 xdotool import -- "$0" "$@"
bin=$1
enter_outdir "$2" homes

mkdir profiles
printf '[profile]\npart_number=QX7150-USB-A\nrevision=3\nitems=1\nsignals=rts\nlabel=^(QX[0-9]{8})$\n' \
    >profiles/QX.ini
printf '; id,name,trained until\n1001,Ana Ruiz,2099-06-30\n1002,"Lee, Min"\n1003,Tom Berg,2020-01-31\n' \
    >operators.csv
common='name=line-3\nprofiles=profiles\nprofile=QX\nsign_in=required\noperators=operators.csv\nscan=required\nsettle_ms=0\n'
printf "[station]\n${common}sign_out_minutes=0.05\n" >onepair.ini
printf "[station]\n${common}[slot1]\ndevice=/dev/ttyS10\nconnect=/dev/ttyS11\nsimulate=usb-serial=QX00012345\n[slot2]\ndevice=/dev/ttyS12\nconnect=/dev/ttyS13\nsimulate=usb-serial=QX00012346\n" >station.ini

shot() {  # shot WINDOW FILE
    eval "$(xdotool getwindowgeometry --shell "$1")"
    import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" "$2"
}
find_prompt() {
    did=''
    for _ in $(seq 50); do
        did=$(xdotool search --onlyvisible --name "^Sign in$" 2>/dev/null | head -1)
        [ -n "$did" ] && return 0
        sleep 0.1
    done
    return 1
}
prompt_open() { xdotool search --onlyvisible --name "^Sign in$" >/dev/null 2>&1; }
badge() {  # badge ID: typed into the open prompt, with Enter
    xdotool windowfocus --sync "$did"
    xdotool type --delay 20 "$1"
    xdotool key Return
    sleep 0.5
}
scan() {  # scan TEXT: typed where the focus is, with Enter
    xdotool type --delay 20 "$1"
    xdotool key Return
}
audit() { grep '"ev":"audit"' trace.jsonl 2>/dev/null | sed -E 's/.*"kind":"([^"]*)".*/\1/' | tr '\n' ' '; }
wait_for() {  # wait_for TENTHS COMMAND...: until COMMAND succeeds
    local n=$1
    shift
    for _ in $(seq "$n"); do "$@" && return 0; sleep 0.1; done
    return 1
}
runs() { "$bin" results --format csv 2>/dev/null | tail -n +2 | tr -d '\r'; }
run_count() { [ "$(runs | grep -c .)" -ge "$1" ]; }

# 1. The prompt: refusals, then a sign-in.
"$bin" --config onepair.ini --simulate=line=instant,wait-scale=0.1,usb-serial=QX00012345 \
    --trace trace.jsonl >app.log 2>&1 &
pid=$!
trap 'stop_process "$pid"' EXIT
find_window "$pid" || die "no window"
find_prompt || die "the window opened without the sign-in prompt"
badge 9999
prompt_open || fail "an id not on the list closed the prompt"
badge 1003
prompt_open || fail "an expired operator closed the prompt"
shot "$did" sign-in.png
badge 1001
prompt_open && fail "the prompt stayed open after a listed id"
[ "$(audit)" = "sign-in " ] || fail "audit after the sign-in: $(audit)"

# 2. An unreadable scan, then a good one that starts the run.
xdotool windowfocus --sync "$wid"
scan QX1
sleep 1
shot "$wid" label-scan.png
[ -z "$(runs)" ] || fail "an unreadable scan recorded a run: $(runs)"
scan QX00012345
wait_for 100 run_count 1 || fail "the scan started no run"
row=$(runs | head -1)
[[ $row == *",line-3,Ana Ruiz,"*",QX00012345,OK,"*",1001,QX00012345" ]] || fail "the record: $row"

# 3. Idle sign-out (3 s without a run), Start brings the prompt back, then
# File > "Sign out" (the item above Exit).
wait_for 100 grep -q '"detail":"no run for 0.05 min"' trace.jsonl ||
    fail "no idle sign-out: $(audit)"
xdotool windowfocus --sync "$wid"
xdotool key alt+s
find_prompt || fail "Start without an operator did not bring the prompt"
[ -n "$did" ] && badge 1002
xdotool windowfocus --sync "$wid"
xdotool key alt+f
sleep 0.4
xdotool key Up Up Return
wait_for 50 grep -q '"detail":"signed out"' trace.jsonl || fail "File > Sign out: $(audit)"
[ "$(runs | grep -c .)" = 1 ] || fail "a run started without an operator"
stop_process "$pid"
[ "$(audit)" = "sign-in sign-out sign-in sign-out " ] || fail "audit lines: $(audit)"
# Kind, old and new value; the reasons are the trace's above.
events=$("$bin" results --events --format csv 2>/dev/null | tail -n +2 | cut -d, -f5-7 | tr -d '\r' | tr '\n' ';')
[ "$events" = "sign-in,,1001;sign-out,1001,;sign-in,,1002;sign-out,1002,;" ] || fail "stored events: $events"
echo "ok: the one-pair window's sign-in, scan, idle sign-out and Sign out"

# 4. The station window: sign in, then a label per tile.
rm -f trace.jsonl
"$bin" --config station.ini --simulate=line=instant,wait-scale=0.1 --trace trace.jsonl >station.log 2>&1 &
pid=$!
for _ in $(seq 100); do
    wid=$(xdotool search --onlyvisible --name "Station" 2>/dev/null | head -1)
    [ -n "$wid" ] && break
    sleep 0.1
done
[ -n "$wid" ] || die "no station window"
find_prompt || die "the station window opened without the sign-in prompt"
badge 1002
xdotool windowfocus --sync "$wid"
scan QX00012345
wait_for 150 run_count 2 || fail "slot 1's scan started no run"
xdotool key Tab
scan QX00012399
wait_for 150 run_count 3 || fail "slot 2's scan started no run"
sleep 0.5
shot "$wid" station.png
stop_process "$pid"
runs | head -2 >station-runs.csv
grep -q ',NG,,,,label QX00012399 but the chip reports QX00012346,.*,2,Slot 2,.*,1002,QX00012399$' station-runs.csv ||
    fail "slot 2's mismatch: $(cat station-runs.csv)"
grep -q ',QX00012345,OK,.*,1,Slot 1,.*,1002,QX00012345$' station-runs.csv ||
    fail "slot 1's run: $(cat station-runs.csv)"
echo "ok: the station window's sign-in and its tiles' scans"
exit $((failures > 0))

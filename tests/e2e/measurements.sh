#!/usr/bin/env bash
# The Results window's Measurements view on runs of a real simulated
# station, on an Xvfb screen of 1280 x 800: three slots under a profile with
# a latency limit and a marginal band, slot 2's rts path answering later
# from one station run to the next (signal-delay=rts:MS rising into the
# band). The window opens File > "Results ...", the Measurements tab and
# signal_latency_ms.rts; the view's histogram must show the limits (red)
# and the band, its trend (one day: each run's value) a line per slot.
# The screenshot (measurements-drift.png) is left in OUTDIR, and copied to
# the folder CABLETEST_SHOTS names, for a person to look at.
#
#   tests/e2e/measurements.sh CABLETEST OUTDIR
set -uo pipefail

if [ $# -ne 2 ]; then
    echo "usage: $0 CABLETEST OUTDIR" >&2
    exit 2
fi
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
under_xvfb CABLETEST_E2E_XVFB 1280x800x24 xdotool import convert python3 -- "$0" "$@"
bin=$1 out=$2
enter_outdir "$out" homes
pid=''
trap 'stop_process "$pid"' EXIT
db=sqlite:$PWD/results.db

mkdir profiles
cat >profiles/QX.ini <<'INI'
[profile]
part_number=QX7150-USB-A
revision=3
items=3
signals=rts,dtr

[limits]
signal_latency_ms=0..50 marginal=40
INI
# station DELAY: slot 2's rts path answers DELAY ms late.
station() {
    cat >station.ini <<INI
[station]
name=line-3
profiles=profiles
profile=QX
settle_ms=0
[slot1]
device=socket:sim-1
connect=/dev/sim-1
simulate=line=instant,wait-scale=0.2,cycle=0:0,usb-serial=QX00000101
[slot2]
device=socket:sim-2
connect=/dev/sim-2
simulate=line=instant,wait-scale=0.2,cycle=0:0,usb-serial=QX00000201,signal-delay=rts:$1
[slot3]
device=socket:sim-3
connect=/dev/sim-3
simulate=line=instant,wait-scale=0.2,cycle=0:0,usb-serial=QX00000301
INI
}
# Eight station runs of two cables per slot; the last two put slot 2 in
# the marginal band.
# Each of slot 2's latencies lies at its delay or a little above: a path
# that answers later than the signal check's settle time (30 ms at
# wait-scale=0.1, 60 ms here) is not measured right.
for delay in 4 9 15 21 27 33 39 45; do
    station "$delay"
    timeout 120 "$bin" --headless --station --simulate --runs 6 --config station.ini --results-db "$db" \
        --trace "trace-$delay.jsonl" >>app.log 2>&1 || die "the station run with slot 2 at $delay ms failed"
    python3 - "trace-$delay.jsonl" "$delay" <<'PY' || fail "slot 2 at $delay ms"
import json, sys
values = [m["value"] for line in open(sys.argv[1]) for e in [json.loads(line)]
          if e.get("ev") == "run.item_ended" and e.get("slot") == 2
          for m in e.get("measurements", []) if m["name"] == "signal_latency_ms.rts"]
delay = float(sys.argv[2])
if len(values) != 2 or any(not delay <= v < delay + 25 for v in values):
    sys.exit(f"FAIL: slot 2's rts latencies {values} for a delay of {delay} ms")
PY
done

# What the view is to show, as the command counts it: slot 2 rising, the
# other slots flat, slot 2's latest values marginal.
"$bin" results --results-db "$db" --measurements signal_latency_ms.rts --by slot --format csv \
    >by-slot.csv 2>>app.log || die "results --measurements failed"
mean() { awk -F, -v s="$1" '$2 == s { print $4 }' by-slot.csv; }
awk -v a="$(mean 2)" -v b="$(mean 1)" 'BEGIN { exit !(a > b + 15) }' ||
    fail "slot 2's mean $(mean 2) ms is not well above slot 1's $(mean 1) ms: $(cat by-slot.csv)"
marginal2=$(awk -F, '$2 == 2 { print $9 }' by-slot.csv)
awk -v m="$marginal2" 'BEGIN { exit !(m > 0) }' || fail "slot 2 has no marginal values: $(cat by-slot.csv)"

"$bin" --simulate --no-sound --results-db "$db" >>app.log 2>&1 &
pid=$!
find_window "$pid"
case $? in
    1) die "the program ended before showing its window" ;;
    2) die "no window within 10 s" ;;
esac
sleep 0.5
timeout 10 xdotool windowfocus --sync "$wid" || die "cannot give the window the focus"
xdotool key alt+f
sleep 0.3
xdotool key Return
rid=''
for _ in $(seq 100); do
    rid=$(xdotool search --onlyvisible --name "^Results$" 2>/dev/null | head -1)
    [ -n "$rid" ] && break
    sleep 0.1
done
[ -n "$rid" ] || die "File > Results ... showed no window"
# The window as large as the screen lets it be, as on a station's monitor.
xdotool windowsize "$rid" 1280 800
timeout 10 xdotool windowfocus --sync "$rid" || die "cannot give the Results window the focus"
sleep 0.5
xdotool key alt+m
sleep 0.5
xdotool key alt+r
sleep 0.2
xdotool type --delay 20 signal_latency_ms.rts
sleep 0.2
xdotool key Return
sleep 3

eval "$(xdotool getwindowgeometry --shell "$rid")"
import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage measurements-drift.png ||
    die "cannot capture the Results window"
# The limits are drawn in the limits' red: enough of its pixels for a
# line across a chart.
red=$(convert measurements-drift.png -fuzz 8% -fill black +opaque 'rgb(200,0,0)' -fill white -opaque 'rgb(200,0,0)' -format '%[fx:mean*w*h]' info:)
awk -v r="$red" 'BEGIN { exit !(r > 200) }' || fail "no limit drawn in red ($red red pixels)"
if [ -n "${CABLETEST_SHOTS:-}" ]; then
    mkdir -p "$CABLETEST_SHOTS" && cp measurements-drift.png "$CABLETEST_SHOTS/" ||
        fail "cannot copy the screenshot to $CABLETEST_SHOTS"
fi
kill -0 "$pid" 2>/dev/null || fail "the program ended while the view was shown"
[ $failures = 0 ] && echo "ok: the Measurements view of a drifting slot ($WIDTH x $HEIGHT)"
exit $((failures > 0))

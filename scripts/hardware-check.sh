#!/usr/bin/env bash
# A check of the station with a real cable on the desk: lists the serial
# ports, runs the program headless on the bound pair (COM3 the device port,
# COM1 the connect port), then runs each check on its own, and prints a table
# to send back: the two adapters (node, driver, USB id, serial number,
# product) and each check's result, time and reason.
#
#   scripts/hardware-check.sh [--device BINDING] [--connect BINDING] [--config FILE]
#                             [--eeprom-text FILE] [--program PATH] [--out DIR]
#
# --device, --connect  bind COM3 / COM1 for these runs (socket:ID_PATH,
#                      serial:VID:PID:SERIAL or a path); default: the station file
# --config FILE        the station file (default: the program's own default)
# --eeprom-text FILE   the expected EEPROM image; without it the EEPROM check is skipped
# --program PATH       the cabletest to run (default: build/src/app/cabletest of
#                      this checkout if built, else cabletest on the PATH)
# --out DIR            where the table, the reports and the program's output go
#                      (default: a new folder hardware-check-DATE-TIME here)
#
# The checks: "full run" (every item, all six signal rows), "baud" (item 1),
# "frame" (item 2), "rts" .. "dcd" (item 3 with that signal row alone) and
# "eeprom" (item 5). Runs store no results (--results-db none) and use a
# drive C: folder of their own. Exit status: 0 when every check passed, 1
# when one did not, 2 for a usage error or a program that cannot start.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

# usage [STATUS]: the text above; asked for (status 0) on standard output,
# after a usage error on standard error.
usage() {
    local status=${1:-2}
    if [ "$status" -eq 0 ]; then
        sed -n '2,/^set /p' "$0" | sed -e '/^set /d' -e 's/^# \{0,1\}//'
    else
        sed -n '2,/^set /p' "$0" | sed -e '/^set /d' -e 's/^# \{0,1\}//' >&2
    fi
    exit "$status"
}

program='' out='' eeprom_text=''
common=()
while [ $# -gt 0 ]; do
    case $1 in
        --device) [ $# -ge 2 ] || usage; common+=(--port "COM3=$2"); shift 2 ;;
        --connect) [ $# -ge 2 ] || usage; common+=(--port "COM1=$2"); shift 2 ;;
        --config) [ $# -ge 2 ] || usage; common+=(--config "$2"); shift 2 ;;
        --eeprom-text) [ $# -ge 2 ] || usage; eeprom_text=$2; shift 2 ;;
        --program) [ $# -ge 2 ] || usage; program=$2; shift 2 ;;
        --out) [ $# -ge 2 ] || usage; out=$2; shift 2 ;;
        -h|--help) usage 0 ;;
        *) echo "hardware-check: unknown argument '$1'" >&2; usage ;;
    esac
done
if [ -z "$program" ]; then
    if [ -x "$here/build/src/app/cabletest" ]; then
        program=$here/build/src/app/cabletest
    else
        program=$(command -v cabletest) || { echo "hardware-check: no cabletest found (--program PATH)" >&2; exit 2; }
    fi
fi
[ -x "$program" ] || { echo "hardware-check: $program is not a program" >&2; exit 2; }
if [ -n "$eeprom_text" ] && [ ! -r "$eeprom_text" ]; then
    echo "hardware-check: cannot read $eeprom_text" >&2
    exit 2
fi
out=${out:-$PWD/hardware-check-$(date +%Y%m%d-%H%M%S)}
mkdir -p "$out/c" || exit 2

# The serial devices, and the two the COM names lead to now.
echo "== ports"
"$program" "${common[@]}" --list-ports | tee "$out/ports.txt"
status=${PIPESTATUS[0]}
[ "$status" -eq 0 ] || { echo "hardware-check: cabletest --list-ports failed ($status)" >&2; exit 2; }
"$program" "${common[@]}" --list-ports --json >"$out/ports.json" 2>/dev/null

# adapter COMn: "node driver vid:pid serial product" of the device COMn opens,
# from the JSON list (one field per line; the device's objects end at four
# spaces of indent).
adapter() {
    awk -v want="$1" '
        function field(line) { sub(/^[^:]*: *"?/, "", line); sub(/"?,?$/, "", line); return line }
        /^    \{/ { com = node = driver = vid = pid = serial = product = "" }
        /"com":/ { com = field($0) } /"node":/ { node = field($0) } /"driver":/ { driver = field($0) }
        /"vid":/ { vid = field($0) } /"pid":/ { pid = field($0) } /"serial":/ { serial = field($0) }
        /"product":/ { product = field($0) }
        /^    \}/ && com == want {
            printf "%s  %s  %s  serial %s  %s", node, (driver == "null" || driver == "" ? "-" : driver),
                (vid == "" ? "-" : vid ":" pid), (serial == "" ? "-" : serial), product; found = 1 }
        END { if (!found) printf "not present" }' "$out/ports.json"
}

# check NAME ARGS...: one headless run; appends a row to the table.
rows=()
all_passed=1
check() {
    local name=$1 start end secs code reason verdict
    shift
    start=$(date +%s%N)
    "$program" "${common[@]}" --headless --no-sound --results-db none --drive-c "$out/c" \
        --report "$out/$name.json" "$@" >"$out/$name.out" 2>"$out/$name.err"
    code=$?
    end=$(date +%s%N)
    secs=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f s", (b - a) / 1e9 }')
    case $code in
        0) verdict=OK reason='' ;;
        1) verdict=NG
           # The first failed item: "[3] Check Signal Events: failed at "STEP": REASON".
           reason=$(grep -m 1 -E '^\[[0-5]\] .*: failed' "$out/$name.out" |
                    sed -E 's/^\[([0-5])\] [^:]*: failed at "([^"]*)"(: )?/item \1 at "\2": /; s/^\[([0-5])\] [^:]*: failed(: )?/item \1: /') ;;
        3) verdict=cancelled reason='' ;;
        *) verdict=error reason=$(grep -m 1 . "$out/$name.err") ;;
    esac
    [ "$code" -eq 0 ] || all_passed=0
    rows+=("$(printf '%-9s %-9s %-8s %s' "$name" "$verdict" "$secs" "$reason")")
    printf '%-9s %-9s %s\n' "$name" "$verdict" "$reason" | sed 's/ *$//'
}

echo "== runs"
eeprom=()
items=1,2,3
if [ -n "$eeprom_text" ]; then
    eeprom=(--eeprom-text "$eeprom_text")
    items=1,2,3,5
fi
check "full run" --items "$items" --signals all "${eeprom[@]}"
check baud --items 1
check frame --items 2
for row in rts dtr cts dsr ri dcd; do
    check "$row" --items 3 --signals "$row"
done
if [ -n "$eeprom_text" ]; then
    check eeprom --items 5 "${eeprom[@]}"
else
    rows+=("$(printf '%-9s %-9s %-8s %s' eeprom skipped - "give --eeprom-text FILE (the expected image)")")
fi

{
    echo "cabletest hardware check  $(date '+%Y-%m-%d %H:%M:%S')  $(hostname)  $("$program" --version 2>/dev/null)"
    echo "COM3 device port:   $(adapter COM3)"
    echo "COM1 connect port:  $(adapter COM1)"
    echo
    printf '%-9s %-9s %-8s %s\n' CHECK RESULT TIME "STEP AND REASON"
    printf '%s\n' "${rows[@]}"
} | sed 's/ *$//' | tee "$out/hardware-check.txt"
echo
echo "Table, reports and program output: $out"
[ "$all_passed" -eq 1 ]

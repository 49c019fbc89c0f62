#!/usr/bin/env bash
# The station window through the real program on an Xvfb display of
# 1280 x 800: its end by signals, with every slot's child process.
#
#   tests/e2e/station-window.sh CABLETEST OUTDIR
#
# Cases:
#   1. four slots start on their own; SIGTERM stops every run as Stop does:
#      exit 0, four records "cancelled", no child left;
#   2. two slots; SIGTERM and then SIGINT cut the runs: exit 3, two records
#      "error", no child left;
#   3. sixteen slots: the window opens with every tile.
# Screenshots of the 4- and 16-slot windows (station-4.png, station-16.png)
# and the program's output are left in OUTDIR. Every check that fails prints
# a line starting "FAIL:"; the script ends with status 1 when any did.
set -uo pipefail

if [ $# -ne 2 ]; then
    echo "usage: $0 CABLETEST OUTDIR" >&2
    exit 2
fi
if [ -z "${CABLETEST_E2E_XVFB:-}" ]; then
    command -v xvfb-run >/dev/null || { echo "FAIL: xvfb-run is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
    exec env CABLETEST_E2E_XVFB=1 xvfb-run -a -s "-screen 0 1280x800x24 -noreset" bash "$0" "$@"
fi
bin=$1 out=$2
for tool in xdotool import; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
mkdir -p "$out" && rm -rf "${out:?}"/*
cd "$out" || exit 1
unset QT_QPA_PLATFORM
export XDG_RUNTIME_DIR=$out/runtime XDG_DATA_HOME=$out/data XDG_CONFIG_HOME=$out/config
mkdir -m 700 "$XDG_RUNTIME_DIR"

failed=0
fail() { echo "FAIL: $*"; failed=1; }

# station N NAME: a station file with N slots, each cable at about 3 s a run.
station() {
    {
        printf '[station]\nsettle_ms=0\n'
        for ((n = 1; n <= $1; n++)); do
            printf '[slot%d]\ndevice=/dev/ttyS%d\nconnect=/dev/ttyS%d\nsimulate=line=instant,cycle=60000:0,usb-serial=E%02d001\n' \
                "$n" $((2 * n + 10)) $((2 * n + 11)) "$n"
        done
    } >"$2.ini"
}

# start NAME: the program with its window on NAME.ini; sets pid.
start() {
    "$bin" --config "$1.ini" --simulate --results-db "sqlite:$out/$1.db" --trace "$1.jsonl" \
        >"$1.out" 2>"$1.err" &
    pid=$!
}

# wait_for COUNT NAME: until COUNT slots have started (at most 30 s).
wait_for() {
    for _ in $(seq 300); do
        [ "$(grep -c ' started$' "$2.out")" -ge "$1" ] && return 0
        sleep 0.1
    done
    fail "$2: fewer than $1 slots started: $(cat "$2.out")"
    return 1
}

# ended NAME: waits for the program (at most 30 s); prints its exit status.
ended() {
    for _ in $(seq 300); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
        fail "$1: the program did not end"
        kill -KILL "$pid"
    fi
    wait "$pid"
}

# check_end NAME STATUS VERDICT COUNT
check_end() {
    local name=$1 status=$2 verdict=$3 count=$4 got
    got=$("$bin" results --results-db "sqlite:$out/$name.db" --format csv | tail -n +2 | grep -c ",$verdict,")
    [ "$got" = "$count" ] || fail "$name: $got records $verdict, not $count"
    local total
    total=$("$bin" results --results-db "sqlite:$out/$name.db" --format csv | tail -n +2 | wc -l)
    [ "$total" = "$count" ] || fail "$name: $total records, not $count"
    for child in $(grep -o '"pid":[0-9]*' "$name.jsonl" | cut -d: -f2); do
        kill -0 "$child" 2>/dev/null && fail "$name: child $child left"
    done
    [ "$status" = "$5" ] || fail "$name: exit $status, not $5: $(cat "$name.err")"
}

# wait_running COUNT NAME: until COUNT slots' runs have begun, each child's
# Stop enabled (at most 30 s): only a run under way can be cut.
wait_running() {
    for _ in $(seq 300); do
        [ "$(grep '"ev":"buttons"' "$2.jsonl" 2>/dev/null | grep '"stop":true' |
             grep -o '"slot":[0-9]*' | sort -u | wc -l)" -ge "$1" ] && return 0
        sleep 0.1
    done
    fail "$2: fewer than $1 slots' runs began"
    return 1
}

# ------------------------------------------------------- 1. SIGTERM stops
station 4 four
start four
if wait_for 4 four; then
    timeout 30 xdotool search --sync --name "Station" >/dev/null 2>&1
    sleep 0.5
    import -window root station-4.png
    kill -TERM "$pid"
    ended four; status=$?
    check_end four "$status" cancelled 4 0
fi

# ------------------------------------------- 2. a second signal cuts the runs
station 2 two
start two
if wait_for 2 two && wait_running 2 two; then
    # At once: a run stopped early ends cancelled within a tenth of a second,
    # and then there is nothing left to cut.
    kill -TERM "$pid"
    kill -INT "$pid"
    ended two; status=$?
    check_end two "$status" error 2 3
fi

# ------------------------------------------------------- 3. sixteen tiles
station 16 sixteen
start sixteen
if timeout 30 xdotool search --sync --name "Station" >/dev/null 2>&1; then
    sleep 2
    import -window root station-16.png
fi
kill -TERM "$pid"
ended sixteen; status=$?
[ "$status" = 0 ] || fail "sixteen: exit $status: $(cat sixteen.err)"
for child in $(grep -o '"pid":[0-9]*' sixteen.jsonl | cut -d: -f2); do
    kill -0 "$child" 2>/dev/null && fail "sixteen: child $child left"
done
[ "$(grep -c 'waiting for cable' sixteen.out)" -ge 16 ] || fail "sixteen: not every slot was watched"

exit $failed

#!/usr/bin/env bash
# The results window of the real program on a PostgreSQL server of its own,
# on an Xvfb display, through the server's three states:
#   1. answering: the window shows the server's records;
#   2. stalled: another session holds an exclusive lock on the runs table
#      (no statement time-out is set here), the window's next read waits for
#      ever; SIGTERM still ends the program at once, with status 0;
#   3. down: runs made meanwhile wait in the station's own file, and the
#      window shows that file with how many wait to be sent.
# Screenshots of the results window in each state are left in OUTDIR
# (server-answering.png, server-stalled.png, server-down.png) for a person
# to look at.
#
#   tests/e2e/resultsserver.sh CABLETEST RESULTS_WRITER PGSERVER_SH OUTDIR
set -uo pipefail

if [ $# -ne 4 ]; then
    echo "usage: $0 CABLETEST RESULTS_WRITER PGSERVER_SH OUTDIR" >&2
    exit 2
fi
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
under_xvfb CABLETEST_E2E_XVFB 1280x800x24 -- "$0" "$@"
bin=$1 writer=$2 pgserver=$3 out=$4
need_tools xdotool import psql
enter_outdir "$out" homes

# The server, in a folder the postgres user owns when we are root.
pgdir=$(mktemp -d /tmp/cabletest-e2e-pg-XXXXXX) || exit 1
[ "$(id -u)" -eq 0 ] && chown postgres "$pgdir"
port=$(( 20000 + RANDOM % 20000 ))
url=postgresql://postgres@127.0.0.1:$port/postgres
pid='' locker=''
cleanup() {
    [ -n "$locker" ] && kill "$locker" 2>/dev/null
    stop_process "$pid"
    bash "$pgserver" stop "$pgdir" >/dev/null 2>&1
    rm -rf "$pgdir"
}
trap cleanup EXIT
bash "$pgserver" start "$pgdir" "$port" || die "cannot start the PostgreSQL server"
"$writer" "$url" 3 e2e >>app.log 2>&1 || die "cannot store the first records"

# start_program: the window, then File > "Results ..."; rid is the results
# window.
rid=''
start_program() {
    "$bin" --simulate --no-sound --results-db "$url" >>app.log 2>&1 &
    pid=$!
    local wid i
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
    for i in $(seq 100); do
        rid=$(xdotool search --onlyvisible --name "^Results$" 2>/dev/null | head -1)
        [ -n "$rid" ] && break
        sleep 0.1
    done
    [ -n "$rid" ] || die "File > Results ... showed no window"
    xdotool windowfocus --sync "$rid"
    xdotool key alt+a  # "All days"
}
shot() {
    local X Y WIDTH HEIGHT SCREEN
    eval "$(xdotool getwindowgeometry --shell "$rid")"
    import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$1" || fail "cannot capture $1"
}

# ================================================================== 1
echo "1: the server answers"
start_program
sleep 3
shot server-answering.png

# ================================================================== 2
echo "2: the server stalls; SIGTERM ends the program at once"
psql -h 127.0.0.1 -p "$port" -U postgres -d postgres -q \
    -c "BEGIN; LOCK TABLE runs IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(600);" >/dev/null 2>&1 &
locker=$!
sleep 1
# The window reads again every 10 s; it says so 5 s after a read that waits.
sleep 16
kill -0 "$pid" 2>/dev/null || die "the program ended while the server stalled"
shot server-stalled.png
t0=$(ms)
kill -TERM "$pid"
waited=0
while kill -0 "$pid" 2>/dev/null && [ $waited -lt 250 ]; do sleep 0.02; waited=$((waited + 1)); done
gone=$(( $(ms) - t0 ))
if kill -0 "$pid" 2>/dev/null; then
    fail "SIGTERM with the server stalled: the program still runs after 5 s"
    kill -KILL "$pid"
fi
wait "$pid"
code=$?
pid=
echo "SIGTERM with the server stalled: the program ended after $gone ms, status $code"
[ "$gone" -le 1000 ] || fail "SIGTERM with the server stalled: the program took $gone ms to end"
[ "$code" -eq 0 ] || fail "SIGTERM with the server stalled: exit status $code"
kill "$locker" 2>/dev/null
wait "$locker" 2>/dev/null
locker=''

# ================================================================== 3
echo "3: the server is down; the window shows this station's own records"
bash "$pgserver" stop "$pgdir" || die "cannot stop the server"
for n in 1 2; do
    "$bin" --headless --simulate=line=instant --no-sound --results-db "$url" >>app.log 2>&1 ||
        fail "run $n with the server down: exit status $?"
done
start_program
sleep 5
shot server-down.png
kill -TERM "$pid"
wait "$pid"
pid=

if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed; output in $out" >&2
    exit 1
fi
echo "all checks passed; screenshots in $out"

#!/usr/bin/env bash
# A locked station's window through the real program on an Xvfb display,
# with real X input, its PAM users and Unix groups those of pam_wrapper and
# nss_wrapper (tests/support/pam, made by the build in PAMDIR):
#
#   tests/e2e/lock.sh CABLETEST PAMDIR OUTDIR
#
#   1. the window opens locked: the item check boxes are greyed out;
#   2. Configuration > "Unlock ...": bob (not in the group) and a wrong
#      password are refused with their reasons, alice unlocks;
#   3. Configuration > "Lock" locks it again; unlocked once more, SIGTERM
#      ends the program and with it the unlock;
#   4. the trace holds each attempt, unlock and lock as an audit line, and
#      no password anywhere;
#   5. the station window of a locked station with one slot: once unlocked,
#      "Write EEPROM Content" reaches the slot's child, which takes it from
#      its station (the second run is OK, not refused).
# Screenshots (locked.png, unlock-dialog.png, unlocked.png) and the program's
# output are left in OUTDIR. Every check that fails prints a line starting
# "FAIL:"; the script ends with status 1 when any did.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

if [ $# -ne 3 ]; then
    echo "usage: $0 CABLETEST PAMDIR OUTDIR" >&2
    exit 2
fi
under_xvfb CABLETEST_E2E_XVFB 1024x768x24 xdotool import -- "$0" "$@"
bin=$1 pam=$2
enter_outdir "$3" homes

cat >locked.ini <<'INI'
[station]
name=A-01
settle_ms=0
locked=true
engineers=qa
INI

# wrapped ARGS... &: the program in place of the background shell (so that
# $! is its PID); only it sees the wrapped users and groups.
wrapped() {
    exec env LD_PRELOAD="libpam_wrapper.so libnss_wrapper.so" PAM_WRAPPER=1 PAM_WRAPPER_DISABLE_DEEPBIND=1 \
        UID_WRAPPER_DISABLE_DEEPBIND=1 NSS_WRAPPER_DISABLE_DEEPBIND=1 \
        PAM_WRAPPER_SERVICE_DIR="$pam/services" NSS_WRAPPER_PASSWD="$pam/passwd" \
        NSS_WRAPPER_GROUP="$pam/group" \
        ASAN_OPTIONS="${ASAN_OPTIONS:-}${ASAN_OPTIONS:+:}verify_asan_link_order=0" "$bin" "$@"
}
wrapped --config locked.ini --simulate=line=instant,wait-scale=0.1 --trace trace.jsonl >app.log 2>&1 &
pid=$!
trap 'stop_process "$pid"' EXIT
find_window "$pid" || die "no window"
sleep 0.5

shot() {  # shot WINDOW FILE
    eval "$(xdotool getwindowgeometry --shell "$1")"
    import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" "$2"
}
# Configuration's last item (Up from the top wraps to it).
last_config_item() {
    xdotool windowfocus --sync "$wid"
    xdotool key alt+c
    sleep 0.4
    xdotool key Up Return
}
audit_count() { grep -c '"ev":"audit"' trace.jsonl 2>/dev/null || true; }
wait_audit() {  # wait_audit COUNT
    for _ in $(seq 100); do
        [ "$(audit_count)" -ge "$1" ] && return 0
        sleep 0.1
    done
    fail "expected $1 audit lines, the trace has $(audit_count)"
    return 1
}
# attempt USER PASSWORD: types both into the open dialog and presses Enter.
# The dialog opens on the user name; after a refusal the password has the
# focus, and the user name is one field back.
attempt() {
    xdotool windowfocus --sync "$did"
    [ "${tried:-}" = "$did" ] && xdotool key shift+Tab
    tried=$did
    xdotool key ctrl+a
    xdotool type --delay 20 "$1"
    xdotool key Tab ctrl+a
    xdotool type --delay 20 "$2"
    xdotool key Return
}
find_dialog() {
    did=''
    for _ in $(seq 50); do
        did=$(xdotool search --onlyvisible --name "^Unlock the station$" 2>/dev/null | head -1)
        [ -n "$did" ] && return 0
        sleep 0.1
    done
    return 1
}

shot "$wid" locked.png

last_config_item
find_dialog || die "Configuration > \"Unlock ...\" opened no dialog"
attempt bob bob-pass
wait_audit 1
attempt alice alice-pas
wait_audit 2
shot "$did" unlock-dialog.png
attempt alice alice-pass
wait_audit 3
sleep 0.5
xdotool search --onlyvisible --name "^Unlock the station$" >/dev/null 2>&1 && fail "the dialog stayed open after the unlock"
shot "$wid" unlocked.png

last_config_item   # "Lock"
wait_audit 4
last_config_item   # "Unlock ..." again
find_dialog || die "no dialog the second time"
attempt alice alice-pass
wait_audit 5
kill -TERM "$pid"
for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
wait "$pid"
code=$?
[ "$code" = 0 ] || fail "exit $code after SIGTERM"

kinds=$(grep '"ev":"audit"' trace.jsonl | sed -E 's/.*"kind":"([^"]*)".*"new":"([^"]*)".*/\1 \2/' | tr '\n' ';')
[ "$kinds" = "unlock-failed bob;unlock-failed alice;unlock alice;lock ;unlock alice;lock ;" ] ||
    fail "audit lines: $kinds"
grep '"kind":"unlock-failed"' trace.jsonl | head -1 | grep -q '"detail":"bob is not in the group qa"' ||
    fail "bob's refusal does not say why"
grep '"kind":"unlock-failed"' trace.jsonl | sed -n 2p | grep -q '"detail":"wrong user name or password"' ||
    fail "the wrong password's refusal does not say why"
grep '"kind":"lock"' trace.jsonl | head -1 | grep -q '"detail":"Lock"' || fail "the first lock is not Lock"
grep '"kind":"lock"' trace.jsonl | tail -1 | grep -q '"detail":"the program ended"' ||
    fail "the program's end did not lock"
grep -l -e alice-pas -e bob-pass ./* 2>/dev/null | grep -v '\.png$' && fail "a password was written down"
# The same events in the results database's audit trail, the unlocks in the
# engineer's name.
stored=$("$bin" results --events --format csv 2>/dev/null | tail -n +2 | cut -d, -f4,5 | tr '\n' ';')
[ "$stored" = "0,unlock-failed;0,unlock-failed;alice,unlock;alice,lock;alice,unlock;alice,lock;" ] ||
    fail "stored audit events: $stored"

# ------------------------------------------------ 5. the station window
cat >slots.ini <<'INI'
[station]
name=A-02
settle_ms=0
locked=true
engineers=qa
[slot1]
device=/dev/ttyS20
connect=/dev/ttyS21
simulate=line=instant,wait-scale=0.1
INI
records() {  # records VERDICT: how many records of slots.db have it
    "$bin" results --results-db "sqlite:$PWD/slots.db" --format csv 2>/dev/null | tail -n +2 |
        grep -c ",$1,"
}
wait_records() {  # wait_records COUNT
    for _ in $(seq 300); do
        [ "$("$bin" results --results-db "sqlite:$PWD/slots.db" --format csv 2>/dev/null |
             tail -n +2 | wc -l)" -ge "$1" ] && return 0
        sleep 0.1
    done
    fail "station window: fewer than $1 records"
    return 1
}
wrapped --config slots.ini --simulate --results-db "sqlite:$PWD/slots.db" --trace slots.jsonl \
    >slots.log 2>&1 &
pid=$!
wid=''
for _ in $(seq 100); do
    wid=$(xdotool search --onlyvisible --name " - Station$" 2>/dev/null | head -1)
    [ -n "$wid" ] && break
    sleep 0.1
done
[ -n "$wid" ] || die "no station window"
wait_records 1
sleep 0.3
last_config_item
find_dialog || die "the station window opened no unlock dialog"
tried=''
attempt dave dave-pass
for _ in $(seq 100); do grep -q '"kind":"unlock"' slots.jsonl && break; sleep 0.1; done
grep -q '"kind":"unlock"' slots.jsonl || fail "station window: no unlock in its trace"
sleep 0.3
# Configuration > "Write EEPROM Content" (the third item), then Station >
# "Start all" (the first).
xdotool windowfocus --sync "$wid"
xdotool key alt+c
sleep 0.4
xdotool key Down Down Return
sleep 0.3
xdotool key alt+s
sleep 0.4
xdotool key Return
wait_records 2
[ "$(records OK)" = 2 ] || fail "station window: $(records OK) OK records of 2: $(tail -3 slots.log)"
grep -q '"text":"Writing EEPROM ..."' slots.jsonl || fail "the second run did not write the EEPROM"
grep -q 'the station is locked' slots.jsonl slots.log && fail "a slot's child refused its station's plan"
kill -TERM "$pid"
for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
wait "$pid"
grep '"kind":"lock"' slots.jsonl | grep -q '"detail":"the program ended"' ||
    fail "station window: the program's end did not lock"

[ "$failures" = 0 ] || exit 1
echo "lock: all checks passed"

#!/usr/bin/env bash
# scripts/hardware-check.sh on the emulated cable: on a good cable every
# check passes (the EEPROM check through the station's EEPROM programs); with
# the RTS path broken, the full run and the "rts" check fail with the reason
# and every other check passes. The table names both adapters. --help
# exits 0, a usage error 2.
#
#   tests/emulated/hardwarecheck.sh CABLETEST EMULATED_CABLE OUTDIR
set -uo pipefail
[ $# -eq 3 ] || { echo "usage: $0 CABLETEST EMULATED_CABLE OUTDIR" >&2; exit 2; }
bin=$1 cable=$2 out=$3
script=$(cd "$(dirname "$0")/../.." && pwd)/scripts/hardware-check.sh
mkdir -p "$out" && rm -rf "${out:?}"/*
cd "$out" || exit 1
export QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=$out XDG_CONFIG_HOME=$out/config
export XDG_DATA_HOME=$out/data CABLETEST_LOCK_DIR=$out/locks
mkdir -p "$CABLETEST_LOCK_DIR"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# Asked for, the usage is no error; a wrong argument is one.
"$script" --help >help.out 2>help.err
code=$?
[ "$code" -eq 0 ] && grep -q '^ *scripts/hardware-check.sh \[--device BINDING\]' help.out && [ ! -s help.err ] ||
    fail "--help: exit $code, not 0 with the usage on standard output"
for args in --bogus --device; do
    "$script" $args >usage.out 2>usage.err
    code=$?
    [ "$code" -eq 2 ] && [ -s usage.err ] && [ ! -s usage.out ] || fail "$args: exit $code, not 2 with the usage on standard error"
done

# The EEPROM as the emulated cable starts: 256 bytes of FF.
for _ in $(seq 16); do printf 'FF %.0s' $(seq 16); printf '\r\n'; done >ff.txt

"$cable" --station good.ini -- "$script" --program "$bin" --config good.ini \
    --eeprom-text ff.txt --out "$out/good" >good.log 2>&1
code=$?
[ "$code" -eq 0 ] || fail "good cable: exit $code"
table=good/hardware-check.txt
grep -q '^COM3 device port: *.dev.ttyUSB0  ftdi_sio  0403:6001  serial EMU7150A' "$table" || fail "good cable: device adapter not named"
grep -q '^COM1 connect port: *.dev.ttyUSB1  cp210x  10c4:ea60  serial EMUCONN1' "$table" || fail "good cable: connect adapter not named"
for name in "full run" baud frame rts dtr cts dsr ri dcd eeprom; do
    grep -qE "^$name +OK " "$table" || fail "good cable: check '$name' did not pass"
done

"$cable" --switches open=rts --station rts.ini -- "$script" --program "$bin" --config rts.ini \
    --out "$out/rts" >rts.log 2>&1
code=$?
[ "$code" -eq 1 ] || fail "broken RTS path: exit $code, not 1"
table=rts/hardware-check.txt
for name in "full run" rts; do
    grep -qE "^$name +NG .*item 3 at \"RTS Signal testing...\": COM1 \(socket [^)]*\): no CTS change while COM3" "$table" ||
        fail "broken RTS path: check '$name' does not fail with the RTS path"
done
for name in baud frame dtr cts dsr ri dcd; do
    grep -qE "^$name +OK " "$table" || fail "broken RTS path: check '$name' did not pass"
done
grep -qE '^eeprom +skipped ' "$table" || fail "broken RTS path: the EEPROM check without an image is not skipped"

[ "$failures" -eq 0 ] || { cat good/hardware-check.txt rts/hardware-check.txt >&2; exit 1; }
cat rts/hardware-check.txt

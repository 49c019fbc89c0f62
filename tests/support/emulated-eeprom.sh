#!/usr/bin/env bash
# The EEPROM programs of the emulated cable: read or write the 256-byte
# EEPROM image of the cable with serial number SERIAL, kept as the file
# DIR/SERIAL.eeprom, the way an adapter maker's tool reads and writes the
# chip (image on standard output, or taken from standard input).
#
#   emulated-eeprom.sh --dir DIR --port NODE --serial SERIAL --read|--write
#
# The port must exist (the cable is plugged in) and the serial number must
# be one the folder has an EEPROM for; each failure is one line on standard
# error and exit status 1.
set -uo pipefail
dir='' port='' serial='' mode=''
while [ $# -gt 0 ]; do
    case $1 in
        --dir) dir=$2; shift 2 ;;
        --port) port=$2; shift 2 ;;
        --serial) serial=$2; shift 2 ;;
        --read|--write) mode=${1#--}; shift ;;
        *) echo "unknown argument '$1'" >&2; exit 2 ;;
    esac
done
if [ -z "$dir" ] || [ -z "$port" ] || [ -z "$serial" ] || [ -z "$mode" ]; then
    echo "usage: $0 --dir DIR --port NODE --serial SERIAL --read|--write" >&2
    exit 2
fi
[ -e "$port" ] || { echo "no cable at $port" >&2; exit 1; }
image=$dir/$serial.eeprom
[ -f "$image" ] || { echo "no EEPROM answers for serial $serial" >&2; exit 1; }
if [ "$mode" = read ]; then
    cat "$image"
else
    tmp=$image.new
    head -c 257 > "$tmp" || { echo "cannot write $tmp" >&2; exit 1; }
    size=$(stat -c %s "$tmp")
    if [ "$size" -ne 256 ]; then
        rm -f "$tmp"
        echo "the image has $size bytes, not 256" >&2
        exit 1
    fi
    mv "$tmp" "$image"
fi

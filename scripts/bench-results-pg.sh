#!/usr/bin/env bash
# Times the read side of a shared results server: starts a PostgreSQL server
# of its own on 127.0.0.1, fills it with COUNT runs (default 2,000,000) from
# STATIONS stations (default 100, the odd ones with eight test slots) over
# the year before now, through the schema's own triggers, then prints the
# summary and the list of 100 in the program (as the results window and
# `cabletest results` ask for them) for a day, a month, the year and every
# run, by station, slot, verdict, cable and part number (and the slot and
# part rows again without their tallies); the streamed list of a month and
# of the year (first piece out, whole time, peak memory); and whole
# `cabletest results` commands, best of five. Not a test: figures for
# docs/results.md.
#   scripts/bench-results-pg.sh [BUILD_DIR] [COUNT] [STATIONS]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
count=${2:-2000000}
stations=${3:-100}
ninja -C "$build" -j2 cabletest results_bench >/dev/null
cabletest=$build/src/app/cabletest
bench=$build/tests/results/results_bench
pgserver=$here/tests/support/pgserver.sh

work=$(mktemp -d)
chmod 755 "$work"
mkdir "$work/pg"
[ "$(id -u)" -eq 0 ] && chown postgres "$work/pg"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
trap '"$pgserver" stop "$work/pg"; rm -rf "$work"' EXIT
"$pgserver" start "$work/pg" "$port"
url=postgresql://postgres@127.0.0.1:$port/postgres
ms() { echo $(( ($(date +%s%N) - $1) / 1000000 )); }

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
t=$(date +%s%N)
"$bench" fillpg "$url" "$count" "$stations" 2>/dev/null
echo "fill: $count runs from $stations stations in $(ms "$t") ms"

echo "in the program (best of five; 'slots': the slots the summary shows):"
"$bench" read "$url"
echo "one slot and one part number counted run by run, without their tallies (schema 11):"
"$bench" without-part-tallies "$url"
"$bench" read "$url" parts

echo "a measurement's statistics (the rts latency of every run), in the program (best of five):"
"$bench" mquery "$url" "$(date -u -d "-365 days" +%Y-%m-%d)" "$(date -u -d "+1 day" +%Y-%m-%d)" signal_latency_ms.rts

day=$(date -u -d "-30 days" +%Y-%m-%d)
month=$(date -u -d "-60 days" +%Y-%m-%d)
year=$(date -u -d "-365 days" +%Y-%m-%d)
tomorrow=$(date -u -d "+1 day" +%Y-%m-%d)
echo "the list streamed, in the program:"
for format in table csv json; do
  echo "  a month, $format: $("$bench" stream "$url" "$month" "$day" "$format")"
done
echo "  the year, json: $("$bench" stream "$url" "$year" "$tomorrow" json)"

timed() {  # timed LABEL ARGS...
  local label=$1; shift
  local best=999999 t d
  "$cabletest" results --results-db "$url" "$@" >/dev/null
  for _ in 1 2 3 4 5; do
    t=$(date +%s%N)
    "$cabletest" results --results-db "$url" "$@" >/dev/null
    d=$(ms "$t")
    [ "$d" -lt "$best" ] && best=$d
  done
  echo "  $label: $best ms"
}
echo "whole commands (program start included):"
timed "program start alone (--help)" --help
timed "list of 100" --limit 100
timed "list of 100, one station" --limit 100 --station line-2
timed "summary, one day, one station" --summary --station line-2 --since "$day" --until "$day"
timed "summary, one day" --summary --since "$day" --until "$day"
timed "measurements, the rts latency, every run, by slot" --measurements --by slot signal_latency_ms.rts
peak() {  # peak LABEL ARGS...: the program's peak resident memory and time
  local label=$1; shift
  local t
  t=$(date +%s%N)
  /usr/bin/time -f %M -o "$work/peak" "$cabletest" results --results-db "$url" "$@" >/dev/null
  echo "  $label: $(ms "$t") ms, peak $(( $(cat "$work/peak") / 1024 )) MB"
}
peak "list of a month, json" --since "$month" --until "$(date -u -d "-31 days" +%Y-%m-%d)" --format json
peak "list of the year, csv" --since "$year" --format csv

#!/usr/bin/env bash
# Times the results database on a year of a three-shift station: fills an
# SQLite file with COUNT records (default 1,000,000), then times
# `cabletest results --summary` for one day, one month, the whole year and
# every run, a list of one day, the list of a month and of the year
# streamed (first piece out, peak memory), and the store of one record.
# Each run carries the eight measurements of the signal rows (line-1's slot
# 3 drifting), timed as a measurement's statistics; the store of one record
# carries a full run's. First, the summaries in the program (yield, Pareto, by slot: two of the
# four stations have 16 test slots; also of one slot, of one part number and
# by part number) of a day, a month and the year at COUNT / 10 and COUNT
# runs, which should cost the same, and the year again without the tallies
# by slot and part. Not a test: figures for docs/results.md.
#   scripts/bench-results.sh [BUILD_DIR] [COUNT]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
count=${2:-1000000}
ninja -C "$build" -j2 cabletest results_bench >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
db=$work/results.db
cabletest=$build/src/app/cabletest
bench=$build/tests/results/results_bench

ms() { echo $(( ($(date +%s%N) - $1) / 1000000 )); }

day=$(date -u -d "-30 days" +%Y-%m-%d)
month=$(date -u -d "-60 days" +%Y-%m-%d)
month_end=$(date -u -d "-31 days" +%Y-%m-%d)
year=$(date -u -d "-365 days" +%Y-%m-%d)
echo "summaries in the program, two of four stations with 16 slots (best of five):"
for n in $((count / 10)) "$count"; do
  t=$(date +%s%N)
  "$bench" fill "$work/slots-$n.db" "$n" slots
  echo "  $n runs (filled in $(ms "$t") ms):"
  echo "    one day:   $("$bench" query "$work/slots-$n.db" "$day" "$(date -u -d "$day +1 day" +%Y-%m-%d)" summary)"
  echo "    one month: $("$bench" query "$work/slots-$n.db" "$month" "$(date -u -d "$month_end +1 day" +%Y-%m-%d)" summary)"
  echo "    the year:  $("$bench" query "$work/slots-$n.db" "$year" "$(date -u -d "+1 day" +%Y-%m-%d)" summary)"
  "$bench" without-part-tallies "$work/slots-$n.db"
  echo "    the year, a slot and a part counted run by run (schema 11):"
  echo "               $("$bench" query "$work/slots-$n.db" "$year" "$(date -u -d "+1 day" +%Y-%m-%d)" summary)"
  rm -f "$work/slots-$n.db"*
done

t=$(date +%s%N)
"$bench" fill "$db" "$count"
echo "fill: $count records in $(ms "$t") ms ($(du -m "$db" | cut -f1) MB)"

# Best of five, each a whole program start; the first run warms the cache.
timed() {  # timed LABEL ARGS...
  local label=$1; shift
  local best=999999 t d
  "$cabletest" results --results-db "sqlite:$db" "$@" >/dev/null
  for _ in 1 2 3 4 5; do
    t=$(date +%s%N)
    "$cabletest" results --results-db "sqlite:$db" "$@" >/dev/null
    d=$(ms "$t")
    [ "$d" -lt "$best" ] && best=$d
  done
  echo "$label: $best ms"
}
timed "summary, one day" --summary --since "$day" --until "$day"
timed "summary, one month" --summary --since "$month" --until "$month_end"
timed "summary, the year (whole days)" --summary --since "$year" --until today
timed "summary, the year (partial days at both ends)" --summary --since "${year}T13:30:00Z" \
  --until "$(date -u +%Y-%m-%d)T06:15:00Z"
timed "summary, every run" --summary
timed "summary, one station, every run" --summary --station line-2
timed "list, one day" --since "$day" --until "$day"
timed "program start alone (--help)" --help
timed "program start, open, list one run" --limit 1
echo "in the program, without its start:"
echo "  one day:   $("$bench" query "$db" "$day" "$(date -u -d "$day +1 day" +%Y-%m-%d)")"
echo "  one month: $("$bench" query "$db" "$month" "$(date -u -d "$month_end +1 day" +%Y-%m-%d)")"
echo "  the year:  $("$bench" query "$db" "$year" "$(date -u -d "+1 day" +%Y-%m-%d)" summary)"
echo "a measurement's statistics (the rts latency, 8 measurements per run), in the program:"
"$bench" mquery "$db" "$year" "$(date -u -d "+1 day" +%Y-%m-%d)" signal_latency_ms.rts
echo "  the same over every run:"
"$bench" mquery "$db" "" "" signal_latency_ms.rts
timed "measurements, the rts latency, the year (partial days at both ends)" --measurements \
  --since "${year}T13:30:00Z" --until "$(date -u +%Y-%m-%d)T06:15:00Z" signal_latency_ms.rts
timed "measurements, the rts latency, every run, by slot" --measurements --by slot signal_latency_ms.rts
timed "measurements, the rts latency, every run, by day" --measurements --by day signal_latency_ms.rts
timed "measurements, all eight, every run" --measurements
echo "the list streamed, in the program (first piece out, whole time, peak memory):"
for format in table csv json; do
  echo "  one month, $format: $("$bench" stream "$db" "$month" "$(date -u -d "$month_end +1 day" +%Y-%m-%d)" "$format")"
done
echo "  the year, json: $("$bench" stream "$db" "$year" "$(date -u -d "+1 day" +%Y-%m-%d)" json)"
echo "the list as a command, time and peak memory:"
for args in "--format json --since $month --until $month_end" "--format csv --since $year"; do
  t=$(date +%s%N)
  # shellcheck disable=SC2086  # the words of the options
  /usr/bin/time -f %M -o "$work/peak" "$cabletest" results --results-db "sqlite:$db" $args >/dev/null
  echo "  $args: $(ms "$t") ms, peak $(( $(cat "$work/peak") / 1024 )) MB"
done
echo "the same file as the previous release left it (schema 2, no day tallies):"
"$bench" downgrade "$db"
timed "  summary, every run, counted run by run" --summary
timed "  summary, one day, counted run by run" --summary --since "$day" --until "$day"
t=$(date +%s%N)
"$bench" store "$db" >/dev/null
echo "  the first store migrates it, building the tallies: $(ms "$t") ms"
timed "  summary, every run, after the migration" --summary
t=$(date +%s%N)
dd if=/dev/zero of="$work/sync" bs=4k count=20 oflag=dsync 2>/dev/null
echo "the disk's synchronous 4 KB write (what a commit waits for): $(( $(ms "$t") / 20 )) ms"
stores=()
for _ in $(seq 10); do stores+=("$("$bench" store "$db")"); done
echo "store one record with a full run's measurements, committed with synchronous=FULL (ms, ten times): ${stores[*]}"
echo "what the measurements add to the store of a record (in memory, no disk wait):"
rm -f /dev/shm/cabletest-storecost.db*
"$bench" storecost /dev/shm/cabletest-storecost.db 500
rm -f /dev/shm/cabletest-storecost.db*

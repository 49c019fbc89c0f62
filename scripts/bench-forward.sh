#!/usr/bin/env bash
# Times store and forward at factory scale, beside psql storing the same
# records into the same schema: station folders with a backlog of COUNT
# waiting records each (default 5,000, reports of a real run's size) drain
# into a local PostgreSQL server that the script starts for itself, first
# one station alone, then STATIONS (default 20) at once; then psql sends
# the same batches (each a transaction of one COPY per table, as the
# forwarder's) into a database of the same schema, and into bare tables
# (no index, trigger or key: the server's own limit), one session and
# STATIONS at once; then all stations' records in one COPY per table (a
# bulk load). With BACKLOG=N (e.g. 100000) a station with N waiting
# records drains alone and its rate over the first and the last tenth is
# printed. Prints records per second and the CPU time the server and the
# clients spent per record, with the ratios. Not a test: figures for
# docs/results.md.
# CABLETEST=PROGRAM and FILL=RESULTS_BENCH time another build's forwarder
# (and fill its files) beside the same baselines, e.g. the one before.
#   [SHARED=1] [BACKLOG=N] scripts/bench-forward.sh [BUILD_DIR] [STATIONS] [COUNT]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
stations=${2:-20}
count=${3:-5000}
backlog=${BACKLOG:-0}
ninja -C "$build" -j2 cabletest results_bench >/dev/null
cabletest=${CABLETEST:-$build/src/app/cabletest}
bench=$build/tests/results/results_bench
fill=${FILL:-$bench}
pgserver=$here/tests/support/pgserver.sh

work=$(mktemp -d)
chmod 755 "$work"
mkdir "$work/pg"
[ "$(id -u)" -eq 0 ] && chown postgres "$work/pg"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
trap '"$pgserver" stop "$work/pg"; rm -rf "$work"' EXIT
"$pgserver" start "$work/pg" "$port"
url() { echo "postgresql://postgres@127.0.0.1:$port/$1"; }
sql() { psql -qAt -h 127.0.0.1 -p "$port" -U postgres -d "${2:-postgres}" -c "$1"; }
# No autovacuum: its passes would land on whichever load runs then.
sql "ALTER SYSTEM SET autovacuum = off" && sql "SELECT pg_reload_conf()" >/dev/null

# CPU ticks of the server: the postmaster with the backends it has reaped,
# and the backends alive now.
server_ticks() {
  local pm total=0 pid stat
  pm=$(head -1 "$work/pg/data/postmaster.pid")
  read -r -a stat <"/proc/$pm/stat"
  total=$((stat[13] + stat[14] + stat[15] + stat[16]))
  for pid in $(cat "/proc/$pm/task/$pm/children"); do
    { read -r -a stat <"/proc/$pid/stat"; } 2>/dev/null || continue
    total=$((total + stat[13] + stat[14]))
  done
  echo "$total"
}
hz=$(getconf CLK_TCK)
now_ms() { echo $(($(date +%s%N) / 1000000)); }

# The databases: `forward` for the forwarders, `copy` for psql into the
# same schema, `bulk` for the one-statement load (the schema made by the
# program: one record sent from a station folder of its own), and `bare`
# with the tables alone.
for db in forward copy bulk; do
  sql "CREATE DATABASE $db"
  mkdir -p "$work/schema-$db/cabletest"
  "$fill" fill "$work/schema-$db/cabletest/results.db" 1 waiting
  XDG_DATA_HOME=$work/schema-$db "$cabletest" results --sync --quiet --results-db "$(url "$db")"
done
sql "CREATE DATABASE bare"
pg_dump -h 127.0.0.1 -p "$port" -U postgres -s --section=pre-data -t runs -t items \
  -t transfer_faults -t measurements forward | psql -qAt -h 127.0.0.1 -p "$port" -U postgres -d bare >/dev/null

# Each station folder holds one station's records (its own name and
# cables), as on a factory floor; SHARED=1 gives them all the same four
# station names and serial numbers instead, the worst case for the day
# tallies, whose rows every batch then shares.
for n in $(seq 0 "$stations"); do
  mkdir -p "$work/station-$n/cabletest"
  if [ "${SHARED:-0}" = 1 ]; then
    "$fill" fill "$work/station-$n/cabletest/results.db" "$count" waiting
  else
    "$fill" fill "$work/station-$n/cabletest/results.db" "$count" waiting "bench-$n"
  fi
  "$bench" copy-script "$work/station-$n.sql" 256 "$work/station-$n/cabletest/results.db"
done
files=()
for n in $(seq 0 "$stations"); do files+=("$work/station-$n/cabletest/results.db"); done
"$bench" copy-script "$work/all.sql" 0 "${files[@]}"
echo "PostgreSQL $(sql 'SHOW server_version'), $(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')), load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "backlog: $count waiting records per station, batches of 256"

# run LABEL RECORDS COMMAND...: runs the commands (one per line in
# "$work/jobs") at once and prints the figures; sets rate and server_ms.
rate=0 server_ms=0 wall_ms=0
run() {
  local label=$1 records=$2 t0 s0 c0 ms s1 cpu pids=() pid failed=0 line
  s0=$(server_ticks)
  c0=$(awk '{print $16 + $17}' /proc/$$/stat)
  t0=$(now_ms)
  while IFS= read -r line; do
    bash -c "$line" &
    pids+=($!)
  done <"$work/jobs"
  for pid in "${pids[@]}"; do wait "$pid" || failed=$((failed + 1)); done
  ms=$(($(now_ms) - t0))
  [ "$failed" -eq 0 ] || echo "$label: $failed of ${#pids[@]} gave up part of their work"
  s1=$(server_ticks)
  cpu=$(awk '{print $16 + $17}' /proc/$$/stat)
  read -r rate server_ms wall_ms < <(awk -v n="$records" -v ms="$ms" -v server=$((s1 - s0)) -v hz="$hz" \
    'BEGIN { printf "%.0f %.4f %.4f\n", n / (ms / 1000), server / hz * 1000 / n, ms / n }')
  awk -v label="$label" -v n="$records" -v ms="$ms" -v server=$((s1 - s0)) \
      -v client=$((cpu - c0)) -v hz="$hz" 'BEGIN {
    printf "  %-34s %7d records in %6.2f s: %6.0f records/s; server CPU %.3f ms, client CPU %.3f ms per record\n",
           label, n, ms / 1000, n / (ms / 1000), server / hz * 1000 / n, client / hz * 1000 / n }'
}
forwarders() {  # the station numbers
  : >"$work/jobs"
  for n in "$@"; do
    echo "XDG_DATA_HOME=$work/station-$n '$cabletest' results --sync --quiet --results-db '$(url forward)'" >>"$work/jobs"
  done
}
psqls() {  # DB, then the station numbers
  local db=$1; shift
  : >"$work/jobs"
  for n in "$@"; do
    echo "psql -qAt -v ON_ERROR_STOP=1 -h 127.0.0.1 -p $port -U postgres -d $db -f '$work/station-$n.sql' >/dev/null" >>"$work/jobs"
  done
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

all=$(seq 1 "$stations")
echo "one at a time:"
forwarders 0; run "forwarder" "$count"; f1=$rate fs1=$server_ms
psqls copy 0; run "psql COPY, same schema" "$count"; p1=$rate ps1=$server_ms pw1=$wall_ms
psqls bare 0; run "psql COPY, bare tables" "$count"; b1=$rate bs1=$server_ms
echo "$stations at once:"
# shellcheck disable=SC2086
forwarders $all; run "forwarders" $((stations * count)); f20=$rate fs20=$server_ms
# shellcheck disable=SC2086
psqls copy $all; run "psql COPY, same schema" $((stations * count)); p20=$rate ps20=$server_ms
# shellcheck disable=SC2086
psqls bare $all; run "psql COPY, bare tables" $((stations * count)); b20=$rate bs20=$server_ms
echo "one COPY per table of all $(((stations + 1) * count)) runs:"
echo "psql -qAt -v ON_ERROR_STOP=1 -h 127.0.0.1 -p $port -U postgres -d bulk -f '$work/all.sql' >/dev/null" >"$work/jobs"
run "psql COPY, same schema" $(((stations + 1) * count)); bw=$wall_ms

echo "ratios:"
echo "  forwarder / psql COPY (records/s):           one $(ratio "$f1" "$p1"), $stations at once $(ratio "$f20" "$p20")   (goal >= 0.9)"
echo "  server CPU per record, schema / bare tables: one $(ratio "$ps1" "$bs1"), $stations at once $(ratio "$ps20" "$bs20")   (goal <= 1.5)"
echo "  server CPU per record, forwarder / psql:     one $(ratio "$fs1" "$ps1"), $stations at once $(ratio "$fs20" "$ps20")"
echo "  bulk load / 256-run batches (time per record, one session): $(ratio "$bw" "$pw1")   (goal <= 1.5)"

for db in forward copy bulk; do
  got=$(sql "SELECT COUNT(*) || ' ' || COUNT(DISTINCT run_id) FROM runs" "$db")
  echo "in $db: $got runs (all, distinct)"
done
echo "expected: forward $(((stations + 1) * count + 1)), copy $(((stations + 1) * count + 1)), bulk $(((stations + 1) * count + 1))"
# The tallies of the bulk load agree with the runs.
sql "SELECT 'day tallies of the bulk load agree with its runs: ' || ((SELECT SUM(runs) FROM day_counts) = (SELECT COUNT(*) FROM runs) AND (SELECT SUM(runs) FROM day_failures) = (SELECT COUNT(*) FROM runs WHERE verdict = 'NG'))" bulk

if [ "$backlog" -gt 0 ]; then
  mkdir -p "$work/big/cabletest"
  "$fill" fill "$work/big/cabletest/results.db" "$backlog" waiting big
  echo "a backlog of $backlog records, alone:"
  XDG_DATA_HOME=$work/big "$cabletest" results --sync --quiet --results-db "$(url forward)" &
  sync=$!
  tenth=$((backlog / 10)) t0=$(now_ms) tfirst= tlast= 
  while kill -0 "$sync" 2>/dev/null; do
    got=$(sql "SELECT COUNT(*) FROM runs WHERE station = 'big'" forward)
    [ -z "$tfirst" ] && [ "$got" -ge "$tenth" ] && tfirst=$(($(now_ms) - t0)) && g1=$got
    [ -z "$tlast" ] && [ "$got" -ge $((backlog - tenth)) ] && tlast=$(($(now_ms) - t0)) && g9=$got
    sleep 0.2
  done
  wait "$sync"
  tend=$(($(now_ms) - t0))
  awk -v g1="$g1" -v t1="$tfirst" -v g9="$g9" -v t9="$tlast" -v n="$backlog" -v te="$tend" 'BEGIN {
    printf "  first tenth %.0f records/s, last tenth %.0f records/s, all %.0f records/s\n",
           g1 / (t1 / 1000), (n - g9) / ((te - t9) / 1000), n / (te / 1000) }'
fi

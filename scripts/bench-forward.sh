#!/usr/bin/env bash
# Times store and forward at factory scale: station folders with a backlog
# of COUNT waiting records each (default 5,000, reports of a real run's
# size) drain into a local PostgreSQL server that the script starts for
# itself, first one station alone, then STATIONS (default 20) at once.
# Prints records per second, and the CPU time the server and the
# forwarders spent per record. Not a test: figures for docs/results.md.
#   [SHARED=1] scripts/bench-forward.sh [BUILD_DIR] [STATIONS] [COUNT]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
stations=${2:-20}
count=${3:-5000}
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
sql() { psql -qAt -h 127.0.0.1 -p "$port" -U postgres -d postgres -c "$1"; }

# CPU ticks of the server: the postmaster with the backends it has reaped,
# and the backends alive now.
server_ticks() {
  local pm total=0 pid stat
  pm=$(head -1 "$work/pg/data/postmaster.pid")
  read -r -a stat <"/proc/$pm/stat"
  total=$((stat[13] + stat[14] + stat[15] + stat[16]))
  for pid in $(cat "/proc/$pm/task/$pm/children"); do
    read -r -a stat <"/proc/$pid/stat" 2>/dev/null || continue
    total=$((total + stat[13] + stat[14]))
  done
  echo "$total"
}
hz=$(getconf CLK_TCK)
now_ms() { echo $(($(date +%s%N) / 1000000)); }

# The schema, so that the first forwarder does not pay for it: one record
# sent from a station folder of its own (readers leave a server as it is).
mkdir -p "$work/schema/cabletest"
"$bench" fill "$work/schema/cabletest/results.db" 1 waiting
XDG_DATA_HOME=$work/schema "$cabletest" results --sync --quiet --results-db "$url"
# Each station folder holds one station's records (its own name and
# cables), as on a factory floor; SHARED=1 gives them all the same four
# station names and serial numbers instead, the worst case for the day
# tallies, whose rows every batch then shares.
for n in $(seq 0 "$stations"); do
  mkdir -p "$work/station-$n/cabletest"
  if [ "${SHARED:-0}" = 1 ]; then
    "$bench" fill "$work/station-$n/cabletest/results.db" "$count" waiting
  else
    "$bench" fill "$work/station-$n/cabletest/results.db" "$count" waiting "bench-$n"
  fi
done
echo "PostgreSQL $(sql 'SHOW server_version'), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "backlog: $count waiting records per station"

# drain LABEL STATIONS...: sends the stations' backlogs at once, each by its
# own `cabletest results --sync`, and prints the figures.
drain() {
  local label=$1; shift
  local records=$(($# * count)) t0 s0 c0 ms s1 cpu
  s0=$(server_ticks)
  c0=$(awk '{print $16 + $17}' /proc/$$/stat)
  t0=$(now_ms)
  local pids=() pid failed=0
  for n in "$@"; do
    XDG_DATA_HOME=$work/station-$n "$cabletest" results --sync --quiet --results-db "$url" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || failed=$((failed + 1)); done
  ms=$(($(now_ms) - t0))
  [ "$failed" -eq 0 ] || echo "$label: $failed of $# forwarders gave up part of their backlog"
  s1=$(server_ticks)
  cpu=$(awk '{print $16 + $17}' /proc/$$/stat)
  awk -v label="$label" -v n="$records" -v ms="$ms" -v server=$((s1 - s0)) \
      -v client=$((cpu - c0)) -v hz="$hz" 'BEGIN {
    printf "%s: %d records in %.2f s: %.0f records/s; server CPU %.3f ms, forwarder CPU %.3f ms per record\n",
           label, n, ms / 1000, n / (ms / 1000), server / hz * 1000 / n, client / hz * 1000 / n }'
}
drain "one forwarder" 0
drain "$stations forwarders at once" $(seq 1 "$stations")

sent=$(sql "SELECT COUNT(*) || ' runs (' || COUNT(DISTINCT run_id) || ' distinct), ' || (SELECT COUNT(*) FROM items) || ' items' FROM runs")
echo "on the server: $sent; expected $(((stations + 1) * count + 1)) runs"

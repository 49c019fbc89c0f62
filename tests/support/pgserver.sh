#!/usr/bin/env bash
# A throwaway PostgreSQL server in a folder of its own, on 127.0.0.1.
#   pgserver.sh start DIR PORT   create DIR/data when missing, start, wait until it answers
#   pgserver.sh stop DIR         stop at once (no checkpoint: the folder is thrown away)
#   pgserver.sh kill DIR         SIGKILL the postmaster and its children, as a crash would
#   pgserver.sh standby DIR PORT PRIMARY_PORT
#                                a streaming standby of the server on PRIMARY_PORT
#                                (pg_basebackup -R), started, replaying
#   pgserver.sh promote DIR      promote a standby; waits until it takes writes
#   pgserver.sh halt DIR         a clean stop ("fast": sessions ended, checkpoint,
#                                what the standbys still lack sent to them)
# As root the server runs as the postgres user (initdb refuses root); DIR
# must then be owned by postgres. Trust authentication, user postgres.
set -euo pipefail
cmd=${1:?usage: pgserver.sh start DIR PORT | stop DIR | kill DIR | standby DIR PORT PRIMARY_PORT | promote DIR | halt DIR}
dir=${2:?folder missing}
bin=/usr/lib/postgresql/15/bin
[ -x "$bin/pg_ctl" ] || bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
[ -x "$bin/pg_ctl" ] || { echo "pgserver.sh: no PostgreSQL server installed (Debian package postgresql)" >&2; exit 2; }
as_owner() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}
cd "$dir"
case $cmd in
  start)
    port=${3:?port missing}
    if [ ! -f "$dir/data/PG_VERSION" ]; then
      as_owner "$bin/initdb" -D "$dir/data" -U postgres -A trust --no-sync >"$dir/initdb.log" 2>&1 ||
        { cat "$dir/initdb.log" >&2; exit 1; }
    fi
    # A killed postmaster leaves its pid file; start waits until it is gone.
    if [ -f "$dir/data/postmaster.pid" ]; then
      old=$(head -1 "$dir/data/postmaster.pid")
      for _ in $(seq 100); do [ -d "/proc/$old" ] || break; sleep 0.05; done
    fi
    as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/log" -w -t 30 \
      -o "-h 127.0.0.1 -p $port -k $dir -c fsync=off" start >/dev/null ||
      { tail -20 "$dir/log" >&2; exit 1; }
    ;;
  standby)
    port=${3:?port missing}
    primary=${4:?primary port missing}
    as_owner "$bin/pg_basebackup" -h 127.0.0.1 -p "$primary" -U postgres -D "$dir/data" -R \
      -X stream --no-sync >"$dir/basebackup.log" 2>&1 || { cat "$dir/basebackup.log" >&2; exit 1; }
    as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/log" -w -t 30 \
      -o "-h 127.0.0.1 -p $port -k $dir -c fsync=off" start >/dev/null ||
      { tail -20 "$dir/log" >&2; exit 1; }
    ;;
  promote)
    as_owner "$bin/pg_ctl" -D "$dir/data" -w -t 30 promote >/dev/null ||
      { tail -20 "$dir/log" >&2; exit 1; }
    ;;
  halt)
    [ -f "$dir/data/postmaster.pid" ] || exit 0
    as_owner "$bin/pg_ctl" -D "$dir/data" -m fast -w -t 60 stop >/dev/null ||
      { tail -20 "$dir/log" >&2; exit 1; }
    ;;
  stop)
    [ -f "$dir/data/postmaster.pid" ] || exit 0
    as_owner "$bin/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
    ;;
  kill)
    [ -f "$dir/data/postmaster.pid" ] || exit 0
    pm=$(head -1 "$dir/data/postmaster.pid")
    [ -d "/proc/$pm" ] || exit 0
    # Stopped first, so that it cannot start new children while they die.
    kill -STOP "$pm"
    children=()
    for stat in /proc/[0-9]*/stat; do
      read -r pid _ _ ppid _ <"$stat" 2>/dev/null || continue
      [ "$ppid" = "$pm" ] && children+=("$pid")
    done
    [ ${#children[@]} -gt 0 ] && kill -KILL "${children[@]}" 2>/dev/null || true
    kill -KILL "$pm"
    for pid in "$pm" "${children[@]}"; do
      for _ in $(seq 200); do [ -d "/proc/$pid" ] || break; sleep 0.02; done
    done
    ;;
  *) echo "pgserver.sh: unknown command $cmd" >&2; exit 2 ;;
esac

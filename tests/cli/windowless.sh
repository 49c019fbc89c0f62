#!/usr/bin/env bash
# A run without a window and a station's slot children load no Qt platform
# plugin and no widget library's platform: they run on Qt Core alone. Every
# file each process opens is watched with strace (-f follows the children).
#   windowless.sh CABLETEST
set -euo pipefail
bin=$1
command -v strace >/dev/null || { echo "strace is not installed" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data HOME=$work
unset QT_QPA_PLATFORM DISPLAY WAYLAND_DISPLAY
# LeakSanitizer cannot run under ptrace.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0
fail=0

# Which files of Qt's platform plugins a traced command opened. A
# certificate's maker (`results --certificate`, a process of its own with the
# minimal platform) is the one process that may open one: its lines are left
# out, by its PID.
check() {  # check NAME LOG
  local name=$1 log=$2 pid
  for pid in $(grep -E 'execve\(.*"--certificate"' "$log" | awk '{print $1}'); do
    grep -v "^$pid " "$log" >"$log.rest"
    mv "$log.rest" "$log"
  done
  if ! grep -q 'openat(' "$log"; then
    echo "FAIL: $name: strace saw no openat call" >&2
    fail=1
  elif grep -E 'openat\(.*(/platforms/|libqoffscreen|libqxcb|libQt6XcbQpa)' "$log" | grep -v ENOENT >"$work/plugins"; then
    echo "FAIL: $name opened a platform plugin:" >&2
    head -n 5 "$work/plugins" >&2
    fail=1
  else
    echo "ok: $name opened no platform plugin"
  fi
}

# With a certificate: made by a maker of its own.
strace -f -qq -e trace=openat,execve -o "$work/one.log" \
  "$bin" --headless --simulate=line=instant,wait-scale=0.1 --no-sound \
  --results-db "sqlite:$work/one.db" --certificate-dir "$work/certs" >"$work/one.out"
makers=$(grep -cE 'execve\(.*"--certificate"' "$work/one.log" || true)
[ "$makers" = 1 ] && [ "$(ls "$work/certs" | wc -l)" = 1 ] ||
  { echo "FAIL: a run's certificate: $makers maker(s), $(ls "$work/certs")" >&2; fail=1; }
grep -qx 'OK' "$work/one.out" || grep -q '^OK' "$work/one.out" || { echo "FAIL: the run did not pass" >&2; cat "$work/one.out" >&2; fail=1; }
check "a run without a window" "$work/one.log"

cat >"$work/station.ini" <<'INI'
[station]
certificates=slots
[slot1]
device=socket:sim-1
connect=/dev/sim-1
simulate=line=instant,wait-scale=0.1
[slot2]
device=socket:sim-2
connect=/dev/sim-2
simulate=line=instant,wait-scale=0.1,usb-serial=B0002
INI
strace -f -qq -e trace=openat,execve -o "$work/station.log" \
  "$bin" --headless --station --simulate --runs 2 --config "$work/station.ini" \
  --results-db "sqlite:$work/station.db" >"$work/station.out" 2>&1 || true
# Both slots' children ran under the trace.
runs=$(grep -c ' OK ' "$work/station.out" || true)
if [ "$runs" -lt 2 ]; then
  echo "FAIL: the station's two runs did not both pass:" >&2
  cat "$work/station.out" >&2
  fail=1
fi
# One certificate per run, made by the station: a child makes none.
makers=$(grep -cE 'execve\(.*"--certificate"' "$work/station.log" || true)
[ "$makers" = 2 ] && [ "$(ls "$work/slots" | wc -l)" = 2 ] ||
  { echo "FAIL: two slot runs' certificates: $makers maker(s), $(ls "$work/slots")" >&2; fail=1; }
check "a station and its slot children" "$work/station.log"
exit $fail

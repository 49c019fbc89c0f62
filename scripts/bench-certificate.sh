#!/usr/bin/env bash
# What a certificate costs. In a process with a window (the one-pair window
# makes its certificates itself): the time to lay out and write one, from
# certificate_bench on the tests' record. Without a window: a run's time to
# its verdict line and to its exit, and the CPU time of the run and of the
# short `results --certificate` it starts, each with and without
# --certificate-dir, runs interleaved; the medians over RUNS runs.
#   scripts/bench-certificate.sh BUILD [RUNS]
set -euo pipefail
build=$1 runs=${2:-15}
program=$build/src/app/cabletest bench=$build/tests/certificate/certificate_bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data HOME=$work
unset DISPLAY WAYLAND_DISPLAY

echo "in the window's process:"
mkdir -p "$work/inproc"
QT_QPA_PLATFORM=minimal:enable_fonts "$bench" 50 "$work/inproc" 2>/dev/null | sed 's/^/  /'
unset QT_QPA_PLATFORM

# one [ARGS...]: "verdict_ms exit_ms cpu_ms" of one headless run (CPU time
# of the process and of what it started, from the kernel's accounting).
one() {
  python3 - "$program" --headless --simulate=line=instant,wait-scale=0.1 --no-sound \
    --results-db "sqlite:$work/r.db" "$@" <<'PY'
import os, subprocess, sys, time
start = time.monotonic()
p = subprocess.Popen(sys.argv[1:], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
verdict = None
for line in p.stdout:
    if line.strip() in (b"OK", b"NG"):
        verdict = (time.monotonic() - start) * 1000
_, status, usage = os.wait4(p.pid, 0)
end = (time.monotonic() - start) * 1000
if os.waitstatus_to_exitcode(status) != 0 or verdict is None:
    sys.exit("run failed: %s" % " ".join(sys.argv[1:]))
print("%.1f %.1f %.1f" % (verdict, end, (usage.ru_utime + usage.ru_stime) * 1000))
PY
}
: >"$work/without"
: >"$work/with"
for ((i = 0; i < runs; i++)); do
  one >>"$work/without"
  one --certificate-dir "$work/certs" >>"$work/with"
done
median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
for kind in without with; do
  printf '%-36s to the verdict %6s ms, to the exit %6s ms, CPU %6s ms\n' \
    "a run without a window, $kind:" "$(cut -d' ' -f1 "$work/$kind" | median)" \
    "$(cut -d' ' -f2 "$work/$kind" | median)" "$(cut -d' ' -f3 "$work/$kind" | median)"
done
[ "$(ls "$work/certs" | wc -l)" -ge 1 ] || { echo "no certificate was written" >&2; exit 1; }

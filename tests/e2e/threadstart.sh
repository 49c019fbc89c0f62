#!/usr/bin/env bash
# A run on a machine that has no room left for the line toggler's thread:
# the real program, headless, under a resource limit that lets it start but
# makes every new thread fail (each thread asks for a 1 GB stack, the process
# may map only 600 MB). The run must end instead of hanging, fail the signal
# row, name the reason on standard error and close the ports.
#
#   tests/e2e/threadstart.sh CABLETEST
set -uo pipefail
bin=$1
out=$(mktemp -d) || exit 1
trap 'rm -rf "$out"' EXIT

if ! (ulimit -s 1000000 && ulimit -v 600000) 2>/dev/null; then
    echo "SKIP: cannot set the stack and memory limits here"
    exit 77
fi
(
    ulimit -s 1000000
    ulimit -v 600000
    exec timeout 60 "$bin" --headless --simulate=line=instant,wait-scale=0.1 --items 3 --no-sound \
        --report "$out/report.json"
) >"$out/stdout" 2>"$out/stderr"
code=$?

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
[ "$code" -eq 124 ] && fail "the run hung (killed after 60 s)"
[ "$code" -eq 1 ] || fail "exit code $code, expected 1 (NG)"
grep -q 'Cannot start the line toggler: ' "$out/stderr" ||
    fail "standard error does not give the reason"
grep -q '^\[3\] Check Signal Events: failed at "RTS Signal testing..."' "$out/stdout" ||
    fail "item 3 did not fail at its first row"
grep -q '^\[4\] Check Port Close Status: passed' "$out/stdout" ||
    fail "the ports were not closed"
grep -qx 'NG' "$out/stdout" || fail "no NG verdict"
if [ "$failures" -ne 0 ]; then
    echo "--- standard output:" >&2
    cat "$out/stdout" >&2
    echo "--- standard error:" >&2
    cat "$out/stderr" >&2
    exit 1
fi
echo "the run ended NG with the reason on standard error and the ports closed"

#!/usr/bin/env bash
# qtest-except.sh PROGRAM SUITE FUNCTION...: runs every test function of the Qt
# Test SUITE of the test PROGRAM but the FUNCTIONs named (they run as tests of
# their own: at the real pace, or apart because they are long). A FUNCTION the
# suite does not have is an error, so a renamed test cannot drop out of both
# runs.
set -euo pipefail
program=$1
suite=$2
shift 2
mapfile -t all < <("$program" "$suite" -functions)
all=("${all[@]%()}")
for name in "$@"; do
    found=0
    for f in "${all[@]}"; do [ "$f" = "$name" ] && found=1; done
    [ $found = 1 ] || { echo "qtest-except.sh: $program $suite has no test function $name" >&2; exit 1; }
done
keep=()
for f in "${all[@]}"; do
    skip=0
    for name in "$@"; do [ "$f" = "$name" ] && skip=1; done
    [ $skip = 1 ] || keep+=("$f")
done
[ ${#keep[@]} -gt 0 ] || { echo "qtest-except.sh: no test function left to run" >&2; exit 1; }
exec "$program" "$suite" "${keep[@]}"

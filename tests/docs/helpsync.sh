#!/usr/bin/env bash
# The manual page and the bash completion against the program's own --help:
# every option that `cabletest --help` and `cabletest results --help` list is
# described in the manual page and completed by bash, and the completion
# finds the results options also after the options that may stand before
# the word "results".
#
#   tests/docs/helpsync.sh CABLETEST MANPAGE.in COMPLETION
set -uo pipefail
if [ $# -ne 3 ]; then
    echo "usage: $0 CABLETEST MANPAGE.in COMPLETION" >&2
    exit 2
fi
cabletest=$1 man=$2 completion=$3
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# What bash completes for a command line typed up to its end.
complete_line() {
    bash -c 'source "$1"; COMP_LINE=$2; COMP_POINT=${#2}; COMPREPLY=()
             _cabletest; printf "%s\n" "${COMPREPLY[@]}"' _ "$completion" "$1"
}

# has LINES WORD: WORD is one of the lines.
has() { grep -qx -- "$2" <<<"$1"; }

main=$("$cabletest" --help | grep -oE '^  --[a-z][a-z-]*' | sed 's/^ *//' | sort -u)
results=$("$cabletest" results --help | grep -oE '^  --[a-z][a-z-]*' | sed 's/^ *//' | sort -u)
[ "$(wc -w <<<"$main")" -ge 20 ] || fail "cabletest --help lists only: $main"
[ "$(wc -w <<<"$results")" -ge 10 ] || fail "cabletest results --help lists only: $results"

# roff writes a minus as \-.
in_man() { grep -qF -- "$(sed 's/-/\\-/g' <<<"$1")" "$man"; }
for o in $main; do
    in_man "$o" || fail "the manual page does not describe $o"
    has "$(complete_line "cabletest --headless $o")" "$o" || fail "bash does not complete $o"
done
for o in $results; do
    in_man "$o" || fail "the manual page does not describe results $o"
    for before in "" "--config t.ini " "--results-db=none " "--config t.ini --results-db none "; do
        has "$(complete_line "cabletest ${before}results --summary $o")" "$o" ||
            fail "bash does not complete $o in: cabletest ${before}results"
    done
done
# An option whose value is one of a list (--verdict OK|NG|cancelled|error):
# bash offers every value of it.
while read -r o values; do
    for v in ${values//|/ }; do
        has "$(complete_line "cabletest results $o ")" "$v" || fail "bash does not offer $v for results $o"
    done
done < <("$cabletest" results --help | sed -nE 's/^  (--[a-z-]+) ([A-Za-z]+(\|[A-Za-z]+)+)( .*)?$/\1 \2/p')
has "$(complete_line "cabletest --config t.ini res")" results ||
    fail "bash does not complete the word results after --config FILE"

echo "$(wc -w <<<"$main") options and $(wc -w <<<"$results") results options checked, $failures failed"
[ $failures = 0 ]

#!/usr/bin/env bash
# Runs the examples of the manual and compares what they print with what the
# manual shows, so that an example cannot go stale unnoticed.
#
#   tests/docs/examples.sh [--update] CABLETEST FILE.md...
#
# --update writes what the commands printed into the blocks instead of
# comparing (for the writer of the manual: read the result before committing).
#
# An example is a fenced block right after the line "<!-- example -->". Its
# lines starting with "$ " are commands; the lines up to the next command are
# what the command prints, standard output and standard error together. The
# commands of a block run in one shell, in order (so "$ echo $?" shows the
# exit code of the command before), with `cabletest` the program under test.
# A line "<!-- example-setup: COMMANDS -->" runs COMMANDS before the next
# example without showing them in the manual's text (its exit status is not
# looked at). Each markdown file gets a folder of its own, the home folder
# (the XDG folders are the defaults below it) and the current folder of its
# examples; its path is shown as "~".
#
# A line end CR LF (the CSV's) is written as LF, as the manual holds it.
# Only what varies from run to run is masked, the same way on both sides:
# run ids (UUIDs), dates and times, durations, measured values in JSON, and
# the column widths of table lines that hold one of those. Every example that differs is shown as a diff
# with its file and line; the script then ends with status 1.
set -uo pipefail

update=0
if [ "${1:-}" = --update ]; then update=1; shift; fi
if [ $# -lt 2 ]; then
    echo "usage: $0 [--update] CABLETEST FILE.md..." >&2
    exit 2
fi
cabletest=$(readlink -f "$1"); shift
[ -x "$cabletest" ] || { echo "FAIL: $cabletest is not a program" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin"
ln -s "$cabletest" "$work/bin/cabletest"

mask() {
    sed -E \
        -e 's/[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/<run-id>/g' \
        -e 's/[0-9]{4}-[0-9]{2}-[0-9]{2}[T ][0-9]{2}:[0-9]{2}(:[0-9]{2}(\.[0-9]+)?)?(Z|[+-][0-9]{2}:[0-9]{2})?/<time>/g' \
        -e 's/"(duration_ms|t)": ?[0-9]+/"\1": <n>/g' \
        -e 's/"value": ?-?[0-9][0-9.e+-]*/"value": <n>/g' \
        -e 's/(<time>,<time>,)[0-9]+/\1<n>/g' \
        -e 's/\b[0-9]+\.[0-9] s\b/<n> s/g' \
        -e 's/(since|at) [0-9]{2}:[0-9]{2}(:[0-9]{2})?\b/\1 <hh:mm>/g' \
        -e '/<(run-id|time|n|hh:mm)>/ s/  +/ /g'
}

failures=0 count=0
for md in "$@"; do
    [ -r "$md" ] || { echo "FAIL: cannot read $md" >&2; failures=$((failures + 1)); continue; }
    name=$(basename "$md" .md)
    home=$work/home-$name
    mkdir -p "$home/run"
    chmod 700 "$home/run"
    # Each example: the setup, the script that runs it, and what it should print.
    n=0 state=text setup='' start=0 lineno=0
    while IFS= read -r line || [ -n "$line" ]; do
        lineno=$((lineno + 1))
        case $state in
        text)
            if [[ $line =~ ^\<!--\ example-setup:\ (.*)\ --\>$ ]]; then
                setup+="${BASH_REMATCH[1]}"$'\n'
            elif [ "$line" = "<!-- example -->" ]; then
                state=marked
            fi ;;
        marked)
            if [[ $line == '```'* ]]; then
                n=$((n + 1)) start=$lineno state=block
                ex=$work/$name-$n
                printf '%s' "$setup" > "$ex.setup"; setup=''
                : > "$ex.expected"; echo rc=0 > "$ex.script"
                echo "$md:$start" > "$ex.where"
            elif [ -n "$line" ]; then
                echo "FAIL: $md:$lineno: an example marker not followed by a fenced block" >&2
                failures=$((failures + 1)) state=text
            fi ;;
        block)
            if [[ $line == '```'* ]]; then
                state=text
                echo "$start $lineno" > "$ex.lines"
            else
                printf '%s\n' "$line" >> "$ex.expected"
                if [[ $line == '$ '* ]]; then
                    printf 'printf "%%s\\n" %q\n(exit $rc); { %s\n} 2>&1; rc=$?\n' "$line" "${line#\$ }" >> "$ex.script"
                fi
            fi ;;
        esac
    done < "$md"
    [ $state = text ] || { echo "FAIL: $md: an example block is not closed" >&2; failures=$((failures + 1)); }
    for ((i = 1; i <= n; i++)); do
        ex=$work/$name-$i
        count=$((count + 1))
        if ! grep -q '^printf' "$ex.script"; then
            echo "FAIL: $(cat "$ex.where"): an example without a command" >&2
            failures=$((failures + 1)); continue
        fi
        run() {
            (cd "$home" && env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u PGPASSWORD HOME="$home" \
                XDG_RUNTIME_DIR="$home/run" TZ=UTC LC_ALL=C.UTF-8 \
                LANG=C.UTF-8 PATH="$work/bin:$PATH" CABLETEST_LOCK_DIR="$home/run" \
                bash "$1")
        }
        run "$ex.setup" > "$ex.setup-out" 2>&1
        run "$ex.script" > "$ex.actual" 2>&1
        sed -i -e "s|$home|~|g" -e "s|\r$||" "$ex.actual"
        [ $update = 1 ] && continue
        if ! diff -u --label "$(cat "$ex.where") (manual)" --label "as run" \
                <(mask < "$ex.expected") <(mask < "$ex.actual") > "$ex.diff"; then
            echo "FAIL: the example at $(cat "$ex.where") printed something else:" >&2
            cat "$ex.diff" >&2
            failures=$((failures + 1))
        fi
    done
    if [ $update = 1 ]; then
        # Last block first, so that the line numbers of the others still hold.
        for ((i = n; i >= 1; i--)); do
            ex=$work/$name-$i
            read -r first last < "$ex.lines"
            [ $((last - first)) -gt 1 ] && sed -i "$((first + 1)),$((last - 1))d" "$md"
            sed -i "${first}r $ex.actual" "$md"
        done
    fi
done
if [ $count = 0 ]; then
    echo "FAIL: no example found" >&2
    exit 1
fi
echo "$count example(s) run, $failures failed"
[ $failures = 0 ]

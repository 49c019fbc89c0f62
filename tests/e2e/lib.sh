# shellcheck shell=bash
# What the window scripts share: their own Xvfb display, the tools they
# need, an output folder of their own, failures counted, the program's
# window found, and a program that is stopped when the script ends.
# Sourced by each script: source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# need_tools TOOL...: ends the script when one of them is missing.
need_tools() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || {
            echo "FAIL: $tool is missing (scripts/install-deps.sh installs it)" >&2
            exit 1
        }
    done
}

# under_xvfb FLAG SCREEN TOOL... -- SCRIPT ARGS...: runs SCRIPT again on an
# X server of its own (nothing else on the display takes the focus), once
# xvfb-run and the TOOLs are there, unless the variable FLAG says it already
# runs there. -noreset: by default the server resets when its last client
# leaves, and a program started during that reset cannot connect.
under_xvfb() {
    local flag=$1 screen=$2
    shift 2
    local tools=(xvfb-run)
    while [ $# -gt 0 ] && [ "$1" != -- ]; do tools+=("$1"); shift; done
    shift
    [ -n "${!flag:-}" ] && return 0
    need_tools "${tools[@]}"
    exec env "$flag=1" xvfb-run -a -s "-screen 0 $screen -noreset" bash "$@"
}

# enter_outdir OUTDIR [homes]: empties OUTDIR and works there, on the xcb
# platform whatever the caller's environment asks for, with a runtime
# folder of its own; "homes" puts the station file and the results database
# there too.
enter_outdir() {
    mkdir -p "$1" && rm -rf "${1:?}"/*
    cd "$1" || exit 1
    unset QT_QPA_PLATFORM
    export XDG_RUNTIME_DIR=$1/runtime
    [ "${2:-}" = homes ] && export XDG_CONFIG_HOME=$1/config XDG_DATA_HOME=$1/data
    mkdir -m 700 "$XDG_RUNTIME_DIR"
}

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
# die TEXT: the check cannot go on; the end of the program's output
# (app.log) follows the reason.
die() {
    echo "FAIL: $*" >&2
    [ -s app.log ] && { echo "--- program output:" >&2; tail -40 app.log >&2; }
    exit 1
}

ms() { echo $(( $(date +%s%N) / 1000000 )); }

# find_window PID [TENTHS]: sets wid to the program's visible main window,
# waiting TENTHS tenths of a second at the most (100). Returns 1 when the
# program ended first, 2 when no window came in time.
find_window() {
    local pid=$1
    wid=''
    for _ in $(seq "${2:-100}"); do
        wid=$(xdotool search --onlyvisible --name "Cable Test Program" 2>/dev/null | head -1)
        [ -n "$wid" ] && return 0
        kill -0 "$pid" 2>/dev/null || return 1
        sleep 0.1
    done
    return 2
}

# stop_process PID: SIGTERM, and SIGKILL when it still runs after 5 s; then
# reaped. Nothing when PID is empty or gone.
stop_process() {
    local pid=$1
    [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 0
    kill -TERM "$pid" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    return 0
}

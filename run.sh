#!/usr/bin/env bash
# Sets up, builds and starts the tester on the simulated cable: the window
# where there is a display, otherwise one run without a window, with its
# progress lines on the terminal.
# Arguments replace the default "--simulate" (e.g. ./run.sh --port COM3=/dev/ttyUSB0).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
"$here/scripts/install-deps.sh"
"$here/scripts/build.sh" "$here/build" >/dev/null
[ $# -gt 0 ] || set -- --simulate
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  case " $* " in *" --headless "*) ;; *) set -- --headless "$@" ;; esac
  echo "(no display: one run without a window)" >&2
fi
exec "$here/build/src/app/cabletest" "$@"

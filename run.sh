#!/usr/bin/env bash
# Sets up, builds and starts the tester on the simulated cable.
# Arguments replace the default "--simulate" (e.g. ./run.sh --port COM1=/dev/ttyUSB0).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
"$here/scripts/install-deps.sh"
"$here/scripts/build.sh" "$here/build" >/dev/null
[ $# -gt 0 ] || set -- --simulate
exec "$here/build/src/app/cabletest" "$@"

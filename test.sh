#!/usr/bin/env bash
# ./test.sh         Sets up, builds once with AddressSanitizer + UndefinedBehavior-
#                   Sanitizer and runs every test suite on that build: the X tests
#                   under Xvfb, the PostgreSQL tests and the real-pace runs
#                   included. What a change needs before it is committed.
# ./test.sh --full  The same, then the plain build with every suite (also the
#                   one that cannot run under a sanitizer), the thread-related
#                   tests with ThreadSanitizer, and the Debian package, built,
#                   installed and run. What CI runs.
#
# The sanitizer build is optimised lightly (-Og) with line tables only (-g1):
# it compiles in half the time of -O2 -g and its reports still name file and
# line. It is also a unity build (the sources of a library or of a folder's
# test program compiled a few at a time as one file), which halves the time
# spent on them; the plain build of --full compiles every file alone, so a
# file that leans on another's includes is still caught. Each build folder is
# kept, and ccache (where installed) serves a second checkout, so a run after
# a small change rebuilds little.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
full=0
case "${1:-}" in
  "") ;;
  --full) full=1 ;;
  *) echo "usage: $0 [--full]" >&2; exit 2 ;;
esac

"$here/scripts/install-deps.sh"
jobs=$(nproc)
# Most suites spend their time waiting on a run, a server or the X server:
# two suites a core and one more keep the cores busy (on two cores the
# AddressSanitizer suites took 261 s so, 281 s with two a core). Three a core
# was faster, but then a sanitizer build's commits waited seconds on the disk
# and timed checks missed their moments; ThreadSanitizer, which slows every
# access, keeps two a core. The longest start first (COST).
run() {  # run JOBS DIR CTEST-ARGS...
  local j=$1 dir=$2; shift 2
  ctest --test-dir "$dir" --output-on-failure -j "$j" "$@"
}
step() { echo "== $* ($(date +%T))"; }

step "AddressSanitizer + UndefinedBehaviorSanitizer: build"
"$here/scripts/build.sh" "$here/build-asan" -DSANITIZE=address -DCMAKE_UNITY_BUILD=ON \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-Og -g1 -DNDEBUG"
step "AddressSanitizer + UndefinedBehaviorSanitizer: every suite"
ASAN_OPTIONS=detect_leaks=1 run $((2 * jobs + 1)) "$here/build-asan"

if [ $full = 1 ]; then
  step "plain build: every suite"
  "$here/scripts/build.sh" "$here/build"
  run $((2 * jobs + 1)) "$here/build"
  step "ThreadSanitizer: the thread-related suites"
  "$here/scripts/build.sh" "$here/build-tsan" -DSANITIZE=thread
  run $((2 * jobs)) "$here/build-tsan" -L thread
  step "Debian package"
  "$here/scripts/package-test.sh" "$here/build-pkg"
fi
step "all passed"

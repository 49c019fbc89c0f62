#!/usr/bin/env bash
# Sets up, builds and runs every test: the plain build, then all tests with
# AddressSanitizer + UndefinedBehaviorSanitizer, then the thread-related tests
# with ThreadSanitizer.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
"$here/scripts/install-deps.sh"
jobs=$(nproc)
run() {  # run DIR CTEST-ARGS... ; builds DIR first
  local dir=$1; shift
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@"
}
echo "== plain build"
"$here/scripts/build.sh" "$here/build"
run "$here/build"
echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
"$here/scripts/build.sh" "$here/build-asan" -DSANITIZE=address
ASAN_OPTIONS=detect_leaks=1 run "$here/build-asan"
echo "== ThreadSanitizer (thread-related tests)"
"$here/scripts/build.sh" "$here/build-tsan" -DSANITIZE=thread
TSAN_OPTIONS="halt_on_error=1" run "$here/build-tsan" -L thread

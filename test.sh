#!/usr/bin/env bash
# Sets up, builds and runs every test: the plain build (including the tests
# through a real X window under Xvfb), then the tests with AddressSanitizer +
# UndefinedBehaviorSanitizer, then the thread-related tests with
# ThreadSanitizer, and last the Debian package, installed and run.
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
ASAN_OPTIONS=detect_leaks=1 run "$here/build-asan" -LE e2e
echo "== ThreadSanitizer (thread-related tests)"
"$here/scripts/build.sh" "$here/build-tsan" -DSANITIZE=thread
TSAN_OPTIONS="halt_on_error=1" run "$here/build-tsan" -L thread
echo "== Debian package"
"$here/scripts/package-test.sh" "$here/build-pkg"

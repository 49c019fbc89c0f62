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
# line. It is also a unity build (a library's sources compiled a few at a
# time as one file), which halves the time spent on the libraries; the plain
# build of --full compiles every file alone, so a file that leans on another's
# includes is still caught. The longest suites, which mostly wait, run while
# the rest of the sanitizer build is compiled. Each build folder is kept, and
# ccache (where installed) serves a second checkout, so a run after a small
# change rebuilds little.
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
# two suites a core keep the cores busy. Three a core was faster, but then
# a sanitizer build's commits waited seconds on the disk and timed checks
# missed their moments. The longest start first (COST).
run() {  # run DIR CTEST-ARGS...
  local dir=$1; shift
  ctest --test-dir "$dir" --output-on-failure -j $((2 * jobs)) "$@"
}
step() { echo "== $* ($(date +%T))"; }

asan=$here/build-asan
asan_args=(-DSANITIZE=address -DCMAKE_UNITY_BUILD=ON "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-Og -g1 -DNDEBUG")
# The longest suites mostly wait (on runs at the real pace, the X server or a
# PostgreSQL server): they start as soon as what they run is built, and wait
# while the rest builds at a lower priority, so the cores do both.
early='^(e2e\..*|emulated\..*|docs\.examples|results\.(postgres|forward))$'
needs() {  # needs DIR REGEX: the build outputs the suites matching REGEX run
  # Read from CTest's own files: before the build, ctest itself leaves out a
  # command whose program is not there yet.
  local dir=$1 re=$2 line name path
  find "$dir" -name CTestTestfile.cmake -exec grep -h '^add_test(' {} + | while IFS= read -r line; do
    name=${line#add_test([=[}; name=${name%%]=]*}
    [[ $name =~ $re ]] || continue
    grep -o "\"$dir/[^\"]*\"" <<<"$line" | tr -d '"' | sed "s|^$dir/||"
  done | sort -u | while read -r path; do
    if ninja -C "$dir" -t query "$path" </dev/null >/dev/null 2>&1; then echo "$path"; fi
  done
}
early_pid=
# The early suites never outlive this script.
trap '[ -z "$early_pid" ] || kill -TERM -- -"$early_pid" 2>/dev/null || true' EXIT

step "AddressSanitizer + UndefinedBehaviorSanitizer: build what the longest suites need"
"$here/scripts/build.sh" "$asan" "${asan_args[@]}" --
mapfile -t early_targets < <(needs "$asan" "$early")
[ ${#early_targets[@]} -gt 0 ] || { echo "test.sh: no build output found for the suites $early" >&2; exit 1; }
"$here/scripts/build.sh" "$asan" "${asan_args[@]}" -- "${early_targets[@]}"
step "AddressSanitizer + UndefinedBehaviorSanitizer: the longest suites, while the rest builds"
ASAN_OPTIONS=detect_leaks=1 setsid ctest --test-dir "$asan" --output-on-failure -j 6 -R "$early" \
  >"$asan/early-suites.log" 2>&1 &
early_pid=$!
nice -n 10 "$here/scripts/build.sh" "$asan" "${asan_args[@]}"
step "AddressSanitizer + UndefinedBehaviorSanitizer: every other suite"
failed=0
ASAN_OPTIONS=detect_leaks=1 run "$asan" -E "$early" || failed=1
wait "$early_pid" || failed=1
early_pid=
step "AddressSanitizer + UndefinedBehaviorSanitizer: the longest suites (run during the build)"
cat "$asan/early-suites.log"
[ $failed = 0 ] || { step "failed"; exit 1; }

if [ $full = 1 ]; then
  step "plain build: every suite"
  "$here/scripts/build.sh" "$here/build"
  run "$here/build"
  step "ThreadSanitizer: the thread-related suites"
  "$here/scripts/build.sh" "$here/build-tsan" -DSANITIZE=thread
  run "$here/build-tsan" -L thread
  step "Debian package"
  "$here/scripts/package-test.sh" "$here/build-pkg"
fi
step "all passed"

#!/usr/bin/env bash
# scripts/build.sh [DIR [CMAKE-ARGS...] [-- TARGETS...]]
# Configures and builds into build/ (or DIR, with further CMake arguments
# after it): everything, or only the TARGETS after "--" (nothing but the
# configuration when "--" comes with no target). Uses ccache where it is
# installed, keyed on paths relative to the checkout, so a second checkout or
# a clean clone reuses it.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$here/build}; shift || true
cmake_args=() targets=() only=0
while [ $# -gt 0 ]; do
  if [ "$1" = -- ]; then only=1; shift; targets=("$@"); break; fi
  cmake_args+=("$1"); shift
done
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=$here CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" "${cmake_args[@]}" >/dev/null
if [ $only = 0 ]; then
  ninja -C "$dir"
elif [ ${#targets[@]} -gt 0 ]; then
  ninja -C "$dir" "${targets[@]}"
fi

#!/usr/bin/env bash
# Configures and builds into build/ (or the folder given as $1, with further
# CMake arguments after it). Uses ccache where it is installed, keyed on paths
# relative to the checkout, so a second checkout or a clean clone reuses it.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$here/build}; shift || true
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=$here CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" "$@" >/dev/null
ninja -C "$dir"

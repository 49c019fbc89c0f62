#!/usr/bin/env bash
# Builds the Debian package, installs it, and runs one headless run on the
# simulated cable with the installed program; then removes the package again.
# Needs root (or sudo) for the install.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$here/build-pkg}
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DBUILD_TESTING=OFF >/dev/null
ninja -C "$dir" >/dev/null
rm -f "$dir"/cabletest_*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
deb=$(ls "$dir"/cabletest_*.deb)
echo "package: $deb"
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "$deb" >/dev/null
trap 'DEBIAN_FRONTEND=noninteractive $sudo apt-get remove -y -qq cabletest >/dev/null' EXIT

for f in /usr/bin/cabletest /usr/share/cabletest/default.wav \
         /usr/share/applications/cabletest.desktop \
         /usr/share/icons/hicolor/scalable/apps/cabletest.svg; do
  [ -f "$f" ] || { echo "package test: $f is not installed" >&2; exit 1; }
done

# A run from an empty folder, as a fresh user would start it.
work=$(mktemp -d)
trap 'cd /; rm -rf "$work"; DEBIAN_FRONTEND=noninteractive $sudo apt-get remove -y -qq cabletest >/dev/null' EXIT
cd "$work"
status=0
/usr/bin/cabletest --headless --simulate --no-sound --drive-c "$work/c" >out.txt 2>err.txt ||
  status=$?
cat out.txt
if [ "$status" -ne 0 ] || [ "$(tail -n 1 out.txt)" != "OK" ]; then
  echo "package test: the installed program's run ended with exit code $status" >&2
  cat err.txt >&2
  exit 1
fi
# A failing run: exit code 1 and "NG".
status=0
/usr/bin/cabletest --headless --simulate=cut=rx --items 1 --no-sound --drive-c "$work/c" \
  >out.txt 2>err.txt || status=$?
if [ "$status" -ne 1 ] || [ "$(tail -n 1 out.txt)" != "NG" ]; then
  echo "package test: a cut wire gave exit code $status, not 1 with NG" >&2
  exit 1
fi
echo "package test: installed program passed a good cable and failed a cut one"

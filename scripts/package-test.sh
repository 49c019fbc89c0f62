#!/usr/bin/env bash
# Builds the Debian package, checks it with lintian, installs it, reads its
# manual page with man -l, tries its bash completion, and runs the installed
# program headless on the simulated cable (a good and a cut cable); then
# removes the package again. Needs root (or sudo) for the installs.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir=$(realpath -m "${1:-$here/build-pkg}")  # apt takes a package file by its path
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
fail() { echo "package test: $*" >&2; exit 1; }

# The checkers this test needs beyond the build's own packages.
for p in lintian man-db; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep "install ok installed" >/dev/null; then
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "$p" >/dev/null
  fi
done

cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DBUILD_TESTING=OFF >/dev/null
ninja -C "$dir" >/dev/null
rm -f "$dir"/cabletest_*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
deb=$(ls "$dir"/cabletest_*.deb)
echo "package: $deb"

# lintian: neither errors nor warnings, none overridden, and none of its
# notes on hardening (the program is built with Debian's flags). Its other
# notes (I:) are not failures; those it gives now: the program keeps its
# .comment section, and the desktop entry has no Keywords.
lintian --no-override --fail-on error,warning --display-info "$deb" >"$dir/lintian.txt" 2>&1 ||
  { cat "$dir/lintian.txt" >&2; fail "lintian found errors or warnings (above)"; }
cat "$dir/lintian.txt" >&2
! grep -E 'hardening-no-' "$dir/lintian.txt" >&2 ||
  fail "lintian finds the program built without a hardening flag (above)"
echo "package test: lintian finds no errors, no warnings and no hardening flag missing"

DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "$deb" >/dev/null
work=$(mktemp -d)
trap 'cd /; rm -rf "$work"; DEBIAN_FRONTEND=noninteractive $sudo apt-get remove -y -qq cabletest >/dev/null' EXIT

for f in /usr/bin/cabletest /usr/share/cabletest/default.wav \
         /usr/share/applications/cabletest.desktop \
         /usr/share/icons/hicolor/scalable/apps/cabletest.svg \
         /usr/share/man/man1/cabletest.1.gz \
         /usr/share/bash-completion/completions/cabletest \
         /usr/share/doc/cabletest/copyright /usr/share/doc/cabletest/changelog.gz; do
  [ -f "$f" ] || fail "$f is not installed"
done
# The manual, every chapter and picture of the source tree, and the
# installed program's --help pointing there.
for f in "$here"/docs/*.md "$here"/docs/images/*.png; do
  installed=/usr/share/doc/cabletest/${f#"$here"/docs/}
  cmp -s "$f" "$installed" || fail "$installed is not installed as docs/${f#"$here"/docs/}"
done
help=$(/usr/bin/cabletest --help)
grep -qx 'The manual: /usr/share/doc/cabletest/\*.md' <<<"$help" ||
  fail "--help of the installed program does not point to /usr/share/doc/cabletest"
grep -qF '(see /usr/share/doc/cabletest/simulated-cable.md)' <<<"$help" ||
  fail "--help of the installed program points to the source tree for the simulated cable"
echo "package test: the manual is installed in /usr/share/doc/cabletest and --help points there"

# The manual page: man reads it without a warning, and it names the program's
# version and every option --help lists.
page=$(MANWIDTH=80 man --warnings -l /usr/share/man/man1/cabletest.1.gz 2>"$work/man-err")
[ ! -s "$work/man-err" ] || { cat "$work/man-err" >&2; fail "man -l warns about the manual page"; }
version=$(/usr/bin/cabletest --version)
grep -qF "${version#cabletest }" <<<"$page" || fail "the manual page does not name version ${version#cabletest }"
for option in $(/usr/bin/cabletest --help | grep -o '^  --[a-z-]*'); do
  grep -qF -- "$option" <<<"$page" || fail "the manual page does not describe $option"
done
grep -qF '/usr/share/doc/cabletest/slots.md' <<<"$page" ||
  fail "the manual page does not point to the installed manual"
echo "package test: man -l reads the manual page; it describes every option of --help"

# The bash completion, as bash loads it: an option, the subcommand, a COM name
# and a fault switch.
# The replies are taken whole before they are matched: with pipefail, a grep
# -q that stops at the first match would fail the pipeline by SIGPIPE.
complete_line() {
  bash -c 'source /usr/share/bash-completion/completions/cabletest
           COMP_LINE=$1; COMP_POINT=${#1}; COMP_WORDBREAKS="\"'"'"'><=;|&(:"
           _cabletest; printf "%s\n" "${COMPREPLY[@]}"' _ "$1"
}
[ "$(complete_line 'cabletest --head')" = "--headless" ] || fail "no completion of --head"
grep -qx results <<<"$(complete_line 'cabletest res')" || fail "no completion of the results subcommand"
grep -qx -- --verdict <<<"$(complete_line 'cabletest results --verd')" || fail "no completion of results --verd"
[ "$(complete_line 'cabletest --device-port COM' | wc -l)" -eq 9 ] || fail "not nine COM names"
grep -qx 'tx,open=rts' <<<"$(complete_line 'cabletest --simulate=cut=tx,ope')" ||
  fail "no completion of a fault switch"
echo "package test: bash completes options, the subcommand, COM names and fault switches"

# A run from an empty folder, as a fresh user would start it: with a data
# folder of its own, so that the results file of whoever runs this test is
# neither read nor changed.
cd "$work"
export XDG_DATA_HOME="$work/data"
status=0
/usr/bin/cabletest --headless --simulate --no-sound --drive-c "$work/c" >out.txt 2>err.txt ||
  status=$?
cat out.txt
if [ "$status" -ne 0 ] || [ "$(tail -n 1 out.txt)" != "OK" ]; then
  cat err.txt >&2
  fail "the installed program's run ended with exit code $status"
fi
# A failing run: exit code 1 and "NG".
status=0
/usr/bin/cabletest --headless --simulate=cut=rx --items 1 --no-sound --drive-c "$work/c" \
  >out.txt 2>err.txt || status=$?
if [ "$status" -ne 1 ] || [ "$(tail -n 1 out.txt)" != "NG" ]; then
  fail "a cut wire gave exit code $status, not 1 with NG"
fi
echo "package test: installed program passed a good cable and failed a cut one"

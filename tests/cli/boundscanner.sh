#!/usr/bin/env bash
# A slot's bound scanner through the program: an emulated keyboard-like
# input device (umockdev: its device, its ioctls as libevdev asks them, and
# the keys it types as an evemu script) types labels; a scan the profile
# reads starts the slot's run with it ("scan to start"), one it does not
# read is said and starts nothing, a label that is not the cable's fails the
# run, and a scanner that is not there stops the station at start-up.
#   boundscanner.sh CABLETEST
set -uo pipefail
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
command -v umockdev-run >/dev/null || { echo "FAIL: umockdev-run is missing" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data HOME=$work
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0
unset QT_QPA_PLATFORM DISPLAY WAYLAND_DISPLAY
fail=0
failed() { echo "FAIL: $*" >&2; fail=1; }

# scan TEXT...: an evemu script typing each TEXT and Enter, as a scanner
# in its default US layout does (Shift for capitals).
scan() {
  local text t=1 i c code up
  declare -A codes=([1]=2 [2]=3 [3]=4 [4]=5 [5]=6 [6]=7 [7]=8 [8]=9 [9]=10 [0]=11 [-]=12
    [q]=16 [w]=17 [e]=18 [r]=19 [t]=20 [y]=21 [u]=22 [i]=23 [o]=24 [p]=25
    [a]=30 [s]=31 [d]=32 [f]=33 [g]=34 [h]=35 [j]=36 [k]=37 [l]=38
    [z]=44 [x]=45 [c]=46 [v]=47 [b]=48 [n]=49 [m]=50)
  key() { printf 'E: %d.%06d 0001 %04x %d\nE: %d.%06d 0000 0000 0\n' \
            $((t / 1000000)) $((t % 1000000)) "$1" "$2" $((t / 1000000)) $((t % 1000000)); t=$((t + 2000)); }
  echo "# EVEMU 1.2"
  for text in "$@"; do
    for ((i = 0; i < ${#text}; i++)); do
      c=${text:i:1}
      up=0
      [[ $c == [A-Z] ]] && up=1
      code=${codes[${c,,}]}
      ((up)) && key 42 1
      key "$code" 1
      key "$code" 0
      ((up)) && key 42 0
    done
    key 28 1
    key 28 0
  done
}

mkdir profiles
printf '[profile]\npart_number=QX7150-USB-A\nrevision=3\nitems=1\nsignals=rts\nlabel=^(QX[0-9]{8})$\n' \
  > profiles/QX.ini
station() {  # station SCANNER: a station of one slot whose cable is QX00012345
  printf '[station]\nname=line-3\nprofiles=profiles\nprofile=QX\nscan=required\nsettle_ms=0\n' > st.ini
  printf '[slot1]\ndevice=/dev/ttyS10\nconnect=/dev/ttyS11\nsimulate=usb-serial=QX00012345\nscanner=%s\n' \
    "$1" >> st.ini
}
# run_station EVEMU DB: the station until one run ended (a minute at most).
run_station() {
  timeout 60 umockdev-run -d "$here/scanner/scanner.umockdev" \
    -i /dev/input/event99="$here/scanner/scanner.ioctl" -e /dev/input/event99="$1" -- \
    "$bin" --config st.ini --headless --station --simulate=line=instant,wait-scale=0.1 --runs 1 \
    --results-db "sqlite:$work/$2" >out.txt 2>err.txt
}
stored() { "$bin" results --results-db "sqlite:$work/$1" --format csv | tail -n +2 | tr -d '\r'; }

station /dev/input/event99

# Scan to start: the slot's run starts with the scan, and its record has
# the label, passed.
scan QX00012345 > good.evemu
run_station good.evemu good.db || failed "scan to start: exit $?: $(cat err.txt)"
grep -qx '\[slot 1\] QX00012345 OK [0-9.]* s' out.txt || failed "scan to start: $(cat out.txt)"
rows=$(stored good.db)
[[ $rows == *",QX00012345" && $(wc -l <<<"$rows") == 1 ]] || failed "scan to start stored: $rows"
echo "ok: a scan starts the slot's run"

# A scan the pattern does not read starts nothing and is said; the next
# one, another cable's label, fails the run before item 0.
scan QX1 QX00012399 > two.evemu
run_station two.evemu two.db || failed "mismatch: exit $?: $(cat err.txt)"
grep -qxF "[slot 1] the label 'QX1' does not match the pattern ^(QX[0-9]{8})\$; scan it again" out.txt ||
  failed "unreadable scan not said: $(cat out.txt)"
grep -qx '\[slot 1\] QX00012345 NG [0-9.]* s: label: label QX00012399 but the chip reports QX00012345' out.txt ||
  failed "mismatch: $(cat out.txt)"
rows=$(stored two.db)
[[ $(wc -l <<<"$rows") == 1 && $rows == *",NG,"*"label QX00012399 but the chip reports QX00012345"*",QX00012399" ]] ||
  failed "mismatch stored: $rows"
echo "ok: an unreadable scan is asked again, a wrong label fails the run"

# A scanner that is not there: the station does not start.
station /dev/input/event98
run_station good.evemu none.db
code=$?
[[ $code == 2 ]] || failed "missing scanner: exit $code"
grep -qx 'cabletest: \[slot1\] scanner: /dev/input/event98: No such file or directory' err.txt ||
  failed "missing scanner: $(cat err.txt)"
echo "ok: a missing scanner stops the station at start-up"

# Without a window, a required scan needs every slot's scanner.
station ''
sed -i '/^scanner=$/d' st.ini
"$bin" --config st.ini --headless --station --simulate --runs 1 --results-db "sqlite:$work/none.db" \
  >out.txt 2>err.txt
code=$?
[[ $code == 2 ]] || failed "no scanner: exit $code"
grep -qx 'cabletest: \[station\] scan=required: \[slot1\] has no scanner=, and a station without a window reads labels only from its slots'"'"' scanners' err.txt ||
  failed "no scanner: $(cat err.txt)"
echo "ok: a headless station that requires scans needs each slot's scanner"
exit $fail

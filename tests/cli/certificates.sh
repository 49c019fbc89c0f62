#!/usr/bin/env bash
# Certificates through the real program, read back by poppler (pdftotext,
# pdfinfo, pdffonts) and zbar (zbarimg on the page pdftoppm renders): a run
# without a window writes one, a station file names the folder, a station's
# slots get one each from the station (none from their children), `results
# --certificate` writes one for a stored run, and a certificate that cannot
# be written is one line that leaves the verdict and the exit status alone.
#   certificates.sh CABLETEST
set -uo pipefail
bin=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data HOME=$work
unset DISPLAY WAYLAND_DISPLAY
sim=--simulate=line=instant,wait-scale=0.1
db=sqlite:$work/r.db
fail=0
bad() { echo "FAIL: $*" >&2; fail=1; }

# The id of the newest stored run.
newest() {
  "$bin" results --results-db "$db" --limit 1 --format json | sed -nE 's/.*"run_id": "([^"]*)".*/\1/p'
}

# check PDF RUN-ID SERIAL VERDICT [SHOWN]: the page as a customer's tools
# read it; SHOWN is the serial number as the page shows it (default SERIAL,
# as the file name has it).
check() {
  local pdf=$1 id=$2 serial=$3 verdict=$4 shown=${5:-$3} text
  [[ $(basename "$pdf") =~ ^${serial}_[0-9]{8}-[0-9]{6}_${verdict}\.pdf$ ]] || bad "file name $(basename "$pdf")"
  text=$(pdftotext -layout "$pdf" - | tr -s ' ')
  for field in "Test certificate" "Cable $shown" "Run id $id" "Station " "Started 20" \
               "Duration " "0 Check Port Open Status" "5 Check EEPROM Content"; do
    grep -qF -- "$field" <<<"$text" || bad "$pdf: no '$field' in: $text"
  done
  grep -qx "$verdict" <<<"$text" || bad "$pdf: no verdict $verdict"
  pdfinfo "$pdf" | grep -Eq '^Pages: +1$' || bad "$pdf: not one page"
  pdfinfo -meta "$pdf" | grep -q 'pdfaid:part="1" pdfaid:conformance="B"' || bad "$pdf: no PDF/A-1b claim"
  # Fonts there, and every one embedded.
  pdffonts "$pdf" | tail -n +3 | grep -q . || bad "$pdf: no fonts"
  pdffonts "$pdf" | tail -n +3 | awk '$(NF-4) != "yes" {exit 1}' || bad "$pdf: a font not embedded"
  pdftoppm -r 150 -png -singlefile "$pdf" "$work/page"
  [ "$(zbarimg -q --raw "$work/page.png" 2>/dev/null)" = "$id" ] || bad "$pdf: the QR code is not the run id $id"
}

# A run without a window: its certificate once its verdict shows.
out=$("$bin" --headless "$sim" --no-sound --results-db "$db" --certificate-dir "$work/certs" 2>"$work/err")
code=$?
[ $code = 0 ] && [ "$(tail -n 1 <<<"$out")" = OK ] || bad "the run did not pass ($code): $out"
[ -s "$work/err" ] && bad "a good certificate said: $(cat "$work/err")"
id=$(newest)
shopt -s nullglob
pdfs=("$work"/certs/*.pdf)
[ ${#pdfs[@]} = 1 ] || bad "expected one certificate, got ${#pdfs[@]}"
[ ${#pdfs[@]} -ge 1 ] && check "${pdfs[0]}" "$id" SIM00001 OK

# The station file names the folder, relative to itself; an NG run's
# certificate says NG.
mkdir -p "$work/st" "$work/elsewhere"
printf '[station]\nname=bench 2\ncertificates=out\n' >"$work/st/station.ini"
(cd "$work/elsewhere" && "$bin" --headless --simulate=line=instant,wait-scale=0.1,cut=tx,usb-serial=A/B:1 \
   --no-sound --config "$work/st/station.ini" --results-db "$db" >/dev/null 2>"$work/err")
code=$?
[ $code = 1 ] || bad "the NG run exited $code: $(cat "$work/err")"
id=$(newest)
pdfs=("$work"/st/out/*.pdf)
# A serial number's '/' and ':' never make a folder of the file name.
[ ${#pdfs[@]} = 1 ] && check "${pdfs[0]}" "$id" A-B-1 NG A/B:1 || bad "no certificate beside the station file: $(ls -R "$work/st")"
[ -z "$(ls "$work/elsewhere")" ] || bad "a certificate in the working folder"

# `results --certificate` for a stored run: to a named file, and refused
# for a run that is not there, in one line.
"$bin" results --results-db "$db" --certificate "$id" --out "$work/again.pdf" >"$work/said" 2>&1 ||
  bad "results --certificate failed: $(cat "$work/said")"
[ "$(cat "$work/said")" = "certificate of run $id written to $work/again.pdf" ] || bad "it said: $(cat "$work/said")"
# The page's text is read whole first: grep -q would end the pipe early,
# and pipefail would take pdftotext's broken pipe for a failure.
grep -q "Run id" <<<"$(pdftotext "$work/again.pdf" -)" || bad "results --certificate wrote no page"
"$bin" results --results-db "$db" --certificate 00000000-0000-0000-0000-000000000000 >"$work/said" 2>&1
code=$?
[ $code = 2 ] && [ "$(wc -l <"$work/said")" = 1 ] && grep -q "no run 00000000-0000-0000-0000-000000000000 in" "$work/said" ||
  bad "an unknown run: exit $code, said: $(cat "$work/said")"
"$bin" results --results-db "$db" --summary --out x >"$work/said" 2>&1
[ $? = 2 ] && grep -q -- "--out goes with --certificate" "$work/said" || bad "--out without --certificate: $(cat "$work/said")"

# A folder that cannot be made: one line naming the run and why; the verdict
# and the exit status stay the run's.
touch "$work/afile"
out=$("$bin" --headless "$sim" --no-sound --results-db "$db" --certificate-dir "$work/afile/x" 2>"$work/err")
code=$?
id=$(newest)
[ $code = 0 ] && [ "$(tail -n 1 <<<"$out")" = OK ] || bad "an unwritable folder changed the run: exit $code, $out"
[ "$(cat "$work/err")" = "cabletest: the certificate of run $id was not made: cannot make the certificates folder $work/afile/x: Not a directory" ] ||
  bad "an unwritable folder said: $(cat "$work/err")"
# Without a results database nothing is stored to make one from: said at
# the start, before a run.
"$bin" --headless "$sim" --no-sound --results-db none --certificate-dir "$work/c2" >"$work/said" 2>&1
code=$?
[ $code = 2 ] && [ "$(wc -l <"$work/said")" = 1 ] && grep -q "results-db none" "$work/said" || bad "--results-db none: exit $code, $(cat "$work/said")"

# The one-pair window makes its own, once the verdict shows (a cable that
# arrives starts the run: auto_start).
printf '[station]\nauto_start=true\ncertificates=win\n' >"$work/win.ini"
QT_QPA_PLATFORM=offscreen "$bin" --simulate=line=instant,wait-scale=0.1,plug-after=300 --no-sound \
  --config "$work/win.ini" --results-db "$db" >"$work/win.log" 2>&1 &
pid=$!
for ((i = 0; i < 100; i++)); do
  pdfs=("$work"/win/*.pdf)
  [ ${#pdfs[@]} -ge 1 ] && break
  sleep 0.2
done
kill -TERM $pid
wait $pid || bad "the window ended with $?: $(cat "$work/win.log")"
[ ${#pdfs[@]} = 1 ] && check "${pdfs[0]}" "$(newest)" SIM00001 OK || bad "the window made no certificate: $(cat "$work/win.log")"

# A station of two slots: one certificate per run, made by the station
# from the stored record (its children make none of their own).
cat >"$work/station.ini" <<'INI'
[station]
certificates=slots
[slot1]
device=socket:sim-1
connect=/dev/sim-1
simulate=line=instant,wait-scale=0.1
[slot2]
device=socket:sim-2
connect=/dev/sim-2
simulate=line=instant,wait-scale=0.1,usb-serial=B0002
INI
"$bin" --headless --station --simulate --runs 2 --config "$work/station.ini" --results-db "$db" >"$work/station.out" 2>&1 ||
  bad "the station failed: $(cat "$work/station.out")"
pdfs=("$work"/slots/*.pdf)
[ ${#pdfs[@]} = 2 ] || bad "two runs, ${#pdfs[@]} certificates: $(ls "$work/slots")"
for pdf in "${pdfs[@]}"; do
  slot_id=$(pdftotext "$pdf" - | grep -oE '[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}' | head -n 1)
  serial=$(basename "$pdf" | cut -d_ -f1)
  check "$pdf" "$slot_id" "$serial" OK
  grep -Eq '^Slot +[12]\b' <<<"$(pdftotext -layout "$pdf" -)" || bad "$pdf names no slot"
done
grep -q "certificate" "$work/station.out" && bad "the station said: $(cat "$work/station.out")"

# The station window makes its slots' certificates itself: no maker runs
# (strace sees every program started).
sed -i 's/^certificates=slots$/certificates=tiles\nauto_start=true/' "$work/station.ini"
QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 \
  strace -f -qq -e trace=execve -o "$work/tiles.log" \
  "$bin" --simulate --config "$work/station.ini" --results-db "$db" >"$work/tiles.out" 2>&1 &
tracer=$!
for ((i = 0; i < 150; i++)); do
  pdfs=("$work"/tiles/*.pdf)
  [ ${#pdfs[@]} -ge 2 ] && break
  sleep 0.2
done
kill -TERM "$(head -n 1 "$work/tiles.log" | awk '{print $1}')"
wait $tracer
[ ${#pdfs[@]} = 2 ] || bad "the station window made ${#pdfs[@]} certificates: $(cat "$work/tiles.out")"
for pdf in "${pdfs[@]}"; do grep -q "^Slot" <<<"$(pdftotext "$pdf" -)" || bad "$pdf names no slot"; done
makers=$(grep -cE 'execve\(.*"--certificate"' "$work/tiles.log" || true)
[ "$makers" = 0 ] || bad "the station window started $makers certificate makers"
# The station window asked to exit while a slot runs: the run ends
# cancelled and the window exits as soon as it has; its certificate is
# made before the window goes, never dropped.
cat >"$work/quit.ini" <<'INI'
[station]
certificates=quit
auto_start=true
[slot1]
device=socket:sim-1
connect=/dev/sim-1
INI
QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 \
  "$bin" --simulate --config "$work/quit.ini" --results-db "$db" >"$work/quit.out" 2>&1 &
window=$!
for ((i = 0; i < 150; i++)); do
  pgrep -P $window -f -- '--slot 1' >/dev/null && break
  sleep 0.1
done
sleep 0.5
kill -TERM $window
wait $window
pdfs=("$work"/quit/*.pdf)
[ ${#pdfs[@]} = 1 ] && [[ ${pdfs[0]} == *_cancelled.pdf ]] ||
  bad "the window asked to exit mid-run made ${#pdfs[@]} certificates: $(ls "$work/quit"), said: $(cat "$work/quit.out")"
[ $fail = 0 ] && echo "ok: certificates"
exit $fail

#!/usr/bin/env bash
# End-to-end tests of the main window: the real program on an Xvfb display,
# Start pressed with real X input (XTEST key events to the focused window),
# and the outcome read from screenshots of the window, the --report file and
# the --trace file.
#
#   tests/e2e/window.sh CABLETEST RESOURCES TEXTWIDTH OUTDIR
#
# CABLETEST is the program, RESOURCES the folder of the status pictures
# (src/resources), TEXTWIDTH the helper built from textwidth.cpp, OUTDIR the
# folder the screenshots, reports, traces and the program's output go to; it
# is emptied first. Every check that fails prints a line starting "FAIL:"; the
# script ends with status 1 when any did.
#
# Cases:
#   1. good cable: the idle window first (no pictures, no verdict), then one
#      run: the magnifying glass while it runs, six ticks and a green "OK" at
#      the end, and every caption drawn whole, at the end and while it runs;
#   2. a cut data wire: a cross in the baud-rate box and a red "NG";
#   3. the report file of the window: a second run appends a second line.
# Screenshots kept: good-idle.png, good-running-N.png (the first capture with the
# magnifying glass), good-ok.png, good-second.png, cut-idle.png,
# cut-running-1.png, cut-ng.png, and any capture taken during a run that failed a check.
set -uo pipefail

if [ $# -ne 4 ]; then
    echo "usage: $0 CABLETEST RESOURCES TEXTWIDTH OUTDIR" >&2
    exit 2
fi

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
under_xvfb CABLETEST_E2E_XVFB 1024x768x24 xauth -- "$0" "$@"

bin=$1 resources=$2 textwidth=$3 out=$4
need_tools xdotool import convert compare
[ -x "$bin" ] || { echo "FAIL: no program at $bin" >&2; exit 1; }
[ -x "$textwidth" ] || { echo "FAIL: no textwidth helper at $textwidth" >&2; exit 1; }
enter_outdir "$out"

# ------------------------------------------------------------------ geometry
# Canvas coordinates, as the window places its controls (src/app/frmMain.cpp).
readonly CANVAS_W=572 CANVAS_H=320
readonly BOX_X=16 BOX_TOP=16 BOX_STEP=31 # status boxes: 32 x 32 at (16, 16 + 31 i)
readonly CHECK_X=48 CHECK_TOP=16 CHECK_STEP=32 CHECK_W=353 CHECK_H=25
readonly BEVEL2_X=428 BEVEL2_Y=84 BEVEL2_W=125 BEVEL2_H=97 # the frame around the verdict

# A caption must end this many background columns before its limit, and its
# width on screen may differ this much from the same text drawn here.
readonly MARGIN=2 WIDTH_TOLERANCE=2
# A pixel is ink when it is farther than this from the background colour
# (ImageMagick's -fuzz: root mean square over the channels, of full scale).
readonly INK_FUZZ=10%

# ------------------------------------------------------------------ the program
pid='' wid='' win_x='' win_y='' canvas_y=''

stop_program() {
    stop_process "$pid"
    pid=
}
trap stop_program EXIT

# start_program NAME ARGS...: starts the program with NAME.jsonl as its
# report and NAME.trace.jsonl as its trace, waits for its window and keeps
# the window as first painted in NAME-idle.png.
start_program() {
    local name=$1
    shift
    mkdir -p drive-c
    "$bin" --drive-c "$out/drive-c" --no-sound --report "$out/$name.jsonl" \
        --trace "$out/$name.trace.jsonl" "$@" >>app.log 2>&1 &
    pid=$!
    find_window "$pid"
    case $? in
        1) die "the program ($*) ended before showing its window" ;;
        2) die "no visible window titled \"Cable Test Program\" within 10 s" ;;
    esac
    # shellcheck disable=SC2034 # SCREEN is set by the eval and not needed
    local X Y WIDTH HEIGHT SCREEN
    eval "$(xdotool getwindowgeometry --shell "$wid")"
    # The menu bar lies above the canvas; the canvas fills the rest.
    [ "$WIDTH" -eq "$CANVAS_W" ] || die "window is $WIDTH px wide, expected $CANVAS_W"
    canvas_y=$((HEIGHT - CANVAS_H))
    if [ "$canvas_y" -lt 0 ] || [ "$canvas_y" -gt 60 ]; then
        die "window is $HEIGHT px high: no room for a $CANVAS_H px canvas under a menu bar"
    fi
    win_x=$X win_y=$Y
    settle "$name-idle.png"
}

# shot FILE: the window as the screen shows it.
shot() {
    import -window root -crop "${CANVAS_W}x$((canvas_y + CANVAS_H))+$win_x+$win_y" +repage "$1" ||
        die "cannot capture the screen"
}

# settle FILE: captures until two captures in a row are the same (the window
# has painted everything it had queued), at most 10 s.
settle() {
    local i
    shot "$1"
    for i in $(seq 40); do
        sleep 0.25
        shot settle.tmp.png
        if [ "$(compare -metric AE "$1" settle.tmp.png null: 2>&1)" = 0 ]; then
            rm -f settle.tmp.png
            return
        fi
        mv settle.tmp.png "$1"
    done
    die "the window kept changing for 10 s"
}

# press_start: gives the window the X input focus and types Return through
# XTEST, as a keyboard would.
press_start() {
    timeout 10 xdotool windowfocus --sync "$wid" || die "cannot give the window the focus"
    xdotool key Return || die "xdotool key Return failed"
}

lines() { if [ -f "$1" ]; then wc -l <"$1"; else echo 0; fi; }

# ------------------------------------------------------------------ pixels
BG=''
# rgn X Y W H: an ImageMagick crop geometry for a canvas rectangle.
rgn() { echo "$3x$4+$1+$(($2 + canvas_y))"; }

# ink_runs IMG X Y W H: the column runs ("first-last" ...) of the rectangle
# that hold ink, counted from its left edge.
ink_runs() {
    convert "$1" -crop "$(rgn "$2" "$3" "$4" "$5")" +repage -alpha off \
        -fuzz "$INK_FUZZ" -fill white -opaque "$BG" -fuzz 0 -fill black +opaque white \
        -scale "${4}x1!" -depth 8 txt:- |
        awk -F'[,:() ]+' 'NR > 1 { x = $1; ink = $4 < 255 }
            NR > 1 && ink && !on { s = x; on = 1 }
            NR > 1 && !ink && on { printf "%d-%d ", s, x - 1; on = 0 }
            END { if (on) printf "%d-%d ", s, x }'
}

# colour_count IMG X Y W H COLOUR: pixels of the rectangle near COLOUR.
colour_count() {
    convert "$1" -crop "$(rgn "$2" "$3" "$4" "$5")" +repage -alpha off \
        -fuzz 10% -fill white -opaque "$6" -fuzz 0 -fill black +opaque white \
        -format '%[fx:round(w*h*mean)]' info:
}

# ------------------------------------------------------------------ status boxes
# The references: each picture drawn over the canvas colour as the window
# draws it, and the bare canvas for a box that shows nothing.
make_references() {
    BG=$(convert "$1" -format "%[pixel:p{2,$((canvas_y + 2))}]" info:)
    convert -size 32x32 "xc:$BG" ref-idle.png
    local name
    for name in passed failed testing; do
        convert -size 32x32 "xc:$BG" "$resources/$name.xpm" -composite "ref-$name.png" ||
            die "cannot draw $resources/$name.xpm"
    done
}

picture_name() {
    case $1 in
        passed) echo tick ;; failed) echo "red cross" ;;
        testing) echo "magnifying glass" ;; idle) echo "nothing" ;;
    esac
}

# box_shows IMG I STATE: true when status box I shows the picture of STATE.
# A box matches when at most 4 of its 1024 pixels differ by more than 5 %;
# the pictures differ from each other and from the bare box in 100 or more.
box_shows() {
    convert "$1" -crop "$(rgn $BOX_X $((BOX_TOP + BOX_STEP * $2)) 32 32)" +repage box.tmp.png
    local ae
    ae=$(compare -fuzz 5% -metric AE box.tmp.png "ref-$3.png" null: 2>&1)
    [ "${ae%%.*}" -le 4 ] 2>/dev/null
}

# check_boxes IMG STATE0 ... STATE5
check_boxes() {
    local img=$1 i state seen s
    shift
    for i in 0 1 2 3 4 5; do
        state=$1
        shift
        box_shows "$img" "$i" "$state" && continue
        seen="no known picture"
        for s in passed failed testing idle; do
            box_shows "$img" "$i" "$s" && seen=$(picture_name "$s")
        done
        fail "$img: status box $((i + 1)) should show $(picture_name "$state"), shows $seen"
    done
}

# ------------------------------------------------------------------ captions
# A caption cut off by its control is found two ways, from the ink columns of
# the strip the caption may use (the control's left edge to its right edge,
# or for a label sized to its text, to the next control):
#   - a cut through a glyph leaves ink in the last columns of the strip, so
#     the ink must end MARGIN background columns before the limit (and, for a
#     caption centred in a frame, start MARGIN columns after its left edge);
#   - a cut between two glyphs or words leaves a clean end, so the caption's
#     width is compared with the same text drawn whole by Qt on this display
#     (textwidth.cpp): a lost glyph, 3 px or more, makes it narrower by more
#     than WIDTH_TOLERANCE. The tolerance covers the faint edge columns that
#     count as ink or not depending on the text's colour (grey when disabled).
# Leading runs of the strip that are not text (a check box's indicator, a
# button's icon) are left out of the width.
#
# A reference is "FAMILY|SIZE|WEIGHT|TEXT" as textwidth reads it. The window
# asks for "MS Sans Serif" and maps it to Liberation Sans; the verdict asks
# for "Time News Roman" (sic), which fontconfig answers with some other face.
declare -A TEXT_WIDTH
# measure REFERENCE...: measures the references not measured yet, at once.
measure() {
    local ref todo=() widths=() i family size weight text
    for ref in "$@"; do [ -n "${TEXT_WIDTH[$ref]:-}" ] || todo+=("$ref"); done
    [ ${#todo[@]} -gt 0 ] || return 0
    mapfile -t widths < <(for ref in "${todo[@]}"; do
        IFS='|' read -r family size weight text <<<"$ref"
        printf '%s\t%s\t%s\t%s\n' "$family" "$size" "$weight" "$text"
    done | "$textwidth" 2>>app.log)
    for i in "${!todo[@]}"; do
        [ "${widths[i]:--1}" -ge 0 ] || die "textwidth cannot measure ${todo[i]}"
        TEXT_WIDTH[${todo[i]}]=${widths[i]}
    done
}
describe() { # REFERENCE
    local family size weight text
    IFS='|' read -r family size weight text <<<"$1"
    echo "\"$text\" ($family $size $weight)"
}

# check_caption IMG WHAT X Y W H SKIP ALIGN REFERENCE...
#   ALIGN left or centre. The width must match one of the references (more
#   than one where a capture may show any caption the run set).
check_caption() {
    local img=$1 what=$2 x=$3 y=$4 w=$5 h=$6 skip=$7 align=$8
    shift 8
    local runs
    read -ra runs <<<"$(ink_runs "$img" "$x" "$y" "$w" "$h")"
    if [ ${#runs[@]} -le "$skip" ]; then
        fail "$img: $what: no caption drawn in ${w}x$h at ($x, $y)"
        return
    fi
    local first=${runs[0]%-*} last=${runs[-1]#*-} text_first=${runs[$skip]%-*}
    if [ "$last" -gt $((w - 1 - MARGIN)) ]; then
        fail "$img: $what: ink reaches x=$((x + last)), the control ends at x=$((x + w)): caption clipped"
    fi
    if [ "$align" = centre ] && [ "$first" -lt "$MARGIN" ]; then
        fail "$img: $what: ink starts at x=$((x + first)), the frame starts at x=$x: caption clipped"
    fi
    local got=$((last - text_first + 1)) ref want widths=()
    measure "$@"
    for ref in "$@"; do
        want=${TEXT_WIDTH[$ref]}
        [ $((got - want)) -ge -$WIDTH_TOLERANCE ] && [ $((got - want)) -le $WIDTH_TOLERANCE ] &&
            return
        widths+=("$want")
    done
    if [ $# -eq 1 ]; then
        fail "$img: $what: the caption is $got px wide on screen, $(describe "$1") is $want px: cut off or a different face"
    else
        fail "$img: $what: the caption is $got px wide on screen; the captions the run set for it are $(printf '%s\n' "${widths[@]}" | sort -nu | tr '\n' ' ')px wide in the regular or the bold face: cut off or a different face"
    fi
}

readonly SANS="Liberation Sans|16px|regular" BOLD="Liberation Sans|16px|bold"
readonly IDLE_CAPTIONS=("Check Port Open Status" "Check All BaudRate Settings"
    "Check All Size, Parity, Stop bits Settings" "Check Signal Events"
    "Check Port Close Status" "Check EEPROM Content")

# check_item_caption IMG K REFERENCE...: the caption of item K's check box.
check_item_caption() {
    local img=$1 k=$2
    shift 2
    check_caption "$img" "item $((k + 1)) check box" $CHECK_X $((CHECK_TOP + CHECK_STEP * k)) \
        $CHECK_W $CHECK_H 1 left "$@"
}

check_idle_captions() { # IMG
    local k
    for k in 0 1 2 3 4 5; do check_item_caption "$1" $k "$SANS|${IDLE_CAPTIONS[k]}"; done
}

# The captions that never change, with the strip each may use.
check_fixed_captions() {
    local img=$1
    check_caption "$img" "Device Port label" 418 10 78 14 0 left "Liberation Sans|11px|regular|Device Port:" # to Connect With
    check_caption "$img" "Connect With label" 496 10 76 14 0 left "Liberation Sans|11px|regular|Connect With:" # to the window edge
    check_caption "$img" "Check Result label" 456 64 116 14 0 left "Liberation Sans|11px|regular|Check Result"
    # The progress labels may use the left column (up to x 409, the bars' end).
    check_caption "$img" "Current Session Progress label" 8 207 401 18 0 left "Liberation Sans|13px|bold|Current Session Progress"
    check_caption "$img" "Total Progress label" 8 251 401 18 0 left "Liberation Sans|13px|bold|Total Progress"
    # Buttons: icon and caption centred inside the 3 px frame.
    check_caption "$img" "Start button" 435 195 115 39 1 centre "$SANS|&Start"
    check_caption "$img" "Stop button" 435 251 115 39 1 centre "$SANS|S&top"
}

# check_verdict IMG TEXT COLOUR OTHER NAME: TEXT drawn in COLOUR (called
# NAME) inside its frame, with no pixel of the OTHER verdict's colour. An
# empty TEXT: no verdict at all.
check_verdict() {
    local img=$1 text=$2 colour=$3 other=$4 name=$5
    local x=$((BEVEL2_X + 2)) y=$((BEVEL2_Y + 2)) w=$((BEVEL2_W - 4)) h=$((BEVEL2_H - 4))
    if [ -z "$text" ]; then
        [ -z "$(ink_runs "$img" $x $y $w $h)" ] || fail "$img: a verdict is shown before any run"
        return
    fi
    local n stray
    n=$(colour_count "$img" $x $y $w $h "$colour")
    stray=$(colour_count "$img" $x $y $w $h "$other")
    # A 64 px bold two-letter word fills well over 1500 pixels.
    [ "$n" -ge 1500 ] || fail "$img: the verdict has $n $name pixels, expected \"$text\" in $name (1500 or more)"
    [ "$stray" -le 10 ] || fail "$img: the verdict area has $stray pixels of the other verdict's colour"
    check_caption "$img" "verdict" $x $y $w $h 0 centre "Time News Roman|48pt|bold|$text"
}

readonly GREEN="rgb(0,128,0)" RED="rgb(255,0,0)"

# ------------------------------------------------------------------ the trace
# The trace holds one JSON object a line with sorted keys, e.g.
#   {"ev":"caption","item":1,"t":104,"text":"BaudRate: 9600 bps testing..."}
#   {"bold":true,"color":"red","ev":"font","item":1,"t":104}
trace_captions() { # TRACE K: every caption item K had, once each
    sed -n "s/^{\"ev\":\"caption\",\"item\":$2,.*\"text\":\"\(.*\)\"}\$/\1/p" "$1" | sort -u
}
trace_last_caption() { # TRACE K
    sed -n "s/^{\"ev\":\"caption\",\"item\":$2,.*\"text\":\"\(.*\)\"}\$/\1/p" "$1" | tail -1
}
trace_last_bold() { # TRACE K: true or false
    sed -n "s/^{\"bold\":\([a-z]*\),.*\"ev\":\"font\",\"item\":$2,.*/\1/p" "$1" | tail -1
}

# check_run_captures NAME N FRAMES: the captures taken during run N, with
# the captions the trace says the run set: each item caption must be one of
# them, drawn whole, in the regular or the bold face (a step's caption is
# bold). The first capture that fails is kept and reported; the later ones
# would mostly repeat it.
check_run_captures() {
    local name=$1 n=$2 frames=$3 k text img i before refs refs_list
    local -a item_refs
    for k in 0 1 2 3 4 5; do
        refs=
        while IFS= read -r text; do
            refs+="$SANS|$text"$'\n'"$BOLD|$text"$'\n'
        done < <(trace_captions "$name.trace.jsonl" $k)
        [ -n "$refs" ] || fail "$name.trace.jsonl: no caption of item $((k + 1))"
        item_refs[k]=$refs
    done
    before=$failures
    for ((i = 1; i <= frames; i++)); do
        img=$name-run$n-frame$i.png
        if [ "$failures" -eq "$before" ]; then
            for k in 0 1 2 3 4 5; do
                mapfile -t refs_list < <(printf '%s' "${item_refs[k]}")
                check_item_caption "$img" $k "${refs_list[@]}"
            done
            [ "$failures" -eq "$before" ] || continue
        fi
        rm -f "$img"
    done
}

# watch_run NAME N: after Start, captures the window until NAME.jsonl holds
# N lines (the end of the run, at most 120 s). The run must show the
# magnifying glass in some box within 20 s: proof that the key press started
# it. The captures are checked afterwards by check_run_captures.
watch_run() {
    local name=$1 n=$2 frame=0 seen_testing=0 k img
    local start_by=$((SECONDS + 20)) end_by=$((SECONDS + 120))
    while [ "$(lines "$name.jsonl")" -lt "$n" ]; do
        kill -0 "$pid" 2>/dev/null || die "the program ended during a run"
        [ $seen_testing = 1 ] || [ $SECONDS -lt $start_by ] ||
            die "no box showed the magnifying glass within 20 s of Return ($frame captures): the run did not start"
        [ $SECONDS -lt $end_by ] || die "no report line $n within 120 s: the run did not end"
        frame=$((frame + 1))
        img=$name-run$n-frame$frame.png
        shot "$img"
        if [ $seen_testing = 0 ]; then
            for k in 0 1 2 3 4 5; do
                if box_shows "$img" "$k" testing; then
                    seen_testing=1
                    cp "$img" "$name-running-$n.png"
                    break
                fi
            done
        fi
        sleep 0.1
    done
    [ $seen_testing = 1 ] ||
        die "the run ended, but in $frame captures no box showed the magnifying glass"
    echo "run $n: $frame captures, magnifying glass seen ($name-running-$n.png)"
    check_run_captures "$name" "$n" "$frame"
}

# ------------------------------------------------------------------ the report
check_report_line() { # FILE N VERDICT
    local line verdict
    line=$(sed -n "${2}p" "$1")
    [[ "$line" == "{"*"}" ]] || fail "$1 line $2 is not one JSON object: ${line:0:80}"
    verdict=$(grep -o '"verdict": *"[A-Z]*"' <<<"$line" | grep -o '[A-Z]*"$' | tr -d '"')
    [ "$verdict" = "$3" ] || fail "$1 line $2: verdict \"$verdict\", expected \"$3\""
}

# ================================================================== case 1
echo "case 1: good cable"
start_program good --simulate
make_references good-idle.png
# Before any run: no pictures and no verdict, so the checks below see what
# the run drew.
check_boxes good-idle.png idle idle idle idle idle idle
check_verdict good-idle.png "" "$GREEN" "$RED" green
check_idle_captions good-idle.png
check_fixed_captions good-idle.png
[ "$(lines good.jsonl)" -eq 0 ] || fail "good.jsonl has lines before any run"

press_start
watch_run good 1
settle good-ok.png
check_boxes good-ok.png passed passed passed passed passed passed
check_verdict good-ok.png OK "$GREEN" "$RED" green
check_idle_captions good-ok.png
check_fixed_captions good-ok.png
check_report_line good.jsonl 1 OK

# ================================================================== case 3
# The same window, Start pressed once more after the first run ended: the
# report gains a second line and keeps the first as it was.
echo "case 3: a second run appends to the report"
first=$(sed -n 1p good.jsonl)
press_start
watch_run good 2
settle good-second.png
n=$(lines good.jsonl)
[ "$n" -eq 2 ] || fail "good.jsonl holds $n lines after two runs, expected 2"
[ "$(sed -n 1p good.jsonl)" = "$first" ] || fail "good.jsonl: the second run changed the first line"
[ "$(sed -n 2p good.jsonl)" != "$first" ] || fail "good.jsonl: the second line repeats the first run's report"
check_report_line good.jsonl 2 OK
check_boxes good-second.png passed passed passed passed passed passed
check_verdict good-second.png OK "$GREEN" "$RED" green
stop_program

# ================================================================== case 2
# The data wire to the device cut: the baud-rate item fails, the remaining
# items of its group are skipped, port close and EEPROM still run.
echo "case 2: cut data wire"
start_program cut --simulate=cut=tx
press_start
watch_run cut 1
settle cut-ng.png
check_boxes cut-ng.png passed failed idle idle passed passed
check_verdict cut-ng.png NG "$RED" "$GREEN" red
# The failed item keeps the (bold) caption of the step that failed: each
# caption is checked against the last text and face the trace gave it.
for k in 0 1 2 3 4 5; do
    face=$SANS
    [ "$(trace_last_bold cut.trace.jsonl $k)" = true ] && face=$BOLD
    check_item_caption cut-ng.png $k "$face|$(trace_last_caption cut.trace.jsonl $k)"
done
check_report_line cut.jsonl 1 NG
stop_program

rm -f box.tmp.png
if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed; screenshots in $out" >&2
    exit 1
fi
echo "all checks passed; screenshots in $out"

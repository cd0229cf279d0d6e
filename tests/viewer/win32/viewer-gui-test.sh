#!/usr/bin/env bash
# Drives TesselClient under Wine on a virtual X display: rows from today's log file, filter
# and Apply, the search box and the keyboard, header sorting and its arrow, export through the
# save dialog, columns that fit and the header's menu, the details dialog and copying rows,
# following the end of the list, the day selector, the About dialog, hiding to the tray, the
# restore message and a second start, the status text following a service installed, started
# and stopped under the collector's name, the widths, column order, hidden columns and
# placement a second start takes over from the first, and a dark colour scheme.
#
# viewer-gui-test.sh CLIENT.exe PROBE.exe SERVICE-STUB.exe WORKDIR ARTIFACTDIR
# Uses its own Wine prefix (WORKDIR/wine10-prefix), its own wineserver and an Xvfb on the
# first free display of :91..:94; stops all of them on exit.
set -uo pipefail
CLIENT=$1 PROBE=$2 STUB=$3 WORK=$4 ARTIFACTS=$5
mkdir -p "$WORK" "$ARTIFACTS"
export WINEPREFIX="$WORK/wine10-prefix" WINEDEBUG=-all
unset WINELOADERNOEXEC
T0=$(date +%s)
log() { echo "[$(($(date +%s) - T0))s] $*"; }
. "$(dirname "$0")/../../support/wine-lib.sh"
# After 1500 seconds the remaining checks fail at once, so the script always ends, and cleans
# up, well inside ctest's timeout.
CHECK_DEADLINE=1500
# probe ARGS...: the probe's output, CRs stripped; never waits longer than 30 s
probe() { timeout 30 wine "$PROBE" "$@" 2>/dev/null | tr -d '\r'; }
# until_eq EXPECTED ARGS...: polls a probe command until it prints EXPECTED (30 s at most)
until_eq() {
    local want=$1 got="" end=$((SECONDS + 30))
    shift
    while [ $SECONDS -lt $end ]; do
        got=$(probe "$@")
        [ "$got" = "$want" ] && return 0
        sleep 0.25
    done
    echo "    probe $* gave '$got', wanted '$want'"
    return 1
}

# until_dialog TEXT: polls until a dialog of the viewer shows TEXT (30 s at most)
until_dialog() {
    local end=$((SECONDS + 30))
    while [ $SECONDS -lt $end ]; do
        probe dialog | grep -qF -- "$1" && return 0
        sleep 0.5
    done
    echo "    no dialog with '$1'"
    return 1
}

# ---------------------------------------------------------------- display
if ! start_display 91 92 93 94; then
    echo "no free X display among :91..:94"
    exit 1
fi
log "Xvfb on $DISPLAY (pid $XVFB_PID)"

cleanup() {
    set +e
    timeout 30 wineserver -k >/dev/null 2>&1
    kill "$XVFB_PID" 2>/dev/null
    wait "$XVFB_PID" 2>/dev/null
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# ---------------------------------------------------------------- wine prefix
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$WINEPREFIX"
    timeout 300 wineboot -i >"$WORK/wineboot.log" 2>&1 </dev/null
    timeout 120 wineserver -w
    cp /usr/share/wine/fonts/*.ttf "$WINEPREFIX/drive_c/windows/Fonts/" 2>/dev/null
    # one virtual desktop with a taskbar and a notification area
    timeout 30 wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d shell /f >/dev/null 2>&1
    timeout 30 wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v shell /d 1280x800 /f \
        >/dev/null 2>&1
    timeout 120 wineserver -w
    log "prefix created"
fi
# a persistent session; its helpers must not hold our output open
timeout 30 wineserver -p </dev/null >>"$WORK/wineserver.log" 2>&1
timeout 120 wine wineboot </dev/null >>"$WORK/wineserver.log" 2>&1
log "wine session up"

# no collector service to begin with, and nothing remembered from an earlier run
probe service stop TesselServer >/dev/null
probe service delete TesselServer >/dev/null
timeout 30 wine reg delete 'HKCU\Software\Corvane\Tessel Viewer' /f >/dev/null 2>&1

# ---------------------------------------------------------------- today's log file
DAY=$(probe weekday)
STORE="$WINEPREFIX/drive_c/ProgramData/Corvane/Tessel"
mkdir -p "$STORE"
rm -f "$STORE"/*.log
LOGFILE="$STORE/Tessel.$DAY.log"
crlf() { printf '%s\r\n' "$@"; }
crlf '<11>Mar  5 07:08:09 alpha app[9]: disk failure on sda' \
     '<14>Mar  5 07:08:10 Beta app[10]: user logged in' \
     '<13>Mar  5 07:08:11 gamma cron[1234]: job started' \
     '<12>Mar  5 07:08:12 alpha app[9]: low memory' \
     '<163>1 2024-03-05T07:08:13.500Z delta svc 77 ID47 [ex@1 a="b"] - structured, with comma' \
     '<27>Mar  5 07:08:14 epsilon kernel: link down' \
     'not a syslog line' \
     '<999>oops' >"$LOGFILE"
log "wrote $LOGFILE"

# ---------------------------------------------------------------- the viewer
echo "== main window"
wine "$CLIENT" >"$WORK/client.log" 2>&1 </dev/null &
check "window appears with its title" until_eq "Corvane Tessel Viewer" title
# 480 high, and wide enough for every column on this 1280x800 screen
client_ok() {
    local w h
    IFS=x read -r w h <<<"$(probe client)"
    echo "    client area ${w}x$h"
    [ "$h" = 480 ] && [ "$w" -ge 800 ] && [ "$w" -le 1280 ]
}
check "client area 480 high, at least 800 wide" client_ok
FIRST_CLIENT=$(probe client)
check "rows of today's file appear" until_eq 8 count
# all_columns_fit: the nine widths fit the room the list shows, and no horizontal scroll bar
all_columns_fit() {
    local cols
    cols=$(probe columns)
    echo "    widths and room: $cols"
    read -r c0 c1 c2 c3 c4 c5 c6 c7 c8 _ room <<<"$cols"
    [ $((c0 + c1 + c2 + c3 + c4 + c5 + c6 + c7 + c8)) -le "$room" ] && [ "$(probe hscroll)" = 0 ]
}
check "every column in view at the first size (PID, Process too)" all_columns_fit
check "Msg ID wide enough for its caption" \
    test $(($(probe textwidth 'Msg ID') + 12)) -le "$(probe colwidth 5)"
check "no collector service: not installed" until_eq 1 status
ROWS=$(probe rows)
echo "$ROWS" | sed 's/^/    /'
check "decoded row: host, text, severity, facility, PID, process" \
    grep -qx '.* | alpha | disk failure on sda | ERROR | USER |  |  | 9 | app' <<<"$ROWS"
check "RFC 5424 row: dash and blank gone, comma kept, msg id and data" \
    grep -q '| delta | structured, with comma | ERROR | LOCAL4 | ID47 | \[ex@1 a="b"\] | 77 | svc$' <<<"$ROWS"
check "line without a header: a row of the relaxed parser's fallback" \
    grep -q ' |  | not a syslog line | NOTICE | USER |  |  |  | $' <<<"$ROWS"
check "undecodable line: error row with the parse error alone" \
    grep -qx ' |  | Tessel message too short ("<999>oops") |  |  |  |  |  | ' <<<"$ROWS"

probe select 2 >/dev/null
check "a row selected" until_eq 2 selected
crlf '<15>Mar  5 07:08:15 zeta app[3]: appended one' \
     '<11>Mar  5 07:08:16 zeta app[3]: appended two' >>"$LOGFILE"
check "lines appended later are read on the next tick" until_eq 10 count
check "the selection stays where it was" until_eq 2 selected

echo "== filter"
probe level min 3 >/dev/null
probe level max 3 >/dev/null
probe apply >/dev/null
check "Error..Error and Apply: the ERROR rows and the error row" until_eq 5 count
ROWS=$(probe rows)
check "rows after Apply are ERROR rows or the error row" \
    test "$(grep -vc -e '| ERROR |' -e '^ |  | ' <<<"$ROWS")" = 0
probe level min 7 >/dev/null
DIALOG=$(probe dialog)
echo "$DIALOG" | sed 's/^/    /'
check "From > To: the error message comes up" \
    grep -q 'Minimum severity level cannot be greater than the maximum severity level!' <<<"$DIALOG"
probe press 1 >/dev/null
check "message closed with OK" bash -c "timeout 30 wine '$PROBE' nodialog >/dev/null 2>&1"
check "Apply disabled while the range is invalid" until_eq 0 applyenabled
probe level max 7 >/dev/null
check "a valid range enables Apply again" until_eq 1 applyenabled
probe level min 0 >/dev/null
probe apply >/dev/null
check "full range and Apply: all rows again" until_eq 10 count

echo "== quick filter"
check "panel 1: shown / total and errors" until_eq "10 / 10, errors: 4" counts
probe search 'HOST:zeta' >/dev/null
check "a column word narrows the list at once" until_eq 2 count
check "panel 1 follows the filter" until_eq "2 / 10, errors: 1" counts
check "the rows left are zeta's" test "$(probe rows | grep -vc '| zeta |')" = 0
probe search '-host:zeta appended' >/dev/null
check "an excluded word and a plain word" until_eq 0 count
probe search 'FAILURE sda' >/dev/null
check "two words find one row" until_eq 1 count
# marked CELL-PNG: the marker colour under found words is in the picture of a cell
marked() { convert "$1" -format %c histogram:info:- | grep -q '(255,226, 92)\|(255,226,92)'; }
xdotool mousemove 640 790
sleep 0.5
import -window root "$ARTIFACTS/highlight.png"
read -r CX CY CW CH <<<"$(probe cellrect 0 2)"
import -window root -crop "${CW}x${CH}+${CX}+${CY}" "$WORK/highlight-cell.png"
check "the words found are marked in the Message cell" marked "$WORK/highlight-cell.png"
read -r CX CY CW CH <<<"$(probe cellrect 0 1)"
import -window root -crop "${CW}x${CH}+${CX}+${CY}" "$WORK/plain-cell.png"
check "and only there" bash -c "$(declare -f marked); ! marked '$WORK/plain-cell.png'"
probe search '' >/dev/null
check "an empty search shows every row again" until_eq 10 count
check "typing waits for a pause; Enter filters at once" \
    until_eq "10 2" searchnow 'host:zeta'
check "and Enter on the empty box shows every row at once" until_eq "2 10" searchnow ''

echo "== find in the full list"
probe highlightonly 1 >/dev/null
probe searchnow 'appended' >/dev/null
check "highlight only: every row stays shown" until_eq 10 count
check "and the counts say so" until_eq "10 / 10, errors: 4" counts
click_row() { # click_row ROW [xdotool key modifier]: a click on the row's Time cell
    local x y
    read -r x y <<<"$(probe rowpoint "$1")"
    sleep 0.7 # not a double click with the click before
    if [ -n "${2:-}" ]; then
        xdotool mousemove "$x" "$y" keydown "$2" click 1 keyup "$2"
    else
        xdotool mousemove "$x" "$y" click 1
    fi
}
click_row 0
xdotool key F3
check "F3: the next row that matches" until_eq 8 selected
xdotool key F3
check "F3 again: the one after" until_eq 9 selected
xdotool key shift+F3
check "Shift+F3: back to the one before" until_eq 8 selected
xdotool key F8
check "F8: the next row of Error or worse" until_eq 9 selected
xdotool key shift+F8
check "Shift+F8: the one before (an undecodable line has no severity)" until_eq 5 selected
xdotool key ctrl+f Return
check "Enter in the search box: the next match" until_eq 8 selected
xdotool mousemove 640 790
sleep 0.5
import -window root "$ARTIFACTS/highlight-only.png"
probe highlightonly 0 >/dev/null
probe search '' >/dev/null
check "the filter again, emptied: every row" until_eq "10 / 10, errors: 4" counts

click_row 1
xdotool key ctrl+f
check "Ctrl+F goes to the search box" until_eq 1010 focus
xdotool type --delay 60 'zeta'
check "typed words filter the list" until_eq 2 count
xdotool key Escape
check "Esc empties the search box" until_eq "" searchtext
check "and every row is shown again" until_eq 10 count
xdotool key alt+a
check "Alt+A opens the Action menu from the search box" probe popupmenu
xdotool key Escape Escape
check "and types nothing into it" until_eq "" searchtext
check "the menu closed" bash -c "! timeout 30 wine '$PROBE' popupmenu >/dev/null 2>&1"
click_row 1
xdotool key ctrl+f ctrl+e
DIALOG=$(probe dialog)
check "Ctrl+E in the search box opens the export's save dialog" grep -q "CSV files" <<<"$DIALOG"
FOLDERS=$(probe savefolder)
echo "$FOLDERS" | sed 's/^/    /'
check "the save dialog opens in Documents" \
    test "$(sed -n 1p <<<"$FOLDERS")" = "$(sed -n 2p <<<"$FOLDERS")"
probe press 2 >/dev/null
check "cancelled" bash -c "timeout 30 wine '$PROBE' nodialog >/dev/null 2>&1"

echo "== sort"
hosts() { probe rows | awk -F' [|] ' '{print $2}' | paste -sd, -; }
until_hosts() {
    local want=$1 got="" end=$((SECONDS + 30))
    while [ $SECONDS -lt $end ]; do
        got=$(hosts)
        [ "$got" = "$want" ] && return 0
        sleep 0.25
    done
    echo "    hosts '$got', wanted '$want'"
    return 1
}
click_header() {
    local x y
    read -r x y <<<"$(probe header "$1")"
    # Two clicks on one spot within the double-click time are a double click, not two sorts.
    sleep 0.7
    xdotool mousemove "$x" "$y" click 1
}
selected_row() { local n; n=$(probe selected); probe rows | sed -n "$((n + 1))p"; }
probe select 5 >/dev/null
check "a row selected before the sort" until_eq 5 selected
BEFORE_SORT=$(probe rows | sed -n 6p)
click_header 1
check "first click on Hostname: descending by character codes" \
    until_hosts "zeta,zeta,gamma,epsilon,delta,alpha,alpha,Beta,,"
check "the selected message stays selected after the sort" test "$(selected_row)" = "$BEFORE_SORT"
click_header 1
check "second click: ascending" until_hosts ",,Beta,alpha,alpha,delta,epsilon,gamma,zeta,zeta"
click_row 0
xdotool key ctrl+g
check "Ctrl+G asks for a time" until_dialog "First message at or after"
sleep 0.3
import -window root "$ARTIFACTS/go-to-time-dialog.png"
probe gototime "$(date +%Y)-03-05 07:08:12" >/dev/null
until_message() {
    local end=$((SECONDS + 30)) got=""
    while [ $SECONDS -lt $end ]; do
        got=$(selected_row | awk -F' [|] ' '{print $3}')
        [ "$got" = "$1" ] && return 0
        sleep 0.5
    done
    echo "    selected '$got', wanted '$1'"
    return 1
}
check "the first row at or after it in time order, whatever the sort" until_message "low memory"
xdotool mousemove 640 790
sleep 0.5
import -window root "$ARTIFACTS/go-to-time.png"
xdotool mousemove 640 700
import -window root "$ARTIFACTS/main-window.png"
check "screenshot of the main window with rows" test -s "$ARTIFACTS/main-window.png"

echo "== export"
EXPORT="$WINEPREFIX/drive_c/export"
rm -f "$EXPORT" "$EXPORT.csv"
probe command 2002 >/dev/null
DIALOG=$(probe dialog)
check "Export... opens the save dialog, offering .csv" grep -q "CSV files (\*.csv)" <<<"$DIALOG"
probe saveas 'C:\export' >/dev/null
check "export reports its success" until_dialog "Log has been exported"
probe press 1 >/dev/null
check "message closed" bash -c "timeout 30 wine '$PROBE' nodialog >/dev/null 2>&1"
check "default extension .csv added" test -f "$EXPORT.csv"
EXPORT="$EXPORT.csv"
check "export: BOM and header line" \
    bash -c "head -c 3 '$EXPORT' | od -An -tx1 | grep -q 'ef bb bf' && head -1 '$EXPORT' | grep -q 'Time,Hostname,Message,Severity,Facility,Msg ID,Struct Data,PID,Process'"
check "export: one CRLF line per row" test "$(grep -c $'\r$' "$EXPORT")" = 11
check "export: rows in the sorted order" \
    test "$(tail -n +2 "$EXPORT" | cut -d, -f2 | paste -sd, -)" = "$(hosts)"
check "export: the error row quoted (it holds quotes), with its nine fields" \
    grep -qx $',,"Tessel message too short (""<999>oops"")",,,,,,\r' "$EXPORT"

printf 'old content\r\n' >"$EXPORT"
probe command 2002 >/dev/null
probe dialog >/dev/null
probe saveas 'C:\export.csv' >/dev/null
check "exporting onto an existing file asks first" until_dialog "already exists"
probe pressin "already exists" 6 >/dev/null
check "after Yes the export goes on" until_dialog "Log has been exported"
probe pressin "Log has been exported" 1 >/dev/null
check "message closed" bash -c "timeout 30 wine '$PROBE' nodialog >/dev/null 2>&1"
check "the old content is replaced entirely" \
    bash -c "! grep -q 'old content' '$EXPORT' && test \$(grep -c \$'\r\$' '$EXPORT') = 11"

echo "== sort arrow and Apply"
check "the sorted column shows its arrow (ascending)" until_eq "1 up" arrow
probe apply >/dev/null
check "Apply reads the file in file order" \
    until_hosts "alpha,Beta,gamma,alpha,delta,epsilon,,,zeta,zeta"
check "and the arrow is gone" until_eq "-1" arrow

echo "== columns"
# fits COLUMN: its widest cell text and the list's margins (6 pixels a side) fit its width
fits() {
    local text width
    read -r text width <<<"$(probe fit "$1")"
    echo "    column $1: widest text $text, width $width"
    [ -n "$width" ] && [ $((text + 12)) -le "$width" ]
}
check "Time holds its text" fits 0
check "Severity holds its text" fits 3
check "Facility holds its text" fits 4
read -r WX WY WW WH <<<"$(probe rect)"
MESSAGE_BEFORE=$(probe colwidth 2)
probe move 20 "$WY" $((WW + 400)) "$WH" >/dev/null
# fills: Message wider than before and the columns no wider than the list
fills() {
    local cols
    cols=$(probe columns)
    echo "    widths and room: $cols"
    read -r c0 c1 c2 c3 c4 c5 c6 c7 c8 _ room <<<"$cols"
    [ "$c2" -gt "$MESSAGE_BEFORE" ] &&
        [ $((c0 + c1 + c2 + c3 + c4 + c5 + c6 + c7 + c8)) -le "$room" ]
}
check "a wider window: Message takes the spare width" fills
probe move "$WX" "$WY" "$WW" "$WH" >/dev/null
check "back to the old size: Message as before" until_eq "$MESSAGE_BEFORE" colwidth 2
OTHERS_BEFORE=$(probe columns | awk '{print $1,$2,$4,$5,$6,$7,$8,$9}')
probe move "$WX" "$WY" $((WW - 60)) "$WH" >/dev/null
# gives_first: Message 60 narrower, the others as they were, still no scroll bar
gives_first() {
    local cols
    cols=$(probe columns)
    echo "    widths and room: $cols"
    [ "$(awk '{print $1,$2,$4,$5,$6,$7,$8,$9}' <<<"$cols")" = "$OTHERS_BEFORE" ] &&
        [ "$(awk '{print $3}' <<<"$cols")" = $((MESSAGE_BEFORE - 60)) ] &&
        all_columns_fit
}
check "a narrower window: Message gives up the width, the others keep theirs" gives_first
probe move "$WX" "$WY" "$WW" "$WH" >/dev/null
check "and takes it back" until_eq "$MESSAGE_BEFORE" colwidth 2
# column_menu COLUMN ITEM: the header's menu opened on COLUMN, ITEM (a column) chosen in it
column_menu() {
    local x y ml mt mr mb
    read -r x y <<<"$(probe header "$1")"
    sleep 0.7
    xdotool mousemove "$x" "$y" click 3
    read -r ml mt mr mb <<<"$(probe popupmenu)"
    [ -n "${mb:-}" ] || { echo "    no header menu"; return 1; }
    sleep 0.3
    [ -n "${3:-}" ] && import -window root "$ARTIFACTS/$3"
    # nine items of one height inside the menu's frame
    xdotool mousemove $(((ml + mr) / 2)) $((mt + 3 + (2 * $2 + 1) * (mb - mt - 6) / 18)) click 1
}
check "the header's menu hides Struct Data" column_menu 3 6 column-menu.png
check "it is gone" until_eq 0 colwidth 6
check "and Message takes its room" until_eq $((MESSAGE_BEFORE + 150)) colwidth 2
check "a hidden column cannot be dragged open" all_columns_fit

echo "== details and copy"
read -r RX RY <<<"$(probe rowpoint 2)"
sleep 0.7
xdotool mousemove "$RX" "$RY" click --repeat 2 --delay 80 1
DETAILS=$(probe details)
echo "$DETAILS" | sed 's/^/    /'
check "a double click opens the details of that row" grep -qx 'Hostname: gamma' <<<"$DETAILS"
check "every field under its caption" \
    test "$(grep -c -e '^Time: ' -e '^Message: job started$' -e '^Severity: NOTICE$' \
        -e '^Facility: USER$' -e '^Msg ID: $' -e '^Struct Data: $' -e '^PID: 1234$' \
        -e '^Process: cron$' <<<"$DETAILS")" = 8
check "the stored line last, as it stands in the file" \
    test "$(tail -1 <<<"$DETAILS")" = 'Stored line: <13>Mar  5 07:08:11 gamma cron[1234]: job started'
sleep 0.5
import -window root "$ARTIFACTS/details-dialog.png"
check "screenshot of the details dialog" test -s "$ARTIFACTS/details-dialog.png"
xdotool key Escape
check "Esc closes the details" bash -c "timeout 30 wine '$PROBE' nodialog >/dev/null 2>&1"
click_row 4
xdotool key Return
DETAILS=$(probe details)
check "Enter opens the details of the selected row" \
    grep -qx 'Stored line: <163>1 2024-03-05T07:08:13.500Z delta svc 77 ID47 \[ex@1 a="b"\] - structured, with comma' <<<"$DETAILS"
probe pressin "Stored line" 2 >/dev/null
check "Close closes them" bash -c "timeout 30 wine '$PROBE' nodialog >/dev/null 2>&1"
click_row 0
click_row 4 ctrl
check "a click and a Ctrl+click select two rows" until_eq "0 4" selection
xdotool key ctrl+c
CLIP=$(probe clipboard)
echo "$CLIP" | sed 's/^/    /'
# clip_line N SUFFIX: line N of the clipboard's text ends with SUFFIX (after the Time cell)
clip_line() { [[ "$(sed -n "$1p" <<<"$CLIP")" == *"$2" ]]; }
check "Ctrl+C: the first selected row, tab-separated" \
    clip_line 1 $'\talpha\tdisk failure on sda\tERROR\tUSER\t\t\t9\tapp'
check "Ctrl+C: the second, in list order" \
    clip_line 2 $'\tdelta\tstructured, with comma\tERROR\tLOCAL4\tID47\t[ex@1 a="b"]\t77\tsvc'
check "Ctrl+C: two CR LF ended lines and nothing else" until_eq 2 clipboard crlf
check "Ctrl+C: no third line" test "$(wc -l <<<"$CLIP")" = 2

echo "== follow"
# more rows than a page, so the list scrolls
for i in $(seq 10 47); do
    crlf "<14>Mar  5 07:09:$i follow$i app[4]: row $i"
done >>"$LOGFILE"
check "rows that arrive while the last row shows are followed" until_eq 48 count
check "the last row is in view" until_eq 1 lastvisible
read -r WX WY WW WH <<<"$(probe rect)"
probe move "$WX" "$WY" "$WW" $((WH - 120)) >/dev/null
check "a lower window still shows the last row" until_eq 1 lastvisible
click_row "$(probe topindex)"
crlf '<14>Mar  5 07:09:48 follow48 app[4]: row 48' \
     '<14>Mar  5 07:09:49 follow49 app[4]: row 49' >>"$LOGFILE"
check "a resize and a click on a row do not stop following" until_eq 50 count
check "the last row is in view again" until_eq 1 lastvisible
probe move "$WX" "$WY" "$WW" "$WH" >/dev/null
check "no new rows counted while following" until_eq "" newrows
probe select 3 >/dev/null
probe scrolltop >/dev/null
check "scrolled to the top" until_eq 0 lastvisible
crlf '<14>Mar  5 07:10:01 late app[4]: late one' '<14>Mar  5 07:10:02 late app[4]: late two' \
     '<14>Mar  5 07:10:03 late app[4]: late three' >>"$LOGFILE"
check "scrolled up: panel 2 counts the new rows" until_eq "3 new rows (End)" newrows
check "the view stays where it was" until_eq 0 topindex
check "the selection stays" until_eq 3 selected
read -r SX SY SW SH <<<"$(probe statusrect 2)"
sleep 0.7
xdotool mousemove $((SX + 20)) $((SY + SH / 2)) click 1
check "a click on the count follows the end again" until_eq 1 lastvisible
check "and the count goes" until_eq "" newrows
check "the selection stays after following" until_eq 3 selected
probe scrolltop >/dev/null
crlf '<14>Mar  5 07:10:04 late app[4]: late four' '<11>Mar  5 07:10:05 late app[4]: late five' \
     >>"$LOGFILE"
check "scrolled up again: two new rows" until_eq "2 new rows (End)" newrows
xdotool mousemove 640 700
sleep 0.3
import -window root "$ARTIFACTS/main-window-new-rows.png"
check "screenshot with the new rows panel" test -s "$ARTIFACTS/main-window-new-rows.png"
click_row 1
xdotool key End
check "End in the list follows the end" until_eq 1 lastvisible
check "and the count goes" until_eq "" newrows
check "End keeps the selection" until_eq 1 selected
probe select 30 >/dev/null
probe search 'row 30' >/dev/null
check "a search finds the selected row" until_eq 1 count
probe search '' >/dev/null
check "clearing the search: the row is still selected" until_eq 30 selected
check "and in view among the rows around it" until_eq 1 inview

echo "== the week"
WEEKDAYS=(Monday Tuesday Wednesday Thursday Friday Saturday Sunday)
YESTERDAY=$(((DAY + 5) % 7 + 1))
DAYFILE="$STORE/Tessel.$YESTERDAY.log"
crlf '<14>Mar  4 01:02:03 yesterday app: first of the day before' \
     '<14>Dec 28 22:44:56 yesterday app: the widest time of day' \
     '<11>Mar  4 23:59:58 yesterday app: last of the day before' >"$DAYFILE"
touch -d 'yesterday 12:00' "$DAYFILE"
DAYS=$(probe days)
echo "$DAYS" | sed 's/^/    /'
check "Today first, and chosen" test "$(sed -n 1p <<<"$DAYS")" = "* Today"
check "the other day's file with its weekday and date" \
    grep -qx "  ${WEEKDAYS[$((YESTERDAY - 1))]} [0-9].*[0-9]" <<<"$(sed -n 2p <<<"$DAYS")"
probe day 1 >/dev/null
check "choosing it shows that file's rows" until_eq 3 count
check "they are its rows" test "$(probe rows | grep -c '| yesterday |')" = 3
check "another day's rows are not new rows" until_eq "" newrows
check "no row of today's file stays selected" until_eq -1 selected
check "Time holds a two-digit month, day and hour" fits 0
check "the day stays chosen when the list is filled again" \
    test "$(probe days | grep '^\* ')" = "* $(sed -n 2p <<<"$DAYS" | cut -c3-)"
crlf '<14>Mar  5 07:10:06 late app[4]: while away' >>"$LOGFILE"
probe dropdays 1 >/dev/null
sleep 0.5
import -window root "$ARTIFACTS/main-window-days.png"
check "screenshot with the day selector open" test -s "$ARTIFACTS/main-window-days.png"
probe dropdays 0 >/dev/null
check "another day's file is not followed" until_eq 3 count
probe day 0 >/dev/null
check "Today again: today's file read whole and followed" until_eq 56 count
crlf '<14>Mar  5 07:10:07 late app[4]: back again' >>"$LOGFILE"
check "lines appended are read again" until_eq 57 count
click_row "$(probe topindex)"
xdotool key ctrl+f Tab
check "Tab from the search box reaches the day selector" until_eq 1011 focus
read -r DX DY <<<"$(probe daypoint)"
shown_day() { probe days | grep '^\* '; }
xdotool mousemove "$DX" "$DY" click 5
check "the wheel on the closed day selector changes no day" test "$(shown_day)" = "* Today"
xdotool key Home End
check "nor do Home and End" test "$(shown_day)" = "* Today"
xdotool key Down
check "nor Down" test "$(shown_day)" = "* Today"
check "and the list keeps today's rows" until_eq 57 count
xdotool key alt+Down Down Return
check "a day chosen in the open list is shown" until_eq 3 count
check "the selector says so" test "$(probe days | grep -c "^\* ${WEEKDAYS[$((YESTERDAY - 1))]}")" = 1
probe day 0 >/dev/null
check "Today once more" until_eq 57 count

echo "== lines the range turns away"
probe level max 3 >/dev/null
probe level min 7 >/dev/null
check "an invalid range" until_dialog "Minimum severity level cannot be greater"
probe press 1 >/dev/null
check "message closed" bash -c "timeout 30 wine '$PROBE' nodialog >/dev/null 2>&1"
crlf '<14>Mar  5 07:10:08 late app[4]: turned away one' \
     '<11>Mar  5 07:10:09 late app[4]: turned away two' >>"$LOGFILE"
check "the status bar counts the lines not shown" \
    until_eq "2 new lines not shown: press Apply" newrows
check "and the list shows none of them" until_eq 57 count
probe level max 7 >/dev/null
probe level min 0 >/dev/null
check "a valid range" until_eq 1 applyenabled
probe apply >/dev/null
check "Apply shows them" until_eq 59 count
check "and the count goes" until_eq "" newrows

echo "== delete older logs"
OTHER="$STORE/Tessel.$((DAY % 7 + 1)).log"
crlf '<14>Mar  4 01:02:03 old app: from another day' >"$OTHER"
touch -d '6 days ago' "$OTHER"
FOREIGN="$STORE/notes-admin.log"
printf 'an administrator\r\n' >"$FOREIGN"
probe day 1 >/dev/null
check "the day before is shown" until_eq 3 count
probe command 2003 >/dev/null
DIALOG=$(probe dialog)
echo "$DIALOG" | sed 's/^/    /'
check "Delete older logs... asks first" \
    grep -q 'Are you sure you want to delete previous Tessel files?' <<<"$DIALOG"
check "the question lists the older weekday files" \
    bash -c "grep -q 'Tessel.$YESTERDAY.log' <<<\"\$1\" && grep -q 'Tessel.$((DAY % 7 + 1)).log' <<<\"\$1\"" _ "$DIALOG"
check "and neither today's file nor a foreign .log" \
    bash -c "! grep -q -e 'Tessel.$DAY.log' -e 'notes-admin' <<<\"\$1\"" _ "$DIALOG"
check "the question has a Yes button" grep -q "Button id=6 .*Yes'" <<<"$DIALOG"
check "the question has a No button" grep -q "Button id=7 .*No'" <<<"$DIALOG"
probe press 7 >/dev/null
check "No: nothing more is shown" bash -c "timeout 30 wine '$PROBE' nodialog >/dev/null 2>&1"
check "No: nothing deleted" test -f "$OTHER"
probe command 2003 >/dev/null
probe dialog >/dev/null
xdotool mousemove 640 400 key Return
check "Enter answers No: nothing more is shown" \
    bash -c "timeout 30 wine '$PROBE' nodialog >/dev/null 2>&1"
check "Enter answers No: nothing deleted" test -f "$OTHER"
probe command 2003 >/dev/null
probe dialog >/dev/null
probe press 6 >/dev/null
check "Yes: deletion reported" until_dialog "Logs have been deleted!"
probe press 1 >/dev/null
check "message closed" bash -c "timeout 30 wine '$PROBE' nodialog >/dev/null 2>&1"
check "Yes: the older weekday files are gone" \
    test ! -e "$OTHER" -a ! -e "$DAYFILE"
check "today's file and the foreign .log stay" test -f "$LOGFILE" -a -f "$FOREIGN"
check "the deleted day's rows go: the selector says Today" test "$(shown_day)" = "* Today"
check "and the list holds today's rows" until_eq 59 count
probe command 2003 >/dev/null
check "with no older logs left it says so" until_dialog "There are no older logs to delete."
probe press 1 >/dev/null
check "message closed" bash -c "timeout 30 wine '$PROBE' nodialog >/dev/null 2>&1"
rm -f "$FOREIGN"

echo "== about"
probe command 2004 >/dev/null
ABOUT=$(probe abouttitle)
echo "$ABOUT" | sed 's/^/    /'
check "About: title line with the file version" grep -qx "Corvane Tessel Viewer V1.0.1.0" <<<"$ABOUT"
check "About: client area 624x212" grep -qx "624x212" <<<"$ABOUT"
sleep 0.5
import -window root "$ARTIFACTS/about-dialog.png"
check "screenshot of the About dialog" test -s "$ARTIFACTS/about-dialog.png"
xdotool mousemove 640 400 key Escape
check "Esc closes the About dialog" bash -c "timeout 30 wine '$PROBE' nodialog >/dev/null 2>&1"
probe command 2004 >/dev/null
probe abouttitle >/dev/null
xdotool mousemove 640 400 key Return
check "Enter closes the About dialog" bash -c "timeout 30 wine '$PROBE' nodialog >/dev/null 2>&1"

echo "== tray"
probe minimize >/dev/null
check "minimise hides the window" until_eq "0 1 0" state
sleep 0.5
import -window root "$ARTIFACTS/tray.png"
probe restore >/dev/null
check "the restore message brings it back to the front" until_eq "1 0 1" state
probe minimize >/dev/null
check "minimised again" until_eq "0 1 0" state
wine "$CLIENT" >>"$WORK/client.log" 2>&1 </dev/null &
SECOND=$!
check "a second start brings the viewer back from the tray" until_eq "1 0 1" state
check "and ends itself" timeout 30 bash -c "while kill -0 $SECOND 2>/dev/null; do sleep 0.2; done"
check "one viewer window" until_eq 1 instances
probe minimize >/dev/null
check "minimised once more" until_eq "0 1 0" state
read -r TX TY <<<"$(probe trayicon)"
xdotool mousemove "$TX" "$TY" click 1
check "a click on the tray icon restores it" until_eq "1 0 1" state
probe restore >/dev/null
check "the restore message while shown keeps it in front" until_eq "1 0 1" state

echo "== collector status"
cp "$STUB" "$WINEPREFIX/drive_c/TesselServiceStub.exe"
check "stand-in service installed" probe service install TesselServer 'C:\TesselServiceStub.exe'
check "installed, stopped: not running" until_eq 3 status
check "service started" probe service start TesselServer
check "started: running" until_eq 2 status
read -r SX SY SW SH <<<"$(probe statusrect)"
import -window root -crop "${SW}x${SH}+${SX}+${SY}" "$WORK/status-running.png"
check "running is drawn in green" \
    bash -c "convert '$WORK/status-running.png' -format %c histogram:info:- | grep -q '(  0,128,  0)\|(0,128,0)'"
check "service stopped" probe service stop TesselServer
check "stopped: not running" until_eq 3 status
read -r SX SY SW SH <<<"$(probe statusrect)"
import -window root -crop "${SW}x${SH}+${SX}+${SY}" "$WORK/status-stopped.png"
check "not running is drawn in red" \
    bash -c "convert '$WORK/status-stopped.png' -format %c histogram:info:- | grep -q '(255,  0,  0)\|(255,0,0)'"
check "service removed" probe service delete TesselServer
check "removed: not installed" until_eq 1 status
# panel_fits PANEL TEXT: the text and the list's margins fit the status bar's panel
panel_fits() {
    local text width
    read -r text width <<<"$(probe panelfit "$1" "$2")"
    echo "    panel $1: text $text, width $width"
    [ -n "$width" ] && [ $((text + 8)) -le "$width" ]
}
check "status panel 0 holds its text" panel_fits 0 "Tessel Server not installed"
check "status panel 1 holds its text" panel_fits 1 "$(probe counts)"

echo "== exit from the tray"
# what the next start should take over
probe colwidth 1 133 >/dev/null
probe colorder 0 2 1 3 4 5 6 7 8 >/dev/null
probe move 40 30 1000 640 >/dev/null
check "a window of its own size and column order" until_eq "40 30 1000 640" rect
probe minimize >/dev/null
check "hidden in the tray" until_eq "0 1 0" state
read -r TX TY <<<"$(probe trayicon)"
xdotool mousemove "$TX" "$TY" click 3
read -r ML MT MR MB <<<"$(probe popupmenu)"
if [ -n "${MB:-}" ]; then
    sleep 0.5
    import -window root "$ARTIFACTS/tray-menu.png"
    # "Exit" is the last item
    xdotool mousemove $(((ML + MR) / 2)) $((MB - 12)) click 1
else
    echo "    no tray menu"
fi
check "Exit in the tray menu ends the program" bash -c "timeout 30 wine '$PROBE' gone >/dev/null 2>&1"

echo "== remembered"
REG=$(timeout 30 wine reg query 'HKCU\Software\Corvane\Tessel Viewer' 2>/dev/null | tr -d '\r')
echo "$REG" | sed 's/^/    /'
check "widths, order, hidden columns and placement kept under HKCU" \
    test "$(grep -c -e 'ColumnWidths' -e 'ColumnOrder' -e 'HiddenColumns.*6$' \
        -e 'WindowPlacement' <<<"$REG")" = 4
wine "$CLIENT" >>"$WORK/client.log" 2>&1 </dev/null &
check "the next start takes the place and size" until_eq "40 30 1000 640" rect
check "the column width" until_eq 133 colwidth 1
check "and the column order" until_eq "0 2 1 3 4 5 6 7 8" colorder
check "the hidden column stays hidden" until_eq 0 colwidth 6
check "the header's menu shows it again" column_menu 3 6
check "at its width" until_eq 150 colwidth 6
probe close >/dev/null
check "closed" bash -c "timeout 30 wine '$PROBE' gone >/dev/null 2>&1"
regset() { timeout 30 wine reg add 'HKCU\Software\Corvane\Tessel Viewer' /f "$@" >/dev/null 2>&1; }
regset /v ColumnWidths /d '120 80 x 100 80 50 150 50 150'
regset /v ColumnOrder /d '0 0 1 2 3 4 5 6 7'
regset /v HiddenColumns /d '0 1 2 3 4 5 6 7 8'
regset /v WindowPlacement /t REG_BINARY /d 2c00000000000000
wine "$CLIENT" >>"$WORK/client.log" 2>&1 </dev/null &
check "bad values: the window as at first" until_eq "$FIRST_CLIENT" client
check "bad values: default widths" until_eq 80 colwidth 1
check "bad values: columns in their order" until_eq "0 1 2 3 4 5 6 7 8" colorder
check "bad values: no column hidden" until_eq 150 colwidth 6
probe close >/dev/null
check "closed again" bash -c "timeout 30 wine '$PROBE' gone >/dev/null 2>&1"

echo "== the timeline"
# A day: quiet at night, busy by day, errors at 03:12 and from 14:05 to 14:21, in time order.
awk 'BEGIN {
    n = 0
    for (m = 0; m < 1440; m++) {
        d = sin((m / 60 - 6.5) / 12 * 3.14159); if (d < 0) d = 0
        c = 1 + int(12 * d * d)
        for (i = 0; i < c; i++) {
            sev = 6; if (n % 7 == 3) sev = 4; if (n % 29 == 0) sev = 7
            if ((m >= 845 && m < 862 && i % 2 == 0) || (m == 192 && i == 0)) sev = 3
            printf "<%d>1 2024-03-05T%02d:%02d:%02dZ host-%d app - - - message %d\r\n", \
                8 + sev, int(m / 60), m % 60, int(i * 59 / c), n % 4, n
            n++
        }
    }
}' >"$LOGFILE"
DAY_LINES=$(wc -l <"$LOGFILE")
DAY_START=$(date -u -d 2024-03-05 +%s)
# first_row SECONDS: the row of the first line at or after that second of the day
first_row() {
    awk -F'[TZ:]' -v t="$1" '{ if ($2 * 3600 + $3 * 60 + $4 >= t) { print NR - 1; exit } }' "$LOGFILE"
}
# bar_at SECONDS: the bar whose span holds that second of the day; bar_start BAR: its start
bar_at() { probe timelinebars | awk -v t=$((DAY_START + $1)) '$2 <= t { b = $1 } END { print b }'; }
bar_start() { probe timelinebars | awk -v b="$1" '$1 == b { print $2 }'; }
bars_total() { probe timelinebars | awk '{ s += $3 } END { print s + 0 }'; }
until_bars() { # until_bars N: until the bars hold N messages (90 s at most)
    local end=$((SECONDS + 90))
    while [ $SECONDS -lt $end ]; do
        [ "$(bars_total)" = "$1" ] && return 0
        sleep 0.5
    done
    echo "    the bars hold $(bars_total), wanted $1"
    return 1
}
# until_long CMD...: until_eq for a start that may be slow on a busy machine (90 s at most)
until_long() { until_eq "$@" || until_eq "$@" || until_eq "$@"; }
wine "$CLIENT" >>"$WORK/client.log" 2>&1 </dev/null &
check "timeline: the day's rows appear" until_long "$DAY_LINES" count
check "timeline: its bars hold every row of the day" until_bars "$DAY_LINES"
TL=$(probe timeline)
echo "    timeline: $TL"
check "timeline: the control is there, visible, above the list" \
    awk '$1 == "TesselTimeline" && $2 == 1 && $3 > 0 && $5 == 1 { ok = 1 } END { exit !ok }' <<<"$TL"
check "timeline: the night's lone error is in its bar" \
    test "$(probe timelinebars | awk -v b="$(bar_at $((3 * 3600 + 12 * 60)))" '$1 == b { print $4 }')" = 1
BAR=$(bar_at $((14 * 3600 + 10 * 60)))
read -r TX TY <<<"$(probe timelinepoint "$BAR")"
sleep 0.7
xdotool mousemove "$TX" "$TY" click 1
WANT=$(first_row $(($(bar_start "$BAR") - DAY_START)))
check "timeline: a click selects the first row of the bar's span" until_eq "$WANT" selected
check "timeline: and scrolls it into view" until_eq 1 inview
check "timeline: the clicked bar is the cursor" test "$(probe timeline | cut -d' ' -f4)" = "$BAR"
check "timeline: and has the focus" until_eq 1013 focus
xdotool mousemove 640 790
sleep 0.5
import -window root "$ARTIFACTS/main-window-timeline.png"
xdotool key Left Left Left
cursor_at() { # cursor_at BAR: until the bar cursor is there (30 s at most)
    local end=$((SECONDS + 30))
    while [ $SECONDS -lt $end ]; do
        [ "$(probe timeline | cut -d' ' -f4)" = "$1" ] && return 0
        sleep 0.25
    done
    echo "    the cursor is on bar $(probe timeline | cut -d' ' -f4), wanted $1"
    return 1
}
check "timeline: Left moves the cursor a bar" cursor_at "$((BAR - 3))"
xdotool key Return
WANT=$(first_row $(($(bar_start $((BAR - 3))) - DAY_START)))
check "timeline: Enter selects the first row of its span" until_eq "$WANT" selected
check "timeline: and it is in view" until_eq 1 inview
check "timeline: its text says what the bar holds" \
    bash -c "timeout 30 wine '$PROBE' timelinetext 2>/dev/null | grep -Eq '^Timeline: [0-9]{2}:[0-9]{2}-[0-9]{2}:[0-9]{2}: [0-9]+ messages'"
probe scrolltop >/dev/null
click_row 0
xdotool key shift+Tab
check "timeline: Shift+Tab from the list reaches it" until_eq 1013 focus
probe close >/dev/null
check "timeline: closed" bash -c "timeout 30 wine '$PROBE' gone >/dev/null 2>&1"

echo "== dark colours"
# A dark scheme for the window's colours; what the prefix had is put back afterwards.
COLORS='HKCU\Control Panel\Colors'
SAVED_COLORS=$(timeout 30 wine reg query "$COLORS" 2>/dev/null | tr -d '\r')
dark() { timeout 30 wine reg add "$COLORS" /v "$1" /d "$2" /f >/dev/null 2>&1; }
dark Window '0 0 0'
dark WindowText '255 255 255'
dark ButtonFace '32 32 32'
dark ButtonText '255 255 255'
crlf '<11>Mar  5 07:08:09 alpha app[9]: an error on a dark list' \
     '<14>Mar  5 07:08:10 beta app[10]: plain' \
     '<12>Mar  5 07:08:11 gamma app[11]: a warning' >"$LOGFILE"
wine "$CLIENT" >>"$WORK/client.log" 2>&1 </dev/null &
check "dark: the rows appear" until_eq 3 count
xdotool mousemove 640 790
sleep 0.5
import -window root "$ARTIFACTS/main-window-dark.png"
# mean_of X Y W H: the mean brightness (0..1) of that part of the screen
mean_of() { import -window root -crop "${3}x${4}+${1}+${2}" png:- | convert - -colorspace gray -format '%[fx:mean]' info:; }
# dark_row ROW: the row's tint is a dark colour, its text light
dark_row() {
    local x y w h mean light
    read -r x y w h <<<"$(probe rowrect "$1")"
    mean=$(mean_of "$x" "$y" "$w" "$h")
    light=$(import -window root -crop "${w}x${h}+${x}+${y}" png:- |
        convert - -colorspace gray -format '%[fx:maxima]' info:)
    echo "    row $1: mean $mean, brightest $light"
    awk -v m="$mean" -v l="$light" 'BEGIN { exit !(m < 0.35 && l > 0.7) }'
}
check "dark: the error row's tint is dark and its text light" dark_row 0
check "dark: the warning row's too" dark_row 2
read -r SX SY SW SH <<<"$(probe statusrect)"
import -window root -crop "${SW}x${SH}+${SX}+${SY}" "$WORK/status-dark.png"
check "dark: the status text is drawn in a red that reads on the dark bar" \
    bash -c "convert '$WORK/status-dark.png' -format %c histogram:info:- | grep -q '(255,  0,  0)\|(255,0,0)'"
probe close >/dev/null
check "closed in the dark" bash -c "timeout 30 wine '$PROBE' gone >/dev/null 2>&1"
for name in Window WindowText ButtonFace ButtonText; do
    value=$(awk -v n="$name" '$1 == n { $1 = ""; $2 = ""; sub(/^ +/, ""); print }' <<<"$SAVED_COLORS")
    if [ -n "$value" ]; then dark "$name" "$value"; else
        timeout 30 wine reg delete "$COLORS" /v "$name" /f >/dev/null 2>&1
    fi
done

echo "== twice the scale"
# 192 dpi on this 1280x800 screen (narrower than 1400x900), the window at its first size
timeout 30 wine reg delete 'HKCU\Software\Corvane\Tessel Viewer' /f >/dev/null 2>&1
timeout 30 wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 192 /f \
    >/dev/null 2>&1
wine "$CLIENT" >>"$WORK/client.log" 2>&1 </dev/null &
check "2x: the rows appear" until_eq 3 count
check "2x: the window is on the screen" \
    bash -c 'read -r x y w h; echo "    window $x $y $w $h"; [ $((x + w)) -le 1280 ] && [ $((y + h)) -le 800 ]' \
    <<<"$(probe rect)"
check "2x: status panel 0 holds its text" panel_fits 0 "Tessel Server not installed"
check "2x: status panel 1 holds its text" panel_fits 1 "$(probe counts)"
check "2x: the last panel holds the longest text it shows" \
    panel_fits 2 "1000000 new lines not shown: press Apply"
xdotool mousemove 640 790
sleep 0.5
import -window root "$ARTIFACTS/main-window-2x.png"
probe close >/dev/null
check "2x: closed" bash -c "timeout 30 wine '$PROBE' gone >/dev/null 2>&1"
timeout 30 wine reg delete 'HKCU\Control Panel\Desktop' /v LogPixels /f >/dev/null 2>&1

log "$passes passed, $fails failed"
[ "$fails" = 0 ]

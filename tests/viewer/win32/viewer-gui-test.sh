#!/usr/bin/env bash
# Drives TesselClient under Wine on a virtual X display: rows from today's log file, filter
# and Apply, header sorting, export through the save dialog, the About dialog, hiding to the
# tray and the restore message, and the status text following a service installed, started
# and stopped under the collector's name.
#
# viewer-gui-test.sh CLIENT.exe PROBE.exe SERVICE-STUB.exe WORKDIR ARTIFACTDIR
# Uses its own Wine prefix (WORKDIR/wineprefix), its own wineserver and an Xvfb on the
# first free display of :91..:94; stops all of them on exit.
set -uo pipefail
CLIENT=$1 PROBE=$2 STUB=$3 WORK=$4 ARTIFACTS=$5
mkdir -p "$WORK" "$ARTIFACTS"
export WINEPREFIX="$WORK/wineprefix" WINEDEBUG=-all
unset WINELOADERNOEXEC
PASS=0 FAIL=0
T0=$(date +%s)
log() { echo "[$(($(date +%s) - T0))s] $*"; }
# check NAME CMD...: one named check. After 10 minutes the rest fail at once, so the script
# always ends, and cleans up, well inside ctest's timeout.
check() {
    local name=$1
    shift
    if [ $SECONDS -gt 600 ]; then
        FAIL=$((FAIL + 1))
        echo "  FAIL $name (out of time)"
    elif "$@"; then
        PASS=$((PASS + 1))
        echo "  ok   $name"
    else
        FAIL=$((FAIL + 1))
        echo "  FAIL $name"
    fi
}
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
XVFB_PID=""
for n in 91 92 93 94; do
    [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp >"$WORK/xvfb.log" 2>&1 &
    XVFB_PID=$!
    export DISPLAY=":$n"
    for _ in $(seq 100); do
        timeout 5 xdpyinfo >/dev/null 2>&1 && break
        kill -0 "$XVFB_PID" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$XVFB_PID" 2>/dev/null && timeout 5 xdpyinfo >/dev/null 2>&1; then break; fi
    kill "$XVFB_PID" 2>/dev/null
    wait "$XVFB_PID" 2>/dev/null
    XVFB_PID=""
done
if [ -z "$XVFB_PID" ]; then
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

# no collector service to begin with
probe service stop TesselServer >/dev/null
probe service delete TesselServer >/dev/null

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
check "client area 800x480" until_eq "800x480" client
check "rows of today's file appear" until_eq 8 count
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
probe search '' >/dev/null
check "an empty search shows every row again" until_eq 10 count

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
xdotool mousemove 640 700
import -window root "$ARTIFACTS/main-window.png"
check "screenshot of the main window with rows" test -s "$ARTIFACTS/main-window.png"

echo "== export"
EXPORT="$WINEPREFIX/drive_c/export"
rm -f "$EXPORT" "$EXPORT.txt"
probe command 2002 >/dev/null
DIALOG=$(probe dialog)
check "Export... opens the save dialog" grep -q "All Files" <<<"$DIALOG"
probe saveas 'C:\export' >/dev/null
check "export reports its success" until_dialog "Log has been exported"
probe press 1 >/dev/null
check "message closed" bash -c "timeout 30 wine '$PROBE' nodialog >/dev/null 2>&1"
check "default extension .txt added" test -f "$EXPORT.txt"
EXPORT="$EXPORT.txt"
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
probe saveas 'C:\export.txt' >/dev/null
check "exporting onto an existing file asks first" until_dialog "already exists"
probe pressin "already exists" 6 >/dev/null
check "after Yes the export goes on" until_dialog "Log has been exported"
probe pressin "Log has been exported" 1 >/dev/null
check "message closed" bash -c "timeout 30 wine '$PROBE' nodialog >/dev/null 2>&1"
check "the old content is replaced entirely" \
    bash -c "! grep -q 'old content' '$EXPORT' && test \$(grep -c \$'\r\$' '$EXPORT') = 11"

echo "== delete older logs"
OTHER="$STORE/Tessel.$((DAY % 7 + 1)).log"
crlf '<14>Mar  4 01:02:03 old app: from another day' >"$OTHER"
probe command 2003 >/dev/null
DIALOG=$(probe dialog)
echo "$DIALOG" | sed 's/^/    /'
check "Delete older logs... asks first" \
    grep -q 'Are you sure you want to delete previous Tessel files?' <<<"$DIALOG"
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
check "Yes: every log file gone (no collector holds today's)" \
    test -z "$(ls "$STORE"/*.log 2>/dev/null)"
check "the rows stay in the list" until_eq 10 count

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

echo "== exit from the tray"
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
probe close >/dev/null 2>&1

log "$PASS passed, $FAIL failed"
[ "$FAIL" = 0 ]

#!/usr/bin/env bash
# Drives TesselClient under Wine on a virtual X display for the central store: the settings
# dialog from the File menu (the URL, user and row limit in the registry, the password in
# the Credential Manager and nowhere else, a bad URL refused in the dialog, the password
# kept when the box is left empty, forgotten on request).
#
# central-gui-test.sh CLIENT.exe PROBE.exe WORKDIR ARTIFACTDIR
# Uses its own Wine prefix (WORKDIR/wineprefix), its own wineserver and an Xvfb on the
# first free display of :95..:98; stops all of them on exit.
set -uo pipefail
CLIENT=$1 PROBE=$2 WORK=$3 ARTIFACTS=$4
mkdir -p "$WORK" "$ARTIFACTS"
export WINEPREFIX="$WORK/wineprefix" WINEDEBUG=-all
unset WINELOADERNOEXEC
PASS=0 FAIL=0
T0=$(date +%s)
log() { echo "[$(($(date +%s) - T0))s] $*"; }
check() {
    local name=$1
    shift
    if [ $SECONDS -gt 540 ]; then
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
probe() { timeout 30 wine "$PROBE" "$@" 2>/dev/null | tr -d '\r'; }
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
# same TEXT EXPECTED: compares, and shows both when they differ
same() {
    [ "$1" = "$2" ] && return 0
    echo "    got '$1', wanted '$2'"
    return 1
}
# regvalue NAME: the data of a value under the viewer's key, as reg query prints it
regvalue() {
    timeout 30 wine reg query 'HKCU\Software\Corvane\Tessel Viewer' /v "$1" 2>/dev/null |
        tr -d '\r' | awk -v n="$1" '$1 == n { $1 = ""; $2 = ""; sub(/^ +/, ""); print }'
}

# ---------------------------------------------------------------- display
XVFB_PID=""
for n in 95 96 97 98; do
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
    echo "no free X display among :95..:98"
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
    timeout 30 wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d shell /f >/dev/null 2>&1
    timeout 30 wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v shell /d 1280x800 /f \
        >/dev/null 2>&1
    timeout 120 wineserver -w
    log "prefix created"
fi
timeout 30 wineserver -p </dev/null >>"$WORK/wineserver.log" 2>&1
timeout 120 wine wineboot </dev/null >>"$WORK/wineserver.log" 2>&1
log "wine session up"
timeout 30 wine reg delete 'HKCU\Software\Corvane\Tessel Viewer' /f >/dev/null 2>&1
STORE="$WINEPREFIX/drive_c/ProgramData/Corvane/Tessel"
mkdir -p "$STORE"

# ---------------------------------------------------------------- the settings dialog
echo "== central store settings"
URL='http://127.0.0.1:8123/?database=logs'
SECRET='pa"ss w%rd_'\''x'
TARGET="Tessel central store $URL"
wine "$CLIENT" >"$WORK/client.log" 2>&1 </dev/null &
check "window appears" until_eq "Corvane Tessel Viewer" title
ANSWER=$(probe central 'store.example:8123' reader "$SECRET" 5000)
echo "$ANSWER" | sed 's/^/    /'
check "a URL without a scheme: the dialog stays open and says so" \
    bash -c '[ "$(sed -n 2p <<<"$1")" != closed ] && [ -n "$(sed -n 2p <<<"$1")" ]' _ "$ANSWER"
check "nothing kept for it" same "$(probe credential 'Tessel central store store.example:8123')" "(none)"
ANSWER=$(probe central "$URL" reader "$SECRET" 5000)
check "before: no password kept" same "$(sed -n 1p <<<"$ANSWER")" "(none kept)"
check "a good URL: OK closes the dialog" same "$(sed -n 2p <<<"$ANSWER")" closed
check "URL in the registry" same "$(regvalue CentralUrl)" "$URL"
check "user in the registry" same "$(regvalue CentralUser)" reader
check "row limit in the registry" same "$(regvalue CentralRowLimit)" 0x1388
check "password in the Credential Manager" same "$(probe credential "$TARGET")" "$SECRET user=reader"
export_reg() {
    timeout 30 wine reg export 'HKCU\Software\Corvane\Tessel Viewer' "$WORK/viewer.reg" /y \
        >/dev/null 2>&1
    iconv -f UTF-16LE -t UTF-8 "$WORK/viewer.reg" 2>/dev/null || cat "$WORK/viewer.reg"
}
check "the password is nowhere under the viewer's key" \
    bash -c '! grep -qF "w%rd" <<<"$1"' _ "$(export_reg)"
ANSWER=$(probe central "$URL" reader2 '' 20000)
check "again: the dialog says a password is kept" \
    same "$(sed -n 1p <<<"$ANSWER")" "(kept; type to replace)"
check "an empty box keeps the password" same "$(probe credential "$TARGET")" "$SECRET user=reader"
check "the new user is kept" same "$(regvalue CentralUser)" reader2
ANSWER=$(probe central "$URL" reader2 '' 20000 forget)
check "forget: the password is gone" same "$(probe credential "$TARGET")" "(none)"
check "forget: the URL stays" same "$(regvalue CentralUrl)" "$URL"
probe close >/dev/null
check "closed" bash -c "timeout 30 wine '$PROBE' gone >/dev/null 2>&1"

log "$PASS passed, $FAIL failed"
[ "$FAIL" = 0 ]

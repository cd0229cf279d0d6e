#!/usr/bin/env bash
# Drives TesselClient under Wine on a virtual X display for the central store: the settings
# dialog from the File menu (the URL, user and row limit in the registry, the password in
# the Credential Manager and nowhere else, a bad URL refused in the dialog, the password
# kept when the box is left empty, forgotten on request); then, as root with Debian's
# clickhouse-server, the viewer asking a ClickHouse on the Linux side over WinHTTP with a
# read-only user: the rows of the shipped table listed as a file's rows are, the range control,
# live rows, the quick filter on the server, the details naming collector and sender, and no
# server said in the status bar.
#
# central-gui-test.sh CLIENT.exe PROBE.exe WORKDIR ARTIFACTDIR
# Uses its own Wine prefix (WORKDIR/wine10-prefix), its own wineserver and an Xvfb on the
# first free display of :95..:98; stops all of them on exit.
set -uo pipefail
CLIENT=$1 PROBE=$2 WORK=$3 ARTIFACTS=$4
mkdir -p "$WORK" "$ARTIFACTS"
export WINEPREFIX="$WORK/wine10-prefix" WINEDEBUG=-all
unset WINELOADERNOEXEC
T0=$(date +%s)
log() { echo "[$(($(date +%s) - T0))s] $*"; }
. "$(dirname "$0")/../../support/wine-lib.sh"
# After 900 seconds the remaining checks fail at once, so the script always ends, and cleans
# up, well inside ctest's timeout.
CHECK_DEADLINE=900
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
if ! start_display 95 96 97 98; then
    echo "no free X display among :95..:98"
    exit 1
fi
log "Xvfb on $DISPLAY (pid $XVFB_PID)"

cleanup() {
    set +e
    timeout 30 wineserver -k >/dev/null 2>&1
    stop_display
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

# ---------------------------------------------------------------- rows over WinHTTP
echo "== the central store's rows over WinHTTP"
CH_PID=""
stop_clickhouse() {
    [ -n "$CH_PID" ] || return 0
    kill "$CH_PID" 2>/dev/null
    for _ in $(seq 100); do kill -0 "$CH_PID" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$CH_PID" 2>/dev/null
    wait "$CH_PID" 2>/dev/null
    CH_PID=""
}
trap 'stop_clickhouse; cleanup' EXIT
if [ "$(id -u)" != 0 ] || [ ! -x /usr/sbin/clickhouse-server ]; then
    echo "  clickhouse-server needs root and its package (install-deps.sh --tests): skipped"
else
    CH="$WORK/clickhouse"
    rm -rf "$CH"
    mkdir -p "$CH/config.d" "$CH/users.d"
    cp /etc/clickhouse-server/config.xml /etc/clickhouse-server/users.xml "$CH/"
    # a read-only user with a password of awkward characters
    cat >"$CH/users.d/reader.xml" <<'XML'
<?xml version="1.0"?>
<yandex><users><reader><password>s3cr'et %_</password><networks><ip>::/0</ip></networks>
<profile>readonly</profile><quota>default</quota></reader></users></yandex>
XML
    free_port() {
        python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
    }
    HTTP_PORT=$(free_port) TCP_PORT=$(free_port) INTER_PORT=$(free_port)
    (cd "$CH" && exec /usr/sbin/clickhouse-server --config-file="$CH/config.xml" -- \
        --path="$CH/" --tmp_path="$CH/tmp/" --user_files_path="$CH/user_files/" \
        --format_schema_path="$CH/format_schemas/" --http_port="$HTTP_PORT" \
        --tcp_port="$TCP_PORT" --interserver_http_port="$INTER_PORT" \
        --logger.log="$CH/server.log" --logger.errorlog="$CH/server.err.log" \
        </dev/null >"$CH/stdout.log" 2>&1) &
    CH_PID=$!
    # ch SQL: posts one statement (as the default user), prints the answer
    ch() { python3 - "$HTTP_PORT" "$1" <<'PY'
import sys, urllib.request
req = urllib.request.Request("http://127.0.0.1:%s/" % sys.argv[1], data=sys.argv[2].encode())
print(urllib.request.urlopen(req, timeout=10).read().decode(), end="")
PY
    }
    for _ in $(seq 200); do ch 'SELECT 1' >/dev/null 2>&1 && break; sleep 0.1; done
    log "clickhouse-server on 127.0.0.1:$HTTP_PORT (pid $CH_PID)"
    SCHEMA_FILE=$(dirname "$0")/../../../packaging/clickhouse-schema.sql
    load_schema() { ch "$(cat "$SCHEMA_FILE")"; }
    check "the shipped schema loads" load_schema
    NOW=$(date +%s)
    # row NUMBER AGE SENDER SEVERITY HOST APP LINE: one row as the forwarder writes it
    row() {
        local line=$7
        printf "(toDateTime(%d), 250000, 'site-a', %d, '%s', 514, 1, %d, '', '%s', '%s', 0, '', '', '%s', 0, '')" \
            $((NOW - $2)) "$1" "$3" "$4" "$5" "$6" "$line"
    }
    ch "INSERT INTO tessel_log VALUES $(row 1 300 192.0.2.1 3 alpha app '<11>Mar  5 07:08:09 alpha app[9]: disk failure on sda'), $(row 2 240 192.0.2.2 6 beta app '<14>Mar  5 07:08:10 beta app[10]: user logged in'), $(row 3 180 192.0.2.3 5 gamma cron '<13>Mar  5 07:08:11 gamma cron[1234]: job started')"
    check "three rows in the store" same "$(ch 'SELECT count() FROM tessel_log')" 3
    URL="http://127.0.0.1:$HTTP_PORT/"
    wine "$CLIENT" >>"$WORK/client.log" 2>&1 </dev/null &
    check "window appears" until_eq "Corvane Tessel Viewer" title
    ANSWER=$(probe central "$URL" reader "s3cr'et %_" 100)
    check "settings taken" same "$(sed -n 2p <<<"$ANSWER")" closed
    DAYS=$(probe days)
    echo "$DAYS" | sed 's/^/    /'
    CENTRAL_INDEX=$(($(grep -n 'Central store' <<<"$DAYS" | cut -d: -f1) - 1))
    check "the day selector offers the central store" test "$CENTRAL_INDEX" -ge 0
    probe day "$CENTRAL_INDEX" >/dev/null
    check "its three rows are listed" until_eq 3 count
    ROWS=$(probe rows)
    echo "$ROWS" | sed 's/^/    /'
    check "decoded as a file's rows are" \
        grep -qx '.* | alpha | disk failure on sda | ERROR | USER |  |  | 9 | app' <<<"$ROWS"
    check "the range control is shown" same "$(probe visible 1014)" 1
    ch "INSERT INTO tessel_log VALUES $(row 4 5 192.0.2.4 4 delta app '<12>Mar  5 07:08:12 delta app[9]: low memory')"
    probe live 1 >/dev/null
    check "live: the new row comes by itself" until_eq 4 count
    probe search 'host:alpha' >/dev/null
    check "the quick filter asks the server" until_eq 1 count
    probe search '' >/dev/null
    check "and all rows again" until_eq 4 count
    sleep 1
    import -window root "$ARTIFACTS/win32-central.png"
    check "screenshot of the central store" test -s "$ARTIFACTS/win32-central.png"
    read -r RX RY <<<"$(probe rowpoint 1)"
    xdotool mousemove "$RX" "$RY" click --repeat 2 --delay 80 1
    until_details() {
        local end=$((SECONDS + 30))
        while [ $SECONDS -lt $end ]; do
            DETAILS=$(probe details)
            grep -q "$1" <<<"$DETAILS" && return 0
            sleep 0.5
        done
        echo "$DETAILS" | sed 's/^/    /'
        return 1
    }
    check "the details name the collector" until_details 'site-a'
    check "and the sender" until_details '192.0.2.2'
    echo "$DETAILS" | sed 's/^/    /'
    import -window root "$ARTIFACTS/win32-central-details.png"
    xdotool key Escape
    check "details closed" bash -c "timeout 30 wine '$PROBE' nodialog >/dev/null 2>&1"
    probe live 0 >/dev/null
    stop_clickhouse
    probe centralrange 0 >/dev/null
    check "no server: the status bar says so" bash -c \
        'for _ in $(seq 60); do timeout 30 wine "$1" newrows 2>/dev/null | grep -q "No answer from the central store" && exit 0; sleep 0.5; done; exit 1' _ "$PROBE"
    check "the window still answers" until_eq "Corvane Tessel Viewer" title
    probe close >/dev/null
    check "closed" bash -c "timeout 30 wine '$PROBE' gone >/dev/null 2>&1"
fi

log "$passes passed, $fails failed"
[ "$fails" = 0 ]

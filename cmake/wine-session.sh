#!/usr/bin/env bash
# wine-session.sh start|stop PREFIX
# start: creates the prefix once (fonts included) and starts a persistent wineserver, so
#        every test program does not pay for a server start and services stay alive.
# stop:  ends the wineserver and every Windows process of the prefix.
# Wine is Wine 10 from its root (tests/support/wine10/).
set -eu
PATH="$(cd "$(dirname "$0")/../tests/support/wine10" && pwd):$PATH"
action=$1
export WINEPREFIX=$2 WINEDEBUG=-all
log="$WINEPREFIX.log"
case "$action" in
start)
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        mkdir -p "$WINEPREFIX"
        wineboot -i >"$log" 2>&1 </dev/null
        wineserver -w
        cp /usr/share/wine/fonts/*.ttf "$WINEPREFIX/drive_c/windows/Fonts/" 2>/dev/null || true
    fi
    # A server left running for this prefix is simply reused; wineboot below proves it works.
    wineserver -p </dev/null >>"$log" 2>&1 || echo "reusing the running wineserver" >>"$log"
    wine wineboot </dev/null >>"$log" 2>&1
    echo "wine session up in $WINEPREFIX"
    ;;
stop)
    wineserver -k </dev/null >>"$log" 2>&1 || true
    echo "wine session ended"
    ;;
*)
    echo "usage: $0 start|stop PREFIX" >&2
    exit 2
    ;;
esac

# Shared helpers of the Wine scripts (tests and benchmarks), sourced by them:
#
#   . "$(dirname "$0")/../../tests/support/wine-lib.sh"   (the path from the script's folder)
#
# It puts wine, wineserver and wineboot of the Wine 10 root first on PATH (wine10/ beside this
# file: every Windows program of the tests runs there) and gives:
#   check NAME CMD...        runs CMD, prints "ok   NAME" or "FAIL NAME", counts them in
#                            $passes and $fails; after $CHECK_DEADLINE seconds of the script (when set)
#                            the remaining checks fail at once, so the script ends in time
#   w CMD...                 wine CMD with no input, its output and errors with CRs stripped
#   wait_for SECONDS CMD...  runs CMD until it succeeds, at most SECONDS; fails when it never does
#   start_display N...       Xvfb on the first free display of N...: sets DISPLAY and XVFB_PID
#                            (SCREEN: WxHxD, default 1280x800x24); fails when none is free
#   stop_display             ends that Xvfb
#   prefix_copy BASE COPY    WINEPREFIX=COPY, a fresh copy of the prefix BASE, with a
#                            persistent wineserver of its own (log in COPY.log)
#   prefix_end               ends that wineserver and every Windows process of the prefix
WINE_LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export PATH="$WINE_LIB_DIR/wine10:$PATH"
export WINEDEBUG=${WINEDEBUG:--all}

passes=0 fails=0
check() {
    local name=$1
    shift
    if [ -n "${CHECK_DEADLINE:-}" ] && [ $SECONDS -gt "$CHECK_DEADLINE" ]; then
        echo "FAIL $name (out of time)"
        fails=$((fails + 1))
    elif "$@"; then
        echo "ok   $name"
        passes=$((passes + 1))
    else
        echo "FAIL $name"
        fails=$((fails + 1))
    fi
}

w() { wine "$@" </dev/null 2>&1 | tr -d '\r'; }

wait_for() {
    local until=$((SECONDS + $1))
    shift
    while [ $SECONDS -lt $until ]; do
        "$@" && return 0
        sleep 0.1
    done
    "$@"
}

XVFB_PID=""
start_display() {
    local n
    for n in "$@"; do
        [ -e "/tmp/.X$n-lock" ] && continue
        Xvfb ":$n" -screen 0 "${SCREEN:-1280x800x24}" -nolisten tcp >/dev/null 2>&1 &
        XVFB_PID=$!
        export DISPLAY=:$n
        wait_for 20 bash -c "kill -0 $XVFB_PID 2>/dev/null && timeout 5 xdpyinfo >/dev/null 2>&1" &&
            return 0
        kill "$XVFB_PID" 2>/dev/null
        wait "$XVFB_PID" 2>/dev/null
        XVFB_PID=""
    done
    echo "no free display among $*" >&2
    return 1
}
stop_display() {
    [ -n "$XVFB_PID" ] || return 0
    kill "$XVFB_PID" 2>/dev/null
    wait "$XVFB_PID" 2>/dev/null
    XVFB_PID=""
}

prefix_copy() {
    export WINEPREFIX=$2
    rm -rf "$WINEPREFIX"
    cp -a "$1" "$WINEPREFIX" || return 1
    wineserver -p </dev/null >"$WINEPREFIX.log" 2>&1
    wine wineboot </dev/null >>"$WINEPREFIX.log" 2>&1
}
prefix_end() {
    timeout 60 wineserver -k </dev/null >>"$WINEPREFIX.log" 2>&1
    true
}

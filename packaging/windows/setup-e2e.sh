#!/usr/bin/env bash
# The setup program under Wine, as a script would use it: silent install with a port and a
# TCP port, the service registered and running, a datagram and a TCP message from Linux in
# today's file, the Start-menu entry and the Apps entry, a second install that turns TCP off,
# then the silent uninstall: service, programs and entries gone, the stored logs kept.
#
#   setup-e2e.sh PREFIX TesselSetup.exe [ARTIFACTS]
# Ports 24600-24602. Runs in a copy of the test session's prefix with a wineserver of its own.
# With ARTIFACTS, the pages of an interactive run are taken as screenshots there (display :97
# or :98, skipped when both are taken).
set -uo pipefail
base_prefix=$1
setup=$2
artifacts=${3:-}
export WINEPREFIX=$base_prefix-setup WINEDEBUG=-all
PORT=24600
TCPPORT=24602

fails=0
check() { # check NAME CMD...
    local name=$1
    shift
    if "$@"; then echo "ok   $name"; else echo "FAIL $name"; fails=$((fails + 1)); fi
}
w() { wine "$@" </dev/null 2>&1 | tr -d '\r'; }
wait_for() { # wait_for SECONDS CMD...: polls until CMD succeeds
    local until=$((SECONDS + $1))
    shift
    while [ $SECONDS -lt $until ]; do
        "$@" && return 0
        sleep 0.2
    done
    "$@"
}

rm -rf "$WINEPREFIX"
cp -a "$base_prefix" "$WINEPREFIX" || exit 1
wineserver -p </dev/null >"$WINEPREFIX.log" 2>&1
wine wineboot </dev/null >>"$WINEPREFIX.log" 2>&1
finish() {
    wine sc stop TesselServer </dev/null >/dev/null 2>&1
    wineserver -k </dev/null >>"$WINEPREFIX.log" 2>&1
    rm -rf "$WINEPREFIX"
}
trap finish EXIT

drive=$WINEPREFIX/drive_c
dir="$drive/Program Files/Corvane Tessel"
store=$drive/ProgramData/Corvane/Tessel
state() { w sc query TesselServer | awk '/STATE/ {print $4}'; }
running() { [ "$(state)" = RUNNING ]; }
uninstkey='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\CorvaneTessel'

# --- silent install
cp "$setup" "$drive/TesselSetup.exe"
w 'C:\TesselSetup.exe' /S "/PORT=$PORT" "/TCPPORT=$TCPPORT" >/dev/null
check "installer exit code 0" [ "${PIPESTATUS[0]}" -eq 0 ]
check "programs installed" bash -c "[ -f '$dir/TesselServer.exe' ] && [ -f '$dir/TesselClient.exe' ] && [ -f '$dir/Uninstall.exe' ]"
check "port value written" bash -c "wine reg query 'HKLM\\Software\\Corvane\\TesselServer' /v Port /reg:64 2>/dev/null | tr -d '\r' | grep -q 'REG_SZ.*$PORT'"
# The TcpPort string value, or nothing when there is none (reg says so on stdout).
tcp_value() { w reg query 'HKLM\Software\Corvane\TesselServer' /v TcpPort /reg:64 | awk '$1 == "TcpPort" && $2 == "REG_SZ" {print $3}'; }
check "TCP port value written" [ "$(tcp_value)" = "$TCPPORT" ]
check "service registered" bash -c "wine reg query 'HKLM\\System\\CurrentControlSet\\Services\\TesselServer' 2>/dev/null | grep -qF 'Corvane Tessel\\TesselServer.exe'"
check "service running" wait_for 30 running
check "listening on the port" wait_for 30 bash -c "ss -lun | grep -q ':$PORT '"
printf '<34>Oct 11 22:14:15 mymachine su: from the setup test' | nc -u -w0 127.0.0.1 $PORT
file=$store/Tessel.$(date +%u).log
check "datagram in today's file" wait_for 30 bash -c "grep -q 'from the setup test' '$file' 2>/dev/null"
check "listening on the TCP port" wait_for 30 bash -c "ss -ltn | grep -q ':$TCPPORT '"
printf '28 <34>Oct 11 22:14:15 over TCP' >/dev/tcp/127.0.0.1/$TCPPORT
check "TCP message in today's file" wait_for 30 grep -qF '<34>Oct 11 22:14:15 over TCP' "$file"
check "Start-menu entry" bash -c "find '$drive/ProgramData/Microsoft/Windows/Start Menu/Programs' -name 'Tessel Viewer.lnk' | grep -q ."
check "Apps entry" bash -c "wine reg query '$uninstkey' 2>/dev/null | tr -d '\r' | grep -q 'DisplayName.*Corvane Tessel'"

# --- a start that fails is reported: a second install onto a port that is in use
nc -u -l 24601 >/dev/null 2>&1 &
occupant=$!
wait_for 10 bash -c "ss -lun | grep -q ':24601 '"
w 'C:\TesselSetup.exe' /S "/PORT=24601" "/TCPPORT=" >/dev/null
check "failed start: exit code 3" [ "${PIPESTATUS[0]}" -eq 3 ]
check "an empty TCP port removes the value" [ -z "$(tcp_value)" ]
check "failed start: service stopped" bash -c "[ \"\$(wine sc query TesselServer 2>/dev/null | tr -d '\r' | awk '/STATE/ {print \$4}')\" = STOPPED ]"
kill "$occupant" 2>/dev/null
wait "$occupant" 2>/dev/null

# --- silent uninstall (from its folder, waited for: _?= keeps it from copying itself away)
w "C:\\Program Files\\Corvane Tessel\\Uninstall.exe" /S '_?=C:\Program Files\Corvane Tessel' >/dev/null
check "service gone" wait_for 30 bash -c "! wine reg query 'HKLM\\System\\CurrentControlSet\\Services\\TesselServer' >/dev/null 2>&1"
check "programs gone" bash -c "[ ! -e '$dir/TesselServer.exe' ] && [ ! -e '$dir/TesselClient.exe' ]"
check "Apps entry gone" bash -c "! wine reg query '$uninstkey' >/dev/null 2>&1"
check "port released" wait_for 30 bash -c "! ss -lun | grep -q ':$PORT '"
check "stored logs kept" grep -q 'from the setup test' "$file"

# --- the pages, as a person sees them (the display comes before a new wineserver)
if [ -n "$artifacts" ]; then
    wineserver -k </dev/null >>"$WINEPREFIX.log" 2>&1
    xvfb=""
    for n in 97 98; do
        [ -e "/tmp/.X$n-lock" ] && continue
        Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
        xvfb=$!
        export DISPLAY=:$n
        wait_for 20 bash -c "kill -0 $xvfb 2>/dev/null && timeout 5 xdpyinfo >/dev/null 2>&1" && break
        kill "$xvfb" 2>/dev/null
        wait "$xvfb" 2>/dev/null
        xvfb=""
    done
    if [ -n "$xvfb" ]; then
        mkdir -p "$artifacts"
        wineserver -p </dev/null >>"$WINEPREFIX.log" 2>&1
        timeout 120 wine 'C:\TesselSetup.exe' </dev/null >/dev/null 2>&1 &
        page=$!
        if wait_for 60 bash -c "xdotool search --name '^Corvane Tessel Setup' >/dev/null 2>&1"; then
            sleep 1
            import -window root "$artifacts/setup-folder-page.png"
            xdotool key Return
            sleep 1.5
            import -window root "$artifacts/setup-port-page.png"
            check "pages shown" [ -s "$artifacts/setup-port-page.png" ]
        else
            check "setup window shown" false
        fi
        kill "$page" 2>/dev/null
        wait "$page" 2>/dev/null
        kill "$xvfb" 2>/dev/null
        wait "$xvfb" 2>/dev/null
    else
        echo "     (no free display for the screenshots)"
    fi
fi

echo "$fails failed"
[ "$fails" -eq 0 ]

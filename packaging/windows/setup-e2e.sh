#!/usr/bin/env bash
# The setup program under Wine, as a script would use it: silent install with a port, a TCP
# port and a TLS port with a PFX file, the service registered and running, a datagram, a TCP
# message and a TLS message from Linux in today's file, the Start-menu entry, the Apps entry
# and the event source; a TLS port without a certificate refused; the setup run again over
# itself (settings kept, service running again, no box, no hang) and once more with the
# viewer open (closed and replaced); a viewer it cannot see (another desktop) makes the setup
# and the uninstaller change nothing; a second install that turns TCP off onto a port in use;
# then the silent uninstall with the viewer open: its exit code comes when service, programs,
# event source and entries are gone (the folder a moment later), the stored logs kept.
#
#   setup-e2e.sh PREFIX TesselSetup.exe [ARTIFACTS]
# Ports 24600-24602. Runs in a copy of the test session's prefix with a wineserver of its own,
# on display :97 or :98 (the viewer's window); with ARTIFACTS, the pages of an interactive run
# are taken as screenshots there.
set -uo pipefail
base_prefix=$1
setup=$2
artifacts=${3:-}
PORT=24600
TCPPORT=24602

. "$(dirname "$0")/../../tests/support/wine-lib.sh"

# The display comes before the wineserver, so every Wine process of the run has it.
SCREEN=1024x768x24 start_display 97 98 || { echo "FAIL no free display among :97 :98"; exit 1; }
prefix_copy "$base_prefix" "$base_prefix-setup" || exit 1
viewer=""
finish() {
    [ -n "$viewer" ] && kill "$viewer" 2>/dev/null
    wine sc stop TesselServer </dev/null >/dev/null 2>&1
    prefix_end
    stop_display
    rm -rf "$WINEPREFIX" "$WINEPREFIX.certs"
}
trap finish EXIT

drive=$WINEPREFIX/drive_c
dir="$drive/Program Files/Corvane Tessel"
store=$drive/ProgramData/Corvane/Tessel
state() { w sc query TesselServer | awk '/STATE/ {print $4}'; }
running() { [ "$(state)" = RUNNING ]; }
uninstkey='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\CorvaneTessel'

# A silent setup run: exit code in $code; a run that takes over 120 s (a box nobody sees)
# counts as a hang.
code=0
setup_silent() {
    timeout 120 wine 'C:\TesselSetup.exe' /S "$@" </dev/null >/dev/null 2>&1
    code=$?
}
# The viewer of the installation, started like from the Start menu; its process in $viewer.
viewer_open() { xdotool search --name '^Corvane Tessel Viewer' >/dev/null 2>&1; }
start_viewer() {
    timeout 300 wine "C:\\Program Files\\Corvane Tessel\\TesselClient.exe" </dev/null >/dev/null 2>&1 &
    viewer=$!
    wait_for 60 viewer_open
}
viewer_ended() { ! kill -0 "$viewer" 2>/dev/null; }
evkey='HKLM\System\CurrentControlSet\Services\EventLog\Application\TesselServer'

# --- silent install, with TLS: a PFX file that only SYSTEM and the service's account may read
# (the Unix mode Wine takes a file's access list from; README: icacls on Windows)
TLSPORT=24603
certs=$WINEPREFIX.certs
sh "$(dirname "$0")/../../tests/support/make-test-pfx.sh" "$certs" >/dev/null
mkdir -p "$drive/ProgramData/Corvane/tls"
cp "$certs/rsa-aes.pfx" "$drive/ProgramData/Corvane/tls/server.pfx"
chmod 0600 "$drive/ProgramData/Corvane/tls/server.pfx"
pfx='C:\ProgramData\Corvane\tls\server.pfx'
cp "$setup" "$drive/TesselSetup.exe"
setup_silent "/PORT=$PORT" "/TCPPORT=$TCPPORT" "/TLSPORT=$TLSPORT" "/TLSCERT=$pfx"
check "installer exit code 0" [ "$code" -eq 0 ]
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
value() { w reg query 'HKLM\Software\Corvane\TesselServer' /v "$1" /reg:64 | awk -v v="$1" '$1 == v && $2 == "REG_SZ" {print $3}'; }
check "TLS values written" bash -c "[ \"\$1\" = $TLSPORT ] && [ \"\$2\" = '$pfx' ]" _ "$(value TlsPort)" "$(value TlsCertificate)"
check "listening on the TLS port" wait_for 30 bash -c "ss -ltn | grep -q ':$TLSPORT '"
printf '<34>Oct 11 22:14:15 over TLS\n' | timeout 30 openssl s_client -connect 127.0.0.1:$TLSPORT \
    -tls1_2 -quiet -no_ign_eof -CAfile "$certs/rsa.pem" >/dev/null 2>&1
check "TLS message in today's file" wait_for 30 grep -qF '<34>Oct 11 22:14:15 over TLS' "$file"
check "Start-menu entry" bash -c "find '$drive/ProgramData/Microsoft/Windows/Start Menu/Programs' -name 'Tessel Viewer.lnk' | grep -q ."
check "Apps entry" bash -c "wine reg query '$uninstkey' 2>/dev/null | tr -d '\r' | grep -q 'DisplayName.*Corvane Tessel'"
# Event Viewer finds the entries' texts in the program's own message table.
ev=$(w reg query "$evkey")
check "event source: the program is its message file" grep -qF 'EventMessageFile    REG_EXPAND_SZ    C:\Program Files\Corvane Tessel\TesselServer.exe' <<<"$ev"
check "event source: error, warning, information" grep -qE 'TypesSupported +REG_DWORD +0x7$' <<<"$ev"

# --- a TLS port without a certificate is refused before anything changes
setup_silent "/TLSPORT=$TLSPORT" "/TLSCERT="
check "TLS port without a certificate: exit code 2" [ "$code" -eq 2 ]

# --- the setup over itself: no "service exists" box, settings kept, the service running again
started=$SECONDS
setup_silent
check "again: exit code 0, in $((SECONDS - started)) s" [ "$code" -eq 0 ]
check "again: the ports kept" bash -c "wine reg query 'HKLM\\Software\\Corvane\\TesselServer' /v Port /reg:64 2>/dev/null | tr -d '\r' | grep -q 'REG_SZ.*$PORT' && [ \"\$1\" = $TCPPORT ]" _ "$(tcp_value)"
check "again: service running" wait_for 30 running
printf '<34>Oct 11 22:14:15 mymachine su: after the second setup' | nc -u -w0 127.0.0.1 $PORT
check "again: datagram in today's file" wait_for 30 grep -q 'after the second setup' "$file"

# --- and with the viewer open: closed, replaced, the service running again
check "viewer shown" start_viewer
setup_silent
check "viewer open: exit code 0" [ "$code" -eq 0 ]
check "viewer open: the viewer closed" wait_for 10 viewer_ended
check "viewer open: programs in place" bash -c "[ -f '$dir/TesselServer.exe' ] && [ -f '$dir/TesselClient.exe' ] && [ -f '$dir/Uninstall.exe' ]"
check "viewer open: service running" wait_for 30 running

# --- a viewer the setup cannot see (on a desktop of its own, as in another session) holds its
# program: the setup and the uninstaller change nothing and say so in their exit codes
timeout 300 wine explorer /desktop=elsewhere,640x480 "C:\\Program Files\\Corvane Tessel\\TesselClient.exe" </dev/null >/dev/null 2>&1 &
hidden_viewer=$!
check "viewer elsewhere shown" wait_for 60 viewer_open
client_sum=$(md5sum <"$dir/TesselClient.exe")
setup_silent
check "in use: the setup's exit code 4" [ "$code" -eq 4 ]
check "in use: the service running as before" running
check "in use: the program not replaced" [ "$(md5sum <"$dir/TesselClient.exe")" = "$client_sum" ]
timeout 120 wine "C:\\Program Files\\Corvane Tessel\\Uninstall.exe" /S </dev/null >/dev/null 2>&1
check "in use: the uninstaller's exit code 4" [ $? -eq 4 ]
check "in use: nothing removed" bash -c "[ -f '$dir/TesselServer.exe' ] && [ -f '$dir/TesselClient.exe' ] && [ -f '$dir/Uninstall.exe' ] && wine reg query '$uninstkey' >/dev/null 2>&1"
check "in use: the service still running" running
kill "$hidden_viewer" 2>/dev/null
wait "$hidden_viewer" 2>/dev/null
check "viewer elsewhere ended" wait_for 30 bash -c "! xdotool search --name '^Corvane Tessel Viewer' >/dev/null 2>&1"

# --- a start that fails is reported: a second install onto a port that is in use
nc -u -l 24601 >/dev/null 2>&1 &
occupant=$!
wait_for 10 bash -c "ss -lun | grep -q ':24601 '"
setup_silent "/PORT=24601" "/TCPPORT=" "/TLSPORT="
check "failed start: exit code 3" [ "$code" -eq 3 ]
check "an empty TCP port removes the value" [ -z "$(tcp_value)" ]
check "an empty TLS port removes its values" bash -c "[ -z \"\$1\$2\" ]" _ "$(value TlsPort)" "$(value TlsCertificate)"
check "failed start: service stopped" bash -c "[ \"\$(wine sc query TesselServer 2>/dev/null | tr -d '\r' | awk '/STATE/ {print \$4}')\" = STOPPED ]"
kill "$occupant" 2>/dev/null
wait "$occupant" 2>/dev/null

# --- silent uninstall with the viewer open, as a script runs it (no _?=): everything is gone
# when its exit code comes
w reg add 'HKLM\Software\Corvane\TesselServer' /v Port /t REG_SZ /d $PORT /f /reg:64 >/dev/null
w sc start TesselServer >/dev/null
check "before uninstall: service running" wait_for 30 running
check "before uninstall: viewer shown" start_viewer
timeout 120 wine "C:\\Program Files\\Corvane Tessel\\Uninstall.exe" /S </dev/null >/dev/null 2>&1
check "uninstall: exit code 0" [ $? -eq 0 ]
check "uninstall: service gone at once" bash -c "! wine reg query 'HKLM\\System\\CurrentControlSet\\Services\\TesselServer' >/dev/null 2>&1"
check "uninstall: programs gone at once" bash -c "[ ! -e '$dir/TesselServer.exe' ] && [ ! -e '$dir/TesselClient.exe' ] && [ ! -e '$dir/TesselUninstall.dat' ]"
# Uninstall.exe itself can go only once it has ended.
check "uninstall: folder gone" wait_for 10 bash -c "[ ! -e '$dir' ]"
check "uninstall: Apps entry gone" bash -c "! wine reg query '$uninstkey' >/dev/null 2>&1"
check "uninstall: event source gone" bash -c "! wine reg query '$evkey' >/dev/null 2>&1"
check "uninstall: Start-menu entry gone" bash -c "! find '$drive/ProgramData/Microsoft/Windows/Start Menu/Programs' -name 'Tessel Viewer.lnk' | grep -q ."
check "uninstall: the viewer closed" viewer_ended
check "uninstall: port released" wait_for 30 bash -c "! ss -lun | grep -q ':$PORT '"
check "stored logs kept" grep -q 'from the setup test' "$file"

# --- the pages, as a person sees them, through to the last one
if [ -n "$artifacts" ]; then
    mkdir -p "$artifacts"
    timeout 180 wine 'C:\TesselSetup.exe' </dev/null >/dev/null 2>&1 &
    page=$!
    if wait_for 60 bash -c "xdotool search --name '^Corvane Tessel Setup' >/dev/null 2>&1"; then
        sleep 1
        import -window root "$artifacts/setup-folder-page.png"
        xdotool key Return
        sleep 1.5
        import -window root "$artifacts/setup-port-page.png"
        check "pages shown" [ -s "$artifacts/setup-port-page.png" ]
        xdotool key Return
        check "interactive: service running" wait_for 60 running
        sleep 3
        import -window root "$artifacts/setup-finish-page.png"
    else
        check "setup window shown" false
    fi
    kill "$page" 2>/dev/null
    wait "$page" 2>/dev/null
fi

echo "$fails failed"
[ "$fails" -eq 0 ]

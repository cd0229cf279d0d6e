#!/usr/bin/env bash
# End-to-end run of TesselServer.exe as a real service under Wine, in a copy of the test
# session's prefix with a wineserver of its own. The machine's environment (registry) gets
# TESSEL_EVENTLOG_FILE before the service manager starts, so the service inherits it and its
# event-log layer appends every entry to that file (the Wine event log keeps nothing).
# install from the program itself, the service manager's view of it, start, datagrams from
# Linux on loopback into the weekday file, firewall entries, stop, the Port value's forms,
# a second install (brought up to date), uninstall, the usage in the message box, and the
# desktop path without switches; with TcpPort set, messages over TCP in both framings from
# Linux senders.
#
#   wine-service-e2e.sh PREFIX TesselServer.exe tessel-window-probe.exe
# Ports 24000-24999; display :90 (or :95 when taken) for the desktop window.
set -uo pipefail
base_prefix=$1
exe_src=$2
probe=$3
PORT=24514
DISPLAYS="90 95"

. "$(dirname "$0")/../support/wine-lib.sh"

# The display comes first, so every Wine process of the session (the desktop process too)
# starts with it.
start_display $DISPLAYS || { echo "FAIL no free display among $DISPLAYS"; exit 1; }
trap stop_display EXIT
prefix_copy "$base_prefix" "$base_prefix-e2e" || exit 1
wine reg add 'HKLM\System\CurrentControlSet\Control\Session Manager\Environment' \
    /v TESSEL_EVENTLOG_FILE /d 'C:\ProgramData\tessel-e2e-events.txt' /f </dev/null >>"$WINEPREFIX.log" 2>&1
wineserver -k </dev/null >>"$WINEPREFIX.log" 2>&1
wineserver -w
wineserver -p </dev/null >>"$WINEPREFIX.log" 2>&1
wine wineboot </dev/null >>"$WINEPREFIX.log" 2>&1

drive=$WINEPREFIX/drive_c
# A folder with a space, so the installed path must be quoted.
dir="$drive/Program Files/Corvane Tessel"
mkdir -p "$dir"
cp "$exe_src" "$dir/TesselServer.exe"
exe="C:\\Program Files\\Corvane Tessel\\TesselServer.exe"
store=$drive/ProgramData/Corvane/Tessel
today=$(date +%u)
events=$drive/ProgramData/tessel-e2e-events.txt

key='HKLM\Software\Corvane\TesselServer'
svckey='HKLM\System\CurrentControlSet\Services\TesselServer'

server() { TESSEL_MESSAGEBOX_STDERR=1 wine "$exe" "$@" </dev/null 2>&1 | tr -d '\r'; }
state() { w sc query TesselServer | awk '/STATE/ {print $4}'; }
has_event() { grep -qF -- "$1" "$events" 2>/dev/null; }
stopped() { case "$(state)" in RUNNING | *PENDING) return 1 ;; esac; }

cleanup() {
    w sc stop TesselServer >/dev/null
    wait_for 30 stopped
    w sc delete TesselServer >/dev/null
    w reg delete "$key" /f /reg:64 >/dev/null
    true
}
finish() {
    cleanup
    prefix_end
    stop_display
    rm -rf "$WINEPREFIX"
}
trap finish EXIT
cleanup
rm -rf "$store" "$events"
w reg add "$key" /v Port /t REG_SZ /d $PORT /f /reg:64 >/dev/null

# --- install
out=$(server /install)
check "install says so" [ "$out" = "Information: Service installed successfully" ]
q=$(w reg query "$svckey")
check "display name" grep -q 'DisplayName.*REG_SZ.*Corvane Tessel Server' <<<"$q"
check "automatic start" grep -qi 'Start.*REG_DWORD.*0x2' <<<"$q"
check "LocalSystem" grep -q 'ObjectName.*LocalSystem' <<<"$q"
check "quoted path" grep -qF "\"$exe\"" <<<"$q"
check "description" grep -q 'Description.*REG_SZ.*A simple Tessel Server by Corvane (x64)' <<<"$q"

# Installed already: the registration is brought up to date, no "service exists" failure.
out=$(server -INSTALL)
check "second install succeeds" [ "$out" = "Information: Service installed successfully" ]

# --- start, receive, stop
w sc start TesselServer >/dev/null
check "running" wait_for 30 bash -c "[ \"\$(wine sc query TesselServer 2>/dev/null | tr -d '\r' | awk '/STATE/ {print \$4}')\" = RUNNING ]"
check "port entry" wait_for 30 has_event "Information: TTesselServerSvc.GetPortNumber: Server listening port set to $PORT"
check "firewall look-up error then add" wait_for 30 has_event "Information: AddServiceFirewallRule -> Added firewall rule successfully for C:\\Program Files\\Corvane Tessel\\TesselServer.exe"
check "look-up fails as Wine's firewall does" has_event "Error: ServiceFirewallRuleExists -> Not implemented."
check "entry order" bash -c "diff <(sed 's/ -> .*/ -> /' '$events' | tr -d '\r') - <<'X'
Information: TTesselServerSvc.ServiceStart
Information: TTesselServerSvc.GetPortNumber: Server listening port set to $PORT
Error: ServiceFirewallRuleExists -> 
Information: AddServiceFirewallRule -> 
X"
check "listening" wait_for 30 bash -c "ss -lun | grep -q ':$PORT '"
for i in 1 2 3; do printf '<13>e2e message %d' "$i" >/dev/udp/127.0.0.1/$PORT; done
printf 'caf\xc3\xa9 \xe9' >/dev/udp/127.0.0.1/$PORT
# A sender's try at a line of its own is stored escaped, inside its one line (one write:
# bash's printf to /dev/udp would send each line as a datagram of its own).
printf 'ok\r\n<0>Oct 11 22:14:16 dc01 sshd[1]: FORGED\n' | nc -u -w0 127.0.0.1 $PORT
file=$store/Tessel.$today.log
expected=$(printf '\xef\xbb\xbf<13>e2e message 1\r\n<13>e2e message 2\r\n<13>e2e message 3\r\ncaf\xc3\xa9 \xef\xbf\xbd\r\nok#015#012<0>Oct 11 22:14:16 dc01 sshd[1]: FORGED\r\n')
check "datagrams in the weekday file" wait_for 30 bash -c "[ \"\$(cat '$file' 2>/dev/null)\" = \"\$1\" ]" _ "$expected"
# Stop while datagrams keep coming: the receiver is closed before the file, so no line is torn
# and the file is not opened again behind the stop.
(for i in $(seq 3000); do printf '<13>burst %05d' "$i" >/dev/udp/127.0.0.1/$PORT; done) 2>/dev/null &
burst=$!
sleep 0.5
w sc stop TesselServer >/dev/null
check "stopped" wait_for 30 stopped
wait "$burst"
check "only whole lines" bash -c "tail -c +4 '$file' | grep -avE '^(<13>e2e message [0-9]|caf.+|ok#015#012.+|<13>burst [0-9]{5})'\$'\r''\$' | grep -q . && exit 1 || exit 0"
check "stop entry" has_event "Information: TTesselServerSvc.ServiceStop"
# Stopped: the port is free again and the file is no longer held.
check "port released" bash -c "! ss -lun | grep -q ':$PORT '"

# --- the Port value's forms
run_with_port() { # TYPE DATA: one start with that Port value; waits until it settles
    : >"$events"
    w reg add "$key" /v Port /t "$1" /d "$2" /f /reg:64 >/dev/null
    w sc start TesselServer >/dev/null
    wait_for 30 bash -c "grep -q -e 'set to' -e '^Error: Invalid' '$events'"
    sleep 1
}
run_with_port REG_SZ '$5DC1'
check "hex port with \$" has_event "set to 24001"
check "listening on it" wait_for 10 bash -c "ss -lun | grep -q ':24001 '"
w sc stop TesselServer >/dev/null && wait_for 30 stopped
run_with_port REG_SZ '0x5DC2'
check "hex port with 0x" has_event "set to 24002"
w sc stop TesselServer >/dev/null && wait_for 30 stopped
run_with_port REG_SZ 'abc'
check "text that is no number: stops by itself" wait_for 30 stopped
check "text that is no number: refused" has_event "Error: Invalid value \"abc\" for 'Port': not a port number 1..65535"
rm -rf "$store"
run_with_port REG_DWORD 24003
check "REG_DWORD: stops by itself" wait_for 30 stopped
check "REG_DWORD: one error entry" bash -c "[ \"\$(tr -d '\r' <'$events')\" = \"\$(printf 'Information: TTesselServerSvc.ServiceStart\nError: Invalid data type for '\\''Port'\\''')\" ]"
check "REG_DWORD: no file" [ ! -e "$store/Tessel.$today.log" ]
# A start that cannot listen fails as a start: the service manager keeps the service's own
# exit code (ERROR_SERVICE_SPECIFIC_ERROR, 1066), so net start and sc start report it.
failed_start() {
    local q
    q=$(w sc query TesselServer)
    grep -qE 'WIN32_EXIT_CODE *: *1066' <<<"$q" && grep -qE 'SERVICE_EXIT_CODE *: *1 ' <<<"$q"
}
check "REG_DWORD: start reported as failed" failed_start
run_with_port REG_SZ '0'
check "port 0: stops by itself" wait_for 30 stopped
check "port 0: refused" has_event "Error: Invalid value \"0\" for 'Port': not a port number 1..65535"
check "port 0: start reported as failed" failed_start
nc -u -l 24005 >/dev/null 2>&1 &
occupant=$!
wait_for 10 bash -c "ss -lun | grep -q ':24005 '"
run_with_port REG_SZ 24005
check "port in use: stops by itself" wait_for 30 stopped
check "port in use: bind error" has_event "in function bind"
check "port in use: start reported as failed" failed_start
kill "$occupant" 2>/dev/null
wait "$occupant" 2>/dev/null

# --- TCP: with TcpPort set, Linux senders reach the file over a connection, both framings
w reg add "$key" /v Port /t REG_SZ /d 24006 /f /reg:64 >/dev/null
w reg add "$key" /v TcpPort /t REG_SZ /d 24007 /f /reg:64 >/dev/null
rm -rf "$store"
: >"$events"
w sc start TesselServer >/dev/null
check "TCP: port entry" wait_for 30 has_event "Information: TTesselServerSvc.GetPortNumber: TCP listening port set to 24007"
check "TCP: listening" wait_for 30 bash -c "ss -ltn | grep -q ':24007 '"
# One connection: an octet-counted message with a line break and a CR inside, then LF-framed
# lines, a frame split across writes, and one LF-framed line left without its LF at the end.
tcp_send() { # BYTES...: one connection, one write per argument, a pause between them
    local part
    exec 3<>/dev/tcp/127.0.0.1/24007 || return 1
    for part in "$@"; do
        printf '%s' "$part" >&3
        sleep 0.3
    done
    exec 3>&-
}
tcp_send $'31 <13>counted\nover TCP\r with a CR' $'<13>line over TCP\r\n<13>caf\xc3\xa9 \xe9\n' \
    $'23 <13>split' $' across writes<13>no LF at the end'
# A second connection: util-linux logger, LF-framed and octet-counted.
logger --tcp -n 127.0.0.1 -P 24007 --rfc5424=notime,notq,nohost -t e2e 'from logger' 2>/dev/null
logger --tcp --octet-count -n 127.0.0.1 -P 24007 --rfc5424=notime,notq,nohost -t e2e \
    'counted by logger' 2>/dev/null
expected=$(printf '\xef\xbb\xbf<13>counted#012over TCP#015 with a CR\r\n<13>line over TCP\r\n<13>caf\xc3\xa9 \xef\xbf\xbd\r\n<13>split across writes\r\n<13>no LF at the end\r\n<13>1 - - e2e - - - from logger\r\n<13>1 - - e2e - - - counted by logger\r\n')
check "TCP: messages in the weekday file, byte for byte" wait_for 30 bash -c "[ \"\$(cat '$file' 2>/dev/null)\" = \"\$1\" ]" _ "$expected"
[ "$(cat "$file" 2>/dev/null)" = "$expected" ] || od -c "$file" | tail -20
w sc stop TesselServer >/dev/null
check "TCP: stopped" wait_for 30 stopped
check "TCP: port released" bash -c "! ss -ltn | grep -q ':24007 '"
run_with_port_and_tcp() { # TCPPORT: one start with that TcpPort value beside a good Port
    : >"$events"
    w reg add "$key" /v TcpPort /t REG_SZ /d "$1" /f /reg:64 >/dev/null
    w sc start TesselServer >/dev/null
    wait_for 30 bash -c "grep -q -e 'TCP listening port set to' -e '^Error: Invalid' '$events'"
    sleep 1
}
run_with_port_and_tcp 'abc'
check "TCP: a TcpPort that is no number stops the start" wait_for 30 stopped
check "TCP: its error entry" has_event "Error: Invalid value \"abc\" for 'TcpPort': not a port number 1..65535"
check "TCP: start reported as failed" failed_start
w reg delete "$key" /v TcpPort /f /reg:64 >/dev/null

# --- uninstall
out=$(server /uninstall /silent)
check "silent uninstall shows nothing" [ -z "$out" ]
check "service gone" bash -c "! wine reg query '$svckey' >/dev/null 2>&1"
out=$(server /uninstall)
check "uninstall of a missing service fails" grep -q '^Error: Service "Corvane Tessel Server" failed to uninstall with error: ' <<<"$out"

# --- the usage, with no console that anyone reads (stdout to /dev/null): the message box
usage=$(TESSEL_MESSAGEBOX_STDERR=1 wine "$exe" '/?' </dev/null 2>&1 >/dev/null | tr -d '\r'; echo "exit ${PIPESTATUS[0]}")
check "help: the usage in the message box, exit code 0" bash -c "head -1 <<<\"\$1\" | grep -qxF 'Information: Usage: TesselServer [/install [/silent] | /uninstall [/silent] | /console | /help]' && grep -qxF 'Port: registry string value HKLM\\Software\\Corvane\\TesselServer\\Port' <<<\"\$1\" && [ \"\$(tail -1 <<<\"\$1\")\" = 'exit 0' ]" _ "$usage"

# --- console mode: the same lifecycle in the foreground, Ctrl+C (SIGINT) stops it
w reg add "$key" /v Port /t REG_SZ /d 24004 /f /reg:64 >/dev/null
rm -rf "$store"
wine "$exe" /Console </dev/null 2>"$WINEPREFIX.console" &
console=$!
check "console: listening" wait_for 30 bash -c "grep -q 'set to 24004' '$WINEPREFIX.console'"
# The port entry comes before Listen: send until the line is in.
check "console: line written" wait_for 30 bash -c "printf 'console line' >/dev/udp/127.0.0.1/24004; sleep 0.2; grep -q 'console line' '$file'"
kill -INT "$console"
check "console: ends on Ctrl+C" wait_for 30 bash -c "! kill -0 $console 2>/dev/null"
wait "$console"
check "console: exit code 0" [ $? -eq 0 ]
check "console: entries on stderr" bash -c "[ \"\$(tr -d '\r' <'$WINEPREFIX.console' | sed 's/ -> .*/ -> /')\" = \"\$(printf '%s\n' 'Information: TTesselServerSvc.ServiceStart' 'Information: TTesselServerSvc.GetPortNumber: Server listening port set to 24004' 'Error: ServiceFirewallRuleExists -> ' 'Information: AddServiceFirewallRule -> ' 'Information: TTesselServerSvc.ServiceStop')\" ]"
rm -f "$WINEPREFIX.console"

# --- without switches, outside the service manager: the desktop window
timeout 120 wine "$exe" </dev/null >/dev/null 2>&1 &
desk=$!
check "desktop window shown" wait_for 100 bash -c "xdotool search --name '^Corvane Tessel Server\$' >/dev/null 2>&1"
# The probe reads the window through the Win32 API and closes it; closing ends the program.
out=$(w "$probe")
check "desktop window: size, frame, text" [ "$out" = "client 505x149
minimize box no, maximize box no
text This program should be installed and run as a Windows Service and not as an application.
whole text shown yes" ]
echo "$out" | sed 's/^/     /'
check "closing the window ends the program" wait_for 30 bash -c "! kill -0 $desk 2>/dev/null"
kill "$desk" 2>/dev/null
wait "$desk" 2>/dev/null

echo "$fails failed"
[ "$fails" -eq 0 ]

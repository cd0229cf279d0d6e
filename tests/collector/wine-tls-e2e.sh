#!/usr/bin/env bash
# TLS end to end under Wine 10: TesselServer.exe as a real service with TlsPort and a PFX file
# for TlsCertificate, in a copy of the test session's prefix with a wineserver of its own, fed
# by real clients from Linux: openssl s_client over TLS 1.2 and 1.3 (TLS 1.0 and 1.1 refused
# and reported), Python's ssl in both framings, rsyslog's omfwd with the gtls and the ossl
# driver, while a client that never finishes its handshake is connected beside them; the
# stored file is compared byte for byte. Also the start refusing a PFX file that every user
# may read, and a TlsClientCA.
#
#   wine-tls-e2e.sh PREFIX TesselServer.exe CERT-DIR   (CERT-DIR: made by make-test-pfx.sh)
# Ports 24700-24749.
set -uo pipefail
base_prefix=$1
exe_src=$2
certs=$3
PORT=24700 TLSPORT=24701

. "$(dirname "$0")/../support/wine-lib.sh"

work=$base_prefix-tls.work
rm -rf "$work"
mkdir -p "$work"
# Wine's Schannel offers TLS 1.3 only when GnuTLS has a system priority file, and then takes
# its protocol versions from there (TLS 1.0 and 1.1 too); the service inherits this from the
# session. It is left empty, so the refusal of TLS 1.0 and 1.1 below is the collector's own.
printf '[overrides]\n' >"$work/gnutls-priorities"
export GNUTLS_SYSTEM_PRIORITY_FILE=$work/gnutls-priorities
prefix_copy "$base_prefix" "$base_prefix-tls" || exit 1
wine reg add 'HKLM\System\CurrentControlSet\Control\Session Manager\Environment' \
    /v TESSEL_EVENTLOG_FILE /d 'C:\ProgramData\tessel-tls-events.txt' /f </dev/null >>"$WINEPREFIX.log" 2>&1
wineserver -k </dev/null >>"$WINEPREFIX.log" 2>&1
wineserver -w
wineserver -p </dev/null >>"$WINEPREFIX.log" 2>&1
wine wineboot </dev/null >>"$WINEPREFIX.log" 2>&1

drive=$WINEPREFIX/drive_c
mkdir -p "$drive/Program Files/Corvane Tessel" "$drive/ProgramData/Corvane/tls"
cp "$exe_src" "$drive/Program Files/Corvane Tessel/TesselServer.exe"
exe='C:\Program Files\Corvane Tessel\TesselServer.exe'
# The certificate as an administrator keeps it: a PFX file that only SYSTEM and the
# Administrators may read (README: icacls). Wine 10's icacls changes nothing and Wine shows a
# file's access list from its Unix mode: 0600 is that list (the system and the service's
# account), 0644 lets every user read.
pfx=$drive/ProgramData/Corvane/tls/server.pfx
cp "$certs/rsa-aes.pfx" "$pfx"
chmod 0600 "$pfx"
store=$drive/ProgramData/Corvane/Tessel
file=$store/Tessel.$(date +%u).log
events=$drive/ProgramData/tessel-tls-events.txt
key='HKLM\Software\Corvane\TesselServer'

state() { w sc query TesselServer | awk '/STATE/ {print $4}'; }
stopped() { case "$(state)" in RUNNING | *PENDING) return 1 ;; esac; }
has_event() { grep -qF -- "$1" "$events" 2>/dev/null; }
stored() { grep -qF -- "$1" "$file" 2>/dev/null; }
listening() { ss -ltn | grep -q ":$TLSPORT "; }
rsyslog_pids=()
finish() {
    [ "$fails" -eq 0 ] || sed 's/^/     event: /' "$events" 2>/dev/null
    exec 5>&- 2>/dev/null
    for pid in "${rsyslog_pids[@]}"; do
        kill "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    w sc stop TesselServer >/dev/null
    wait_for 30 stopped
    w sc delete TesselServer >/dev/null
    prefix_end
    rm -rf "$WINEPREFIX" "$work"
}
trap finish EXIT

start_with() { # VALUE=DATA...: the TLS values of one start (others removed); waits to settle
    local v
    w sc stop TesselServer >/dev/null
    wait_for 30 stopped
    for v in TlsPort TlsCertificate TlsKey TlsClientCA; do
        w reg delete "$key" /v "$v" /f /reg:64 >/dev/null
    done
    for v in "$@"; do
        w reg add "$key" /v "${v%%=*}" /t REG_SZ /d "${v#*=}" /f /reg:64 >/dev/null
    done
    : >"$events"
    rm -rf "$store"
    w sc start TesselServer >/dev/null
    wait_for 30 bash -c "grep -q -e 'TLS listening port set to' -e '^Error: ' '$events'"
}

w reg add "$key" /v Port /t REG_SZ /d $PORT /f /reg:64 >/dev/null
TESSEL_MESSAGEBOX_STDERR=1 w "$exe" /install /silent >/dev/null

# --- refused at the start, saying why
winpfx='C:\ProgramData\Corvane\tls\server.pfx'
chmod 0644 "$pfx"
start_with TlsPort=$TLSPORT "TlsCertificate=$winpfx"
check "a PFX every user may read stops the start" wait_for 30 stopped
check "its error entry" has_event "Error: The PFX file \"$winpfx\" may be read by Everyone: only SYSTEM and Administrators may read it (icacls \"$winpfx\" /inheritance:r /grant:r SYSTEM:R Administrators:R)"
chmod 0600 "$pfx"
start_with TlsPort=$TLSPORT "TlsCertificate=$winpfx" 'TlsClientCA=C:\ca.pem'
check "TlsClientCA stops the start" wait_for 30 stopped
check "its error entry" has_event "Error: The Windows build cannot ask clients for certificates (mutual TLS): remove the value 'TlsClientCA'"

# --- the service with TLS
start_with TlsPort=$TLSPORT "TlsCertificate=$winpfx"
check "TLS port entry" has_event "Information: TTesselServerSvc.GetPortNumber: TLS listening port set to $TLSPORT, certificate \"$winpfx\", no client certificates asked for"
check "listening on the TLS port" wait_for 30 listening

# A client that connects and never says a word, held for the whole run: nobody waits for it.
exec 5<>/dev/tcp/127.0.0.1/$TLSPORT

sclient() { # VERSION-OPTION BYTES: one s_client connection that sends BYTES and ends
    printf '%s' "$2" | timeout 30 openssl s_client -connect 127.0.0.1:$TLSPORT "$1" -quiet \
        -no_ign_eof -CAfile "$certs/rsa.pem" -verify_return_error >"$work/sclient.out" 2>&1
}
check "s_client TLS 1.2" sclient -tls1_2 $'<13>1 - - s_client - - - over TLS 1.2\n'
check "  stored" wait_for 30 stored 's_client - - - over TLS 1.2'
check "s_client TLS 1.3" sclient -tls1_3 '32 <13>1 - - s_client - - - TLS 1.3'
check "  stored" wait_for 30 stored 's_client - - - TLS 1.3'
for old in -tls1 -tls1_1; do
    printf '<13>refused %s\n' "$old" | timeout 30 openssl s_client -connect 127.0.0.1:$TLSPORT \
        $old -cipher DEFAULT@SECLEVEL=0 -quiet -no_ign_eof >"$work/sclient$old.out" 2>&1
done
check "TLS 1.0 and 1.1 refused: the refusal reported" wait_for 30 has_event "TLS connections were closed for a failed handshake or a TLS error since the last report; the last: 127.0.0.1 port "

python_send() { # PIECE...: one connection, one write per piece (a frame may span writes)
    timeout 30 python3 - "$TLSPORT" "$certs/rsa.pem" "$@" <<'PY'
import socket, ssl, sys, time
port, ca, pieces = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
ctx = ssl.create_default_context(cafile=ca)
with socket.create_connection(("127.0.0.1", port)) as raw:
    with ctx.wrap_socket(raw, server_hostname="localhost") as tls:
        for piece in pieces:
            tls.sendall(piece.encode("utf-8", "surrogateescape"))
            time.sleep(0.2)
PY
}
check "Python, LF framing" python_send $'<13>1 - - python - - - line one\n<13>1 - - python - - - line ' $'two\n'
check "Python, octet counting" python_send '30 <13>1 - - python - - - counted' '42 <13>1 - - python - - - split' $' across\nwrites'
check "  stored" wait_for 30 stored 'split across#012writes'

rsyslog() { # DRIVER UDP-PORT: rsyslogd relaying datagrams from UDP-PORT over TLS with DRIVER
    local dir=$work/rsyslog-$1
    mkdir -p "$dir/work"
    cat >"$dir/rsyslog.conf" <<EOF
global(workDirectory="$dir/work" defaultNetstreamDriverCAFile="$certs/rsa.pem")
module(load="imudp")
input(type="imudp" address="127.0.0.1" port="$2")
template(name="raw" type="string" string="%rawmsg%")
action(type="omfwd" target="127.0.0.1" port="$TLSPORT" protocol="tcp" template="raw" StreamDriver="$1" StreamDriverMode="1" StreamDriverAuthMode="x509/name" StreamDriverPermittedPeers="localhost" TCP_Framing="octet-counted")
EOF
    rsyslogd -n -f "$dir/rsyslog.conf" -i "$dir/rsyslogd.pid" >"$dir/out" 2>&1 &
    rsyslog_pids+=($!)
    wait_for 20 bash -c "ss -lun | grep -q '127.0.0.1:$2 '"
}
udp=24710
for driver in gtls ossl; do
    udp=$((udp + 1))
    if ! command -v rsyslogd >/dev/null || [ ! -e /usr/lib/x86_64-linux-gnu/rsyslog/lmnsd_$driver.so ]; then
        check "rsyslog $driver driver installed" false
        continue
    fi
    rsyslog $driver $udp
    printf '<13>1 - - rsyslog - - - over %s' "$driver" >/dev/udp/127.0.0.1/$udp
    check "rsyslog omfwd with $driver" wait_for 30 stored "rsyslog - - - over $driver"
done

check "the handshake that never came holds nobody up, and is still open" bash -c "ss -tn | grep -q ':$TLSPORT .*ESTAB\\|ESTAB.*:$TLSPORT '"
exec 5>&-

expected=$'\xef\xbb\xbf'$(printf '%s\r\n' \
    '<13>1 - - s_client - - - over TLS 1.2' \
    '<13>1 - - s_client - - - TLS 1.3' \
    '<13>1 - - python - - - line one' \
    '<13>1 - - python - - - line two' \
    '<13>1 - - python - - - counted' \
    '<13>1 - - python - - - split across#012writes' \
    '<13>1 - - rsyslog - - - over gtls' \
    '<13>1 - - rsyslog - - - over ossl')
check "the file, byte for byte" bash -c "[ \"\$(cat '$file')\" = \"\$1\" ]" _ "$expected"
[ "$(cat "$file" 2>/dev/null)" = "$expected" ] || od -c "$file" | tail -20

w sc stop TesselServer >/dev/null
check "stopped" wait_for 30 stopped
check "port released" bash -c "! ss -ltn | grep -q ':$TLSPORT '"

echo "$passes passed, $fails failed"
[ "$fails" -eq 0 ]

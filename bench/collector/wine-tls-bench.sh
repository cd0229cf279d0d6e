#!/usr/bin/env bash
# The Windows collector under Wine 10: reception over TLS (Schannel) against plain TCP, side by
# side in one run. One connection, STREAM_N octet-counted messages of SIZE bytes from Linux
# (tessel-tls-load: plain TCP; TLS in full 16 KiB records; TLS with one record per message, as
# a sender that writes each message on its own; the handshake and the encryption done before
# the clock starts, the bytes in writes of 256 KiB), timed until the file holds every line. Prints the seconds, the
# messages a second and the ratios to TCP. The collector runs in the foreground
# (TesselServer.exe /console, the service's own lifecycle), a fresh one for each mode; the
# certificate is a PFX file made by tests/support/make-test-pfx.sh. No goal: a record.
#
#   bench/collector/wine-tls-bench.sh [WINDOWS_BUILD] [LINUX_BUILD]
#       (defaults build/windows and build/linux-release; only the target tessel-tls-load of
#       the Linux build is needed)
#
# Environment: STREAM_N (1000000), SIZE (200), ROUNDS (1), PORT (25700: UDP, +1 TCP, +2 TLS).
set -uo pipefail
cd "$(dirname "$0")/../.."
win=$(cd "${1:-build/windows}" && pwd)
lin=${2:-build/linux-release}
load=$lin/bench/collector/tessel-tls-load
server=$win/collector/TesselServer.exe
STREAM_N=${STREAM_N:-1000000}
SIZE=${SIZE:-200}
ROUNDS=${ROUNDS:-1}
PORT=${PORT:-25700}
for f in "$load" "$server"; do
    [ -f "$f" ] || {
        echo "missing $f (the windows preset built; tessel-tls-load of a TESSEL_BUILD_BENCH build)" >&2
        exit 1
    }
done
. tests/support/wine-lib.sh

work=$win/wine-tls-bench
export WINEPREFIX=$work/wine10-prefix
mkdir -p "$work"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    timeout 300 wineboot -i >"$work/wine.log" 2>&1 </dev/null
    timeout 120 wineserver -w
fi
timeout 30 wineserver -p </dev/null >>"$work/wine.log" 2>&1
timeout 120 wine wineboot </dev/null >>"$work/wine.log" 2>&1
console=""
finish() {
    [ -n "$console" ] && kill -INT "$console" 2>/dev/null && wait "$console" 2>/dev/null
    timeout 60 wineserver -k </dev/null >/dev/null 2>&1
}
trap finish EXIT

drive=$WINEPREFIX/drive_c
mkdir -p "$drive/ProgramData/Corvane/tls"
sh tests/support/make-test-pfx.sh "$work/certs" >/dev/null
cp "$work/certs/rsa-aes.pfx" "$drive/ProgramData/Corvane/tls/server.pfx"
chmod 0600 "$drive/ProgramData/Corvane/tls/server.pfx" # SYSTEM and the service's account
cp "$server" "$work/TesselServer.exe"
key='HKLM\Software\Corvane\TesselServer'
w reg add "$key" /v Port /d "$PORT" /f /reg:64 >/dev/null
w reg add "$key" /v TcpPort /d $((PORT + 1)) /f /reg:64 >/dev/null
w reg add "$key" /v TlsPort /d $((PORT + 2)) /f /reg:64 >/dev/null
w reg add "$key" /v TlsCertificate /d 'C:\ProgramData\Corvane\tls\server.pfx' /f /reg:64 >/dev/null
store=$drive/ProgramData/Corvane/Tessel
file=$store/Tessel.$(date +%u).log

run() { # MODE PORT: one fresh collector, one timed stream; prints the seconds
    rm -rf "$store"
    wine "$work/TesselServer.exe" /console </dev/null >/dev/null 2>"$work/console.err" &
    console=$!
    wait_for 60 bash -c "ss -ltn | grep -q ':$2 '" || {
        echo "the collector did not listen on $2" >&2
        return 1
    }
    local secs
    secs=$("$load" "$1" "$2" "$STREAM_N" "$SIZE" "$file" $((3 + STREAM_N * (SIZE + 2))) 900)
    local rc=$?
    kill -INT "$console" 2>/dev/null
    wait "$console" 2>/dev/null
    console=""
    [ $rc -eq 0 ] && echo "$secs"
}

echo "Wine $(wine --version 2>/dev/null); load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "one connection, $STREAM_N octet-counted messages of $SIZE bytes"
for round in $(seq "$ROUNDS"); do
    tcp=$(run tcp $((PORT + 1))) || exit 1
    tls=$(run tls $((PORT + 2))) || exit 1
    each=$(run tls-each $((PORT + 2))) || exit 1
    awk -v r="$round" -v tcp="$tcp" -v tls="$tls" -v each="$each" -v n="$STREAM_N" 'BEGIN {
        printf "round %d: tcp %.2f s (%.0f msg/s), tls full records %.2f s (%.0f msg/s), " \
            "tls a record per message %.2f s (%.0f msg/s)\n",
            r, tcp, n / tcp, tls, n / tls, each, n / each
        printf "round %d: tls/tcp %.2f (full records), %.2f (a record per message)\n",
            r, tcp / tls, tcp / each }'
done

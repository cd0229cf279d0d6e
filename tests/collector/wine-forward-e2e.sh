#!/usr/bin/env bash
# The Windows collector under Wine forwarding through WinHTTP to a ClickHouse server on the
# Linux side (Debian's clickhouse-server, started here on loopback with a user that needs a
# password). The collector runs in the foreground (-CONSOLE) in a copy of the test session's
# prefix, with its settings in the registry as an administrator writes them:
#  - the password file readable by every user is refused, naming the file and never the
#    password;
#  - given the access the README tells administrators to give it, the collector starts, and
#    every message of a stream from Linux arrives once: counted with FINAL, seq without a gap,
#    each row's line a line of the weekday file; the status file says so, without secrets.
# Skipped (exit 77) without root or clickhouse-server.
#
#   wine-forward-e2e.sh PREFIX TesselServer.exe
# Ports: free ones, UDP for the collector and TCP for ClickHouse.
set -uo pipefail
base_prefix=$1
exe_src=$2
here=$(cd "$(dirname "$0")" && pwd)
N=20000

clickhouse=/usr/sbin/clickhouse-server
if [ "$(id -u)" != 0 ] || [ ! -x "$clickhouse" ]; then
    echo "skip: needs root and $clickhouse (scripts/install-deps.sh --tests)"
    exit 77
fi

# shellcheck source=../support/wine-lib.sh
. "$here/../support/wine-lib.sh"

work=$(mktemp -d /tmp/tessel-wine-forward.XXXXXX)
ch_pid="" collector_pid=""
finish() {
    [ -n "$collector_pid" ] && kill "$collector_pid" 2>/dev/null
    prefix_end
    [ -n "$collector_pid" ] && wait "$collector_pid" 2>/dev/null
    if [ -n "$ch_pid" ]; then
        kill -TERM "$ch_pid" 2>/dev/null
        wait "$ch_pid" 2>/dev/null
    fi
    [ "$fails" -eq 0 ] && rm -rf "$work" "$WINEPREFIX" "$WINEPREFIX.log"
}
trap finish EXIT

# --- ClickHouse on the Linux side, with a user "writer" whose password is pa55
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
PORT=$(python3 -c 'import socket; s=socket.socket(type=socket.SOCK_DGRAM); s.bind(("0.0.0.0",0)); print(s.getsockname()[1])')
ch=$work/clickhouse
mkdir -p "$ch/users.d"
cp /etc/clickhouse-server/users.xml "$ch/users.xml"
cp /etc/clickhouse-server/config.xml "$ch/config.xml"
cat >"$ch/users.d/writer.xml" <<'XML'
<?xml version="1.0"?>
<yandex><users><writer><password>pa55</password><networks><ip>::1</ip><ip>127.0.0.1</ip>
</networks><profile>default</profile><quota>default</quota></writer></users></yandex>
XML
http=$(free_port)
url=http://127.0.0.1:$http/
"$clickhouse" --config-file="$ch/config.xml" -- --path="$ch/" --tmp_path="$ch/tmp/" \
    --user_files_path="$ch/user_files/" --format_schema_path="$ch/format_schemas/" \
    --http_port="$http" --tcp_port="$(free_port)" --interserver_http_port="$(free_port)" \
    --logger.log="$ch/server.log" --logger.errorlog="$ch/server.err.log" \
    </dev/null >"$ch/stdout.log" 2>&1 &
ch_pid=$!
query() { curl -sS --data-binary "$1" "$url"; }
check "clickhouse-server answers" wait_for 30 bash -c "[ \"\$(curl -s --data-binary 'SELECT 1' $url)\" = 1 ]"

# --- the prefix, the program, its settings
prefix_copy "$base_prefix" "$base_prefix-forward" || exit 1
drive=$WINEPREFIX/drive_c
mkdir -p "$drive/Program Files/Corvane Tessel" "$drive/ProgramData/Corvane"
cp "$exe_src" "$drive/Program Files/Corvane Tessel/TesselServer.exe"
exe='C:\Program Files\Corvane Tessel\TesselServer.exe'
store=$drive/ProgramData/Corvane/Tessel
file=$store/Tessel.$(date +%u).log
status=$store/Forward/status.txt

# The table, as the README creates it: from the program's own schema.
w "$exe" /clickhouse-schema >"$work/schema.sql"
check "the schema from the Windows program creates the table" \
    bash -c "curl -sS --fail --data-binary @'$work/schema.sql' '$url' && [ \"\$(curl -s --data-binary 'EXISTS TABLE tessel_log' '$url')\" = 1 ]"

key='HKLM\Software\Corvane\TesselServer'
setting() { w reg add "$key" /v "$1" /t REG_SZ /d "$2" /f /reg:64 >/dev/null; }
setting Port $PORT
setting ForwardUrl "$url"
setting ForwardUser writer
setting ForwardPasswordFile 'C:\ProgramData\Corvane\clickhouse.password'
setting Collector wine-e2e
setting ForwardBatchMs 200
password=$drive/ProgramData/Corvane/clickhouse.password
printf 'pa55\r\n' >"$password"

start_collector() { # the foreground collector; its output in $work/collector.out
    wine "$exe" -CONSOLE </dev/null >"$work/collector.out" 2>&1 &
    collector_pid=$!
}
said() { tr -d '\r' <"$work/collector.out" | grep -qF -- "$1"; }

# Wine shows a file's access list from its Unix mode: 0644 lets every user read it.
chmod 0644 "$password"
start_collector
check "a password file every user may read stops the start" \
    wait_for 60 bash -c "! kill -0 $collector_pid 2>/dev/null"
wait "$collector_pid"
check "  with exit code 1" [ $? = 1 ]
collector_pid=""
check "  saying which file and who may read it" \
    said "'ForwardPasswordFile': \"C:\\ProgramData\\Corvane\\clickhouse.password\" may be read by "
check "  and never the password" bash -c "! grep -q pa55 '$work/collector.out'"
[ "$fails" -eq 0 ] || tr -d '\r' <"$work/collector.out" | sed 's/^/     /'

# As the README tells administrators (icacls). Wine 10's icacls changes nothing and takes the
# access list from the Unix mode: 0600 is SYSTEM, Administrators and the program's account.
w icacls 'C:\ProgramData\Corvane\clickhouse.password' /inheritance:r /grant SYSTEM:R \
    Administrators:F >/dev/null
chmod 0600 "$password"
start_collector
check "with the administrators' access it starts" \
    wait_for 60 said "Server listening port set to $PORT"

# --- a stream from Linux: every message once, in ClickHouse and in the weekday file
python3 - "$PORT" "$N" <<'PY'
import socket, sys, time
port, n = int(sys.argv[1]), int(sys.argv[2])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for i in range(n):
    s.sendto(b"<14>Dec 14 09:00:00 linuxhost load[7]: wine forward %06d \xc3\xa9\t\\ end" % i,
             ("127.0.0.1", port))
    if i % 200 == 199:
        time.sleep(0.01)
PY
rows() { query "SELECT count() FROM tessel_log FINAL WHERE collector = 'wine-e2e'" 2>/dev/null; }
check "ClickHouse counts every message (FINAL)" wait_for 120 bash -c "[ \"\$(curl -s --data-binary \"SELECT count() FROM tessel_log FINAL WHERE collector = 'wine-e2e'\" '$url')\" = $N ]"
summary=$(query "SELECT count(), min(seq), max(seq), uniqExact(seq), uniqExact(line) FROM tessel_log FINAL WHERE collector = 'wine-e2e'")
echo "     count, min(seq), max(seq), distinct seq, distinct lines: $summary"
check "  seq 1..$N without a gap, each line once" [ "$summary" = "$(printf '%s\t1\t%s\t%s\t%s' $N $N $N $N)" ]
check "  the decoded fields" [ "$(query "SELECT host, app, pid, facility, severity FROM tessel_log WHERE seq = 7 AND collector = 'wine-e2e'")" = "$(printf 'linuxhost\tload\t7\t1\t6')" ]
# Every row's line is a line of the weekday file (its BOM and CR LF apart).
query "SELECT line FROM tessel_log FINAL WHERE collector = 'wine-e2e' ORDER BY seq FORMAT TSVRaw" >"$work/rows.txt"
tr -d '\r' <"$file" | sed '1s/^\xEF\xBB\xBF//' >"$work/file.txt"
check "  each row's line is the weekday file's line" cmp -s "$work/rows.txt" "$work/file.txt"
check "the status file says it keeps up" wait_for 10 grep -qx 'status=forwarding: lag [0-9]* s' "$status"
check "  and holds no password" bash -c "! grep -q pa55 '$status'"

echo "$passes passed, $fails failed"
[ "$fails" -eq 0 ]

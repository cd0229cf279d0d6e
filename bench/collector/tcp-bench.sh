#!/usr/bin/env bash
# Measures the collector's reception over TCP on loopback:
#  (a) one connection, STREAM_N octet-counted messages of SIZE bytes, timed from the first byte
#      sent until the file holds every line; the collector against rsyslog (imtcp -> omfile,
#      raw template), ROUNDS rounds interleaved (a fresh receiver each time, the order turned
#      round by round), medians and the ratios, of throughput and of the receiver's CPU time
#      per message (the latter depends less on what else runs). rsyslog runs twice: with one
#      message per batch, so that it too writes each line with its own write call as the
#      collector does ("rsyslog-1"), and as configured by default, writing whole batches
#      ("rsyslog");
#  (b) CONNS connections opened first, then all sending MANY_N messages each at the same time
#      (frames split anywhere, half octet-counted, half LF-framed): every message whose bytes
#      the collector's stack acknowledged must be in the file once and whole;
#  (c) memory per idle connection: the collector's RSS with CONNS idle connections minus its
#      RSS with none, divided by CONNS; for connections that never sent, that sent one short
#      message each, and that sent one message of nearly the longest length kept whole.
# Linux, as root (the collector gets the file limit systemd gives a service, 1024).
#
#   bench/collector/tcp-bench.sh [BUILD_DIR]      (default build/linux-release)
#
# Environment: ROUNDS (5), STREAM_N (1000000), SIZE (200), CONNS (1000), MANY_N (200),
# PORT_TESSEL (25614, UDP 25613), PORT_RSYSLOG (25615), NOFILE (1024), PARTS ("stream many
# idle"), CAPS (1; 0 for a build that has no TcpMaxConnectionsPerHost setting).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/linux-release}
load=$build/bench/collector/tessel-tcp-load
server=$build/collector/TesselServer
ROUNDS=${ROUNDS:-5}
STREAM_N=${STREAM_N:-1000000}
SIZE=${SIZE:-200}
CONNS=${CONNS:-1000}
MANY_N=${MANY_N:-200}
PORT_TESSEL=${PORT_TESSEL:-25614}
PORT_RSYSLOG=${PORT_RSYSLOG:-25615}
NOFILE=${NOFILE:-1024}
PARTS=${PARTS:-"stream many idle"}
CAPS=${CAPS:-1}
receivers="collector rsyslog-1 rsyslog"

for f in "$load" "$server"; do
    [ -x "$f" ] || {
        echo "missing $f: cmake --preset linux-release && cmake --build --preset linux-release" >&2
        exit 1
    }
done
command -v rsyslogd >/dev/null || apt-get install -y -qq rsyslog >/dev/null

work=$(mktemp -d /tmp/tessel-tcp-bench.XXXXXX)
pids=() # the receivers and helpers still running
cleanup() {
    local p
    for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

calc() { awk "BEGIN { printf \"%.9f\", $* }"; }
# median FILE: the median of the numbers in FILE, one a line ("n/a" when it holds none).
median() {
    sort -g "$1" | awk -v OFMT=%.9f '{ v[NR] = $1 } END {
        if (NR == 0) print "n/a"; else if (NR % 2) print v[(NR + 1) / 2];
        else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
# The CPU time of a process and all its threads so far, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
open_fds() { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 | wc -l; }
listening() { ss -ltn | grep -q ":$1 "; }
wait_until() { # wait_until SECONDS CMD...
    local until=$((SECONDS + $1))
    shift
    while ! "$@"; do
        [ $SECONDS -lt $until ] || return 1
        sleep 0.05
    done
}

# Each start_* runs one receiver afresh, in an empty folder, and sets pid, file, bytes (of the
# file before the first message) and line (bytes per line in its file).
start_collector() {
    local dir=$work/collector
    rm -rf "$dir" && mkdir -p "$dir"
    printf 'Port = %s\nTcpPort = %s\n' $((PORT_TESSEL - 1)) "$PORT_TESSEL" >"$dir/TesselServer.conf"
    # The connections all come from 127.0.0.1: the cap per address must let them in.
    [ "$CAPS" = 0 ] || printf 'TcpMaxConnectionsPerHost = %s\n' "$CONNS" >>"$dir/TesselServer.conf"
    (
        ulimit -n "$NOFILE"
        TESSEL_CONFIG=$dir/TesselServer.conf TESSEL_COMMON_APPDATA=$dir exec "$server" -console \
            2>"$dir/events"
    ) &
    pid=$!
    pids+=("$pid")
    wait_until 15 listening "$PORT_TESSEL" || echo "note: the collector does not listen" >&2
    file=$dir/Corvane/Tessel/Tessel.$(date +%u).log
    wait_until 15 test -s "$file"
    bytes=3 # the byte-order mark
    line=$((SIZE + 2)) # CR LF
    port=$PORT_TESSEL
}

# rsyslog: BATCH 1 makes every transaction, and so every write of omfile, one message.
start_rsyslog_with() { # BATCH (empty: rsyslog's default)
    local dir=$work/rsyslog
    rm -rf "$dir" && mkdir -p "$dir"
    {
        echo "global(workDirectory=\"$dir\")"
        [ -z "$1" ] || echo "main_queue(queue.dequeueBatchSize=\"$1\")"
        echo "module(load=\"imtcp\")"
        echo "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"$PORT_RSYSLOG\")"
        echo 'template(name="raw" type="string" string="%rawmsg%\n")'
        echo "action(type=\"omfile\" file=\"$dir/out.log\" template=\"raw\" asyncWriting=\"off\"" \
            "flushOnTXEnd=\"on\")"
    } >"$dir/rsyslog.conf"
    rsyslogd -n -f "$dir/rsyslog.conf" -i "$dir/rsyslogd.pid" 2>"$dir/stderr" &
    pid=$!
    pids+=("$pid")
    wait_until 15 listening "$PORT_RSYSLOG" || echo "note: rsyslogd does not listen" >&2
    sleep 0.3
    file=$dir/out.log
    bytes=0
    line=$((SIZE + 1)) # LF
    port=$PORT_RSYSLOG
}
start_rsyslog-1() { start_rsyslog_with 1; }
start_rsyslog() { start_rsyslog_with ""; }

# Stops the receiver in pid, killed after 10 s.
stop_receiver() {
    kill -TERM "$pid" 2>/dev/null || true
    wait_until 10 bash -c "! kill -0 $pid 2>/dev/null" || kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    local keep=() p
    for p in "${pids[@]}"; do [ "$p" = "$pid" ] || keep+=("$p"); done
    pids=("${keep[@]}")
}

stream() { # NAME ROUND: uses pid, file, bytes, line, port; adds to $work/NAME.rate and NAME.cpu
    local name=$1 round=$2 secs rate c0 c1 cpu
    c0=$(cpu_ticks "$pid")
    if secs=$("$load" stream "$port" "$STREAM_N" "$SIZE" "$file" $((bytes + STREAM_N * line)) 120 \
        2>"$work/$name.err"); then
        c1=$(cpu_ticks "$pid")
        rate=$(calc "$STREAM_N / $secs")
        cpu=$(calc "($c1 - $c0) * 1000000 / $(getconf CLK_TCK) / $STREAM_N")
        printf '  round %d  %-10s %9.0f messages/s (%.3f s)  cpu %.2f us/message\n' "$round" \
            "$name" "$rate" "$secs" "$cpu"
        echo "$rate" >>"$work/$name.rate"
        echo "$cpu" >>"$work/$name.cpu"
    else
        echo "  round $round  $name: the file did not get every line ($(cat "$work/$name.err"))"
    fi
}

echo "STREAM_N=$STREAM_N SIZE=$SIZE ROUNDS=$ROUNDS CONNS=$CONNS MANY_N=$MANY_N NOFILE=$NOFILE;" \
    "$(nproc) cores; $(uname -r); $(rsyslogd -v | awk 'NR == 1 {print $1, $2}'); load $(cut -d' ' -f1-3 /proc/loadavg)"
status=0
# What one write per line costs on this machine by itself: the ceiling of a receiver that writes
# each line with its own call, whatever its network side does.
udp_load=$build/bench/collector/tessel-udp-load
[ ! -x "$udp_load" ] ||
    echo "bare pwrite of $((SIZE + 2)) bytes: $("$udp_load" --write-floor "$work/bare" "$STREAM_N" $((SIZE + 2))) writes/s"

if [[ " $PARTS " = *" stream "* ]]; then
    read -r -a order <<<"$receivers"
    for round in $(seq "$ROUNDS"); do
        for i in "${!order[@]}"; do
            name=${order[$(((i + round - 1) % ${#order[@]}))]}
            "start_$name"
            stream "$name" "$round"
            stop_receiver
        done
    done
    echo "one connection, $STREAM_N octet-counted messages of $SIZE bytes, median of $ROUNDS rounds:"
    for name in $receivers; do
        touch "$work/$name.rate" "$work/$name.cpu"
        median "$work/$name.rate" >"$work/$name.median"
        median "$work/$name.cpu" >"$work/$name.cpu-median"
        printf '  %-10s %9s messages/s  cpu %s us/message  (%d of %d rounds complete)\n' "$name" \
            "$(awk '{ v = $1; if (v == "n/a") print v; else printf "%.0f", v }' "$work/$name.median")" \
            "$(awk '{ v = $1; if (v == "n/a") print v; else printf "%.2f", v }' "$work/$name.cpu-median")" \
            "$(wc -l <"$work/$name.rate")" "$ROUNDS"
    done
    # Throughput: collector over peer; CPU: peer's time per message over the collector's, so
    # that above 1 means the collector is better in both.
    for peer in rsyslog-1 rsyslog; do
        a=$(cat "$work/collector.median") b=$(cat "$work/$peer.median")
        c=$(cat "$work/collector.cpu-median") d=$(cat "$work/$peer.cpu-median")
        if [ "$a" = n/a ] || [ "$b" = n/a ]; then echo "ratio collector/$peer = n/a"; else
            printf 'ratio collector/%s = %.2f (throughput), %.2f (cpu per message)\n' "$peer" \
                "$(calc "$a / $b")" "$(calc "$d / $c")"
        fi
    done
fi

if [[ " $PARTS " = *" many "* ]]; then
    start_collector
    delivered=$("$load" many "$port" "$CONNS" "$MANY_N" "$SIZE" 2>"$work/many.err") || true
    sed 's/^/  /' "$work/many.err"
    # Every delivered message is written before the file stops growing.
    wait_until 60 bash -c "[ \$(stat -c %s '$file') -ge $((bytes + ${delivered:-0} * line)) ]" || true
    sleep 1
    if found=$("$load" check "$file" "$CONNS" "$MANY_N" "$SIZE" 2>"$work/check.err"); then
        echo "$CONNS connections at once: $delivered messages delivered, $found in the file," \
            "each once and whole"
    else
        echo "$CONNS connections at once: FAILED: $delivered messages delivered, $found in the file"
        sed 's/^/  /' "$work/check.err"
        status=1
    fi
    grep -a 'TCP' "$work/collector/events" | grep -v 'port set to' | sed 's/^/  event: /' || true
    stop_receiver
fi

describe() { # MESSAGE: how the idle connections were used
    if [ -z "$1" ]; then echo "never sent"; else echo "sent one message of ${#1} bytes each"; fi
}
if [[ " $PARTS " = *" idle "* ]]; then
    long="<13>$(printf '%02990d' 0)" # near the longest message kept whole
    for message in "" "<13>one message each" "$long"; do
        start_collector
        sleep 0.5
        base_fds=$(open_fds "$pid")
        rss0=$(rss_kb "$pid")
        mkfifo "$work/hold"
        "$load" idle "$port" "$CONNS" ${message:+"$message"} <"$work/hold" >"$work/idle.out" &
        holder=$!
        pids+=("$holder")
        exec 7>"$work/hold"
        wait_until 60 grep -q open "$work/idle.out"
        if wait_until 30 bash -c "[ \$(find /proc/$pid/fd -mindepth 1 | wc -l) -ge $((base_fds + CONNS)) ]"; then
            sleep 0.5
            rss1=$(rss_kb "$pid")
            printf '%d idle connections (%s): RSS %d kB -> %d kB, %.2f kB per connection\n' \
                "$CONNS" "$(describe "$message")" "$rss0" "$rss1" "$(calc "($rss1 - $rss0) / $CONNS")"
        else
            echo "$CONNS idle connections ($(describe "$message")): FAILED: the collector holds" \
                "$(($(open_fds "$pid") - base_fds)) of them"
            status=1
        fi
        exec 7>&-
        wait "$holder" 2>/dev/null || true
        pids=("${pids[@]/$holder/}")
        rm -f "$work/hold"
        stop_receiver
    done
fi
exit $status

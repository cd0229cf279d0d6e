#!/usr/bin/env bash
# Measures the collector's reception over TLS against its own reception over plain TCP, on
# loopback, in the same run: one connection, STREAM_N octet-counted messages of SIZE bytes,
# timed from the first message byte sent until the file holds every line (the TLS handshake
# and the sender's encryption are done before, so the sender takes no CPU time from the
# collector while it is measured). Modes, ROUNDS rounds interleaved (a fresh collector each
# time, the order turned round by round), medians and the ratios to "tcp":
#   tcp       plain TCP
#   tls       TLS, the frames in full 16 KiB records
#   tls-each  TLS, one record per message (a sender that writes each message on its own)
# The bytes leave in writes of 256 KiB in every mode. The collector's CPU time per message is
# printed beside each median and beside each ratio (it depends less on what else runs on the
# machine). Then the memory per idle connection: the collector's RSS with CONNS connections
# that have sent one message each minus its RSS with none, divided by CONNS, over TCP and TLS.
# The certificate is made here (openssl req, EC P-256). Linux.
#
#   bench/collector/tls-bench.sh [BUILD_DIR]      (default build/linux-release)
#
# Environment: ROUNDS (5), STREAM_N (1000000), SIZE (200), PORT_TESSEL (25624: UDP, +1 TCP,
# +2 TLS), MODES ("tcp tls tls-each"), CONNS (1000), PARTS ("stream idle"), CAPS (1; 0 for a
# build that has no TcpMaxConnectionsPerHost setting).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/linux-release}
load=$build/bench/collector/tessel-tls-load
server=$build/collector/TesselServer
ROUNDS=${ROUNDS:-5}
STREAM_N=${STREAM_N:-1000000}
SIZE=${SIZE:-200}
PORT_TESSEL=${PORT_TESSEL:-25624}
MODES=${MODES:-"tcp tls tls-each"}
CONNS=${CONNS:-1000}
PARTS=${PARTS:-"stream idle"}
CAPS=${CAPS:-1}

for f in "$load" "$server"; do
    [ -x "$f" ] || {
        echo "missing $f: a Release build with -DTESSEL_BUILD_BENCH=ON" >&2
        exit 1
    }
done

work=$(mktemp -d /tmp/tessel-tls-bench.XXXXXX)
pid=""
cleanup() {
    if [ -n "$pid" ]; then
        kill -TERM "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

calc() { awk "BEGIN { printf \"%.9f\", $* }"; }
median() {
    sort -g "$1" | awk -v OFMT=%.9f '{ v[NR] = $1 } END {
        if (NR == 0) print "n/a"; else if (NR % 2) print v[(NR + 1) / 2];
        else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
listening() { ss -ltn | grep -q ":$1 "; }
# The user and system CPU time of process $1 so far, in seconds.
cpu_seconds() {
    awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.3f", ($12 + $13) / hz }' \
        "/proc/$1/stat"
}
wait_until() { # wait_until SECONDS CMD...
    local until=$((SECONDS + $1))
    shift
    while ! "$@"; do
        [ $SECONDS -lt $until ] || return 1
        sleep 0.05
    done
}

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj /CN=localhost -keyout "$work/server.key" -out "$work/server.pem" 2>/dev/null
chmod 600 "$work/server.key"

# A fresh collector with UDP, TCP and TLS; sets pid and file.
start_collector() {
    local dir=$work/collector
    rm -rf "$dir" && mkdir -p "$dir"
    printf 'Port = %s\nTcpPort = %s\nTlsPort = %s\nTlsCertificate = %s\nTlsKey = %s\n' \
        "$PORT_TESSEL" $((PORT_TESSEL + 1)) $((PORT_TESSEL + 2)) "$work/server.pem" \
        "$work/server.key" >"$dir/TesselServer.conf"
    # The connections all come from 127.0.0.1: the cap per address must let them in.
    [ "$CAPS" = 0 ] || printf 'TcpMaxConnectionsPerHost = %s\n' "$CONNS" >>"$dir/TesselServer.conf"
    TESSEL_CONFIG=$dir/TesselServer.conf TESSEL_COMMON_APPDATA=$dir "$server" -console \
        2>"$dir/events" &
    pid=$!
    wait_until 15 listening $((PORT_TESSEL + 2)) || echo "note: the collector does not listen" >&2
    file=$dir/Corvane/Tessel/Tessel.$(date +%u).log
    wait_until 15 test -s "$file"
}

stop_collector() {
    kill -TERM "$pid" 2>/dev/null || true
    wait_until 10 bash -c "! kill -0 $pid 2>/dev/null" || kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=""
}

run() { # MODE ROUND: adds to $work/MODE.rate
    local mode=$1 round=$2 port=$((PORT_TESSEL + 1)) secs rate c0 cpu
    [ "$mode" = tcp ] || port=$((PORT_TESSEL + 2))
    c0=$(cpu_seconds "$pid")
    # The byte-order mark, then SIZE bytes and CR LF a line.
    if secs=$("$load" "$mode" "$port" "$STREAM_N" "$SIZE" "$file" $((3 + STREAM_N * (SIZE + 2))) \
        120 2>"$work/$mode.err"); then
        rate=$(calc "$STREAM_N / $secs")
        cpu=$(calc "$(cpu_seconds "$pid") - $c0")
        printf '  round %d  %-9s %9.0f messages/s (%.3f s; the collector used %.3f s of CPU)\n' \
            "$round" "$mode" "$rate" "$secs" "$cpu"
        echo "$rate" >>"$work/$mode.rate"
        echo "$cpu" >>"$work/$mode.cpu"
    else
        echo "  round $round  $mode: the file did not get every line ($(cat "$work/$mode.err"))"
        grep -a 'TLS\|TCP' "$work/collector/events" | grep -v 'port set to' | sed 's/^/    event: /' || true
    fi
}

echo "STREAM_N=$STREAM_N SIZE=$SIZE ROUNDS=$ROUNDS CONNS=$CONNS; $(nproc) cores; $(uname -r);" \
    "$(openssl version); load $(cut -d' ' -f1-3 /proc/loadavg)"
status=0
if [[ " $PARTS " = *" stream "* ]]; then
    read -r -a order <<<"$MODES"
    for round in $(seq "$ROUNDS"); do
        for i in "${!order[@]}"; do
            mode=${order[$(((i + round - 1) % ${#order[@]}))]}
            start_collector
            run "$mode" "$round"
            stop_collector
        done
    done
    echo "one connection, $STREAM_N octet-counted messages of $SIZE bytes, median of $ROUNDS rounds:"
    for mode in $MODES; do
        touch "$work/$mode.rate"
        median "$work/$mode.rate" >"$work/$mode.median"
        touch "$work/$mode.cpu"
        cpu=$(median "$work/$mode.cpu")
        per=n/a
        if [ "$cpu" != n/a ]; then
            per=$(printf '%.2f' "$(calc "$cpu * 1000000 / $STREAM_N")")
            cpu=$(printf '%.3f' "$cpu")
        fi
        echo "$per" >"$work/$mode.per"
        printf '  %-9s %9s messages/s  %5s us CPU per message  (%d of %d rounds complete; collector CPU %s s)\n' \
            "$mode" \
            "$(awk '{ v = $1; if (v == "n/a") print v; else printf "%.0f", v }' "$work/$mode.median")" \
            "$per" "$(wc -l <"$work/$mode.rate")" "$ROUNDS" "$cpu"
    done
    if [[ " $MODES " = *" tcp "* ]]; then
        for mode in $MODES; do
            [ "$mode" != tcp ] || continue
            a=$(cat "$work/$mode.median") b=$(cat "$work/tcp.median")
            c=$(cat "$work/$mode.per") d=$(cat "$work/tcp.per")
            if [ "$a" = n/a ] || [ "$b" = n/a ] || [ "$c" = n/a ] || [ "$d" = n/a ]; then
                echo "ratio $mode/tcp = n/a"
                status=1
            else
                # Both read as "TLS's share of TCP's speed": above 0.8 is the goal.
                printf 'ratio %s/tcp = %.2f (throughput), %.2f (CPU per message: %s us against %s us)\n' \
                    "$mode" "$(calc "$a / $b")" "$(calc "$d / $c")" "$c" "$d"
            fi
        done
    fi
fi

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
if [[ " $PARTS " = *" idle "* ]]; then
    echo "memory per idle connection ($CONNS connections, one message sent on each):"
    for mode in tcp tls; do
        start_collector
        port=$((PORT_TESSEL + 1))
        [ "$mode" = tcp ] || port=$((PORT_TESSEL + 2))
        sleep 0.5
        before=$(rss_kb "$pid")
        rm -f "$work/hold" && mkfifo "$work/hold"
        "$load" idle "$mode" "$port" "$CONNS" <"$work/hold" >"$work/idle.out" 2>"$work/idle.err" &
        holder=$!
        exec 9>"$work/hold"
        if wait_until 120 grep -q open "$work/idle.out"; then
            sleep 1
            after=$(rss_kb "$pid")
            printf '  %-4s %6.1f KiB per connection (RSS %d KiB with none, %d KiB with %d)\n' \
                "$mode" "$(calc "($after - $before) / $CONNS")" "$before" "$after" "$CONNS"
        else
            echo "  $mode: the connections did not open ($(cat "$work/idle.err"))"
            status=1
        fi
        exec 9>&-
        wait "$holder" 2>/dev/null || true
        stop_collector
    done
fi
exit $status

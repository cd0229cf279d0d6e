#!/usr/bin/env bash
# Measures forwarding to ClickHouse side by side in one run, against a private clickhouse-server
# on loopback (Debian's, started here with its own folder and ports):
#  (a) drain with forwarding off and on: the collector is paused (SIGSTOP) while DRAIN_N
#      datagrams queue up in its receive buffer, then resumed and timed until the weekday file
#      holds every line; its CPU time is taken until the file is complete (off) or until
#      ClickHouse counts every row (on). ROUNDS rounds, off and on interleaved, medians; prints
#      the drain ratio on/off and the CPU per message on minus off (ClickHouse's own CPU is its
#      process's, not counted),
#  (b) end to end: E2E_N messages sent at E2E_RATE (0 = flat out), seconds from the first sent
#      to the last counted in ClickHouse,
#  (c) latency at LAT_RATE messages a second for LAT_S seconds: the share visible in
#      ClickHouse within 3 s of sending, and the 50th and 99th percentiles,
#  (d) catch-up: OUTAGE_RATE messages a second throughout; ClickHouse stopped after WARM_S for
#      OUTAGE_S seconds, then started again; the backlog when it answers again and the rate at
#      which it drains while new messages keep coming (the pause the forwarder's back-off
#      takes before its next try is printed apart).
# Every phase starts a fresh collector and a fresh table, and ends with an exact count
# (FINAL) and a check that seq has no gap.
# Linux, as root (clickhouse-server's checks; net.core.rmem_max is raised for the run and put
# back).
#
#   bench/forward/forward-bench.sh [BUILD_DIR]      (default build/linux-release)
#
# Environment: PHASES ("drain e2e latency catchup"), ROUNDS (3), DRAIN_N (1000000), E2E_N
# (3000000), E2E_RATE (300000), LAT_RATE (10000), LAT_S (30), OUTAGE_RATE (20000), WARM_S (10),
# OUTAGE_S (120), AFTER_S (90: sending goes on this long after the restart), SIZE (200),
# PORT (25520).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/linux-release}
load=$build/bench/collector/tessel-udp-load
fload=$build/bench/forward/tessel-forward-load
server=$build/collector/TesselServer
clickhouse=/usr/sbin/clickhouse-server
PHASES=${PHASES:-"drain e2e latency catchup"}
ROUNDS=${ROUNDS:-3}
DRAIN_N=${DRAIN_N:-1000000}
E2E_N=${E2E_N:-3000000}
E2E_RATE=${E2E_RATE:-300000}
LAT_RATE=${LAT_RATE:-10000}
LAT_S=${LAT_S:-30}
OUTAGE_RATE=${OUTAGE_RATE:-20000}
WARM_S=${WARM_S:-10}
OUTAGE_S=${OUTAGE_S:-120}
AFTER_S=${AFTER_S:-90}
SIZE=${SIZE:-200}
PORT=${PORT:-25520}
RCVBUF=1073741823

for f in "$load" "$fload" "$server" "$clickhouse"; do
    [ -x "$f" ] || {
        echo "missing $f: cmake --preset linux-release && cmake --build --preset linux-release" \
            "(clickhouse-server: scripts/install-deps.sh --tests)" >&2
        exit 1
    }
done

work=$(mktemp -d /tmp/tessel-forward-bench.XXXXXX)
old_rmem=$(cat /proc/sys/net/core/rmem_max)
pids=() # collectors and servers still running
cleanup() {
    local p
    for p in "${pids[@]}"; do kill -CONT "$p" 2>/dev/null || true; kill -TERM "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    sysctl -q -w net.core.rmem_max="$old_rmem" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
sysctl -q -w net.core.rmem_max=$((RCVBUF)) >/dev/null 2>&1 ||
    echo "note: net.core.rmem_max could not be raised; SO_RCVBUFFORCE is relied on" >&2

calc() { awk "BEGIN { printf \"%.9f\", $* }"; }
size_of() { stat -c %s "$1" 2>/dev/null || echo 0; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rcvbuf_errors() { awk '/^Udp:/ && ++n == 2 {print $6}' /proc/net/snmp; }
median() {
    sort -g "$1" | awk -v OFMT=%.9f '{ v[NR] = $1 } END {
        if (NR == 0) print "n/a"; else if (NR % 2) print v[(NR + 1) / 2];
        else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
forget() { # PID: no longer ours to stop
    local keep=() p
    for p in "${pids[@]}"; do [ "$p" = "$1" ] || keep+=("$p"); done
    pids=("${keep[@]}")
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# ClickHouse: one server for the run, on fixed ports so that it can be started again after the
# outage.
ch_dir=$work/clickhouse
ch_http=$(free_port) ch_tcp=$(free_port) ch_inter=$(free_port)
ch_url=http://127.0.0.1:$ch_http/
mkdir -p "$ch_dir"
ch_start() {
    "$clickhouse" --config-file=/etc/clickhouse-server/config.xml -- --path="$ch_dir/" \
        --tmp_path="$ch_dir/tmp/" --user_files_path="$ch_dir/user_files/" \
        --format_schema_path="$ch_dir/format_schemas/" --http_port="$ch_http" \
        --tcp_port="$ch_tcp" --interserver_http_port="$ch_inter" \
        --logger.log="$ch_dir/server.log" --logger.errorlog="$ch_dir/server.err.log" \
        </dev/null >>"$ch_dir/stdout.log" 2>&1 &
    ch_pid=$!
    pids+=("$ch_pid")
    for _ in $(seq 400); do
        [ "$(ch_query "SELECT 1" 2>/dev/null)" = 1 ] && return 0
        sleep 0.05
    done
    echo "clickhouse-server did not start: $(tail -5 "$ch_dir/server.err.log")" >&2
    exit 1
}
ch_stop() {
    kill -TERM "$ch_pid"
    wait "$ch_pid" 2>/dev/null || true
    forget "$ch_pid"
}
ch_query() { curl -sS --fail-with-body --data-binary "$1" "$ch_url"; }
ch_cpu() { cpu_ticks "$ch_pid"; }
fresh_table() {
    ch_query "DROP TABLE IF EXISTS tessel_log" >/dev/null
    "$server" /clickhouse-schema | ch_query "$(cat)" >/dev/null
}
# check_rows N: exact count with FINAL and no gap in seq; prints a note otherwise.
check_rows() {
    local r
    r=$(ch_query "SELECT count(), min(seq), max(seq), uniqExact(seq) FROM tessel_log FINAL")
    read -r c lo hi u <<<"$r"
    if [ "$c" = "$1" ] && [ "$lo" = 1 ] && [ "$hi" = "$1" ] && [ "$u" = "$1" ]; then
        echo "    check: $c rows (FINAL), seq 1..$hi without a gap"
    else
        echo "    CHECK FAILED: expected $1 rows; count $c, seq $lo..$hi, $u distinct"
    fi
}
ch_count() { ch_query "SELECT count() FROM tessel_log" 2>/dev/null || echo -1; }

# start_collector on|off: a fresh collector in a fresh folder; sets pid, file, dir.
start_collector() {
    dir=$work/collector-$1
    rm -rf "$dir" && mkdir -p "$dir"
    {
        echo "Port=$PORT"
        if [ "$1" = on ]; then
            echo "ForwardUrl=$ch_url"
            echo "Collector=bench"
        fi
    } >"$dir/TesselServer.conf"
    TESSEL_CONFIG=$dir/TesselServer.conf TESSEL_COMMON_APPDATA=$dir TESSEL_UDP_RCVBUF=$RCVBUF \
        "$server" -console 2>"$dir/events" &
    pid=$!
    pids+=("$pid")
    for _ in $(seq 300); do grep -q "set to $PORT" "$dir/events" 2>/dev/null && break; sleep 0.05; done
    sleep 0.3
    file=$dir/Corvane/Tessel/Tessel.$(date +%u).log
}
stop_collector() {
    kill -CONT "$pid" 2>/dev/null || true
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    forget "$pid"
}
# wait_count N TIMEOUT: until ClickHouse counts N rows (polled every 20 ms); false on time-out.
wait_count() {
    local end=$((SECONDS + $2))
    while [ "$(ch_count)" -lt "$1" ]; do
        [ $SECONDS -lt $end ] || return 1
        sleep 0.02
    done
}
kv() { sed -n "s/^$1=//p" "$2"; } # KEY FILE

echo "$(date -u +%FT%TZ); $(nproc) cores; $(uname -r); load $(cut -d' ' -f1-3 /proc/loadavg);" \
    "clickhouse-server $("$clickhouse" --version 2>/dev/null | grep -o '[0-9][0-9.]*' | head -1)"
ch_start

# (a) -----------------------------------------------------------------------------------------
drain() { # MODE ROUND
    local mode=$1 round=$2 before c0 c1 chc0 chc1 e0 e1 secs rate cpu
    fresh_table
    start_collector "$mode"
    sleep 1
    before=$(size_of "$file")
    e0=$(rcvbuf_errors)
    kill -STOP "$pid"
    "$load" "$PORT" "$DRAIN_N" 0 "$SIZE" 2>/dev/null
    e1=$(rcvbuf_errors)
    c0=$(cpu_ticks "$pid")
    chc0=$(ch_cpu)
    if ! secs=$("$load" --wait "$file" $((before + DRAIN_N * (SIZE + 2))) 120 "$pid"); then
        echo "  round $round $mode: the file did not get every line (queue drops $((e1 - e0)))"
        stop_collector
        return
    fi
    if [ "$mode" = on ] && ! wait_count "$DRAIN_N" 120; then
        echo "  round $round on: ClickHouse counted $(ch_count) of $DRAIN_N"
        stop_collector
        return
    fi
    c1=$(cpu_ticks "$pid")
    chc1=$(ch_cpu)
    stop_collector
    rate=$(calc "$DRAIN_N / $secs")
    cpu=$(calc "($c1 - $c0) * 1000000 / $(getconf CLK_TCK) / $DRAIN_N")
    printf '  round %d  forwarding %-3s drain %8.0f lines/s (%.3f s)  collector cpu %.2f us/msg' \
        "$round" "$mode" "$rate" "$secs" "$cpu"
    [ "$mode" = on ] && printf '  (clickhouse cpu %.2f us/row)' \
        "$(calc "($chc1 - $chc0) * 1000000 / $(getconf CLK_TCK) / $DRAIN_N")"
    printf '  queue drops %d\n' $((e1 - e0))
    [ "$mode" = on ] && check_rows "$DRAIN_N"
    echo "$rate" >>"$work/$mode.rate"
    echo "$cpu" >>"$work/$mode.cpu"
}
if [[ " $PHASES " == *" drain "* ]]; then
    echo "(a) drain of $DRAIN_N datagrams of $SIZE bytes, forwarding off and on, $ROUNDS rounds"
    for round in $(seq "$ROUNDS"); do
        if [ $((round % 2)) = 1 ]; then drain off "$round"; drain on "$round"; else
            drain on "$round"; drain off "$round"; fi
    done
    touch "$work/off.rate" "$work/on.rate" "$work/off.cpu" "$work/on.cpu"
    off_rate=$(median "$work/off.rate") on_rate=$(median "$work/on.rate")
    off_cpu=$(median "$work/off.cpu") on_cpu=$(median "$work/on.cpu")
    if [ "$off_rate" != n/a ] && [ "$on_rate" != n/a ]; then
        printf '  medians: off %.0f lines/s %.2f us/msg; on %.0f lines/s %.2f us/msg\n' \
            "$off_rate" "$off_cpu" "$on_rate" "$on_cpu"
        printf '  RESULT drain on/off = %.2f (goal >= 0.85)\n' "$(calc "$on_rate / $off_rate")"
        printf '  RESULT collector cpu on - off = %.2f us/msg (goal <= 1)\n' \
            "$(calc "$on_cpu - $off_cpu")"
    fi
fi

# (b)-(d): the load tool sends and watches the table.
run_load() { # NAME COUNT RATE TIMEOUT: output in $work/NAME.out
    "$fload" "$PORT" "$ch_url" tessel_log "$2" "$3" "$SIZE" "$4" "$work/$1.timeline" \
        >"$work/$1.out" 2>"$work/$1.err" || echo "  not every message was counted: $(cat "$work/$1.err")"
}

if [[ " $PHASES " == *" e2e "* ]]; then
    echo "(b) end to end: $E2E_N messages at $E2E_RATE/s (0 = flat out)"
    fresh_table
    start_collector on
    e0=$(rcvbuf_errors)
    run_load e2e "$E2E_N" "$E2E_RATE" 60
    e1=$(rcvbuf_errors)
    stop_collector
    o=$work/e2e.out
    printf '  sent in %s s (%s/s); last counted after %s s; queue drops %d\n' \
        "$(kv send_s "$o")" "$(kv send_rate "$o")" "$(kv counted_s "$o")" $((e1 - e0))
    printf '  RESULT end to end = %s msg/s (goal >= 200000)\n' "$(kv e2e_rate "$o")"
    check_rows "$E2E_N"
fi

if [[ " $PHASES " == *" latency "* ]]; then
    n=$((LAT_RATE * LAT_S))
    echo "(c) latency: $n messages at $LAT_RATE/s"
    fresh_table
    start_collector on
    run_load latency "$n" "$LAT_RATE" 30
    stop_collector
    o=$work/latency.out
    printf '  p50 %s s, p99 %s s, max %s s\n' "$(kv lat_p50_s "$o")" "$(kv lat_p99_s "$o")" \
        "$(kv lat_max_s "$o")"
    printf '  RESULT visible within 3 s = %s%% (goal >= 99%%)\n' \
        "$(calc "$(kv within_3s "$o") * 100" | cut -c1-6)"
    check_rows "$n"
fi

if [[ " $PHASES " == *" catchup "* ]]; then
    total_s=$((WARM_S + OUTAGE_S + AFTER_S))
    n=$((OUTAGE_RATE * total_s))
    echo "(d) catch-up: $OUTAGE_RATE msg/s for $total_s s, ClickHouse stopped from $WARM_S s for" \
        "$OUTAGE_S s (backlog about $((OUTAGE_RATE * OUTAGE_S)))"
    fresh_table
    start_collector on
    run_load catchup "$n" "$OUTAGE_RATE" 120 &
    load_pid=$!
    sleep "$WARM_S"
    ch_stop
    sleep "$OUTAGE_S"
    ch_start
    wait "$load_pid" || true
    stop_collector
    o=$work/catchup.out
    printf '  outage %s s seen by the watcher; backlog %s when it answered again;' \
        "$(kv outage_s "$o")" "$(kv backlog "$o")"
    printf ' back-off pause %s s; caught up %s s after the first rows came in\n' \
        "$(kv retry_pause_s "$o")" "$(kv catchup_s "$o")"
    printf '  inserted meanwhile %s rows/s\n' "$(kv catchup_insert_rate "$o")"
    printf '  RESULT backlog drain = %s msg/s while %s msg/s keep coming (goal >= 100000)\n' \
        "$(kv backlog_drain_rate "$o")" "$OUTAGE_RATE"
    check_rows "$n"
fi

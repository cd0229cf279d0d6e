#!/usr/bin/env bash
# Measures the collector on loopback against rsyslog (imudp -> omfile, raw template):
#  (a) the highest paced rate at which every message reaches the file,
#  (b) the drain rate: the collector is paused (SIGSTOP) while DRAIN_N datagrams queue up in
#      its receive buffer, then resumed (SIGCONT) and timed until the file holds every line,
#  (c) CPU time per line during the drain.
# Linux, as root (it raises net.core.rmem_max for the run and puts it back).
#
#   bench/collector/collector-bench.sh [BUILD_DIR]      (default build/linux-release)
#
# Environment: DRAIN_N (1000000), PACED_N (200000), RATES (paced rates to try, ascending),
# PORT_TESSEL (25514), PORT_RSYSLOG (25515), SIZE (200).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/linux-release}
load=$build/bench/collector/tessel-udp-load
server=$build/collector/TesselServer
DRAIN_N=${DRAIN_N:-1000000}
PACED_N=${PACED_N:-200000}
RATES=${RATES:-"50000 100000 150000 200000 250000 300000 350000"}
PORT_TESSEL=${PORT_TESSEL:-25514}
PORT_RSYSLOG=${PORT_RSYSLOG:-25515}
SIZE=${SIZE:-200}
RCVBUF=1073741823 # the kernel doubles it: room for about a million small datagrams

for f in "$load" "$server"; do
    [ -x "$f" ] || { echo "missing $f: cmake --preset linux-release && cmake --build --preset linux-release" >&2; exit 1; }
done
command -v rsyslogd >/dev/null || apt-get install -y -qq rsyslog >/dev/null

work=$(mktemp -d /tmp/tessel-bench.XXXXXX)
old_rmem=$(cat /proc/sys/net/core/rmem_max)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill -CONT "$p" 2>/dev/null || true; kill -TERM "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    sysctl -q -w net.core.rmem_max="$old_rmem" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT
sysctl -q -w net.core.rmem_max=$((RCVBUF)) >/dev/null 2>&1 ||
    echo "note: net.core.rmem_max could not be raised; SO_RCVBUFFORCE is relied on" >&2

now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.9f\", $* }"; }
size_of() { stat -c %s "$1" 2>/dev/null || echo 0; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rcvbuf_errors() { awk '/^Udp:/ && ++n == 2 {print $6}' /proc/net/snmp; }

# wait_size FILE SIZE TIMEOUT_S: true when the file reached SIZE in time; prints the seconds.
wait_size() { "$load" --wait "$@"; }

start_tessel() {
    local dir=$work/tessel
    mkdir -p "$dir"
    echo "Port=$PORT_TESSEL" >"$dir/TesselServer.conf"
    TESSEL_CONFIG=$dir/TesselServer.conf TESSEL_COMMON_APPDATA=$dir TESSEL_UDP_RCVBUF=$RCVBUF \
        "$server" -console 2>"$dir/events" &
    pid=$!
    pids+=("$pid")
    for _ in $(seq 300); do grep -q "set to $PORT_TESSEL" "$dir/events" 2>/dev/null && break; sleep 0.05; done
    sleep 0.3
    file=$dir/Corvane/Tessel/Tessel.$(date +%u).log
    line=$((SIZE + 2)) # CR LF
    port=$PORT_TESSEL
}

start_rsyslog() {
    local dir=$work/rsyslog
    mkdir -p "$dir"
    cat >"$dir/rsyslog.conf" <<CONF
global(workDirectory="$dir")
module(load="imudp")
input(type="imudp" address="127.0.0.1" port="$PORT_RSYSLOG" rcvbufSize="$RCVBUF")
template(name="raw" type="string" string="%rawmsg%\n")
action(type="omfile" file="$dir/out.log" template="raw")
CONF
    rsyslogd -n -f "$dir/rsyslog.conf" -i "$dir/rsyslogd.pid" 2>"$dir/stderr" &
    pid=$!
    pids+=("$pid")
    for _ in $(seq 300); do ss -lun | grep -q ":$PORT_RSYSLOG " && break; sleep 0.05; done
    sleep 0.5
    file=$dir/out.log
    line=$((SIZE + 1)) # LF
    port=$PORT_RSYSLOG
}

measure() { # NAME: uses pid, file, line, port
    local name=$1 best=0 rate before c0 c1 e0 e1
    for rate in $RATES; do
        before=$(size_of "$file")
        "$load" "$port" "$PACED_N" "$rate" "$SIZE" 2>/dev/null
        if wait_size "$file" $((before + PACED_N * line)) 5 >/dev/null; then best=$rate; else break; fi
        sleep 0.5
    done
    sleep 1
    before=$(size_of "$file")
    e0=$(rcvbuf_errors)
    kill -STOP "$pid"
    "$load" "$port" "$DRAIN_N" 0 "$SIZE" 2>"$work/$name.send"
    e1=$(rcvbuf_errors)
    c0=$(cpu_ticks "$pid")
    local secs rate_d cpu
    kill -CONT "$pid"
    if secs=$(wait_size "$file" $((before + DRAIN_N * line)) 120); then
        c1=$(cpu_ticks "$pid")
        rate_d=$(calc "$DRAIN_N / $secs")
        cpu=$(calc "($c1 - $c0) * 1000000 / $(getconf CLK_TCK) / $DRAIN_N")
        printf '%-8s paced max %7d/s  drain %9.0f lines/s (%.3f s)  cpu %.2f us/line  queue drops %d\n' \
            "$name" "$best" "$rate_d" "$secs" "$cpu" $((e1 - e0))
        echo "$rate_d" >"$work/$name.drain"
    else
        echo "$name: the file did not get every line (queue drops $((e1 - e0)); size $(size_of "$file"))"
        echo 0 >"$work/$name.drain"
    fi
    kill -TERM "$pid"
    wait "$pid" 2>/dev/null || true
}

echo "DRAIN_N=$DRAIN_N PACED_N=$PACED_N SIZE=$SIZE; $(nproc) cores; $(uname -r); load $(cut -d' ' -f1-3 /proc/loadavg)"
# What one write per line costs on this machine by itself: the ceiling of a one-write-per-line
# collector, whatever its receive side does.
echo "bare pwrite of $((SIZE + 2)) bytes: $("$load" --write-floor "$work/floor" "$DRAIN_N" $((SIZE + 2))) writes/s"
start_tessel
measure tessel
start_rsyslog
measure rsyslog
printf 'drain ratio tessel/rsyslog: %.2f\n' "$(calc "$(cat "$work/tessel.drain") / ($(cat "$work/rsyslog.drain") + 1e-9)")"

#!/usr/bin/env bash
# Measures the collector on loopback against two peers: rsyslog (imudp -> omfile, raw
# template) and the floor (tessel-udp-floor: recvmmsg and one pwrite per line, nothing else):
#  (a) the highest paced rate at which every message reaches the file,
#  (b) the drain rate: the receiver is paused (SIGSTOP) while DRAIN_N datagrams queue up in
#      its receive buffer, then resumed (SIGCONT) and timed until the file holds every line;
#      ROUNDS rounds, the three receivers interleaved (a fresh one each time, the order turned
#      round by round), medians reported,
#  (c) CPU time per line during the drain (median of the rounds too).
# Linux, as root (it raises net.core.rmem_max for the run and puts it back).
#
#   bench/collector/collector-bench.sh [BUILD_DIR]      (default build/linux-release)
#
# Environment: PACED (1; 0 skips (a) for a quick drain-only run), ROUNDS (3), DRAIN_N
# (1000000), PACED_N (200000), RATES (paced rates to try, ascending), PORT_TESSEL (25514),
# PORT_RSYSLOG (25515), PORT_FLOOR (25516), SIZE (200).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/linux-release}
load=$build/bench/collector/tessel-udp-load
floor=$build/bench/collector/tessel-udp-floor
server=$build/collector/TesselServer
PACED=${PACED:-1}
ROUNDS=${ROUNDS:-3}
DRAIN_N=${DRAIN_N:-1000000}
PACED_N=${PACED_N:-200000}
RATES=${RATES:-"50000 100000 150000 200000 250000 300000 350000"}
PORT_TESSEL=${PORT_TESSEL:-25514}
PORT_RSYSLOG=${PORT_RSYSLOG:-25515}
PORT_FLOOR=${PORT_FLOOR:-25516}
SIZE=${SIZE:-200}
RCVBUF=1073741823 # the kernel doubles it: room for about a million small datagrams
receivers="collector floor rsyslog"

for f in "$load" "$floor" "$server"; do
    [ -x "$f" ] || {
        echo "missing $f: cmake --preset linux-release && cmake --build --preset linux-release" >&2
        exit 1
    }
done
command -v rsyslogd >/dev/null || apt-get install -y -qq rsyslog >/dev/null

work=$(mktemp -d /tmp/tessel-bench.XXXXXX)
old_rmem=$(cat /proc/sys/net/core/rmem_max)
pids=() # the receivers still running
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
# median FILE: the median of the numbers in FILE, one a line ("n/a" when it holds none).
median() {
    sort -g "$1" | awk -v OFMT=%.9f '{ v[NR] = $1 } END {
        if (NR == 0) print "n/a"; else if (NR % 2) print v[(NR + 1) / 2];
        else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# wait_size FILE SIZE TIMEOUT_S [PID]: true when the file reached SIZE in time; prints the
# seconds. With PID: resumes it as the clock starts.
wait_size() { "$load" --wait "$@"; }

# wait_for TEXT FILE: until FILE (a receiver's stderr) holds TEXT, 15 s at most.
wait_for() {
    for _ in $(seq 300); do grep -q "$1" "$2" 2>/dev/null && return 0; sleep 0.05; done
    echo "note: no \"$1\" in $2" >&2
}

# Each start_* runs one receiver afresh, in an empty folder, and sets pid, file, line (bytes
# per line in its file) and port.
start_collector() {
    local dir=$work/collector
    rm -rf "$dir" && mkdir -p "$dir"
    echo "Port=$PORT_TESSEL" >"$dir/TesselServer.conf"
    TESSEL_CONFIG=$dir/TesselServer.conf TESSEL_COMMON_APPDATA=$dir TESSEL_UDP_RCVBUF=$RCVBUF \
        "$server" -console 2>"$dir/events" &
    pid=$!
    pids+=("$pid")
    wait_for "set to $PORT_TESSEL" "$dir/events"
    sleep 0.3
    file=$dir/Corvane/Tessel/Tessel.$(date +%u).log
    line=$((SIZE + 2)) # CR LF
    port=$PORT_TESSEL
}

start_floor() {
    local dir=$work/floor
    rm -rf "$dir" && mkdir -p "$dir"
    "$floor" "$PORT_FLOOR" "$dir/out.log" "$RCVBUF" 2>"$dir/stderr" &
    pid=$!
    pids+=("$pid")
    wait_for "listening on" "$dir/stderr"
    sleep 0.3
    file=$dir/out.log
    line=$((SIZE + 2)) # CR LF
    port=$PORT_FLOOR
}

start_rsyslog() {
    local dir=$work/rsyslog
    rm -rf "$dir" && mkdir -p "$dir"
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

# Stops the receiver in pid (resumed first, in case it is paused), killed after 10 s.
stop_receiver() {
    kill -CONT "$pid" 2>/dev/null || true
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    local keep=() p
    for p in "${pids[@]}"; do [ "$p" = "$pid" ] || keep+=("$p"); done
    pids=("${keep[@]}")
}

paced() { # NAME: uses file, line, port
    local name=$1 best=0 rate before
    for rate in $RATES; do
        before=$(size_of "$file")
        "$load" "$port" "$PACED_N" "$rate" "$SIZE" 2>/dev/null
        if wait_size "$file" $((before + PACED_N * line)) 5 >/dev/null; then best=$rate; else break; fi
        sleep 0.5
    done
    printf '%-9s paced max %7d/s\n' "$name" "$best"
}

drain() { # NAME ROUND: uses pid, file, line, port; adds to $work/NAME.rate and NAME.cpu
    local name=$1 round=$2 before c0 c1 e0 e1 secs rate cpu
    sleep 1
    before=$(size_of "$file")
    e0=$(rcvbuf_errors)
    kill -STOP "$pid"
    "$load" "$port" "$DRAIN_N" 0 "$SIZE" 2>"$work/$name.send"
    e1=$(rcvbuf_errors)
    c0=$(cpu_ticks "$pid")
    if secs=$(wait_size "$file" $((before + DRAIN_N * line)) 120 "$pid"); then
        c1=$(cpu_ticks "$pid")
        rate=$(calc "$DRAIN_N / $secs")
        cpu=$(calc "($c1 - $c0) * 1000000 / $(getconf CLK_TCK) / $DRAIN_N")
        printf '  round %d  %-9s drain %9.0f lines/s (%.3f s)  cpu %.2f us/line  queue drops %d\n' \
            "$round" "$name" "$rate" "$secs" "$cpu" $((e1 - e0))
        echo "$rate" >>"$work/$name.rate"
        echo "$cpu" >>"$work/$name.cpu"
    else
        echo "  round $round  $name: the file did not get every line (queue drops $((e1 - e0));" \
            "$(($(size_of "$file") - before)) of $((DRAIN_N * line)) bytes)"
    fi
}

echo "DRAIN_N=$DRAIN_N PACED_N=$PACED_N SIZE=$SIZE ROUNDS=$ROUNDS; $(nproc) cores; $(uname -r);" \
    "load $(cut -d' ' -f1-3 /proc/loadavg)"
# What one write per line costs on this machine by itself: the ceiling of a one-write-per-line
# collector, whatever its receive side does.
echo "bare pwrite of $((SIZE + 2)) bytes: $("$load" --write-floor "$work/bare" "$DRAIN_N" $((SIZE + 2))) writes/s"

if [ "$PACED" != 0 ]; then
    for name in $receivers; do
        "start_$name"
        paced "$name"
        stop_receiver
    done
fi

read -r -a order <<<"$receivers"
for round in $(seq "$ROUNDS"); do
    for i in "${!order[@]}"; do
        name=${order[$(((i + round - 1) % ${#order[@]}))]}
        "start_$name"
        drain "$name" "$round"
        stop_receiver
    done
done

echo "drain of $DRAIN_N datagrams of $SIZE bytes, median of $ROUNDS rounds:"
for name in $receivers; do
    touch "$work/$name.rate" "$work/$name.cpu"
    echo "$(median "$work/$name.rate")" >"$work/$name.median"
    printf '  %-9s %9s lines/s  cpu %s us/line  (%d of %d rounds complete)\n' "$name" \
        "$(awk '{ v = $1; if (v == "n/a") print v; else printf "%.0f", v }' "$work/$name.median")" \
        "$(median "$work/$name.cpu" | awk '{ v = $1; if (v == "n/a") print v; else printf "%.2f", v }')" \
        "$(wc -l <"$work/$name.rate")" "$ROUNDS"
done
ratio() {
    local a b
    a=$(cat "$work/$1.median") b=$(cat "$work/$2.median")
    if [ "$a" = n/a ] || [ "$b" = n/a ]; then echo "ratio $1/$2 = n/a"; else
        printf 'ratio %s/%s = %.2f\n' "$1" "$2" "$(calc "$a / $b")"
    fi
}
ratio collector floor
ratio collector rsyslog

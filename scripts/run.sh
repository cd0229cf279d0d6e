#!/usr/bin/env bash
# Installs what is missing, builds Tessel (release) and runs the main job: the collector in
# the foreground (Ctrl+C stops it) on the default port and data folder; as root UDP port 514
# and /var/lib/Corvane/Tessel/, otherwise port $TESSEL_PORT (5514) and a data folder in the
# build tree. Given files, or lines on a pipe, it decodes those lines instead.
# The build's progress goes to stderr, so decoded lines alone are on stdout.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset linux-release >/dev/null
build=build/linux-release
compile() { cmake --build --preset linux-release -j "$(nproc)" --target "$@" >&2; }

# The first UDP port that process PID has bound, from its sockets' inodes in /proc/net/udp*.
udp_port() {
    local inodes hex
    inodes=$(find "/proc/$1/fd" -lname 'socket:*' -printf '%l\n' 2>/dev/null | tr -dc '0-9\n')
    [ -n "$inodes" ] || return 1
    hex=$(awk -v inodes="$inodes" 'BEGIN { n = split(inodes, a, "\n"); for (i = 1; i <= n; i++) want[a[i]] = 1 }
        FNR > 1 && ($10 in want) { split($2, addr, ":"); print addr[2]; exit }' /proc/net/udp /proc/net/udp6)
    [ -n "$hex" ] && echo $((16#$hex))
}

# Once the collector listens (this script's process after the exec below, or its child
# beside the viewer), one line says on which port, where the store is, and how to try it.
# Gives up after a minute or when the collector is gone.
announce() {
    local owner=$1 program=$2 store=$3 pid port try
    for _ in $(seq 600); do
        kill -0 "$owner" 2>/dev/null || return 0
        for pid in "$owner" $(cat "/proc/$owner/task/$owner/children" 2>/dev/null); do
            [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$program" ] || continue
            if port=$(udp_port "$pid"); then
                try="printf '<34>Oct 11 22:14:15 mymachine su: hello from the README\\n' | nc -u -w0 127.0.0.1 $port"
                printf 'run: listening on UDP port %s, store %s; try: %s\n' "$port" "$store" "$try" >&2
                return 0
            fi
        done
        sleep 0.1
    done
}

if [ $# -gt 0 ] || [ -p /dev/stdin ]; then
    compile tessel-decode
    job=("$build/tools/tessel-decode" "$@")
else
    compile TesselServer
    if [ "$(id -u)" -ne 0 ]; then
        # Unprivileged: a port above 1023 and a store the user may write; the viewer below
        # reads the same store.
        run=$PWD/$build/run
        mkdir -p "$run"
        echo "Port=${TESSEL_PORT:-5514}" >"$run/TesselServer.conf"
        export TESSEL_CONFIG=$run/TesselServer.conf TESSEL_COMMON_APPDATA=$run/
    fi
    job=("$build/collector/TesselServer" -CONSOLE)
    program=$(readlink -f "${job[0]}")
    store=$("$program" /help | sed -n 's/^Store: \(.*\)Tessel\.<d>\.log.*/\1/p')
    # Started apart from this process, which the exec below makes the job or its parent.
    (announce $$ "$program" "$store" &)
fi

# Where a display exists the Linux viewer comes up beside the job; closing it ends the job.
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    compile TesselClient ||
        echo "run: the viewer could not be built; going on without it" >&2
fi
exec scripts/with-viewer.sh "$build/viewer/qt/TesselClient" "${job[@]}"

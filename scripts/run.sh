#!/usr/bin/env bash
# Installs what is missing, builds Tessel (release) and runs the main job: the collector in
# the foreground (Ctrl+C stops it) on the default port and data folder; as root UDP port 514
# and /var/lib/Corvane/Tessel/, otherwise port $TESSEL_PORT (5514) and a data folder in the
# build tree. Given files, or lines on a pipe, it decodes those lines instead.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset linux-release >/dev/null
build=build/linux-release

if [ $# -gt 0 ] || [ -p /dev/stdin ]; then
    cmake --build --preset linux-release --target tessel-decode >/dev/null
    job=("$build/tools/tessel-decode" "$@")
else
    cmake --build --preset linux-release --target TesselServer >/dev/null
    if [ "$(id -u)" -ne 0 ]; then
        # Unprivileged: a port above 1023 and a store the user may write; the viewer below
        # reads the same store.
        run=$PWD/$build/run
        mkdir -p "$run"
        echo "Port=${TESSEL_PORT:-5514}" >"$run/TesselServer.conf"
        export TESSEL_CONFIG=$run/TesselServer.conf TESSEL_COMMON_APPDATA=$run/
    fi
    job=("$build/collector/TesselServer" -CONSOLE)
fi

# Where a display exists the Linux viewer comes up beside the job; closing it ends the job.
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    cmake --build --preset linux-release --target TesselClient >/dev/null ||
        echo "run: the viewer could not be built; going on without it" >&2
fi
exec scripts/with-viewer.sh "$build/viewer/qt/TesselClient" "${job[@]}"

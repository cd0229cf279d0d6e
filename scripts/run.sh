#!/usr/bin/env bash
# Installs what is missing, builds Tessel (release) and decodes the log lines given to it:
# files named on the command line, or standard input.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset linux-release >/dev/null
cmake --build --preset linux-release --target tessel-decode >/dev/null
# Where a display exists the Linux viewer comes up beside the job; closing it ends the job.
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    cmake --build --preset linux-release --target TesselClient >/dev/null ||
        echo "run: the viewer could not be built; going on without it" >&2
fi
exec scripts/with-viewer.sh build/linux-release/viewer/qt/TesselClient \
    build/linux-release/tools/tessel-decode "$@"

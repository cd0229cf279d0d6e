#!/usr/bin/env bash
# The viewer core alone under Wine, beside million-rows.sh's figure for the whole Win32
# viewer: the same log, loaded by the core with no window (CoreUnderWine.cpp), so the two
# tell how much of the viewer's time is the core's. Not run by ctest.
#
# core-under-wine.sh BUILD-DIR [ROWS]   (BUILD-DIR: a windows preset tree)
set -euo pipefail
B=$(cd "$1" && pwd) ROWS=${2:-1000000}
SRC=$(cd "$(dirname "$0")/../../.." && pwd)
WORK=$(mktemp -d "${TMPDIR:-/tmp}/core-under-wine.XXXXXX")
export WINEPREFIX="$WORK/prefix" WINEDEBUG=-all
trap 'timeout 30 wineserver -k >/dev/null 2>&1; rm -rf "$WORK"' EXIT

cmake --build "$B" --target tessel_viewer_core -j2 >/dev/null
x86_64-w64-mingw32-g++-posix -std=c++20 -O2 -DNDEBUG -I"$SRC/viewer/core" -I"$SRC/engine" \
    -I"$SRC/common" "$SRC/bench/viewer/win32/CoreUnderWine.cpp" -o "$WORK/CoreUnderWine.exe" \
    "$B/viewer/core/libtessel_viewer_core.a" "$B/common/libtessel_common.a" \
    "$B/engine/libtessel_engine.a" -static -ladvapi32 -lshell32 -lole32 -lws2_32

# The log million-rows.sh writes, as today's file (1 = Monday, as date +%u counts).
mkdir -p "$WORK/store"
LOG="$WORK/store/Tessel.$(date +%u).log"
python3 - "$LOG" "$ROWS" <<'PY'
import sys
path, n = sys.argv[1], int(sys.argv[2])
with open(path, 'w', newline='') as f:
    for i in range(n):
        f.write('<%d>Mar  5 07:%02d:%02d host%d app[%d]: message number %d with some text\r\n'
                % (8 + i % 8, (i // 60) % 60, i % 60, i % 97, i % 5000, i))
PY

# A persistent server with its output in a file, so no helper holds this script's pipes.
timeout 300 wineboot -i >"$WORK/wine.log" 2>&1 </dev/null
timeout 120 wineserver -w
timeout 30 wineserver -p >>"$WORK/wine.log" 2>&1 </dev/null
timeout 120 wine wineboot >>"$WORK/wine.log" 2>&1 </dev/null || true
timeout 600 wine "$WORK/CoreUnderWine.exe" "Z:${WORK//\//\\}\\store" "Z:${LOG//\//\\}" \
    >"$WORK/out.txt" 2>&1 </dev/null || true
tr -d '\r' <"$WORK/out.txt"

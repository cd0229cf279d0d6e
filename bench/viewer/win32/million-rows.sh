#!/usr/bin/env bash
# Measures the Windows viewer with a large log: time until a million rows are listed, the
# viewer's memory, and how fast the list answers for cells at the far end (the owner-data
# list asks the core only for what it shows). Not run by ctest.
#
# million-rows.sh BUILD-DIR [ROWS]   (BUILD-DIR: a built windows preset tree)
set -uo pipefail
B=$(cd "$1" && pwd) ROWS=${2:-1000000}
CLIENT=$B/viewer/win32/TesselClient.exe PROBE=$B/tests/viewer/win32/TesselProbe.exe
WORK=$B/bench-million
mkdir -p "$WORK"
export WINEPREFIX="$WORK/wineprefix" WINEDEBUG=-all
XVFB_PID=""
for n in 91 92 93 94; do
    [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp >"$WORK/xvfb.log" 2>&1 &
    XVFB_PID=$! DISPLAY=":$n"
    export DISPLAY
    for _ in $(seq 100); do timeout 5 xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
    timeout 5 xdpyinfo >/dev/null 2>&1 && break
    kill "$XVFB_PID" 2>/dev/null
    XVFB_PID=""
done
[ -n "$XVFB_PID" ] || { echo "no free display"; exit 1; }
trap 'timeout 30 wineserver -k >/dev/null 2>&1; kill $XVFB_PID 2>/dev/null' EXIT
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    timeout 300 wineboot -i >/dev/null 2>&1 </dev/null
    timeout 120 wineserver -w
    cp /usr/share/wine/fonts/*.ttf "$WINEPREFIX/drive_c/windows/Fonts/" 2>/dev/null
fi
timeout 30 wineserver -p </dev/null >/dev/null 2>&1
timeout 120 wine wineboot </dev/null >/dev/null 2>&1
probe() { timeout 120 wine "$PROBE" "$@" 2>/dev/null | tr -d '\r'; }

DAY=$(probe weekday)
STORE="$WINEPREFIX/drive_c/ProgramData/Corvane/Tessel"
mkdir -p "$STORE"
rm -f "$STORE"/*.log
python3 - "$STORE/Tessel.$DAY.log" "$ROWS" <<'PY'
import sys
path, n = sys.argv[1], int(sys.argv[2])
with open(path, 'w', newline='') as f:
    for i in range(n):
        f.write('<%d>Mar  5 07:%02d:%02d host%d app[%d]: message number %d with some text\r\n'
                % (8 + i % 8, (i // 60) % 60, i % 60, i % 97, i % 5000, i))
PY
echo "log: $(stat -c %s "$STORE/Tessel.$DAY.log") bytes, $ROWS lines"

start=$(date +%s.%N)
wine "$CLIENT" >/dev/null 2>&1 </dev/null &
probe title >/dev/null
while [ "$(probe count)" != "$ROWS" ]; do sleep 0.5; done
end=$(date +%s.%N)
echo "rows listed after $(echo "$end - $start" | bc) s (window start included)"
pid=$(pgrep -f 'TesselClient.exe' | head -1)
echo "viewer resident memory: $(($(awk '/VmRSS/ {print $2}' /proc/$pid/status) / 1024)) MiB"
# CPU time the viewer used up to here (start and polls included), less disturbed by the
# polling than the wall time.
echo "viewer CPU: $(awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' /proc/$pid/stat) s"
for cmd in "select $((ROWS - 1))" "selected" "count"; do
    s=$(date +%s.%N)
    probe $cmd >/dev/null
    echo "probe $cmd: $(echo "$(date +%s.%N) - $s" | bc) s (includes starting the probe under wine)"
done
s=$(date +%s.%N)
read -r HX HY <<<"$(probe header 0)"
xdotool mousemove "$HX" "$HY" click 1
probe selected >/dev/null
echo "sort of all rows by Time, to the next answer: $(echo "$(date +%s.%N) - $s" | bc) s"
probe close >/dev/null

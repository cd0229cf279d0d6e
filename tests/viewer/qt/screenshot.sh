#!/usr/bin/env bash
# Runs the screenshot program on a private virtual X display (:96 to :99, the first free
# one) and stops the display again. Exit 77 (skipped) where Xvfb is not installed or no
# display of the range is free.
#   screenshot.sh <Screenshot program> <out.png> [<about.png>]
set -u
program=$1
out=$2
shift
command -v Xvfb >/dev/null || { echo "Xvfb not installed: no screenshot"; exit 77; }
mkdir -p "$(dirname "$out")"

for n in 96 97 98 99; do
    [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp >"$out.xvfb.log" 2>&1 &
    xvfb=$!
    for _ in $(seq 100); do
        [ -S "/tmp/.X11-unix/X$n" ] && break
        kill -0 "$xvfb" 2>/dev/null || break
        sleep 0.1
    done
    if [ -S "/tmp/.X11-unix/X$n" ] && kill -0 "$xvfb" 2>/dev/null; then
        DISPLAY=":$n" QT_QPA_PLATFORM=xcb timeout 120 "$program" "$@"
        status=$?
        kill "$xvfb"
        wait "$xvfb" 2>/dev/null
        exit $status
    fi
    kill "$xvfb" 2>/dev/null
    wait "$xvfb" 2>/dev/null
done
# Other programs hold every display of the range: nothing wrong with the viewer.
echo "no free display among :96 to :99: no screenshot"
exit 77

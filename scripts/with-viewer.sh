#!/usr/bin/env bash
# Runs a job (the main job's command) and, where a display exists, the Linux viewer beside
# it; closing the viewer stops the job. Without a display, or without a built viewer, the
# job simply runs in the foreground.
#   scripts/with-viewer.sh VIEWER JOB [ARG...]
set -uo pipefail
viewer=$1
shift
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] || [ ! -x "$viewer" ]; then
    exec "$@"
fi

"$@" <&0 &
job=$!
# Ctrl+C or a stop of this script ends the job too.
trap 'kill -TERM "$job" "${viewer_pid:-}" 2>/dev/null' INT TERM

"$viewer" &
viewer_pid=$!
# Whichever ends first: a closed viewer stops the job; a job that ends leaves the viewer open.
wait -n "$job" "$viewer_pid"
if kill -0 "$viewer_pid" 2>/dev/null && ! kill -0 "$job" 2>/dev/null; then
    wait "$job"
    status=$?
    echo "run: the job ended (status $status); close the viewer to finish" >&2
    wait "$viewer_pid"
    exit $status
fi
kill -TERM "$job" 2>/dev/null
wait "$job"
status=$?
# A job stopped by our TERM ends with 143: that is the normal way out here.
[ $status -eq 143 ] && status=0
exit $status

#!/usr/bin/env bash
# The viewer core at scale, beside lnav (installed for the run by apt-get when missing and run
# as root; left out where it cannot be had): load time and rate of a
# 1,000,000-line and a 10,000,000-line log of mixed formats, resident memory per file byte,
# the quick filter per keystroke, the timeline of the day, a sort by Time of the big log, a
# log of rejected lines, and
# `lnav -n -q` on the same 1M file. Every figure is the median over ROUNDS runs, each a fresh
# process; the core and lnav take turns within a round, so both see the same load on the
# machine. The last lines set the goals' figures side by side. On a machine shared with other
# work the wall times drift: the CPU times and the window thread's CPU time (below which no
# load on free cores can go) are printed beside them. Run from the repository's root; not run
# by ctest.
#
#   bench/viewer/viewer-bench.sh
#
# Knobs (environment): LINES (1000000), BIG_LINES (10000000; 0 leaves the big logs out),
# ROUNDS (3), BUILD_DIR (build/viewer-bench, configured as a Release build when new),
# TMPDIR (where the logs go, ~1.6 GB at 10M lines; removed at the end), LNAV (lnav).
set -euo pipefail
LINES=${LINES:-1000000} BIG_LINES=${BIG_LINES:-10000000} ROUNDS=${ROUNDS:-3}
BUILD_DIR=${BUILD_DIR:-build/viewer-bench} LNAV=${LNAV:-lnav}

if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSEL_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$BUILD_DIR" --target bench_viewer_scale -j2 >/dev/null
DRIVER=$(cd "$BUILD_DIR" && pwd)/bench/viewer/bench_viewer_scale

WORK=$(mktemp -d "${TMPDIR:-/tmp}/viewer-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/out"

# Room for the logs: the 1M log tells the bytes per line (rejected lines are shorter).
"$DRIVER" generate mixed "$LINES" "$WORK/m1" >"$WORK/out/gen-m1.txt"
per_line=$(awk -v n="$LINES" '/^file_bytes/ {print int($2 / n) + 1}' "$WORK/out/gen-m1.txt")
need=$((BIG_LINES * per_line * 2))
avail=$(($(df --output=avail -k "$WORK" | tail -1) * 1024))
if [ "$BIG_LINES" -gt 0 ] && [ "$need" -gt "$avail" ]; then
    echo "only $((avail >> 20)) MiB free under $WORK, $((need >> 20)) MiB needed: BIG_LINES=0" >&2
    BIG_LINES=0
fi
if [ "$BIG_LINES" -gt 0 ]; then
    "$DRIVER" generate mixed "$BIG_LINES" "$WORK/m10" >"$WORK/out/gen-m10.txt"
    "$DRIVER" generate rejected "$BIG_LINES" "$WORK/rej" >"$WORK/out/gen-rej.txt"
fi
M1=$(awk '/^file / {print $2}' "$WORK/out/gen-m1.txt")
have_lnav=0
if ! command -v "$LNAV" >/dev/null 2>&1 && [ "$LNAV" = lnav ] && [ "$(id -u)" = 0 ] &&
    command -v apt-get >/dev/null 2>&1; then
    # The peer the figures are set against: installed for the run where we may.
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q lnav >"$WORK/out/lnav-install.txt" 2>&1 ||
        echo "lnav could not be installed: see the figures without it" >&2
fi
command -v "$LNAV" >/dev/null 2>&1 && have_lnav=1

# Read once, so every run reads from the page cache.
cat "$WORK"/*/*.log >/dev/null

# Within a round: the core's load alone as one process beside lnav's (start to exit for
# both), then the quick filter and the sort in processes of their own.
for round in $(seq "$ROUNDS"); do
    "$DRIVER" run "$DRIVER" load "$WORK/m1" >"$WORK/out/m1.$round.txt"
    if [ "$have_lnav" = 1 ]; then
        "$DRIVER" run "$LNAV" -n -q "$M1" >"$WORK/out/lnav.$round.txt" 2>"$WORK/out/lnav.err"
    fi
    "$DRIVER" load "$WORK/m1" --type accepted --type host:web01 >"$WORK/out/f1.$round.txt"
    if [ "$BIG_LINES" -gt 0 ]; then
        "$DRIVER" load "$WORK/m10" --sort-time --type accepted >"$WORK/out/m10.$round.txt"
        "$DRIVER" load "$WORK/rej" >"$WORK/out/rej.$round.txt"
    fi
done

python3 - "$WORK/out" "$ROUNDS" "$LINES" "$BIG_LINES" "$have_lnav" <<'PY'
import statistics, sys
out, rounds, lines, big, have_lnav = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5] == "1"

def runs(name):
    found = []
    for r in range(1, rounds + 1):
        fields = {}
        try:
            with open(f"{out}/{name}.{r}.txt") as f:
                for line in f:
                    key, *values = line.split()
                    fields.setdefault(key, []).append(values)
        except FileNotFoundError:
            return []
        found.append(fields)
    return found

def med(rs, key, index=0, row=0):
    return statistics.median(float(r[key][row][index]) for r in rs)

def keystrokes(rs, word):
    # Every keystroke of every round, per million rows.
    times = []
    for r in rs:
        for values in r["filter_ms_per_mrows"]:
            if values[0] == word:
                times += [float(v) for v in values[1:]]
    return statistics.median(times), max(times)

m1, f1, m10, rej = runs("m1"), runs("f1"), runs("m10"), runs("rej")
lnav = runs("lnav") if have_lnav else []
print(f"viewer core at scale: median of {rounds} rounds; goals as set for 1M and 10M lines")
print(f"{'':44}{f'{lines / 1e6:g}M mixed':>14}{f'{big / 1e6:g}M mixed':>14}{'goal':>16}")
def row(label, a, b="", goal=""):
    print(f"{label:44}{a:>14}{b:>14}{goal:>16}")
size = lambda rs: f"{med(rs, 'file_bytes') / 1e6:.0f} MB" if rs else "-"
row("file size", size(m1), size(m10))
load = lambda rs: f"{med(rs, 'load_s'):.3f}" if rs else "-"
row("core load, tick only (s)", load(m1), load(m10), "10M <= 8")
rate = lambda rs: f"{med(rs, 'lines_per_s') / 1e6:.2f}M" if rs else "-"
row("core lines/s", rate(m1), rate(m10))
cpu = lambda rs: f"{med(rs, 'load_cpu_s'):.3f}" if rs else "-"
row("core load CPU (s)", cpu(m1), cpu(m10))
maincpu = lambda rs: f"{med(rs, 'load_main_thread_cpu_s'):.3f}" if rs else "-"
row("core load CPU, window's thread (s)", maincpu(m1), maincpu(m10))
row("core process wall, start to exit (s)", f"{med(m1, 'run_wall_s'):.3f}")
growth = lambda rs: f"{med(rs, 'rss_growth_per_file_byte'):.3f}" if rs else "-"
row("core peak RSS growth / file byte", growth(m1), growth(m10), "10M <= 0.3")
whole = lambda rs: f"{med(rs, 'peak_rss_per_file_byte'):.3f}" if rs else "-"
row("core process peak RSS / file byte", whole(m1), whole(m10))
rowsb = lambda rs: f"{med(rs, 'rows_bytes_per_file_byte'):.3f}" if rs else "-"
row("rows' bytes / file byte", rowsb(m1), rowsb(m10))
perrow = lambda rs: f"{med(rs, 'rows_bytes_per_row'):.1f}" if rs else "-"
row("rows' bytes / row", perrow(m1), perrow(m10))
tl = lambda rs, key: f"{med(rs, key) * 1e3:.1f}" if rs else "-"
row("timeline of the day, bins + layout (ms)", tl(m1, "timeline_s"), tl(m10, "timeline_s"))
row("timeline, every row binned again (ms)", tl(m1, "timeline_bin_rows_s"),
    tl(m10, "timeline_bin_rows_s"), "10M <= 200")
for word in ("accepted", "host:web01"):
    a = "%.0f / %.0f" % keystrokes(f1, word)
    b = "%.0f / %.0f" % keystrokes(m10, word) if m10 and word == "accepted" else "-"
    row(f"filter '{word}' ms/keystroke/Mrows med/max", a, b, "<= 150")
if m10:
    row("sort 10M by Time (s), descending / ascending", "",
        f"{med(m10, 'sort_time_s', 0):.2f} / {med(m10, 'sort_time_s', 1):.2f}", "<= 2")
if rej:
    row(f"rejected lines ({big}) lines/s", "", f"{med(rej, 'lines_per_s') / 1e6:.2f}M", ">= 1M")
    row("rejected lines, rows' bytes / file byte", "", f"{med(rej, 'rows_bytes_per_file_byte'):.3f}")
if lnav:
    lw, lr = med(lnav, "run_wall_s"), med(lnav, "run_maxrss_bytes") / med(m1, "file_bytes")
    row("lnav -n -q, process wall (s)", f"{lw:.3f}")
    row("lnav CPU (s)", f"{med(lnav, 'run_cpu_s'):.3f}")
    row("lnav peak RSS / file byte", f"{lr:.3f}")
    row("lnav wall / core load (x faster)", f"{lw / med(m1, 'load_s'):.1f}", "", ">= 10")
    row("lnav wall / core process wall", f"{lw / med(m1, 'run_wall_s'):.1f}")
    row("lnav CPU / core process CPU", f"{med(lnav, 'run_cpu_s') / med(m1, 'run_cpu_s'):.1f}")
    row("core RSS growth / lnav peak RSS", f"{med(m1, 'rss_growth_per_file_byte') / lr:.2f}")
    row("core process peak RSS / lnav peak RSS", f"{med(m1, 'run_maxrss_bytes') / med(lnav, 'run_maxrss_bytes'):.2f}")
else:
    print("lnav: not installed, left out")

# The goals in one place: memory per file byte beside lnav's, lnav's wall time over the
# core's load, the 10M load.
print()
print(f"{'memory / file byte (core RSS growth; lnav peak RSS)':56}"
      f"core {growth(m1)} (10M {growth(m10)})"
      + (f", lnav {lr:.3f}" if lnav else ", lnav -") + "   goal <= 0.30")
if lnav:
    print(f"{'lnav wall / core load':56}{lw / med(m1, 'load_s'):.1f}x   goal >= 10")
if m10:
    print(f"{f'{big / 1e6:g}M lines listed by the core (s)':56}{load(m10)}"
          f" (CPU {cpu(m10)}, window's thread {maincpu(m10)})   goal <= 2.5")
PY

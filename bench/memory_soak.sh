#!/usr/bin/env bash
# Whether the whole program's memory stays flat through a long race: runs scripts/run with the
# typical overlay layout for N minutes, samples quorvalen's resident size every 10 s and prints
# the size at the early mark (default 5 minutes), at the end, and their ratio, with the load
# average beside it (a busy machine slows the race's drawing, not its memory).
#
#   bench/memory_soak.sh [--minutes 30] [--early 5] [--cars 40] [--time-scale 4]
#                        [--lap-time 45] [--build-dir DIR] [--no-build] [--out DIR]
#                        [-- MORE scripts/run OPTIONS]
#
# The feed starts a new race when one ends, so the program sees the whole road over and over:
# sessions opened, laps and samples recorded, captures closed, batches built and uploaded.
# Set QV_DISABLE_OVERLAYS=1 or QV_DISABLE_CAPTURE=1 to split the growth between the two
# engines. Everything goes into the run's folder (default build/run-out/soak-<time>).
# Exit code: scripts/run's, or 1 when there is no sample.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
minutes=30
early=5
cars=40
time_scale=4
lap_time=45
build_dir="$here/build/rel"
build=1
out=""
more=()

while [ $# -gt 0 ]; do
  case "$1" in
    --minutes) minutes=$2; shift 2 ;;
    --early) early=$2; shift 2 ;;
    --cars) cars=$2; shift 2 ;;
    --time-scale) time_scale=$2; shift 2 ;;
    --lap-time) lap_time=$2; shift 2 ;;
    --build-dir) build_dir=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --no-build) build=0; shift ;;
    --) shift; more=("$@"); break ;;
    -h|--help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "memory_soak: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done
for v in "$minutes" "$early"; do
  case "$v" in ''|*[!0-9]*|0) echo "memory_soak: --minutes and --early take whole minutes above 0" >&2; exit 2 ;; esac
done
[ "$early" -lt "$minutes" ] || { echo "memory_soak: --early must be below --minutes" >&2; exit 2; }

build_dir=$(mkdir -p "$build_dir" && cd "$build_dir" && pwd)
[ -n "$out" ] || out="$here/build/run-out/soak-$(date -u +%Y%m%dT%H%M%SZ)-$$"
mkdir -p "$out"
out=$(cd "$out" && pwd)

# Build first (a Release build), so that the minutes count from the race's start.
if [ "$build" = 1 ]; then
  if [ ! -f "$build_dir/build.ninja" ]; then
    cmake -S "$here" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release
  fi
  cmake --build "$build_dir" -j "${QV_JOBS:-3}" -t quorvalen sim_feed fake_cloud_server x_screenshot
fi

# scripts/run samples quorvalen's resident size every 10 s into rss.tsv; the load average is
# sampled here beside it.
"$here/scripts/run" --no-build --build-dir "$build_dir" --out "$out" --seconds $((minutes * 60)) \
  --cars "$cars" --time-scale "$time_scale" --lap-time "$lap_time" \
  ${more[@]+"${more[@]}"} >"$out/run.stdout" 2>"$out/run.stderr" &
run_pid=$!
: > "$out/load.txt"
while kill -0 "$run_pid" 2>/dev/null; do
  cut -d' ' -f1 /proc/loadavg >> "$out/load.txt"
  sleep 10
done
code=0
wait "$run_pid" || code=$?

python3 - "$out" "$early" "$code" <<'PY'
import os, sys
out, early, code = sys.argv[1], int(sys.argv[2]), sys.argv[3]
rows, loads = [], []
try:
    with open(os.path.join(out, "rss.tsv")) as f:
        next(f)
        rows = [tuple(int(v) for v in line.split("\t")) for line in f if line.strip()]
    with open(os.path.join(out, "load.txt")) as f:
        loads = [float(v) for v in f.read().split()]
except (OSError, ValueError, StopIteration):
    pass
if not rows:
    print("memory_soak: no samples (see %s)" % out)
    sys.exit(1)
mark = min(rows, key=lambda r: abs(r[0] - early * 60))
last = rows[-1]
print("memory_soak: quorvalen resident size, %d samples over %d s" % (len(rows), last[0]))
print("  at %4d s: %7.1f MiB" % (mark[0], mark[1] / 1024.0))
print("  at %4d s: %7.1f MiB" % (last[0], last[1] / 1024.0))
print("  end / %d min: %.3f  (goal: within 10 %%, 0.900 to 1.100)" % (early, last[1] / mark[1]))
print("  peak: %.1f MiB" % (max(r[1] for r in rows) / 1024.0))
if loads:
    print("  load average (1 min) %.1f to %.1f, mean %.1f, on %d cores" % (
        min(loads), max(loads), sum(loads) / len(loads), os.cpu_count() or 0))
print("  scripts/run exit %s; samples and logs in %s" % (code, out))
PY
exit "$code"

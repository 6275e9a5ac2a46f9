#!/usr/bin/env bash
# The store's start and how soon a drive under way is recorded, on a data folder of 2,000
# sessions, with this checkout against an older revision in one run (the same machine, the same
# load, the runs of the two alternated): bench/store_start.cpp's figures, the median of each side
# and the ratio this checkout / BASE.
#
#   bench/compare_store_start.sh BASE [--rounds N] [--work DIR] [--jobs N]
#
# BASE is a git revision, exported into DIR/<rev> (default build/compare under this tree) and
# built there in Release (build/rel); store_start.cpp and its support header are copied into an
# older tree that lacks them. This checkout is built in its own build/rel. The queue database is
# made once, by this checkout, and both sides start on copies of the same file. The engine's
# runs publish a simulator image: like scripts/run, the script runs itself in a /dev/shm and a
# process table of its own where the machine allows it.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
arguments=("$@")
base=""
rounds=5
work="$here/build/compare"
jobs=3
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    -h|--help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "compare: unknown option $1" >&2; exit 2 ;;
    *) base=$1; shift ;;
  esac
done
[ -n "$base" ] || { echo "compare: which revision is the base? (see --help)" >&2; exit 2; }
log() { printf 'compare: %s\n' "$*" >&2; }

# shellcheck source=bench/support/private_shm.sh
. "$here/bench/support/private_shm.sh"
run_in_private_shm "$0" "${arguments[@]}"

# ---- the two programs, built ----
id=$(git -C "$here" rev-parse --short "$base")
d="$work/$id"
if [ ! -f "$d/CMakeLists.txt" ]; then
  log "exporting $base ($id) into $d"
  mkdir -p "$d"
  git -C "$here" archive "$id" | tar -x -C "$d"
fi
[ -f "$d/bench/store_start.cpp" ] || cp "$here/bench/store_start.cpp" "$d/bench/"
mkdir -p "$d/bench/support"
[ -f "$d/bench/support/queue_history.h" ] || cp "$here/bench/support/queue_history.h" "$d/bench/support/"
for tree in "$d" "$here"; do
  if [ ! -f "$tree/build/rel/build.ninja" ]; then
    cmake -S "$tree" -B "$tree/build/rel" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
  log "building store_start in $tree"
  cmake -S "$tree" -B "$tree/build/rel" >/dev/null  # the copied source is globbed in
  ninja -C "$tree/build/rel" -j "$jobs" store_start >/dev/null
done
declare -A program=([base]="$d/build/rel/bench/store_start" [new]="$here/build/rel/bench/store_start")

results="$work/store-start-$(date -u +%Y%m%dT%H%M%SZ)"
mkdir -p "$results"
history="$results/history/uploader_queue.sqlite"
log "making the queue database of 2,000 sessions"
"${program[new]}" make "$history"

# ---- the runs, alternated ----
for round in $(seq 1 "$rounds"); do
  for what in "store" "store damaged" "engine" "engine damaged" "pack"; do
    for side in base new; do
      # shellcheck disable=SC2086 # $what is a mode and maybe "damaged"
      line=$("${program[$side]}" ${what%% *} "$history" ${what#* } 2>"$results/stderr-$side" | grep '^figures:' || true)
      echo "$side|$what|$line" >>"$results/runs.txt"
      [ -n "$line" ] || log "round $round: $what on $side gave no figures (see $results/stderr-$side)"
    done
  done
  log "round $round of $rounds done"
done

# ---- the table ----
python3 - "$results/runs.txt" "$base" <<'PY'
import statistics, sys
path, base = sys.argv[1:3]
values = {}
for line in open(path):
    side, what, figures = line.rstrip("\n").split("|", 2)
    for item in figures.replace("figures:", "").split():
        name, value = item.split("=")
        values.setdefault((what, name), {}).setdefault(side, []).append(float(value))
labels = {
    "ready": "start to ready to record (ms)",
    "ready_cpu": "start to ready to record, CPU (ms)",
    "committed": "start to the first sample in the file (ms)",
    "accepted": "start to the first sample taken (ms)",
    "lost_s": "simulator seconds before the first sample taken (s)",
    "whole": "the store's whole start, recoveries included (ms)",
    "whole_cpu": "the store's whole start, CPU (ms)",
    "check_cpu": "the upload tables' start check alone, CPU (ms)",
    "pack": "packing a closed 15-minute session (ms)",
    "pack_cpu": "packing a closed 15-minute session, CPU (ms)",
}
print("figure | %s | this checkout | ratio" % base)
print("---|---|---|---")
for (what, name), sides in values.items():
    b = statistics.median(sides["base"]) if sides.get("base") else None
    n = statistics.median(sides["new"]) if sides.get("new") else None
    ratio = "%.2f" % (n / b) if b and n is not None else "-"
    fmt = lambda v: "-" if v is None else ("%.3f" % v if name == "lost_s" else "%.1f" % v)
    print("%s: %s | %s | %s | %s" % (what, labels.get(name, name), fmt(b), fmt(n), ratio))
check = values.get(("store", "check_cpu"), {}).get("new")
whole = values.get(("store", "whole_cpu"), {}).get("new")
if check and whole:
    print("the upload tables' start check is %.0f %% of the store's whole start (CPU) on this "
          "checkout, and none of what the recording waits for (ready)" %
          (100 * statistics.median(check) / statistics.median(whole)))
print("(runs: %s)" % path)
PY

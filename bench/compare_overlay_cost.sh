#!/usr/bin/env bash
# What the overlays cost while they draw nothing, and the snapshot through a capture close, on
# two revisions side by side in one run (the same machine, the same load, the runs of the two
# interleaved):
#  1. the whole program as scripts/run runs it (40 cars at 60 Hz, the ten typical overlays
#     shown): quorvalen's and the X server's CPU as a share of one core, and the wake-ups a
#     second (voluntary and forced context switches, from /proc/<pid>/task/*/status) of the
#     threads of the 18 kinds that are not shown, of the ten that are, of the tick thread and
#     of the engine thread;
#  2. overlay_soak's empty mode (frames cleared and presented, nothing painted), the typical
#     eight through shared memory: the host's CPU;
#  3. close_publications: the snapshot's publications while a one-hour capture is closed and
#     packed into upload batches (the longest gap, and gaps over 50 ms).
#
#   bench/compare_overlay_cost.sh BASE [NEW] [--seconds N] [--rounds N] [--session S]
#                                 [--work DIR] [--jobs N] [--only whole|soak|close]
#
# BASE and NEW are git revisions (NEW: HEAD). Each is exported into DIR/<rev> (default
# build/compare under this tree) and built there in Release (build/rel: the layout the shared
# compiler cache knows); close_publications.cpp is copied from this tree into an older one
# that lacks it. The simulator's names are machine-wide: like scripts/run, the script runs
# itself in a /dev/shm and a process table of its own where the machine allows it (root, or
# user namespaces), with the runs it starts inside. From a checkout:
#   bench/compare_overlay_cost.sh main~3 HEAD
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
arguments=("$@")
base=""
new="HEAD"
seconds=20
rounds=2
session=3600
work="$here/build/compare"
jobs=4
only=""
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --session) session=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    -h|--help) sed -n '2,24p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "compare: unknown option $1" >&2; exit 2 ;;
    *) if [ -z "$base" ]; then base=$1; else new=$1; fi; shift ;;
  esac
done
[ -n "$base" ] || { echo "compare: which revision is the base? (see --help)" >&2; exit 2; }
log() { printf 'compare: %s\n' "$*" >&2; }

# A /dev/shm and a process table of its own (the runs of scripts/run inside it do not isolate
# themselves again, so their programs' pids are readable here).
# shellcheck source=bench/support/private_shm.sh
. "$here/bench/support/private_shm.sh"
run_in_private_shm "$0" "${arguments[@]}"

# ---- the two trees, built ----
declare -A dir
for side in base new; do
  rev=${!side}
  id=$(git -C "$here" rev-parse --short "$rev")
  d="$work/$id"
  dir[$side]=$d
  if [ ! -f "$d/CMakeLists.txt" ]; then
    log "exporting $rev ($id) into $d"
    mkdir -p "$d"
    git -C "$here" archive "$id" | tar -x -C "$d"
  fi
  [ -f "$d/bench/close_publications.cpp" ] || cp "$here/bench/close_publications.cpp" "$d/bench/"
  if [ ! -f "$d/build/rel/build.ninja" ]; then
    cmake -S "$d" -B "$d/build/rel" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
  log "building $side ($id)"
  ninja -C "$d/build/rel" -j "$jobs" quorvalen sim_feed fake_cloud_server x_screenshot overlay_soak \
    close_publications >/dev/null
done

want() { [ -z "$only" ] || [ "$only" = "$1" ]; }
results="$work/results-$(date -u +%Y%m%dT%H%M%SZ)"
mkdir -p "$results"

# ---- 1. the whole program ----
# Samples quorvalen's threads and the X server while scripts/run races, after a warm-up.
whole() {
  local side=$1 round=$2 d=${dir[$1]} out="$results/whole-$1-$2"
  mkdir -p "$out"
  "$d/scripts/run" --build-dir "$d/build/rel" --no-build --seconds $((seconds + 15)) --cars 40 \
    --out "$out/run" >"$out/run.stdout" 2>"$out/run.stderr" &
  local run=$!
  local app="" xvfb=""
  for _ in $(seq 1 300); do
    app=$(sed -n 's/.*quorvalen pid \([0-9]*\).*/\1/p' "$out/run.stderr" | head -n 1)
    [ -n "$app" ] && break
    sleep 0.1
  done
  xvfb=$(pgrep -P "$run" -x Xvfb || true)
  sleep 10  # windows up, first frames done
  python3 - "$app" "$xvfb" "$seconds" "$side" >"$out/figures.json" <<'PY'
import json, os, sys, time
app, xvfb, seconds, side = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4]
shown = {"qvo-Relative", "qvo-Fuel", "qvo-Standings", "qvo-DeltaBar", "qvo-Inputs", "qvo-SessTimer",
         "qvo-Radar", "qvo-Flag", "qvo-LapTimer", "qvo-InfoBar"}
tick_hz = os.sysconf("SC_CLK_TCK")
def cpu(pid):
    try:
        with open("/proc/%s/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / tick_hz
    except Exception:
        return 0.0
def threads(pid):
    out = {}
    for tid in os.listdir("/proc/%s/task" % pid):
        try:
            with open("/proc/%s/task/%s/comm" % (pid, tid)) as f:
                name = f.read().strip()
            switches = 0
            with open("/proc/%s/task/%s/status" % (pid, tid)) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        switches += int(line.split()[1])
            out[tid] = (name, switches)
        except Exception:
            pass
    return out
t0, c0, x0, s0 = time.monotonic(), cpu(app), cpu(xvfb) if xvfb else 0.0, threads(app)
time.sleep(seconds)
t1, c1, x1, s1 = time.monotonic(), cpu(app), cpu(xvfb) if xvfb else 0.0, threads(app)
wall = t1 - t0
groups = {"not_shown": 0, "shown": 0, "tick": 0, "engine": 0, "supervisor": 0}
not_shown_threads = 0
for tid, (name, after) in s1.items():
    if tid not in s0:
        continue
    rate = (after - s0[tid][1]) / wall
    if name.startswith("qvo-") and name not in shown and name not in ("qvo-tick", "qvo-supervisor"):
        groups["not_shown"] += rate
        not_shown_threads += 1
    elif name in shown:
        groups["shown"] += rate
    elif name == "qvo-tick" or name == "":
        # Before the host named its threads the tick thread had no name; the supervisor only
        # waits for the others.
        groups["tick"] += rate
    elif name == "qvo-supervisor":
        groups["supervisor"] += rate
    elif name.startswith("qv-capture-eng"):
        groups["engine"] += rate
print(json.dumps({"side": side, "quorvalen_cpu": 100 * (c1 - c0) / wall, "x_cpu": 100 * (x1 - x0) / wall,
                  "not_shown_threads": not_shown_threads, "wakeups": groups}))
PY
  wait "$run" || log "scripts/run ($side) ended with an error (see $out)"
}

# ---- 2. overlay_soak, empty mode ----
soak() {
  local side=$1 round=$2 d=${dir[$1]} out="$results/soak-$1-$2.txt"
  "$d/build/rel/bench/overlay_soak" "$seconds" typical-shm empty >"$out" 2>&1 || log "overlay_soak ($side) failed"
}

# ---- 3. publications through a close ----
closing() {
  local side=$1 round=$2 d=${dir[$1]} out="$results/close-$1-$2.txt"
  "$d/build/rel/bench/close_publications" "$session" 40 >"$out" 2>&1 || log "close_publications ($side) failed"
}

for round in $(seq 1 "$rounds"); do
  for side in base new; do
    if want whole; then log "round $round: whole program, $side"; whole "$side" "$round"; fi
    if want soak; then log "round $round: overlay_soak empty, $side"; soak "$side" "$round"; fi
  done
done
if want close; then
  for side in base new; do log "close of a ${session} s capture, $side"; closing "$side" 1; done
fi

# ---- the table ----
python3 - "$results" "$base" "$new" <<'PY'
import glob, json, os, re, sys
results, base, new = sys.argv[1:4]
rows = {"base": [], "new": []}
for side in ("base", "new"):
    for path in sorted(glob.glob(os.path.join(results, "whole-%s-*" % side, "figures.json"))):
        try:
            with open(path) as f:
                rows[side].append(json.load(f))
        except Exception:
            pass
def span(values, fmt="%.1f"):
    if not values:
        return "-"
    lo, hi = min(values), max(values)
    return (fmt % lo) if abs(hi - lo) < 1e-9 else (fmt + "-" + fmt) % (lo, hi)
def soak(side):
    out = []
    for path in sorted(glob.glob(os.path.join(results, "soak-%s-*.txt" % side))):
        m = re.search(r"host CPU\s+([0-9.]+) %", open(path).read())
        if m:
            out.append(float(m.group(1)))
    return out
def close(side):
    path = os.path.join(results, "close-%s-1.txt" % side)
    return open(path).read().strip() if os.path.exists(path) else "-"
print("figure | %s | %s" % (base, new))
print("---|---|---")
for label, key in (("18 kinds not shown: wake-ups a second, all together", "not_shown"),
                   ("10 kinds shown: wake-ups a second, all together", "shown"),
                   ("tick thread: wake-ups a second", "tick"),
                   ("engine thread: wake-ups a second", "engine")):
    print("%s | %s | %s" % (label, span([r["wakeups"][key] for r in rows["base"]]),
                            span([r["wakeups"][key] for r in rows["new"]])))
print("whole program, ten kinds shown: quorvalen CPU %% of a core | %s | %s" % (
    span([r["quorvalen_cpu"] for r in rows["base"]]), span([r["quorvalen_cpu"] for r in rows["new"]])))
print("whole program: X server CPU %% | %s | %s" % (
    span([r["x_cpu"] for r in rows["base"]]), span([r["x_cpu"] for r in rows["new"]])))
print("overlay_soak empty, typical eight: host CPU %% of a core | %s | %s" % (span(soak("base")), span(soak("new"))))
print("close of a one-hour capture | %s | %s" % (close("base"), close("new")))
print("(everything in %s)" % results)
PY

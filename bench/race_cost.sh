#!/usr/bin/env bash
# What the whole program costs over a whole race, on two revisions side by side in one run:
# quorvalen as scripts/run runs it (40 cars in real time, Xvfb), from the start to the end of a
# race of --laps laps, for the typical layout (the ten kinds scripts/run shows, 1920x1080) and
# for all 28 kinds (2560x1440). The runs of the two revisions alternate (base, new, then new,
# base in the next round), all pinned to the same cores, each in a /dev/shm and a process table
# of its own.
#
#   bench/race_cost.sh BASE [NEW] [--laps 12] [--lap-time 50] [--cars 40] [--rounds 2]
#                      [--layouts typical,all] [--cpus LIST] [--work DIR] [--jobs 3]
#
# BASE and NEW are git revisions (NEW: HEAD); each is exported into DIR/<rev> (default
# build/race-cost under this tree) and built there in Release. The race runs for
# (laps - 1) * lap-time seconds (all cars still racing), about 10 minutes with the defaults;
# one run per layout, revision and round: 8 runs with the defaults. --cpus takes a taskset
# list (default: the upper half of this machine's cores); everything a run starts (X server,
# feed, quorvalen) runs on those cores.
#
# Printed: quorvalen's CPU (user and system, X server apart) as a share of one core in three
# windows: the first minute (10 s to 70 s after the start), the late part (the last third of
# the race) and the whole race (from 10 s); the late part split by thread (the capture engine,
# the overlays' tick thread, each kind shown, the rest) with the engine's and the tick thread's
# wake-ups a second; the cost per lap slice (flat when a frame's work does not grow with the
# race); the load average of the machine around each run. Compare the ratios of the two
# revisions: on a busy machine the absolute figures move with the load. Everything (samples,
# each run's folder) stays in DIR/results-<time>.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
base=""
new="HEAD"
laps=12
lap_time=50
cars=40
rounds=2
layouts="typical,all"
work="$here/build/race-cost"
jobs=3
cores=$(nproc 2>/dev/null || echo 2)
cpus="$((cores / 2))-$((cores - 1))"
results=""
while [ $# -gt 0 ]; do
  case "$1" in
    --laps) laps=$2; shift 2 ;;
    --lap-time) lap_time=$2; shift 2 ;;
    --cars) cars=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --layouts) layouts=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --results) results=$2; shift 2 ;;  # inside the private namespace (set by this script)
    -h|--help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    -*) echo "race_cost: unknown option $1 (see --help)" >&2; exit 2 ;;
    *) if [ -z "$base" ]; then base=$1; else new=$1; fi; shift ;;
  esac
done
[ -n "$base" ] || { echo "race_cost: which revision is the base? (see --help)" >&2; exit 2; }
for v in "$laps" "$lap_time" "$cars" "$rounds" "$jobs"; do
  case "$v" in ''|*[!0-9]*|0) echo "race_cost: --laps, --lap-time, --cars, --rounds and --jobs take whole numbers above 0" >&2; exit 2 ;; esac
done
[ "$laps" -ge 2 ] || { echo "race_cost: --laps must be 2 or more" >&2; exit 2; }
IFS=, read -r -a layout_list <<< "$layouts"
for l in "${layout_list[@]}"; do
  case "$l" in typical|all) ;; *) echo "race_cost: --layouts takes typical, all or both" >&2; exit 2 ;; esac
done
log() { printf 'race_cost: %s\n' "$*" >&2; }
seconds=$(( (laps - 1) * lap_time ))

# ---- outside the namespace: the two trees, exported and built ----
if [ -z "$results" ]; then
  command -v unshare >/dev/null || { log "needs unshare (util-linux) for a private /dev/shm"; exit 1; }
  command -v taskset >/dev/null || { log "needs taskset (util-linux)"; exit 1; }
  ids=()
  for rev in "$base" "$new"; do
    id=$(git -C "$here" rev-parse --short "$rev")
    d="$work/$id"
    if [ ! -f "$d/CMakeLists.txt" ]; then
      log "exporting $rev ($id) into $d"
      mkdir -p "$d"
      git -C "$here" archive "$id" | tar -x -C "$d"
    fi
    [ -f "$d/build/rel/build.ninja" ] || cmake -S "$d" -B "$d/build/rel" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    log "building $rev ($id)"
    nice -n 5 ninja -C "$d/build/rel" -j "$jobs" quorvalen sim_feed fake_cloud_server x_screenshot >/dev/null
    ids+=("$id")
  done
  results="$work/results-$(date -u +%Y%m%dT%H%M%SZ)"
  mkdir -p "$results"
  printf '%s\n%s\n%s\n%s\n' "$base" "$new" "${ids[0]}" "${ids[1]}" > "$results/revisions"
  # A /dev/shm and a process table of our own (as root, or as root of a new user namespace):
  # the simulator's names are machine-wide, and the runs below look at their own processes.
  private=(unshare --mount --propagation private --pid --fork --mount-proc)
  mount_shm='mount -t tmpfs -o mode=1777 tmpfs /dev/shm && exec "$@"'
  again=("$base" "$new" --laps "$laps" --lap-time "$lap_time" --cars "$cars" --rounds "$rounds"
         --layouts "$layouts" --cpus "$cpus" --work "$work" --jobs "$jobs" --results "$results")
  for extra in "" "--user --map-root-user"; do
    # shellcheck disable=SC2086 # $extra is empty or two options
    if "${private[@]}" $extra sh -c "$mount_shm" sh true >/dev/null 2>&1; then
      # shellcheck disable=SC2086
      exec "${private[@]}" $extra sh -c "$mount_shm" sh "$0" "${again[@]}"
    fi
  done
  log "no private /dev/shm here (unshare not allowed): run it as root or allow user namespaces"
  exit 1
fi

# ---- inside: the runs, interleaved ----
export QV_RUN_ISOLATED=1  # scripts/run: this namespace is the run's own already
mapfile -t revs < "$results/revisions"
declare -A dir=([base]="$work/${revs[2]}" [new]="$work/${revs[3]}")

# One race: scripts/run of the side's tree on the pinned cores, sampled from the start of
# quorvalen to its end.
race() {
  local side=$1 layout=$2 round=$3 d=${dir[$1]}
  local out="$results/$layout-$side-$round"
  mkdir -p "$out"
  rm -f "$out/run.stderr"
  : > "$out/run.stderr"
  taskset -c "$cpus" "$d/scripts/run" --build-dir "$d/build/rel" --no-build --seconds "$seconds" \
    --cars "$cars" --time-scale 1 --lap-time "$lap_time" --laps "$laps" --overlays "$layout" \
    --out "$out/run" >"$out/run.stdout" 2>>"$out/run.stderr" &
  local run=$! app=""
  for _ in $(seq 1 600); do
    app=$(sed -n 's/.*quorvalen pid \([0-9]*\).*/\1/p' "$out/run.stderr" | head -n 1)
    [ -n "$app" ] && break
    kill -0 "$run" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$app" ]; then
    log "$layout $side round $round: quorvalen did not start (see $out)"
    wait "$run" || true
    return
  fi
  local feed xvfb
  feed=$(sed -n 's/.*feed pid \([0-9]*\).*/\1/p' "$out/run.stderr" | head -n 1)
  xvfb=$(pgrep -x Xvfb | head -n 1 || true)
  python3 "$here/bench/race_cost_sample.py" --app "$app" --feed "$feed" --xvfb "${xvfb:-0}" \
    --feed-log "$out/run/feed.log" --seconds "$seconds" --side "$side" --layout "$layout" --round "$round" \
    > "$out/samples.jsonl" || log "$layout $side round $round: sampling failed"
  wait "$run" || log "$layout $side round $round: scripts/run ended with an error (see $out)"
}

for round in $(seq 1 "$rounds"); do
  if [ $((round % 2)) = 1 ]; then order=(base new); else order=(new base); fi
  for layout in "${layout_list[@]}"; do
    for side in "${order[@]}"; do
      log "round $round/$rounds: $layout layout, $side (${revs[$([ "$side" = base ] && echo 2 || echo 3)]}), ${seconds} s on cpus $cpus, load $(cut -d' ' -f1-3 /proc/loadavg)"
      race "$side" "$layout" "$round"
    done
  done
done

python3 "$here/bench/race_cost_sample.py" --report "$results" --base "${revs[0]}" --new "${revs[1]}" \
  --laps "$laps" --lap-time "$lap_time" --cpus "$cpus" | tee "$results/table.txt"

#!/bin/bash
# quorvalen-bridge: starts the bridge (quorvalen-bridge.exe.so, beside this script) with the
# given Wine in the Wine prefix of WINEPREFIX, which must be the simulator's.
#
#   quorvalen-bridge [--wine PATH-TO-WINE] [--wait-seconds S]
#
# The Wine should be the one the simulator runs with: a prefix has one wineserver, and a Wine
# of another version cannot talk to it. That Wine ends every program it starts with its own
# message ("version mismatch"); the launcher tries the bridge once first and, on that message,
# says so and ends with status 5. Otherwise it runs the bridge and stays beside it: SIGTERM,
# SIGINT and SIGHUP are passed on to the bridge (which stops and removes its objects; stopped
# while Wine is still starting it, it has made none, and the launcher ends with 0 all the same),
# and a bridge whose launcher is killed gets SIGTERM too (where setpriv is found). It ends with
# the bridge's status. A bridge that ended without its say (Wine ended under it: its wineserver
# stopped or killed, as happens when the simulator's launcher or Proton closes the prefix; or
# the bridge killed) leaves its objects: the launcher marks the memory closed when it still says
# live and no writer holds it, says which end it was, and ends with 7.
#
# Bash, for what its waits cost: the wait for the wineserver to end starts no process.
set -u

# A stop signal (SIGTERM, SIGINT, SIGHUP) is passed on to the program the launcher waits for:
# the probe, then the bridge. Before and after those, it is kept and acted on in turn.
stop_signal=""
child=""
trapped=""
on_stop() {
  stop_signal=$1
  trapped=1
  if [ -n "$child" ]; then kill -s "$1" "$child" 2>/dev/null; fi
}
trap 'on_stop TERM' TERM
trap 'on_stop INT' INT
trap 'on_stop HUP' HUP

# Waits for $child to end, its status into child_status. A wait that a signal cut short (the
# trap above ran) is begun again: the second gives the child's own status. (The shell's own
# line about a child killed by a signal is not shown: the launcher says what happened.)
wait_for_child() {
  while :; do
    trapped=""
    wait "$child" 2>/dev/null
    child_status=$?
    [ -n "$trapped" ] || break
  done
  child=""
}

# Runs "$@" in the background as $child. A shell starts background programs with SIGINT
# ignored; theirs is restored, so that one passed on (or a Ctrl-C) stops Wine while it is still
# starting the bridge too, before the bridge takes the signal itself.
start_child() {
  (
    trap - INT
    exec "$@"
  ) &
  child=$!
  [ -z "$stop_signal" ] || kill -s "$stop_signal" "$child" 2>/dev/null
}

# The launcher was stopped before the bridge was up: nothing of the bridge's is left.
stopped_before_bridge() {
  echo "quorvalen-bridge: stopped by signal $(kill -l "$stop_signal") while Wine was still starting the bridge; it made no objects" >&2
  exit 0
}

here=$(dirname "$(readlink -f "$0")")
program="$here/quorvalen-bridge.exe.so"
wine="${QV_BRIDGE_WINE:-}"

usage() {
  cat <<'USAGE'
usage: WINEPREFIX=PREFIX quorvalen-bridge [--wine PATH] [--wait-seconds S]
  WINEPREFIX         the simulator's Wine prefix
  --wine PATH        the wine program the simulator runs with (default: wine on PATH,
                     else /usr/lib/wine/wine64)
  --wait-seconds S   how long to wait at start for the simulator's memory (default 60)
USAGE
}

# --wine is the launcher's; everything else goes to the bridge.
given_wine=""
n=$#
while [ "$n" -gt 0 ]; do
  arg=$1
  shift
  n=$((n - 1))
  case "$arg" in
    --wine)
      if [ "$n" -eq 0 ]; then
        echo "quorvalen-bridge: --wine needs a value: the path of the wine program the simulator runs with" >&2
        exit 2
      fi
      given_wine=$1
      shift
      n=$((n - 1))
      ;;
    -h|--help) usage; exit 0 ;;
    *) set -- "$@" "$arg" ;;
  esac
done
if [ -n "$given_wine" ]; then
  if ! [ -f "$given_wine" ] || ! [ -x "$given_wine" ]; then
    echo "quorvalen-bridge: --wine $given_wine: no such program; give the path of the wine the simulator runs with" >&2
    echo "  (Proton: <Proton folder>/files/bin/wine; Lutris: the runner's bin/wine)" >&2
    exit 2
  fi
  wine=$given_wine
fi
if [ -z "$wine" ]; then
  for candidate in wine wine64 /usr/lib/wine/wine64; do
    if command -v "$candidate" >/dev/null 2>&1; then
      wine=$(command -v "$candidate")
      break
    fi
  done
fi
if [ -z "$wine" ] || ! [ -x "$wine" ]; then
  echo "quorvalen-bridge: no Wine found on PATH; give the simulator's with --wine PATH" >&2
  exit 1
fi
if ! [ -f "$program" ]; then
  echo "quorvalen-bridge: $program is missing (build it: ninja -C <build folder> quorvalen_bridge)" >&2
  exit 1
fi

prefix_text=${WINEPREFIX:-"$HOME/.wine (WINEPREFIX is not set)"}
# Into a file, not a pipe: programs that Wine starts for the prefix (its services) keep the
# probe's output open long after the probe has ended.
[ -z "$stop_signal" ] || stopped_before_bridge
probe_file=$(mktemp "${TMPDIR:-/tmp}/quorvalen-bridge-probe.XXXXXX") || exit 1
start_child "$wine" "$program" --probe >"$probe_file" 2>&1 </dev/null
wait_for_child
probe_status=$child_status
probe=$(<"$probe_file")
rm -f "$probe_file"
[ -z "$stop_signal" ] || stopped_before_bridge
case "$probe" in
  *"version mismatch"*)
    echo "quorvalen-bridge: the wineserver running in $prefix_text belongs to another Wine version than $wine;" >&2
    echo "  start the bridge with the Wine the simulator runs with (--wine PATH)." >&2
    echo "  Wine said: $(printf '%s' "$probe" | grep -m1 'version mismatch')" >&2
    exit 5
    ;;
esac
if [ "$probe_status" -ne 0 ]; then
  echo "quorvalen-bridge: $wine could not run the bridge (status $probe_status):" >&2
  printf '%s\n' "$probe" | sed 's/^/  /' >&2
  exit 1
fi

# The bridge writes into this file what the launcher needs to know should it end without its
# say (the prefix's wineserver, its lock), once its objects are made; then the status it ends
# with. A bridge that Wine ended, or that was killed, wrote no status.
status_file=$(mktemp "${TMPDIR:-/tmp}/quorvalen-bridge-status.XXXXXX") || exit 1
parent_death=""
if command -v setpriv >/dev/null 2>&1 && setpriv --pdeathsig TERM true >/dev/null 2>&1; then
  parent_death="setpriv --pdeathsig TERM"
fi
if [ -n "$stop_signal" ]; then
  rm -f "$status_file"
  stopped_before_bridge
fi
export QV_BRIDGE_STATUS_FILE=$status_file
# shellcheck disable=SC2086 # $parent_death is a command and its options, or nothing
start_child $parent_death "$wine" "$program" "$@" </dev/null
bridge=$child
wait_for_child
status=$child_status
said=""
server=""
lock=""
while IFS= read -r line || [ -n "$line" ]; do
  case "$line" in
    [0-9]*) said=$line ;;
    "wineserver "*) server=${line#wineserver } ;;
    "lock "*) lock=${line#lock } ;;
  esac
done <"$status_file"
rm -f "$status_file"
[ -z "$said" ] || exit "$status"  # the bridge ended by itself, and said so
case "$server" in *[!0-9]*) server="" ;; esac
if [ "$status" -gt 128 ]; then
  how="killed by signal $((status - 128))"
else
  how="Wine's status $status"
fi

if [ -z "$server" ] && [ -z "$lock" ]; then
  # Ended before its objects were made.
  [ -z "$stop_signal" ] || stopped_before_bridge
  echo "quorvalen-bridge: the bridge ended before it was up ($how); it made no objects. Start it again" >&2
  exit 7
fi

# The memory the bridge left, when it still says live and no writer holds it: marked closed at
# once (its status field 0, as the simulator marks its memory when it closes), for readers that
# go by that field. It is held meanwhile with a shared hold, which a writer's exclusive one
# excludes, so no writer takes it while it is marked. Readers, and a bridge starting now, take a
# shared hold for a sign that no writer holds the object: they neither read the leftover as live
# nor stop for it.
mark_mirror_closed() {
  local mirror=/dev/shm/IRSDKMemMapFileName
  [ -f "$mirror" ] && [ -O "$mirror" ] && command -v flock >/dev/null 2>&1 || return 1
  (
    exec 8<"$mirror" || exit 1
    flock -n -s 8 || exit 1
    [ "$(od -An -tu4 -j4 -N4 /dev/fd/8 | tr -d ' ')" = 1 ] || exit 1
    printf '\000\000\000\000' | dd of=/dev/fd/8 bs=4 seek=1 count=1 conv=notrunc 2>/dev/null
  ) 2>/dev/null
}
marked=""
mark_mirror_closed && marked=" (marked closed)"

# Centiseconds since the machine started (a clock that only moves on), into now_cs.
read_clock() {
  local up rest
  read -r up rest </proc/uptime
  now_cs=$((10#${up%.*} * 100 + 10#${up#*.}))
}

# Whether process $1 is a wineserver that runs (not one that ended, nor another program that
# took its pid since).
wineserver_runs() {
  local stat="" comm state close=') '
  { read -r stat </proc/"$1"/stat; } 2>/dev/null || return 1
  comm=${stat#*(}
  comm=${comm%"$close"*}
  state=${stat##*"$close"}
  state=${state%% *}
  [[ $comm == wineserver* && $state != [ZX] ]]
}

# The bridge ended without its say: Wine ended it (its wineserver goes with it, or went first:
# the bridge then ends with Wine's status), or it was killed (by a signal), while Wine runs or
# not. Ending takes the wineserver down with the bridge or within moments of it (a wineserver
# left with no program ends by itself too, but only seconds later). The wait is bounded in time,
# whatever the machine's load, and looks every 0.1 s without starting a process. The tests wait
# longer (QV_BRIDGE_SERVER_WAIT, in seconds), so as not to depend on how soon a loaded machine
# lets Wine end; a stop signal ends the wait.
wine_runs=""
if [ -n "$server" ]; then
  wait_seconds=${QV_BRIDGE_SERVER_WAIT:-2}
  case "$wait_seconds" in '' | *[!0-9]*) wait_seconds=2 ;; esac
  read_clock
  deadline=$((now_cs + 10#$wait_seconds * 100))
  exec {pause}<> <(:)  # a pipe nobody writes: a read of it with a timeout is a sleep
  while wineserver_runs "$server"; do
    read_clock
    if [ "$now_cs" -ge "$deadline" ] || [ -n "$stop_signal" ]; then
      wine_runs=1
      break
    fi
    read -r -t 0.1 -u "$pause" _
  done
  exec {pause}<&-
fi

# A bridge started since this one ended holds the per-user lock, whose file names it.
successor=""
if [ -n "$lock" ]; then
  holder=""
  { read -r holder <"$lock"; } 2>/dev/null
  case "$holder" in '' | *[!0-9]*) holder="" ;; esac
  if [ -n "$holder" ] && [ "$holder" != "$bridge" ]; then
    first_arg=""
    { IFS= read -r -d '' first_arg </proc/"$holder"/cmdline; } 2>/dev/null
    [[ $first_arg == *quorvalen-bridge* ]] && successor=$holder
  fi
fi

with_simulator=" with the simulator"
if [ "$status" -gt 128 ] && [ -n "$wine_runs" ]; then
  what="the bridge was $how while Wine runs (the wineserver of $prefix_text, pid $server, still runs): it did not stop as it should, and left its objects$marked"
  with_simulator=""
elif [ "$status" -gt 128 ] && [ -n "$server" ]; then
  what="the bridge was $how, and Wine has ended since (the wineserver of $prefix_text, pid $server, has gone): the bridge left its objects$marked"
elif [ "$status" -gt 128 ]; then
  what="the bridge was $how: it left its objects$marked"
elif [ -n "$wine_runs" ]; then
  what="the bridge ended with $how while Wine runs (the wineserver of $prefix_text, pid $server, still runs): it did not stop as it should, and left its objects$marked"
  with_simulator=""
elif [ -n "$server" ]; then
  what="Wine ended under the bridge ($how): the wineserver of $prefix_text (pid $server) has gone, as when the simulator's launcher or Proton closes the game, and the bridge left its objects$marked"
else
  what="the bridge ended without stopping as it should ($how): Wine ended under it. It left its objects$marked"
fi
if [ -n "$successor" ]; then
  echo "quorvalen-bridge: $what; a bridge started since then runs (pid $successor), which replaces them" >&2
else
  echo "quorvalen-bridge: $what. Quorvalen no longer reads the simulator; start the bridge again$with_simulator" >&2
fi
exit 7

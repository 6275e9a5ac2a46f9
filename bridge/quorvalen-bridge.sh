#!/bin/sh
# quorvalen-bridge: starts the bridge (quorvalen-bridge.exe.so, beside this script) with the
# given Wine in the Wine prefix of WINEPREFIX, which must be the simulator's.
#
#   quorvalen-bridge [--wine PATH-TO-WINE] [--wait-seconds S]
#
# The Wine should be the one the simulator runs with: a prefix has one wineserver, and a Wine
# of another version cannot talk to it. That Wine ends every program it starts with its own
# message ("version mismatch"); the launcher tries the bridge once first and, on that message,
# says so and ends with status 5. Otherwise it runs the bridge and stays beside it: SIGTERM,
# SIGINT and SIGHUP are passed on to the bridge (which stops and removes its objects), and a
# bridge whose launcher is killed gets SIGTERM too (where setpriv is found). It ends with the
# bridge's status. A bridge that ended without its say (Wine ended under it: its wineserver
# stopped or killed, as happens when the simulator's launcher or Proton closes the prefix; or
# the bridge killed while Wine runs) leaves its objects: the launcher marks the memory closed
# when it still says live and nothing holds it, says which end it was, and ends with 7.
set -u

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
probe_file=$(mktemp "${TMPDIR:-/tmp}/quorvalen-bridge-probe.XXXXXX") || exit 1
"$wine" "$program" --probe >"$probe_file" 2>&1 </dev/null
probe_status=$?
probe=$(cat "$probe_file")
rm -f "$probe_file"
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

# The bridge writes the status it ends with into this file; a bridge that Wine ended wrote none.
status_file=$(mktemp "${TMPDIR:-/tmp}/quorvalen-bridge-status.XXXXXX") || exit 1
parent_death=""
if command -v setpriv >/dev/null 2>&1 && setpriv --pdeathsig TERM true >/dev/null 2>&1; then
  parent_death="setpriv --pdeathsig TERM"
fi
QV_BRIDGE_STATUS_FILE=$status_file $parent_death "$wine" "$program" "$@" &
bridge=$!
for sig in TERM INT HUP; do
  trap "kill -$sig $bridge 2>/dev/null" "$sig"
done
# A wait that a passed-on signal interrupts is begun again until the bridge has ended.
while :; do
  wait "$bridge"
  status=$?
  if [ "$status" -gt 128 ] && kill -0 "$bridge" 2>/dev/null; then
    continue
  fi
  break
done
trap - TERM INT HUP
said=$(cat "$status_file" 2>/dev/null)
rm -f "$status_file"
case "$said" in
  [0-9]*) exit "$status" ;;  # the bridge ended by itself, and said so
esac

# Whether process $1 is a wineserver that runs (not one that ended, nor another program that
# took its pid since).
wineserver_runs() {
  comm=$(cat "/proc/$1/comm" 2>/dev/null) || return 1
  state=$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' "/proc/$1/status" 2>/dev/null)
  case "$comm" in wineserver*) ;; *) return 1 ;; esac
  [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

# The memory the bridge left, when it still says live and nothing holds it: marked closed (its
# status field 0, as the simulator marks its memory when it closes), for readers that go by
# that field. Held meanwhile, so that no bridge starting now takes it over halfway.
mark_mirror_closed() {
  mirror=/dev/shm/IRSDKMemMapFileName
  [ -f "$mirror" ] && [ -O "$mirror" ] && command -v flock >/dev/null 2>&1 || return 1
  (
    exec 8<"$mirror" || exit 1
    flock -w 2 -x 8 || exit 1
    [ "$(od -An -tu4 -j4 -N4 /dev/fd/8 | tr -d ' ')" = 1 ] || exit 1
    printf '\000\000\000\000' | dd of=/dev/fd/8 bs=4 seek=1 count=1 conv=notrunc 2>/dev/null
  ) 2>/dev/null
}

# The bridge ended without its say: Wine ended it (the wineserver goes with it, or went first),
# or it was killed. While it ran, the file named the prefix's wineserver.
server=""
case "$said" in "wineserver "*) server=${said#wineserver } ;; esac
if [ "$status" -gt 128 ]; then
  how="killed by signal $((status - 128))"
  ended="was $how"
else
  how="Wine's status $status"
  ended="ended with $how"
fi
wine_runs=""
if [ -n "$server" ]; then
  # Wine ending takes its wineserver down with the bridge or within moments of it (a wineserver
  # left with no program ends by itself too, but only seconds later). The tests wait longer
  # (QV_BRIDGE_SERVER_WAIT, in seconds), so as not to depend on how soon a loaded machine lets it
  # end.
  wait_tries=$(( ${QV_BRIDGE_SERVER_WAIT:-2} * 10 ))
  tries=0
  while wineserver_runs "$server" && [ "$tries" -lt "$wait_tries" ]; do
    sleep 0.1
    tries=$((tries + 1))
  done
  wineserver_runs "$server" && wine_runs=1
fi
marked=""
mark_mirror_closed && marked=" (marked closed)"
if [ -n "$wine_runs" ]; then
  echo "quorvalen-bridge: the bridge $ended while Wine runs (the wineserver of $prefix_text, pid $server, still runs): it did not stop as it should, and left its objects$marked. Quorvalen no longer reads the simulator; start the bridge again" >&2
elif [ -n "$server" ]; then
  echo "quorvalen-bridge: Wine ended under the bridge ($how): the wineserver of $prefix_text (pid $server) has gone, as when the simulator's launcher or Proton closes the game, and the bridge left its objects$marked. Quorvalen no longer reads the simulator; start the bridge again with the simulator" >&2
else
  echo "quorvalen-bridge: the bridge ended without stopping as it should ($how): Wine ended under it, or it was killed. It left its objects$marked. Quorvalen no longer reads the simulator; start the bridge again with the simulator" >&2
fi
exit 7

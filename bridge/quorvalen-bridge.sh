#!/bin/sh
# quorvalen-bridge: starts the bridge (quorvalen-bridge.exe.so, beside this script) with the
# given Wine in the Wine prefix of WINEPREFIX, which must be the simulator's.
#
#   quorvalen-bridge [--wine PATH-TO-WINE] [--wait-seconds S]
#
# The Wine should be the one the simulator runs with: a prefix has one wineserver, and a Wine
# of another version cannot talk to it. That Wine ends every program it starts with its own
# message ("version mismatch"); the launcher tries the bridge once first and, on that message,
# says so and ends with status 5. Otherwise it becomes the bridge (same pid, so SIGTERM and
# SIGINT reach the bridge itself) and ends with the bridge's status.
set -u

here=$(dirname "$(readlink -f "$0")")
program="$here/quorvalen-bridge.exe.so"
wine="${QV_BRIDGE_WINE:-}"

if [ "${1:-}" = "--wine" ]; then
  if [ $# -lt 2 ]; then
    echo "quorvalen-bridge: --wine needs the path of the simulator's wine" >&2
    exit 2
  fi
  wine=$2
  shift 2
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
  echo "quorvalen-bridge: no Wine found; give the simulator's with --wine PATH" >&2
  exit 1
fi
if ! [ -f "$program" ]; then
  echo "quorvalen-bridge: $program is missing" >&2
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
exec "$wine" "$program" "$@"

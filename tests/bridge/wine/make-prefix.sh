#!/bin/sh
# Makes the Wine prefix the bridge tests share, once per build folder: headless (no display),
# quiet, without the Mono and Gecko installers, in a private /dev/shm and process table when
# the machine allows one, with a TMPDIR of its own (where Debian's Wine keeps the wineserver's
# socket). A prefix made before is kept.
#
#   make-prefix.sh PREFIX WINE
set -eu
prefix=$1
wine=$2
if [ -f "$prefix/system.reg" ] && [ -f "$prefix/.qv-prefix-ready" ]; then
  echo "prefix ready: $prefix"
  exit 0
fi
rm -rf "$prefix"
mkdir -p "$(dirname "$prefix")"
server="$(dirname "$wine")/wineserver"
[ -x "$server" ] || server=$(command -v wineserver)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" TMPDIR="$tmp"
unset DISPLAY WAYLAND_DISPLAY
# wineboot, then wait for the wineserver to save the registry and end.
make='"$0" wineboot -i && "$1" -w'
start=$(date +%s)
if unshare --mount --propagation private --pid --fork --mount-proc sh -c 'mount -t tmpfs -o mode=1777 tmpfs /dev/shm' 2>/dev/null; then
  unshare --mount --propagation private --pid --fork --kill-child --mount-proc \
    sh -c "mount -t tmpfs -o mode=1777 tmpfs /dev/shm && $make" "$wine" "$server"
else
  sh -c "$make" "$wine" "$server"
fi
[ -f "$prefix/system.reg" ] || { echo "wineboot made no prefix in $prefix" >&2; exit 1; }
touch "$prefix/.qv-prefix-ready"
echo "prefix made in $(( $(date +%s) - start )) s: $prefix"

# Sourced by the comparison scripts: `run_in_private_shm SCRIPT ARGS...` runs the script again
# in a /dev/shm and a process table of its own, as scripts/run does, where the machine allows it
# (root, or user namespaces): the simulator's names are machine-wide. It returns only when that
# cannot be had (said on standard error) or when this already is such a run (QV_RUN_ISOLATED),
# whose runs of scripts/run do not isolate themselves again.
run_in_private_shm() {
  [ -z "${QV_RUN_ISOLATED:-}" ] && command -v unshare >/dev/null || return 0
  local private=(unshare --mount --propagation private --pid --fork --kill-child --mount-proc)
  local mount_shm='mount -t tmpfs -o mode=1777 tmpfs /dev/shm && exec "$@"'
  local extra
  for extra in "" "--user --map-root-user"; do
    # shellcheck disable=SC2086 # $extra is empty or two options
    if "${private[@]}" $extra sh -c "$mount_shm" sh true >/dev/null 2>&1; then
      export QV_RUN_ISOLATED=1
      # shellcheck disable=SC2086
      exec "${private[@]}" $extra sh -c "$mount_shm" sh "$@"
    fi
  done
  printf 'compare: %s\n' "no private /dev/shm here (unshare not allowed): the runs share the simulator's names with the machine" >&2
}

#!/bin/sh
# Runs one test binary in a private IPC namespace, so its System V semaphores
# and segments never meet another test's or the host's. Falls back to a user
# namespace when not root, and to a plain run where neither is allowed.
# With QX_SHM_RMID_FORCED=1 the namespace removes every segment once nobody
# has it attached (kernel.shm_rmid_forced, as hardened hosts set it); where
# that cannot be set the run is skipped (exit status 77).
if [ "${QX_SHM_RMID_FORCED:-0}" = 1 ]; then
  unshare --ipc true 2>/dev/null || { echo "no private IPC namespace to set kernel.shm_rmid_forced in"; exit 77; }
  exec unshare --ipc sh -c 'echo 1 > /proc/sys/kernel/shm_rmid_forced || {
      echo "kernel.shm_rmid_forced cannot be set here"; exit 77; }; exec "$@"' sh "$@"
fi
if unshare --ipc true 2>/dev/null; then
  exec unshare --ipc "$@"
elif unshare -r --ipc true 2>/dev/null; then
  exec unshare -r --ipc "$@"
fi
exec "$@"

#!/bin/sh
# Runs one test binary in a private IPC namespace, so its System V semaphores
# and segments never meet another test's or the host's, in a fixed locale, so
# no test depends on the caller's.
#
# Root gets the namespace as it is. An ordinary user gets it in a user
# namespace that maps the caller to root: the tests start programs in IPC
# namespaces of their own and enter them, which takes that root. It is uid 0
# there but cannot act as any other user, so the tests that act as other users
# ask whether the run can (tests/support/other_users.h), and skip and say why
# where it cannot. Where no namespace is allowed the test runs plainly.
#
# With QX_SHM_RMID_FORCED=1 the namespace removes every segment once nobody
# has it attached (kernel.shm_rmid_forced, as hardened hosts set it); where
# that cannot be set the run is skipped (exit status 77).
unset LANGUAGE LC_ALL LC_CTYPE LC_NUMERIC LC_TIME LC_COLLATE LC_MONETARY LC_MESSAGES LC_PAPER LC_NAME LC_ADDRESS \
  LC_TELEPHONE LC_MEASUREMENT LC_IDENTIFICATION
export LANG=C.UTF-8

if unshare --ipc true 2>/dev/null; then
  ipc="unshare --ipc"
elif unshare --map-root-user --ipc true 2>/dev/null; then
  ipc="unshare --map-root-user --ipc"
else
  ipc=
fi

if [ "${QX_SHM_RMID_FORCED:-0}" = 1 ]; then
  [ -n "$ipc" ] || { echo "no private IPC namespace to set kernel.shm_rmid_forced in"; exit 77; }
  # shellcheck disable=SC2016 # expanded by the inner shell
  exec $ipc sh -c 'echo 1 > /proc/sys/kernel/shm_rmid_forced || {
      echo "kernel.shm_rmid_forced cannot be set here"; exit 77; }; exec "$@"' sh "$@"
fi
exec $ipc "$@"

#!/bin/sh
# Runs one test binary in a private IPC namespace, so its System V semaphores
# and segments never meet another test's or the host's. Falls back to a user
# namespace when not root, and to a plain run where neither is allowed.
if unshare --ipc true 2>/dev/null; then
  exec unshare --ipc "$@"
elif unshare -r --ipc true 2>/dev/null; then
  exec unshare -r --ipc "$@"
fi
exec "$@"

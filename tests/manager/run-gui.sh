#!/bin/sh
# Runs one window test: in private IPC, mount and network namespaces with a
# /tmp of its own (so X displays, emulator sockets and the manager's lock
# file /tmp/quarnix.so never meet another test's or the user's), under Xvfb,
# against an emulated token of its own. Usage: run-gui.sh COMMAND [ARGS...]
# (QX_BUILD_DIR names the build tree; ctest sets it. QX_GUI_EMU_ARGS: options
# for the emulator daemon, such as "--profile sensor=1".)
set -e
build=${QX_BUILD_DIR:?QX_BUILD_DIR names the build directory}
# A fixed locale, not the caller's: the tests set the language they check
# themselves, and window titles come back from the X tools as UTF-8.
unset LANGUAGE LC_ALL LC_CTYPE LC_NUMERIC LC_TIME LC_COLLATE LC_MONETARY LC_MESSAGES LC_PAPER LC_NAME LC_ADDRESS \
  LC_TELEPHONE LC_MEASUREMENT LC_IDENTIFICATION
export LANG=C.UTF-8

if [ -z "$QX_GUI_PRIVATE" ]; then
  export QX_GUI_PRIVATE=1
  for user in "" "-r"; do
    if unshare $user --ipc --mount --net true 2>/dev/null; then
      exec unshare $user --ipc --mount --net "$0" "$@"
    fi
  done
  echo "run-gui.sh: no private namespaces here; using the shared /tmp" >&2
  QX_GUI_PRIVATE=shared
fi
if [ "$QX_GUI_PRIVATE" = 1 ]; then
  # The build and source trees may lie under /tmp: their top folders there
  # are held open (fd 3, 4) across the mount and bound back at their paths.
  here=$(pwd -P)
  keep=
  fd=3
  for tree in "$build" "${QX_SOURCE_DIR:-$(dirname "$0")/../..}"; do
    case "$(cd "$tree" && pwd -P)/" in
      /tmp/*/*) top=$(cd "$tree" && pwd -P | cut -d/ -f3)
                case " $keep " in
                  *" $top:"*) ;;
                  *) eval "exec $fd<\"/tmp/\$top\""
                     keep="$keep $top:$fd"
                     fd=$((fd + 1)) ;;
                esac ;;
    esac
  done
  mount -t tmpfs -o mode=1777 tmpfs /tmp
  for kept in $keep; do
    mkdir "/tmp/${kept%:*}"
    mount --no-canonicalize --rbind "/proc/self/fd/${kept#*:}" "/tmp/${kept%:*}"
    eval "exec ${kept#*:}<&-"
  done
  cd "$here" 2>/dev/null || cd /
fi

# dconf and the accessibility bus have nothing to talk to here.
export GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1
# "zarq-emu run" starts a daemon of this test's own when no socket is served.
unset ZARQ_EMU_SOCKET ZARQ_EMU_CONTROL
# -noreset: the server must not reset (and refuse connections meanwhile)
# whenever its last client leaves, as it does between two started programs.
# The token's serial as the factory's first card has it, as the screenshots show it.
exec xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" "$build/emulator/ctl/zarq-emu" run \
  --profile serial=5A51000000000001 ${QX_GUI_EMU_ARGS} -- "$@"

#!/bin/sh
# Starts the token manager against the emulated token: in your display when
# DISPLAY is set (close the window to go on), otherwise under Xvfb, where a
# screenshot of the main window is saved into BUILD_DIR/screenshots/.
# Usage: scripts/manager-demo.sh [BUILD_DIR]
set -e
cd "$(dirname "$0")/.."
b=$(cd "${1:-build}" && pwd)
emu=$b/emulator/ctl/zarq-emu
if [ ! -x "$b/certdeck" ]; then
  echo "certdeck was not built (wxWidgets missing?); skipping the manager"
  exit 0
fi

echo
if [ -n "${DISPLAY:-}" ]; then
  echo "\$ $emu run -- $b/certdeck    (close the window to go on)"
  "$emu" run -- "$b/certdeck" || true
  exit 0
fi

mkdir -p "$b/screenshots"
shot=$b/screenshots/certdeck_main_window.png
echo "\$ xvfb-run $emu run -- $b/certdeck    (no DISPLAY: under Xvfb)"
# Inside Xvfb: start the manager, wait for its window, take the picture, end it.
GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1 xvfb-run -a -s "-screen 0 1024x768x24 -noreset" \
  "$emu" run -- sh -c '
    "$1" & pid=$!
    i=0
    until xwininfo -root -tree | grep -q "Varnstone Certdeck"; do
      i=$((i + 1)); [ $i -gt 300 ] && break
      kill -0 $pid 2>/dev/null || break
      sleep 0.1
    done
    sleep 1
    import -window root "$2"
    kill $pid 2>/dev/null
    wait $pid 2>/dev/null
    true' certdeck-demo "$b/certdeck" "$shot"
echo "screenshot of the manager's main window: $shot"

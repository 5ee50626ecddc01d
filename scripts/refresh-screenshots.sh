#!/bin/sh
# Refreshes the manager's screenshots shown in README.md: runs the window
# tests that save them (under Xvfb, against the emulated token) and copies
# the pictures, cut to the window, into docs/screenshots/.
#   scripts/refresh-screenshots.sh [--copy-only] [BUILD_DIR]
set -e
cd "$(dirname "$0")/.."
run=1
if [ "$1" = "--copy-only" ]; then
  run=""
  shift
fi
build=${1:-build}
shots="main_window_english data_panel_english data_panel_chinese viewer_certificate"
if [ -n "$run" ]; then
  ctest --test-dir "$build" -R '^(mgr_gui_test|mgr_data_panel_test|mgr_view_value_test)$' --output-on-failure
fi
mkdir -p docs/screenshots
for shot in $shots; do
  from="$build/test-artifacts/manager/$shot.png"
  [ -f "$from" ] || { echo "refresh-screenshots: $from is missing" >&2; exit 1; }
  # Whole-screen pictures lose the empty (black) screen around the window.
  convert "$from" -bordercolor black -border 1 -trim +repage "docs/screenshots/$shot.png"
  echo "docs/screenshots/$shot.png"
done

#!/bin/sh
# How long the data panel takes to rebuild from a token of 40 objects,
# measured in process (median of 5), under Xvfb with one emulated token.
# A figure, never a test. Usage: bench/manager_data_panel.sh [BUILD_DIR]
set -e
cd "$(dirname "$0")/.."
b=$(cd "${1:-build}" && pwd)
QX_BUILD_DIR=$b QX_SOURCE_DIR=$(pwd) exec tests/manager/run-gui.sh "$b/bench/mgr_data_panel_bench"

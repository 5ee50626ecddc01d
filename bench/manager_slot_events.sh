#!/bin/sh
# How fast the slot tree follows the token: from "zarq-emu unplug" or "plug"
# to the tree item's new text, measured in process (median of 10 each),
# under Xvfb with one emulated token; the module looks for readers every
# 500 ms, so about 250 ms of each figure is that wait. The load average is
# printed around the runs. A figure, never a test.
# Usage: bench/manager_slot_events.sh [BUILD_DIR]
set -e
cd "$(dirname "$0")/.."
b=$(cd "${1:-build}" && pwd)
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
QX_BUILD_DIR=$b tests/manager/run-gui.sh "$b/tests/manager/gui/mgr_slot_tree_test" \
  --gtest_also_run_disabled_tests --gtest_filter='SlotTreeBench.*'
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) processors"

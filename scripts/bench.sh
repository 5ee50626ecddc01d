#!/bin/sh
# Runs the benchmark: this build's module against the emulated token beside
# SoftHSM2 with a scratch token of its own.
#   scripts/bench.sh [--smoke] [BUILD_DIR]      (BUILD_DIR defaults to build/)
set -e
smoke=""
if [ "$1" = "--smoke" ]; then
  smoke="--smoke"
  shift
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
softhsm=${QX_SOFTHSM_MODULE:-/usr/lib/softhsm/libsofthsm2.so}
[ -e "$softhsm" ] || { echo "bench: SoftHSM2 not found at $softhsm (install softhsm2)" >&2; exit 1; }

scratch=$(mktemp -d /tmp/qx_bench.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/tokens"
printf 'directories.tokendir = %s/tokens\nobjectstore.backend = file\nlog.level = ERROR\n' "$scratch" \
  >"$scratch/softhsm2.conf"
export SOFTHSM2_CONF="$scratch/softhsm2.conf"
softhsm2-util --init-token --free --label bench --pin 12345678 --so-pin 87654321 >/dev/null

# The host rows compare host code with host code: the first card lists no
# digest or cipher, so the module computes them itself. The second card lists
# its own mechanisms for the emulated-card rows, whose commands are counted
# through the emulator's control tool.
# In a private IPC namespace: the module's named semaphores and segments
# would otherwise meet those of any other run on the machine, and the figures
# would measure the wait for them.
export QX_BENCH_EMU_TOOL="$build/emulator/ctl/zarq-emu"
"$root/tests/run-isolated.sh" "$build/emulator/ctl/zarq-emu" run --reader mechanisms=host-heavy --reader mechanisms=card-heavy -- \
  "$build/bench/qx_bench" $smoke "$build/quarnix.so" "$softhsm"

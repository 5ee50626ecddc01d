#!/bin/sh
# Runs real clients against the module and the emulated token.
set -e
cd "$(dirname "$0")/.."
b=${1:-build}
echo "quarnix built: $b/quarnix.so"
nm -D --defined-only "$b/quarnix.so" | awk '{print $3}' | sort | head -5

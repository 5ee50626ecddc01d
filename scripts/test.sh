#!/bin/sh
# The test command: builds and runs the whole suite, then builds it again with
# AddressSanitizer and UndefinedBehaviorSanitizer and runs it once more.
set -e
cd "$(dirname "$0")/.."
jobs=$(nproc)
scripts/build.sh build
(cd build && ctest --output-on-failure -j"$jobs")
scripts/build.sh build-asan -DQX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build-asan && ctest --output-on-failure -j"$jobs")

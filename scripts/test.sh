#!/bin/sh
# The test command: builds and runs the whole suite, then builds it again with
# AddressSanitizer and UndefinedBehaviorSanitizer and runs it once more, then
# builds the tests that start threads with ThreadSanitizer and runs those, and
# ends with a short run of every fuzz target.
set -e
cd "$(dirname "$0")/.."
jobs=$(nproc)
# The layout of every C and C++ file first: it takes seconds.
scripts/check-format.sh
scripts/build.sh build -DQX_WERROR=ON
(cd build && ctest --output-on-failure -j"$jobs")
scripts/build.sh build-asan -DQX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build-asan && ctest --output-on-failure -j"$jobs")

# Threads and events, the notifier, the reader monitor, slot events, sessions
# and tokens used by several threads, calls on a token pulled under them, the
# manager's watcher loops, the fingerprint dialog's worker.
threaded="platform_basics_test platform_ipc_test platform_notify_test monitor_device_test monitor_discovery_test
  p11_slot_test p11_entry_test p11_pulled_token_emu_test token_auth_test token_mech_test mgr_model_test
  mgr_finger_test"
cmake -S . -B build-tsan -G Ninja -DQX_SANITIZE=thread >/dev/null
# shellcheck disable=SC2086
cmake --build build-tsan -j"$jobs" --target $threaded
# No suppressions file here: the tests that start programs under a /tmp of
# their own would not reach it where the checkout lies under /tmp. The window
# tests, the only ones that need it, name it themselves.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
(cd build-tsan && ctest --output-on-failure -j"$jobs" -R "^($(echo $threaded | tr ' ' '|'))\$")

# Every fuzz target for a few seconds; a crash fails the run and keeps its input.
scripts/fuzz.sh all "${QX_FUZZ_SECONDS:-5}"

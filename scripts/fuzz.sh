#!/bin/sh
# Fuzzes one target of tests/fuzz (or every one in turn) with libFuzzer:
#   scripts/fuzz.sh TARGET [SECONDS]   e.g. scripts/fuzz.sh t1_block 300
#   scripts/fuzz.sh all [SECONDS]      each target for SECONDS (default 180)
# Builds with clang into build-fuzz/. New inputs go to build-fuzz/corpus/TARGET
# (the seed corpus in tests/fuzz/corpus is only read); a crash is written to
# build-fuzz/crash/TARGET/: keep it under tests/fuzz/regress/TARGET once mended.
set -e
cd "$(dirname "$0")/.."
target=${1:?usage: scripts/fuzz.sh TARGET|all [SECONDS]}
seconds=${2:-180}
dir=build-fuzz

if [ "$target" = all ]; then
  for t in $(ls tests/fuzz/corpus); do
    "$0" "$t" "$seconds"
  done
  exit 0
fi

launcher=""
command -v ccache >/dev/null && launcher="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache"
cmake -S . -B "$dir" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQX_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo $launcher >/dev/null
cmake --build "$dir" -j"${QX_FUZZ_JOBS:-4}" --target "fuzz_$target"

mkdir -p "$dir/corpus/$target" "$dir/crash/$target"
dict=""
[ -f "tests/fuzz/dict/$target.dict" ] && dict="-dict=tests/fuzz/dict/$target.dict"
regress=""
[ -d "tests/fuzz/regress/$target" ] && regress="tests/fuzz/regress/$target"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The private IPC namespace keeps the targets' System V objects to themselves.
exec tests/run-isolated.sh "$dir/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 \
  -rss_limit_mb=2048 -print_final_stats=1 -close_fd_mask=1 -artifact_prefix="$dir/crash/$target/" $dict \
  "$dir/corpus/$target" "tests/fuzz/corpus/$target" $regress

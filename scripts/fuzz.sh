#!/bin/sh
# Fuzzes one target of tests/fuzz (or every one in turn) with libFuzzer:
#   scripts/fuzz.sh TARGET [SECONDS]   e.g. scripts/fuzz.sh t1_block 300
#   scripts/fuzz.sh all [SECONDS]      each target for SECONDS (default 180)
# Builds with clang into build-fuzz/. New inputs go to build-fuzz/corpus/TARGET
# (the seed corpus in tests/fuzz/corpus is only read). A crash fails the run;
# its input is kept under tests/fuzz/regress/TARGET/, where the replay tests
# read it once committed, and printed in hex for a log that outlives the tree.
set -e
cd "$(dirname "$0")/.."
target=${1:?usage: scripts/fuzz.sh TARGET|all [SECONDS]}
seconds=${2:-180}
dir=build-fuzz

if [ "$target" = all ]; then
  targets=$(ls tests/fuzz/corpus)
else
  targets=$target
fi

launcher=""
command -v ccache >/dev/null && launcher="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache"
# shellcheck disable=SC2086
cmake -S . -B "$dir" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQX_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo $launcher >/dev/null
# shellcheck disable=SC2086
cmake --build "$dir" -j"${QX_FUZZ_JOBS:-$(nproc)}" --target $(for t in $targets; do echo "fuzz_$t"; done)

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for t in $targets; do
  rm -rf "$dir/crash/$t"
  mkdir -p "$dir/corpus/$t" "$dir/crash/$t"
  dict=""
  [ -f "tests/fuzz/dict/$t.dict" ] && dict="-dict=tests/fuzz/dict/$t.dict"
  regress=""
  [ -d "tests/fuzz/regress/$t" ] && regress="tests/fuzz/regress/$t"
  # The private IPC namespace keeps the targets' System V objects to themselves.
  # shellcheck disable=SC2086
  if ! tests/run-isolated.sh "$dir/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 -close_fd_mask=1 -artifact_prefix="$dir/crash/$t/" $dict \
      "$dir/corpus/$t" "tests/fuzz/corpus/$t" $regress; then
    mkdir -p "tests/fuzz/regress/$t"
    for input in "$dir/crash/$t"/*; do
      [ -f "$input" ] || continue
      kept="tests/fuzz/regress/$t/$(basename "$input")"
      cp "$input" "$kept"
      echo "fuzz: $t failed; input kept as $kept:"
      od -An -tx1 -v "$input"
    done
    exit 1
  fi
done

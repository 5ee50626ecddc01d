#!/bin/sh
# Fails, naming the lines, when a C or C++ file of the tree is not laid out as
# .clang-format says. Reformat with:
#   git ls-files '*.c' '*.cpp' '*.h' | xargs clang-format -i
set -e
cd "$(dirname "$0")/.."
git ls-files '*.c' '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

stage() { printf '\n=== %s ===\n' "$*"; }

stage "packages"
bash scripts/install-deps.sh base

for compiler in g++ clang++; do
  dir=build/native-$compiler
  stage "build and test with $compiler"
  cmake -S . -B "$dir" -DCMAKE_CXX_COMPILER=$compiler -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DDIAGTAP_WERROR=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest -j "$jobs" --output-on-failure)
done

stage "format and static analysis"
clang-format --dry-run -Werror src/*.cpp src/*.h tools/*.cpp
clang-tidy -p build/native-clang++ --quiet --warnings-as-errors='*' src/*.cpp

stage "sanitizers and fuzzers"
bash scripts/test-sanitize.sh

stage "the real USB serial driver, in a VM"
bash tests/vm/run.sh

stage "six targets, each tested on its own processor"
bash scripts/test-cross.sh

stage "all tests passed"

#!/usr/bin/env bash
# Runs the whole test suite under AddressSanitizer and UndefinedBehaviorSanitizer,
# then the option parser and name split fuzzers for a bounded time each.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
fuzz_seconds=${DIAGTAP_FUZZ_SECONDS:-60}
bash scripts/install-deps.sh base fuzz

dir=build/sanitize
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DDIAGTAP_SANITIZE=ON -DDIAGTAP_WERROR=ON >/dev/null
cmake --build "$dir" -j "$jobs"
(cd "$dir" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest -j "$jobs" --output-on-failure)

dir=build/fuzz
cmake -S . -B "$dir" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DDIAGTAP_TESTS=OFF -DDIAGTAP_FUZZ=ON -DDIAGTAP_WERROR=ON >/dev/null
cmake --build "$dir" -j "$jobs" --target options_fuzz name_fuzz
for fuzzer in options_fuzz name_fuzz; do
  corpus="$dir/corpus-$fuzzer"
  mkdir -p "$corpus"
  echo "fuzzing $fuzzer for ${fuzz_seconds}s"
  (cd "$dir" && "./tests/fuzz/$fuzzer" -max_total_time="$fuzz_seconds" -print_final_stats=1 \
    "corpus-$fuzzer" 2>&1 | tail -n 12)
done

#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test, stage by stage.
#
#   bash scripts/test-all.sh                  every stage, in this order
#   bash scripts/test-all.sh clang lint       just these stages
#   bash scripts/test-all.sh cross armv6hf    the cross stage for one target
#
# Stages: gcc, clang (the native builds, warnings as errors, and their
# tests), lint (clang-format and clang-tidy), sanitize (the tests under
# AddressSanitizer and UndefinedBehaviorSanitizer), fuzz (each fuzzer for
# DIAGTAP_FUZZ_SECONDS, 60 by default), vm (the real USB serial driver,
# and the service under systemd and udev in a Debian root it builds once),
# cross (the six static targets; target names after it choose some), deb
# (the Debian packages, checked, installed and removed).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh

stage_gcc() { test_preset gcc; }
stage_clang() { test_preset clang; }
stage_lint() {
  clang-format-"$llvm" --dry-run -Werror src/*.cpp src/*.h src/*/*.cpp src/*/*.h tools/*.cpp \
    tests/*/*.cpp tests/*/*.h bench/*.cpp
  [ -f build/native-clang++/compile_commands.json ] ||
    heavy cmake --preset clang >/dev/null
  # .clang-tidy extends the checks to the shared header.
  clang-tidy-"$llvm" -p build/native-clang++ --quiet --warnings-as-errors='*' \
    src/*.cpp src/*/*.cpp
}
stage_sanitize() { test_preset sanitize; }
stage_fuzz() {
  bash scripts/install-deps.sh fuzz
  test_preset fuzz -DDIAGTAP_FUZZ_SECONDS="${DIAGTAP_FUZZ_SECONDS:-60}"
}
stage_vm() { bash tests/vm/run.sh; }
stage_cross() { bash scripts/test-cross.sh "$@"; }
stage_deb() { bash scripts/test-deb.sh; }

[ $# -gt 0 ] || set -- gcc clang lint sanitize fuzz vm cross deb
bash scripts/install-deps.sh base
done_stages=()
while [ $# -gt 0 ]; do
  name=$1 args=()
  shift
  [ "$(type -t "stage_$name")" = function ] || {
    echo "test-all: unknown stage $name (gcc clang lint sanitize fuzz vm" \
      "cross [target...] deb; targets: ${all_targets[*]})" >&2
    exit 1
  }
  # Target names after "cross" choose its targets.
  while [ "$name" = cross ] && [ $# -gt 0 ] &&
    [[ " ${all_targets[*]} " == *" $1 "* ]]; do
    args+=("$1")
    shift
  done
  printf '\n=== %s ===\n' "$name${args[*]:+ ${args[*]}}"
  "stage_$name" "${args[@]}"
  done_stages+=("$name")
done
printf '\n=== all tests passed: %s ===\n' "${done_stages[*]}"

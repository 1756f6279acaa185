#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test, stage by stage.
#
#   bash scripts/test-all.sh                  every stage, in this order
#   bash scripts/test-all.sh clang lint       just these stages
#   bash scripts/test-all.sh cross armv6hf    the cross stage for one target
#
# Stages: gcc, clang (the native builds and their tests), lint (clang-format
# and clang-tidy), sanitize, fuzz, vm (the real USB serial driver), cross
# (the six static targets; target names after it choose some), deb (the
# Debian packages, checked, installed and removed).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh

stage() { printf '\n=== %s ===\n' "$*"; }

lint() {
  clang-format-"$llvm" --dry-run -Werror src/*.cpp src/*.h tools/*.cpp \
    tests/*/*.cpp tests/*/*.h bench/*.cpp
  [ -f build/native-clang++/compile_commands.json ] ||
    heavy cmake --preset clang >/dev/null
  # .clang-tidy extends the checks to the shared header.
  clang-tidy-"$llvm" -p build/native-clang++ --quiet --warnings-as-errors='*' \
    src/*.cpp
}

stages=()
cross_targets=()
last=
for word in "$@"; do
  case $word in
    gcc | clang | lint | sanitize | fuzz | vm | cross | deb)
      stages+=("$word")
      last=$word
      ;;
    *)
      if [ "$last" = cross ] && [[ " ${all_targets[*]} " == *" $word "* ]]; then
        cross_targets+=("$word")
      else
        echo "test-all: unknown stage $word (gcc clang lint sanitize fuzz vm" \
          "cross [target...] deb; targets: ${all_targets[*]})" >&2
        exit 1
      fi
      ;;
  esac
done
[ ${#stages[@]} -gt 0 ] || stages=(gcc clang lint sanitize fuzz vm cross deb)

stage "packages"
bash scripts/install-deps.sh base

for name in "${stages[@]}"; do
  case $name in
    gcc)
      stage "gcc: build and test with g++"
      test_preset gcc
      ;;
    clang)
      stage "clang: build and test with clang++-$llvm"
      test_preset clang
      ;;
    lint)
      stage "lint: format and static analysis"
      lint
      ;;
    sanitize)
      stage "sanitize: the tests under sanitizers"
      bash scripts/test-sanitize.sh sanitize
      ;;
    fuzz)
      stage "fuzz: the fuzzers"
      bash scripts/test-sanitize.sh fuzz
      ;;
    vm)
      stage "vm: the real USB serial driver, in a VM"
      bash tests/vm/run.sh
      ;;
    cross)
      stage "cross: the targets, each tested on its own processor"
      bash scripts/test-cross.sh "${cross_targets[@]}"
      ;;
    deb)
      stage "deb: the Debian packages, checked, installed and removed"
      bash scripts/test-deb.sh
      ;;
  esac
done

stage "all tests passed: ${stages[*]}"

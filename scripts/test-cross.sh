#!/usr/bin/env bash
# Builds the six targets (scripts/build-dist.sh), then builds and runs the
# whole test suite of each on its own processor, under its emulator where the
# host cannot run it, and checks that `cmake --install` puts the program and
# its manual page under a prefix.
#
#   bash scripts/test-cross.sh                 all six targets
#   bash scripts/test-cross.sh armv6hf         just this one
#
# Under an emulator the long captures (label "long") are left out: they
# measure the emulator more than the program. DIAGTAP_BUILD_LOCK works as in
# build-dist.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/cross-common.sh
targets=("${@:-${all_targets[@]}}")
jobs=$(nproc)

bash scripts/install-deps.sh base cross
start=$SECONDS
bash scripts/build-dist.sh "${targets[@]}"
summary=$(printf '%-14s %8s %6s %7s %7s %s' target size tests build test runner)

for target in "${targets[@]}"; do
  dir=build/cross-$target
  emulator=$(sed -n 's/^DIAGTAP_TEST_EMULATOR:[A-Z]*=//p' "$dir/CMakeCache.txt")
  printf '\n=== %s: build the tests ===\n' "$target"
  t0=$SECONDS
  heavy cmake --build "$dir" -j "$jobs"
  t1=$SECONDS
  printf '\n=== %s: run the tests%s ===\n' "$target" "${emulator:+ under $emulator}"
  exclude=()
  [ -n "$emulator" ] && exclude=(-LE long)
  log=$dir/ctest.log
  status=0
  (cd "$dir" && heavy ctest -j "$jobs" --output-on-failure "${exclude[@]}") \
    2>&1 | tee "$log" || status=$?
  t2=$SECONDS
  [ "$status" -eq 0 ] || {
    echo "test-cross: $target: tests failed" >&2
    exit 1
  }
  count=$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\)/\1/p' "$log")
  summary+=$(printf '\n%-14s %8s %6s %6ss %6ss %s' "$target" \
    "$(stat -c %s "dist/diagtap-$target")" "$count" $((t1 - t0)) \
    $((t2 - t1)) "${emulator:-native}")
done

printf '\n=== install ===\n'
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
install_dir=build/cross-${targets[0]}
cmake --install "$install_dir" --prefix "$prefix" --strip
for file in bin/diagtap share/man/man1/diagtap.1; do
  [ -s "$prefix/$file" ] || {
    echo "test-cross: cmake --install did not put $file under the prefix" >&2
    exit 1
  }
done
cmp -s "$prefix/share/man/man1/diagtap.1" doc/diagtap.1 || {
  echo "test-cross: the installed manual page differs from doc/diagtap.1" >&2
  exit 1
}
emulator=$(sed -n 's/^DIAGTAP_TEST_EMULATOR:[A-Z]*=//p' "$install_dir/CMakeCache.txt")
$emulator "$prefix/bin/diagtap" -h | grep -q "^-p port: device" || {
  echo "test-cross: the installed program does not run" >&2
  exit 1
}
echo "installed bin/diagtap and share/man/man1/diagtap.1 from $install_dir"

printf '\n=== cross targets: %ss in all ===\n%s\n' $((SECONDS - start)) "$summary"

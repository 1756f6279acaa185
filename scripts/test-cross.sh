#!/usr/bin/env bash
# Builds the six targets (scripts/build-dist.sh), then builds and runs the
# whole test suite of each on its own processor, under its emulator where the
# host cannot run it, and checks that `cmake --install` puts the program and
# its manual page under a prefix.
#
#   bash scripts/test-cross.sh                 all six targets
#   bash scripts/test-cross.sh armv6hf         just this one
#
# Target T builds and tests with preset cross-T. The test presets of the
# emulated targets leave the long captures (label "long") out: they measure
# the emulator more than the program. DIAGTAP_BUILD_LOCK works as in
# build-dist.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/common.sh
targets=("${@:-${all_targets[@]}}")

bash scripts/install-deps.sh base cross
start=$SECONDS
bash scripts/build-dist.sh "${targets[@]}"
summary=$(printf '%-14s %8s %6s %7s %7s %s' target size tests build test runner)

for target in "${targets[@]}"; do
  dir=build/cross-$target
  emulator=$(emulator_of "$dir")
  printf '\n=== %s: build the tests ===\n' "$target"
  t0=$SECONDS
  heavy cmake --build --preset "cross-$target"
  t1=$SECONDS
  printf '\n=== %s: run the tests%s ===\n' "$target" "${emulator:+ under $emulator}"
  heavy ctest --preset "cross-$target" || {
    echo "test-cross: $target: tests failed" >&2
    exit 1
  }
  t2=$SECONDS
  # The preset writes a JUnit report; its suite counts the tests run.
  count=$(grep -o -m 1 'tests="[0-9]*"' "$dir/ctest-junit.xml" | tr -dc 0-9)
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
$(emulator_of "$install_dir") "$prefix/bin/diagtap" -h | grep -q "^-p port: device" || {
  echo "test-cross: the installed program does not run" >&2
  exit 1
}
echo "installed bin/diagtap and share/man/man1/diagtap.1 from $install_dir"

printf '\n=== cross targets: %ss in all ===\n%s\n' $((SECONDS - start)) "$summary"

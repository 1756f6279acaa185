# Sourced by the scripts, from the top of the work tree: the cross targets,
# the LLVM release, and the steps that run a build preset.
#
# Every build configuration is a preset in CMakePresets.json; the build
# directory of cross target T is build/cross-T (preset cross-T, toolchain
# file cmake/toolchains/T.cmake).

# The cross targets, in build order.
all_targets=(x86_64 i686 aarch64 aarch64-clang armv6hf armv7hf)

# The one LLVM release of clang, clang-format, clang-tidy and the fuzzing
# runtime, as the presets pin it: a newer distribution's default release
# must not change the formatting or the fuzz build.
llvm=$(sed -n 's/.*"DIAGTAP_LLVM": *"\([0-9][0-9]*\)".*/\1/p' CMakePresets.json)
[ -n "$llvm" ] || {
  echo "no DIAGTAP_LLVM release in CMakePresets.json" >&2
  exit 1
}

# Builds and tests use every processor unless told otherwise.
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}

# Runs a build or test step under a lock on $DIAGTAP_BUILD_LOCK when it is
# set, for machines shared by several builders.
heavy() {
  if [ -n "${DIAGTAP_BUILD_LOCK:-}" ]; then
    flock "$DIAGTAP_BUILD_LOCK" "$@"
  else
    "$@"
  fi
}

# Configures (with any further -D arguments) and builds preset $1.
build_preset() {
  local preset=$1
  shift
  heavy cmake --preset "$preset" "$@" >/dev/null
  heavy cmake --build --preset "$preset"
}

# Configures, builds and runs the tests of preset $1.
test_preset() {
  build_preset "$@"
  heavy ctest --preset "$1"
}

# The command prefix that runs the programs of build directory $1 on their
# processor; empty where they run natively.
emulator_of() {
  cmake -D dir="$1" -P cmake/emulator.cmake
}

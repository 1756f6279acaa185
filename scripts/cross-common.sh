# Sourced by build-dist.sh and test-cross.sh: the targets, in build order
# (each has cmake/toolchains/<target>.cmake), and the wrapper that runs a
# build or test step under $DIAGTAP_BUILD_LOCK when it is set.
all_targets=(x86_64 i686 aarch64 aarch64-clang armv6hf armv7hf)

heavy() {
  if [ -n "${DIAGTAP_BUILD_LOCK:-}" ]; then
    flock "$DIAGTAP_BUILD_LOCK" "$@"
  else
    "$@"
  fi
}

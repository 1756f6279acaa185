#!/usr/bin/env bash
# Installs, as root with apt-get, whatever the build and the tests need and
# this machine lacks. Run with the package groups to check: base cross vm bench.
set -euo pipefail

declare -A groups=(
  [base]="cmake g++ clang clang-format clang-tidy libgtest-dev googletest file binutils"
  [cross]="g++-aarch64-linux-gnu g++-arm-linux-gnueabihf g++-arm-linux-gnueabi g++-i686-linux-gnu qemu-user-static"
  [fuzz]="clang libclang-rt-14-dev"
  [vm]="qemu-system-x86 busybox-static cpio xz-utils"
  [bench]="socat"
)

wanted=()
for group in "${@:-base}"; do
  for pkg in ${groups[$group]}; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || wanted+=("$pkg")
  done
done
[ ${#wanted[@]} -eq 0 ] && exit 0

echo "installing: ${wanted[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${wanted[@]}"

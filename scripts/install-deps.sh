#!/usr/bin/env bash
# Installs, as root with apt-get, whatever the build and the tests need and
# this machine lacks. Run with the package groups to check: base cross fuzz
# vm bench deb (base without any). Clang and its tools come from the LLVM release
# that CMakePresets.json pins, and are called by their versioned names.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh

declare -A groups=(
  [base]="cmake g++ clang-$llvm clang-format-$llvm clang-tidy-$llvm libgtest-dev googletest file binutils jq rclone python3"
  [cross]="g++-aarch64-linux-gnu g++-arm-linux-gnueabihf g++-arm-linux-gnueabi g++-i686-linux-gnu qemu-user-static"
  [fuzz]="clang-$llvm libclang-rt-$llvm-dev"
  [vm]="qemu-system-x86 busybox-static cpio xz-utils e2fsprogs debootstrap"
  [bench]="socat"
  [deb]="dpkg lintian systemd man-db"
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

#!/usr/bin/env bash
# Builds the program for each target into dist/diagtap-<target>, stripped,
# packs the Debian packages (scripts/build-deb.sh) and writes
# dist/SHA256SUMS. Every binary is checked before it is kept: a
# static executable for its processor (a static PIE where the target's
# toolchain makes one), loading nothing at run time, with all four modules
# linked in, that starts on its processor (under its emulator), and built
# hardened (scripts/check-hardening.sh shows how).
#
#   bash scripts/build-dist.sh                 all six targets
#   bash scripts/build-dist.sh armv6hf i686    just these
#
# Target T builds with preset cross-T into build/cross-T;
# scripts/test-cross.sh builds and runs the tests there. With
# DIAGTAP_BUILD_LOCK set to a file, each build step holds a lock on it, for
# machines shared by several builders.
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/common.sh
targets=("${@:-${all_targets[@]}}")

fail() {
  echo "build-dist: $*" >&2
  exit 1
}

# Per target: the binutils prefix, what `file` must say, the ELF machine, and
# for ARM the float ABI in the ELF header and the architecture attributes.
declare -A prefix=(
  [x86_64]="" [i686]=i686-linux-gnu- [aarch64]=aarch64-linux-gnu-
  [aarch64-clang]=aarch64-linux-gnu- [armv6hf]=arm-linux-gnueabi-
  [armv7hf]=arm-linux-gnueabihf-)
declare -A file_says=(
  [x86_64]="ELF 64-bit LSB executable, x86-64"
  [i686]="ELF 32-bit LSB executable, Intel 80386"
  [aarch64]="ELF 64-bit LSB executable, ARM aarch64"
  [aarch64-clang]="ELF 64-bit LSB executable, ARM aarch64"
  [armv6hf]="ELF 32-bit LSB executable, ARM, EABI5"
  [armv7hf]="ELF 32-bit LSB executable, ARM, EABI5")
declare -A machine=(
  [x86_64]="Advanced Micro Devices X86-64" [i686]="Intel 80386"
  [aarch64]=AArch64 [aarch64-clang]=AArch64 [armv6hf]=ARM [armv7hf]=ARM)
# The ARMv6 build passes floating point in core registers (softfp), so its
# header says soft-float; being static it runs on hard-float systems too.
declare -A float_abi=([armv6hf]="soft-float ABI" [armv7hf]="hard-float ABI")
declare -A arm_attributes=(
  [armv6hf]="Tag_CPU_arch: v6$"
  [armv7hf]="Tag_CPU_arch: v7$|Tag_Advanced_SIMD_arch: NEONv1$")
# One function of each module: run driver, command line, log files, port
# exchange (nothing in main calls the last two of these).
modules=("DiagtapMain(" "SetupParameter(" "RecordChunk(" "SendToDiagPort("
  "ReadFromDiagPort(")

# Fails unless $1 is a static executable for target $2: a static PIE
# where its build says so (DIAGTAP_STATIC_PIE), a plain one elsewhere.
check_static() {
  local bin=$1 target=$2 what header segments dynamic says linked
  says=${file_says[$target]} linked="statically linked"
  if grep -qx "DIAGTAP_STATIC_PIE:BOOL=ON" "build/cross-$target/CMakeCache.txt"; then
    says=${says/LSB executable/LSB pie executable} linked="static-pie linked"
  fi
  what=$(file -b "$bin")
  case "$what" in
    "$says"*) ;;
    *) fail "$bin is not a $says: $what" ;;
  esac
  case "$what" in
    *"$linked"*) ;;
    *) fail "$bin is not $linked: $what" ;;
  esac
  header=$(readelf -hW "$bin")
  segments=$(readelf -lW "$bin")
  dynamic=$(readelf -dW "$bin")
  if [ "$linked" = "static-pie linked" ]; then
    # Its dynamic section only lets it relocate itself: no library named.
    grep -Eq "Type: +DYN " <<<"$header" || fail "$bin is not position-independent"
    ! grep -q "(NEEDED)" <<<"$dynamic" || fail "$bin needs a shared library"
  else
    grep -Eq "Type: +EXEC " <<<"$header" || fail "$bin is not a plain executable"
    grep -q "There is no dynamic section" <<<"$dynamic" ||
      fail "$bin has a dynamic section"
  fi
  grep -Eq "Machine: +${machine[$target]}$" <<<"$header" ||
    fail "$bin is not built for ${machine[$target]}"
  ! grep -q INTERP <<<"$segments" || fail "$bin asks for a program interpreter"
  if [ -n "${float_abi[$target]:-}" ]; then
    grep -q "${float_abi[$target]}" <<<"$header" ||
      fail "$bin does not use the ${float_abi[$target]}"
    local attributes wanted
    attributes=$(readelf -AW "$bin")
    IFS='|' read -ra wanted <<<"${arm_attributes[$target]}"
    for tag in "${wanted[@]}"; do
      grep -Eq "^ *$tag" <<<"$attributes" || fail "$bin lacks $tag"
    done
  fi
}

check_modules() {
  local bin=$1 target=$2 symbols
  symbols=$("${prefix[$target]}nm" -C --defined-only "$bin")
  for name in "${modules[@]}"; do
    grep -qF " T $name" <<<"$symbols" || fail "$bin lacks $name"
  done
}

# The stripped binary starts on its processor model and prints its usage.
check_runs() {
  local bin=$1 dir=$2 emulator output status=0
  emulator=$(emulator_of "$dir")
  output=$($emulator "$bin" -h 2>&1) || status=$?
  [ "$status" -eq 0 ] || fail "$bin -h exited with $status: $output"
  grep -q "^-p port: device" <<<"$output" || fail "$bin -h printed: $output"
}

for target in "${targets[@]}"; do
  [ -f "cmake/toolchains/$target.cmake" ] ||
    fail "unknown target $target (known: ${all_targets[*]})"
done

# The tools of the targets named, and only theirs: the compiler, the
# binutils and the emulator that runs the stripped program.
declare -A compiler=(
  [x86_64]=g++ [i686]=i686-linux-gnu-g++ [aarch64]=aarch64-linux-gnu-g++
  [aarch64-clang]=clang++-"$llvm" [armv6hf]=arm-linux-gnueabi-g++
  [armv7hf]=arm-linux-gnueabihf-g++)
declare -A emulator=([aarch64]=qemu-aarch64-static
  [aarch64-clang]=qemu-aarch64-static [armv6hf]=qemu-arm-static
  [armv7hf]=qemu-arm-static)
needed=(cmake file readelf)
for target in "${targets[@]}"; do
  needed+=("${prefix[$target]}nm" "${prefix[$target]}strip"
    "${compiler[$target]}" ${emulator[$target]:+"${emulator[$target]}"})
done
for tool in "${needed[@]}"; do
  command -v "$tool" >/dev/null || {
    bash scripts/install-deps.sh base cross
    break
  }
done

mkdir -p dist
for target in "${targets[@]}"; do
  dir=build/cross-$target
  start=$SECONDS
  heavy cmake --preset "cross-$target" >/dev/null
  heavy cmake --build --preset "cross-$target" --target diagtap
  if [ "$target" = i686 ]; then
    # Where the kernel runs 32-bit programs, the tests run natively too;
    # elsewhere under the emulator that the toolchain file names.
    if "$dir/diagtap" -h >/dev/null 2>&1; then
      heavy cmake "$dir" -DDIAGTAP_TEST_EMULATOR= >/dev/null
    else
      heavy cmake "$dir" -UDIAGTAP_TEST_EMULATOR >/dev/null
    fi
  fi
  check_static "$dir/diagtap" "$target"
  check_modules "$dir/diagtap" "$target"
  out=dist/diagtap-$target
  # .comment only names the compilers; Debian's packages leave it out.
  "${prefix[$target]}strip" --remove-section=.comment -o "$out.tmp" \
    "$dir/diagtap"
  ! readelf -SW "$out.tmp" | grep -q ' \.comment ' ||
    fail "$out.tmp keeps its .comment section"
  check_static "$out.tmp" "$target"
  check_runs "$out.tmp" "$dir"
  bash scripts/check-hardening.sh "$target" "$out.tmp"
  mv "$out.tmp" "$out"
  printf 'build-dist: %s: %s bytes stripped, %ss\n' "$out" \
    "$(stat -c %s "$out")" $((SECONDS - start))
done

# The Debian packages of the targets built.
bash scripts/build-deb.sh "${targets[@]}"

# The sums cover every target and package built so far, not only this run's.
(
  cd dist
  shopt -s nullglob
  sha256sum diagtap-* diagtap_*.deb >SHA256SUMS.tmp
  mv SHA256SUMS.tmp SHA256SUMS
)
cat dist/SHA256SUMS

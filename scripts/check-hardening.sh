#!/usr/bin/env bash
# Shows the hardening of a release binary, one line, and fails when a
# property that its target supports is missing:
#
#   bash scripts/check-hardening.sh TARGET BINARY
#
# BINARY may be stripped (the packaged program): its ELF header, program
# headers and dynamic section show position independence, read-only
# relocations and immediate binding. The checked calls and the stack canary
# leave no mark in a stripped static program, so they are read from the
# symbols of the unstripped build in build/cross-TARGET: the C library's
# checked functions (__memcpy_chk, __printf_chk, ...) are linked only when
# the program's code calls them, and each of the program's modules with a
# guarded function calls __stack_chk_fail. (hardening-check from devscripts
# reads the imports of a dynamic program; a static one has none, so it
# would say "no" to both.)
set -euo pipefail
cd "$(dirname "$0")/.."

target=$1 bin=$2
dir=build/cross-$target
fail() {
  echo "check-hardening: $bin: $*" >&2
  exit 1
}

declare -A prefix=(
  [x86_64]="" [i686]=i686-linux-gnu- [aarch64]=aarch64-linux-gnu-
  [aarch64-clang]=aarch64-linux-gnu- [armv6hf]=arm-linux-gnueabi-
  [armv7hf]=arm-linux-gnueabihf-)
# Targets whose toolchain cannot make a static PIE, and why.
declare -A no_pie=(
  [armv6hf]="Debian's armel C library has no rcrt1.o"
  [armv7hf]="Debian's armhf C library has no rcrt1.o")
[ -n "${prefix[$target]+set}" ] || fail "unknown target $target"
[ -f "$bin" ] || fail "no such file"
[ -f "$dir/diagtap" ] && [ -f "$dir/libdiagtap_core.a" ] ||
  fail "$dir holds no build of the program"

header=$(readelf -hW "$bin")
segments=$(readelf -lW "$bin")
dynamic=$(readelf -dW "$bin")

if grep -Eq "Type: +DYN " <<<"$header" && ! grep -q INTERP <<<"$segments" &&
  grep -Eq "\(FLAGS_1\) .*PIE" <<<"$dynamic"; then
  pie="yes (static-pie)"
elif [ -n "${no_pie[$target]:-}" ]; then
  pie="no (${no_pie[$target]})"
else
  fail "is not a static PIE"
fi

grep -q GNU_RELRO <<<"$segments" || fail "has no read-only relocations (GNU_RELRO)"
relro=yes

if grep -q "There is no dynamic section" <<<"$dynamic"; then
  # A static program at a fixed address: the C library applies its few
  # relocations at start, before RELRO makes them read-only.
  now="n/a (no dynamic section)"
elif grep -Eq "\(FLAGS\) .*BIND_NOW|\(FLAGS_1\) .*NOW" <<<"$dynamic"; then
  now=yes
else
  fail "binds lazily (no BIND_NOW)"
fi

checked=$("${prefix[$target]}nm" --defined-only "$dir/diagtap" |
  sed -n 's/^[0-9a-f]* [Tt] \(__[a-z0-9_]*_chk\)$/\1/p' | sort -u)
[ -n "$checked" ] || fail "calls no checked function of the C library (_FORTIFY_SOURCE)"
fortify="yes ($(tr '\n' ' ' <<<"$checked" | sed 's/ $//'))"

lib=$dir/libdiagtap_core.a
modules=$("${prefix[$target]}ar" t "$lib" | wc -l)
guarded=$("${prefix[$target]}nm" -uA "$lib" |
  { grep -E " U __stack_chk_fail(_local)?$" || true; } | cut -d: -f2 |
  sort -u | wc -l)
[ "$guarded" -gt 0 ] || fail "no module is built with the stack protector"
stack="yes ($guarded of $modules modules have guarded functions)"

echo "hardening: $bin: pie $pie, relro $relro, bind-now $now," \
  "stack-protector $stack, fortify $fortify"

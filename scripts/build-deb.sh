#!/usr/bin/env bash
# Packs the static builds in dist/ (scripts/build-dist.sh makes them) into
# one Debian package per Debian architecture, in dist/:
#
#   diagtap_<version>_amd64.deb        from dist/diagtap-x86_64
#   diagtap_<version>_i386.deb         from dist/diagtap-i686
#   diagtap_<version>_arm64.deb        from dist/diagtap-aarch64 (g++)
#   diagtap_<version>_armhf.deb        from dist/diagtap-armv7hf
#   diagtap-armv6_<version>_armhf.deb  from dist/diagtap-armv6hf, for ARMv6
#                                      boards (replaces diagtap)
#
#   bash scripts/build-deb.sh                  every one of these
#   bash scripts/build-deb.sh x86_64 armv6hf   just these targets' packages
#
# Each installs /usr/bin/diagtap, the manual page, the systemd unit
# diagtap@.service, its settings /etc/default/diagtap (a conffile), in
# /usr/share/doc/diagtap (the one folder the manual page and the unit name,
# for every package) the example udev rule and the README, and the
# copyright file and the changelog; its postinst makes the system user
# diagtap that the unit runs as. The version is the project's (CMakeLists.txt). Built-Using
# names the sources of the C and C++ runtimes linked into the static
# program, as the target's build directory (build/cross-<target>) found
# them. dpkg-deb builds the packages directly, owned by root, without a
# Debian source package. Targets without a Debian architecture
# (aarch64-clang) are skipped.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A deb_arch=([x86_64]=amd64 [i686]=i386 [aarch64]=arm64
  [armv7hf]=armhf [armv6hf]=armhf)
declare -A deb_name=([x86_64]=diagtap [i686]=diagtap [aarch64]=diagtap
  [armv7hf]=diagtap [armv6hf]=diagtap-armv6)
deb_targets=(x86_64 i686 aarch64 armv7hf armv6hf)
targets=("${@:-${deb_targets[@]}}")

fail() {
  echo "build-deb: $*" >&2
  exit 1
}

version=$(sed -n 's/^project(diagtap VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "no project version in CMakeLists.txt"
changelog_version=$(sed -n '1s/^diagtap (\([^)]*\)).*/\1/p' packaging/changelog)
[ "$changelog_version" = "$version" ] ||
  fail "packaging/changelog is at $changelog_version, the project at $version"

# File times and the archives' member times from the last commit, so that
# the same tree packs into the same bytes.
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}
export SOURCE_DATE_EPOCH

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The Debian source package and version that the code in archive $2 of
# compiler $1 (with flags $3) comes from, as "name (= version)". A cross
# toolchain's package repacks the library built from another source, which
# its own Built-Using names; $4 is that source's name (glibc, gcc-*).
origin_of() {
  local cxx=$1 archive=$2 flags=$3 source=$4 file owner built_using entry
  # shellcheck disable=SC2086 # the flags are words
  file=$(readlink -f "$($cxx $flags -print-file-name="$archive")")
  [ -f "$file" ] || fail "$cxx has no $archive"
  owner=$(dpkg -S "$file" 2>/dev/null | cut -d: -f1 | head -n 1)
  [ -n "$owner" ] || fail "no package holds $file"
  built_using=$(dpkg-query -W -f='${Built-Using}' "$owner")
  entry=$(tr ',' '\n' <<<"$built_using" | sed 's/^ *//' |
    grep -E "^$source \\(= " | head -n 1 || true)
  [ -n "$entry" ] ||
    entry=$(dpkg-query -W -f='${source:Package} (= ${source:Version})' "$owner")
  grep -Eq "^$source \\(= [^)]+\\)$" <<<"$entry" ||
    fail "$file ($owner) is not from $source: $entry"
  echo "$entry"
}

# The Built-Using field of target $1: the C library and the C++ and GCC
# runtimes its build links statically.
built_using() {
  local cache=build/cross-$1/CMakeCache.txt cxx flags entries
  [ -f "$cache" ] || fail "$cache is missing: run scripts/build-dist.sh $1"
  cxx=$(sed -n 's/^set(CMAKE_CXX_COMPILER "\(.*\)")$/\1/p' \
    "build/cross-$1"/CMakeFiles/*/CMakeCXXCompiler.cmake | head -n 1)
  [ -n "$cxx" ] || fail "build/cross-$1 names no C++ compiler"
  flags=$(sed -n 's/^CMAKE_CXX_FLAGS:[A-Z]*=//p' "$cache")
  entries=$(
    origin_of "$cxx" libc.a "$flags" glibc
    origin_of "$cxx" libstdc++.a "$flags" 'gcc-[0-9]+'
    origin_of "$cxx" libgcc.a "$flags" 'gcc-[0-9]+'
    origin_of "$cxx" libgcc_eh.a "$flags" 'gcc-[0-9]+'
  ) || exit 1
  sort -u <<<"$entries" | paste -sd, | sed 's/,/, /g'
}

# Packs target $1 into dist/.
pack() {
  local target=$1 arch=${deb_arch[$1]} name=${deb_name[$1]}
  local root=$work/$name-$arch bin=dist/diagtap-$1
  [ -f "$bin" ] || fail "$bin is missing: run scripts/build-dist.sh $target"
  # One doc folder for every package, the one the manual page, the unit
  # and the README name, with the README and the examples. The copyright
  # and the changelog are in the package's own folder, where Debian's
  # policy wants them: for the ARMv6 package, /usr/share/doc/diagtap-armv6.
  local doc=$root/usr/share/doc/diagtap own=$root/usr/share/doc/$name
  local built
  built=$(built_using "$target")
  rm -rf "$root"
  install -D -m 0755 "$bin" "$root/usr/bin/diagtap"
  install -d -m 0755 "$root/usr/share/man/man1" "$doc/examples" \
    "$root/usr/share/lintian/overrides" "$root/etc/default"
  gzip -9n <doc/diagtap.1 >"$root/usr/share/man/man1/diagtap.1.gz"
  install -D -m 0644 packaging/diagtap@.service \
    "$root/usr/lib/systemd/system/diagtap@.service"
  install -m 0644 packaging/default "$root/etc/default/diagtap"
  install -m 0644 packaging/70-diagtap.rules "$doc/examples/70-diagtap.rules"
  gzip -9n <README.md >"$doc/README.md.gz"
  install -d -m 0755 "$own"
  install -m 0644 packaging/copyright "$own/"
  gzip -9n <packaging/changelog >"$own/changelog.gz"
  # Lines for one kind of static program only: "@PIE@" for a static PIE,
  # "@FIXED@" for one at a fixed address (the ARM targets).
  local kind=FIXED keep=PIE
  if readelf -hW "$bin" | grep -Eq "Type: +DYN "; then
    kind=PIE keep=FIXED
  fi
  sed -e "/^@$keep@/d" -e "s/^@$kind@//" -e "s/@PACKAGE@/$name/" \
    packaging/lintian-overrides >"$root/usr/share/lintian/overrides/$name"
  find "$root" -type f ! -path '*/usr/bin/*' -exec chmod 0644 {} +

  install -d -m 0755 "$root/DEBIAN"
  install -m 0755 packaging/postinst packaging/prerm packaging/postrm \
    "$root/DEBIAN/"
  echo /etc/default/diagtap >"$root/DEBIAN/conffiles"
  local size relation=""
  size=$(du -sk --apparent-size --exclude=DEBIAN "$root" | cut -f1)
  if [ "$name" != diagtap ]; then
    relation="Conflicts: diagtap
Replaces: diagtap
Provides: diagtap
"
  fi
  cat >"$root/DEBIAN/control" <<CONTROL
Package: $name
Version: $version
Architecture: $arch
Maintainer: diagtap developers <diagtap@example.org>
Installed-Size: $size
Depends: adduser
Built-Using: $built
${relation}Section: utils
Priority: optional
Description: capture a modem's diagnostic port into size-split binary logs
 diagtap opens the diagnostic serial port of a modem raw and appends every
 byte it sends to a log file, without framing or conversion, splitting the
 log into numbered pieces of a chosen size. It can send a file of requests
 to the modem first and wait for a port that has not appeared yet.
 .
 A systemd template unit, diagtap@.service, captures a port into
 /var/log/diagtap/<port>/ as the system user diagtap, with its options in
 /etc/default/diagtap; an example udev rule starts it when a modem's
 diagnostic interface appears.
CONTROL
  if [ "$target" = armv6hf ]; then
    cat >>"$root/DEBIAN/control" <<'CONTROL'
 .
 This package holds the build for ARMv6 processors (ARM1176), which also
 runs on later ARM processors; it replaces the diagtap package.
CONTROL
  fi
  (cd "$root" && find usr -type f -print0 | sort -z | xargs -0 md5sum) \
    >"$root/DEBIAN/md5sums"
  chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums" \
    "$root/DEBIAN/conffiles"
  find "$root" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  local out=dist/${name}_${version}_$arch.deb
  dpkg-deb --root-owner-group -Zxz --build "$root" "$out.tmp" >/dev/null
  mv "$out.tmp" "$out"
  printf 'build-deb: %s: %s bytes\n' "$out" "$(stat -c %s "$out")"
}

command -v dpkg-deb >/dev/null || fail "dpkg-deb is missing"
for target in "${targets[@]}"; do
  if [ -z "${deb_arch[$target]:-}" ]; then
    echo "build-deb: $target: no Debian package (arm64 is the aarch64 build)"
    continue
  fi
  pack "$target"
done

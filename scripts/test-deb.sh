#!/usr/bin/env bash
# The Debian packages: builds them with the static programs
# (scripts/build-dist.sh, which calls scripts/build-deb.sh), checks each
# with lintian and against its contents and the sums, then installs the
# amd64 package on this machine, checks the program, its manual page and
# the systemd unit (systemd-analyze verify), and removes it again.
# As root, on a machine without diagtap installed. DIAGTAP_BUILD_LOCK works
# as in build-dist.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh

fail() {
  echo "test-deb: $*" >&2
  exit 1
}

bash scripts/install-deps.sh base cross deb
dpkg-query -W -f='${Status}' diagtap 2>/dev/null | grep -q "install ok installed" &&
  fail "diagtap is installed on this machine: the test would replace it"

version=$(sed -n 's/^project(diagtap VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
declare -A package_of=(
  [x86_64]=diagtap_${version}_amd64.deb [i686]=diagtap_${version}_i386.deb
  [aarch64]=diagtap_${version}_arm64.deb [armv7hf]=diagtap_${version}_armhf.deb
  [armv6hf]=diagtap-armv6_${version}_armhf.deb)
targets=(x86_64 i686 aarch64 armv7hf armv6hf)
bash scripts/build-dist.sh "${targets[@]}"

expected_files() {
  local doc=./usr/share/doc/$1
  printf '%s\n' ./usr/bin/diagtap ./usr/share/man/man1/diagtap.1.gz \
    ./usr/lib/systemd/system/diagtap@.service "$doc/README.md" \
    "$doc/copyright" "$doc/changelog.gz" "$doc/examples/70-diagtap.rules" \
    "./usr/share/lintian/overrides/$1" | sort
}

debs=()
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for target in "${targets[@]}"; do
  deb=dist/${package_of[$target]}
  name=${package_of[$target]%%_*}
  debs+=("$deb")
  [ -f "$deb" ] || fail "$deb was not built"
  # Exactly the files it should install, its program the target's build.
  diff <(expected_files "$name") \
    <(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sort) ||
    fail "$deb does not hold the files it should"
  rm -rf "$work/root" && mkdir "$work/root"
  dpkg-deb --extract "$deb" "$work/root"
  cmp "$work/root/usr/bin/diagtap" "dist/diagtap-$target" ||
    fail "$deb does not hold dist/diagtap-$target"
  cmp "$work/root/usr/lib/systemd/system/diagtap@.service" \
    packaging/diagtap@.service || fail "$deb: the unit differs"
  zcmp "$work/root/usr/share/man/man1/diagtap.1.gz" doc/diagtap.1 ||
    fail "$deb: the manual page differs"
  grep -q "  ${deb#dist/}$" dist/SHA256SUMS || fail "SHA256SUMS lacks $deb"
  echo "test-deb: $deb: $(dpkg-deb -f "$deb" Package Architecture Version | tr '\n' ' ')"
done
(cd dist && sha256sum --quiet -c SHA256SUMS) || fail "dist/SHA256SUMS does not match"

# Every override in the packages says why (packaging/lintian-overrides).
lintian --display-info --fail-on error,warning "${debs[@]}" ||
  fail "lintian found faults"

deb=dist/${package_of[x86_64]}
dpkg -i "$deb"
[ "$(command -v diagtap)" = /usr/bin/diagtap ] || fail "diagtap is not on the PATH"
usage=$(diagtap -h) || fail "diagtap -h failed"
grep -q "^-p port: device" <<<"$usage" || fail "diagtap -h printed: $usage"
[ "$(man -w diagtap)" = /usr/share/man/man1/diagtap.1.gz ] ||
  fail "man -w diagtap: $(man -w diagtap 2>&1)"
# The installed unit, as an instance, with the installed program and manual
# page: any complaint fails.
complaints=$(systemd-analyze verify diagtap@ttyACM1.service 2>&1) || true
[ -z "$complaints" ] || fail "systemd-analyze verify: $complaints"
dpkg -r diagtap
for file in /usr/bin/diagtap /usr/lib/systemd/system/diagtap@.service \
  /usr/share/man/man1/diagtap.1.gz /usr/share/doc/diagtap; do
  [ ! -e "$file" ] || fail "$file is left after dpkg -r"
done
# Only its maintainer scripts' record is left, for a purge.
status=$(dpkg-query -W -f='${Status}' diagtap 2>/dev/null || true)
[ "$status" = "deinstall ok config-files" ] ||
  fail "dpkg -r left diagtap as $status"
dpkg -P diagtap
status=$(dpkg-query -W -f='${Status}' diagtap 2>/dev/null || true)
[ -z "$status" ] || [ "$status" = "unknown ok not-installed" ] ||
  fail "dpkg -P left diagtap as $status"
echo "test-deb: ${#debs[@]} packages checked; $deb installed, run, removed and purged"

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

# The README and the examples in the one doc folder that the manual page
# names; the copyright and the changelog in the package's own.
expected_files() {
  local doc=./usr/share/doc/diagtap own=./usr/share/doc/$1
  printf '%s\n' ./usr/bin/diagtap ./usr/share/man/man1/diagtap.1.gz \
    ./usr/lib/systemd/system/diagtap@.service ./etc/default/diagtap \
    "$doc/README.md.gz" "$doc/examples/70-diagtap.rules" \
    "$own/copyright" "$own/changelog.gz" \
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
  # The packaged program as built: hardened, a static PIE where the
  # target's toolchain makes one.
  bash scripts/check-hardening.sh "$target" "$work/root/usr/bin/diagtap" |
    sed "s|$work/root|$deb:|"
  [ "${PIPESTATUS[0]}" -eq 0 ] || fail "$deb: the program is not hardened"
  cmp "$work/root/usr/lib/systemd/system/diagtap@.service" \
    packaging/diagtap@.service || fail "$deb: the unit differs"
  zcmp "$work/root/usr/share/man/man1/diagtap.1.gz" doc/diagtap.1 ||
    fail "$deb: the manual page differs"
  zcmp "$work/root/usr/share/doc/diagtap/README.md.gz" README.md ||
    fail "$deb: the README differs"
  cmp "$work/root/etc/default/diagtap" packaging/default ||
    fail "$deb: /etc/default/diagtap differs"
  [ "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)" = \
    /etc/default/diagtap ] || fail "$deb: /etc/default/diagtap is not a conffile"
  ! readelf -SW "$work/root/usr/bin/diagtap" | grep -q ' \.comment ' ||
    fail "$deb: the program keeps its .comment section"
  # The static program carries the C library and the GCC runtimes.
  built_using=$(dpkg-deb -f "$deb" Built-Using)
  grep -Eq '(^|, )glibc \(= [^)]+\)(,|$)' <<<"$built_using" &&
    grep -Eq '(^|, )gcc-[0-9]+ \(= [^)]+\)(,|$)' <<<"$built_using" ||
    fail "$deb: Built-Using is \"$built_using\""
  grep -q "  ${deb#dist/}$" dist/SHA256SUMS || fail "SHA256SUMS lacks $deb"
  echo "test-deb: $deb: $(dpkg-deb -f "$deb" Package Architecture Version | tr '\n' ' ')"
done
(cd dist && sha256sum --quiet -c SHA256SUMS) || fail "dist/SHA256SUMS does not match"

# Any tag at all, pedantic and experimental ones too, fails; the overrides
# in the packages say why (packaging/lintian-overrides).
tags=$(lintian --pedantic --display-info --display-experimental \
  --fail-on none "${debs[@]}" 2>&1 | grep -v '^running with root privileges' ||
  true)
[ -z "$tags" ] || fail "lintian: $tags"

deb=dist/${package_of[x86_64]}
had_user=no
getent passwd diagtap >/dev/null && had_user=yes
dpkg -i "$deb"
# The unit's user, a system user with a group of its own and no home.
IFS=: read -r _ _ uid gid _ home shell < <(getent passwd diagtap) ||
  fail "dpkg -i made no user diagtap"
[ "$uid" -lt 1000 ] && [ "$home" = /nonexistent ] &&
  [ "$(getent group "$gid" | cut -d: -f1)" = diagtap ] ||
  fail "user diagtap is $uid:$gid, home $home, shell $shell"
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
# The user stays for the captures it owns; the test leaves none of its own.
if [ $had_user = no ]; then
  deluser --system diagtap >/dev/null 2>&1 || fail "cannot remove user diagtap"
  delgroup --system --quiet diagtap 2>/dev/null || true
fi
echo "test-deb: ${#debs[@]} packages checked; $deb installed, run, removed and purged"

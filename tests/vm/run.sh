#!/usr/bin/env bash
# Runs diagtap on the real USB serial driver: boots a small VM whose kernel
# has a virtual USB controller (dummy_hcd), a gadget with an ACM function
# playing the modem (/dev/ttyGS0) and cdc_acm binding it as /dev/ttyACM0,
# and runs tests/vm/scenarios.sh there against a static build of diagtap.
#
#   bash tests/vm/run.sh            every scenario
#   bash tests/vm/run.sh 1 5        only these scenarios
#
# Scenarios 1 to 5 and 8 share one boot. Scenario 6, power cuts, takes two boots
# per cut, with an ext4 disk image that this script makes and checks.
# Scenario 7, the service, boots a Debian root with systemd and udev
# (tests/vm/image.sh builds it once and keeps it in tests/vm/work), installs
# the amd64 package there (built with scripts/build-dist.sh x86_64 when
# dist/ has none as new as the sources) and runs tests/vm/service.sh.
#
# Installs qemu, busybox and e2fsprogs (scripts/install-deps.sh vm), builds
# with the preset vm-host into build/vm-host, and fetches the distribution's
# kernel package into tests/vm/work (unpacked there, never installed). Fails
# unless every boot ends as it must: the shared one with its result line at
# status 0, each power cut with its check passed.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
build=build/vm-host
work=tests/vm/work
export PATH=$PATH:/usr/sbin:/sbin
only=$(IFS=,; echo "$*")
# The scenarios of the shared boot, and whether the power cuts run.
shared=$(echo ",$only," | sed 's/,[67],/,/g; s/,[67],/,/g; s/^,*//; s/,*$//')
powercuts=no
case ",$only," in ,,|*,6,*) powercuts=yes ;; esac
service=no
case ",$only," in ,,|*,7,*) service=yes ;; esac

. scripts/common.sh
bash scripts/install-deps.sh base vm

# The program and the helper, static, as the VM has no libraries (preset
# vm-host builds them into $build).
build_preset vm-host

# The kernel: the package the distribution's default amd64 kernel depends
# on (the cloud flavour lacks the gadget and cdc-acm modules).
kernel_package() {
  apt-cache depends linux-image-amd64 2>/dev/null |
    awk '$1 == "Depends:" && $2 ~ /^linux-image-/ { print $2; exit }'
}
pkg=$(kernel_package)
if [ -z "$pkg" ]; then
  apt-get update -q >/dev/null
  pkg=$(kernel_package)
fi
[ -n "$pkg" ] || { echo "vm: no kernel package found for linux-image-amd64" >&2; exit 1; }
kdir=$work/$pkg
if [ ! -f "$kdir/.unpacked" ]; then
  rm -rf "$kdir"
  mkdir -p "$kdir"
  (cd "$work" && rm -f "$pkg"_*.deb &&
    apt-get download -o APT::Sandbox::User=root -q "$pkg")
  dpkg-deb -x "$work/$pkg"_*.deb "$kdir"
  rm -f "$work/$pkg"_*.deb
  touch "$kdir/.unpacked"
fi
vmlinuz=$(ls "$kdir"/boot/vmlinuz-*)
moddir=$(ls -d "$kdir"/lib/modules/*)

# The initramfs: busybox, the modules, the program, the helper, the scripts.
stage=$build/initramfs
rm -rf "$stage"
mkdir -p "$stage"/{bin,lib/modules,proc,sys,dev,tmp}
cp /bin/busybox "$stage/bin/busybox"
cp "$build/diagtap" "$build/vm_helper" "$stage/bin/"
cp tests/vm/init "$stage/init"
cp tests/vm/scenarios.sh "$stage/scenarios.sh"
chmod 755 "$stage/init"
# The USB stack, then the disk and its filesystem for the power cuts.
for module in configfs usb-common usbcore udc-core dummy_hcd libcomposite \
  u_serial usb_f_acm cdc-acm usbmon \
  crc32c_generic crc16 mbcache jbd2 ext4 virtio_ring virtio \
  virtio_pci_legacy_dev virtio_pci_modern_dev virtio_pci virtio_blk; do
  file=$(find "$moddir" -name "$module.ko*" | head -n 1)
  [ -n "$file" ] || { echo "vm: module $module not in $pkg" >&2; exit 1; }
  case $file in
    *.ko.xz) xz -dc "$file" >"$stage/lib/modules/$module.ko" ;;
    *) cp "$file" "$stage/lib/modules/$module.ko" ;;
  esac
done
# The service scenario's payload: the package, the helper, the scenario
# and the unit that runs it in the Debian root.
if [ $service = yes ]; then
  version=$(sed -n 's/^project(diagtap VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
  deb=dist/diagtap_${version}_amd64.deb
  if [ ! -f "$deb" ] || [ -n "$(find src packaging doc/diagtap.1 README.md \
    CMakeLists.txt scripts/build-deb.sh -newer "$deb" | head -n 1)" ]; then
    bash scripts/build-dist.sh x86_64
  fi
  image=$(bash tests/vm/image.sh)
  [ -f "$image" ] || { echo "vm: no Debian root image (tests/vm/image.sh gave \"$image\")" >&2; exit 1; }
  mkdir -p "$stage/service"
  cp "$deb" "$build/vm_helper" tests/vm/service.sh tests/vm/vmtest.service \
    "$stage/service/"
fi
(cd "$stage" && find . | cpio -o -H newc --quiet) | gzip -1 >"$build/initramfs.gz"

# One virtual CPU: with two, the emulated controller has been seen to drop
# data. Sets qemu to the command line that boots the VM; $1: the kernel's
# extra command line; further arguments go to qemu.
qemu_command() {
  local append=$1
  shift
  qemu=(qemu-system-x86_64 -accel tcg -m 512 -smp 1 -no-reboot
    -display none -monitor none -serial stdio
    -kernel "$vmlinuz" -initrd "$build/initramfs.gz"
    -append "console=ttyS0 panic=-1 loglevel=4 $append" "$@")
}

# The shared boot: scenarios 1 to 5 and 8.
shared_boot() {
  local console=$build/vm-console.log qemu_status result passed failed
  echo "vm: booting $pkg (console in $console)"
  set +e
  qemu_command "vmtest.only=$shared"
  timeout 600 "${qemu[@]}" </dev/null 2>&1 | tee "$console"
  qemu_status=${PIPESTATUS[0]}
  set -e
  result=$(sed -n 's/^VMTEST RESULT \([0-9]*\).*/\1/p' "$console" | tail -n 1)
  passed=$(grep -c '^VMTEST scenario .*: PASS' "$console" || true)
  failed=$(grep -c '^VMTEST scenario .*: FAIL' "$console" || true)
  echo "vm: $passed passed, $failed failed"
  if [ -z "$result" ]; then
    echo "vm: FAILED: the VM gave no result line (qemu status $qemu_status; 124 is the time limit)" >&2
    return 1
  fi
  if [ "$result" != 0 ]; then
    echo "vm: FAILED: the scenarios ended with status $result" >&2
    return 1
  fi
}

# ---- scenario 6: power cuts ----
disk=$build/powercut.img

# The whole lines of console $1 so far, without carriage returns, into
# $1.lines: a line the VM was still writing when it died tells nothing.
console_lines() {
  tr -d '\r' <"$1" >"$1.lines"
  [ -z "$(tail -c 1 "$1.lines")" ] || sed -i '$d' "$1.lines"
}

# Tells why power cut $name failed, also in the results; returns 1.
cut_failed() {
  echo "vm: power cut $name: $1" >&2
  results="$results
VMTEST scenario 6 (power cut $name): FAIL $1"
  return 1
}

# One power cut. $1: its name; $2: the modem's plan (bursts, see
# powercut_capture in scenarios.sh); $3: an awk program over the console's
# lines that succeeds once it is time to cut. Boots with a fresh ext4 disk,
# kills qemu with SIGKILL at that moment, boots again to check the capture
# against what the console told before the cut, and checks the filesystem.
powercut() {
  local name=$1 plan=$2 moment=$3
  local console1=$build/vm-powercut-$name-1.log console2=$build/vm-powercut-$name-2.log
  local t0=$SECONDS qpid deadline synced fed sizes pieces last verdict=FAIL
  rm -f "$disk"
  truncate -s 128M "$disk"
  mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 "$disk"
  # cache=none: the image gets the guest's writes as it issues them, with
  # no page cache of the host's in between; what the guest had not yet
  # written when qemu dies is lost, as at a power cut.
  qemu_command "vmtest.powercut=capture:$plan" \
    -drive "file=$disk,format=raw,if=virtio,cache=none"
  # exec: the process to kill is qemu itself.
  : >"$console1"
  (exec "${qemu[@]}") </dev/null >"$console1" 2>&1 &
  qpid=$!
  deadline=$((SECONDS + 300))
  until console_lines "$console1" && awk "$moment" "$console1.lines"; do
    if ! kill -0 "$qpid" 2>/dev/null; then
      wait "$qpid" || true
      tail -n 40 "$console1"
      cut_failed "the VM ended before the moment to cut" || return 1
    fi
    if [ $SECONDS -gt "$deadline" ]; then
      kill -KILL "$qpid"
      wait "$qpid" 2>/dev/null || true
      tail -n 40 "$console1"
      cut_failed "no moment to cut within 300 s" || return 1
    fi
    sleep 0.1
  done
  kill -KILL "$qpid"
  # Quietly: the shell would report the kill.
  wait "$qpid" 2>/dev/null || true

  console_lines "$console1"
  if grep -q '^VMTEST: .*FAILED' "$console1.lines"; then
    tail -n 40 "$console1.lines"
    cut_failed "the capture boot failed before the cut" || return 1
  fi
  last=$(grep '^VMTEST POWERCUT ' "$console1.lines" | tail -n 1 | cut -d' ' -f3-)
  synced=$(sed -n 's/^VMTEST POWERCUT synced \([0-9]*\)$/\1/p' "$console1.lines" | tail -n 1)
  fed=$(awk '/^VMTEST POWERCUT burst [0-9]+ from [0-9]+, [0-9]+ bytes$/ {
      end = $6 + $7; if (end > fed) fed = end } END { print fed + 0 }' "$console1.lines")
  # The announced pieces, which must come in order from dm_log_00.bin.
  sizes=$(awk '/^VMTEST POWERCUT piece / {
      if ($4 != sprintf("dm_log_%02d.bin", n++) || $5 !~ /^[0-9]+$/) bad = 1
      list = list (list == "" ? "" : ",") $5 }
    END { print (bad ? "bad" : list == "" ? "-" : list) }' "$console1.lines")
  [ "$sizes" != bad ] || cut_failed "piece lines out of order" || return 1
  pieces=$(grep -c '^VMTEST POWERCUT piece ' "$console1.lines" || true)
  echo "vm: power cut $name: cut after \"$last\"; $pieces pieces announced, stream synced up to ${synced:-0}, at most $fed bytes fed"

  qemu_command "vmtest.powercut=check:${synced:-0}:$fed:$sizes" \
    -drive "file=$disk,format=raw,if=virtio,cache=none"
  timeout 300 "${qemu[@]}" </dev/null >"$console2" 2>&1 || true
  tr -d '\r' <"$console2" | grep '^VMTEST\|cut-check' || true
  if grep -q '^VMTEST POWERCUT check: PASS' "$console2"; then
    if e2fsck -f -n "$disk" >"$build/vm-powercut-$name.fsck" 2>&1; then
      verdict=PASS
    else
      cat "$build/vm-powercut-$name.fsck"
      echo "vm: power cut $name: the filesystem is not clean after the journal's replay" >&2
    fi
  fi
  results="$results
VMTEST scenario 6 (power cut $name): $verdict cut-after=\"$last\" announced=$pieces synced=${synced:-0} \
$(tr -d '\r' <"$console2" | sed -n 's/^captured \(bytes=.*\)/\1/p') time=$((SECONDS - t0))s"
  [ $verdict = PASS ]
}

# Cuts while data flows (burst 3 is 32 MiB), right after a rotation (burst
# 3 ends just past the next one, and the cut comes with its piece line), in
# the quiet before the sync (burst 3 fits in the synced active file) and in
# the quiet after the last sync. The check after each holds whichever
# moment the cut really hit.
powercut_all() {
  local status=0
  powercut mid-burst 1000000,1000000,33554432 \
    '/^VMTEST POWERCUT burst 3 under way$/ { hit = 1 } END { exit !hit }' || status=1
  powercut after-rotation 1000000,1000000,cross \
    '/^VMTEST POWERCUT burst 3 from / { b = 1 } b && /^VMTEST POWERCUT piece / { hit = 1 } END { exit !hit }' || status=1
  powercut before-sync 1000000,1000000,fits \
    '/^VMTEST POWERCUT burst 3 under way$/ { hit = 1 } END { exit !hit }' || status=1
  powercut quiet 1000000,1000000,1000000 \
    '/^VMTEST POWERCUT idle$/ { hit = 1 } END { exit !hit }' || status=1
  return $status
}

# ---- scenario 7: the service under systemd and udev ----
service_boot() {
  local console=$build/vm-service.log t0=$SECONDS verdict
  echo "vm: booting $pkg with the Debian root $image (console in $console)"
  # snapshot=on: the guest's writes go to a temporary file, the cached
  # image stays as it was built.
  qemu_command "vmtest.service=1 systemd.show_status=error" \
    -drive "file=$image,format=raw,if=virtio,snapshot=on"
  timeout 900 "${qemu[@]}" </dev/null >"$console" 2>&1 || true
  tr -d '\r' <"$console" | grep '^VMTEST' || true
  verdict=$(tr -d '\r' <"$console" | sed -n 's/^VMTEST RESULT \([0-9]*\)$/\1/p' | tail -n 1)
  results="$results
$(tr -d '\r' <"$console" | grep '^VMTEST scenario 7 ' || echo "VMTEST scenario 7: FAIL no result")"
  echo "vm: service boot: $((SECONDS - t0)) s"
  if [ "$verdict" != 0 ]; then
    tail -n 60 "$console"
    echo "vm: FAILED: the service scenario ended with status ${verdict:-none}" >&2
    return 1
  fi
}

status=0
results=
if [ -z "$only" ] || [ -n "$shared" ]; then
  shared_boot || status=1
fi
if [ $powercuts = yes ]; then
  powercut_all || status=1
fi
if [ $service = yes ]; then
  service_boot || status=1
fi
[ -z "$results" ] || echo "$results"
if [ $status != 0 ]; then
  echo "vm: FAILED" >&2
  exit 1
fi
echo "vm: all scenarios passed"

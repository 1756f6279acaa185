#!/usr/bin/env bash
# Runs diagtap on the real USB serial driver: boots a small VM whose kernel
# has a virtual USB controller (dummy_hcd), a gadget with an ACM function
# playing the modem (/dev/ttyGS0) and cdc_acm binding it as /dev/ttyACM0,
# and runs tests/vm/scenarios.sh there against a static build of diagtap.
#
#   bash tests/vm/run.sh            every scenario
#   bash tests/vm/run.sh 1 5        only these scenarios
#
# Installs qemu and busybox (scripts/install-deps.sh vm), builds with the
# preset vm-host into build/vm-host, and fetches the distribution's kernel
# package into tests/vm/work (unpacked there, never installed). Fails unless
# the VM prints its result line with status 0.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
build=build/vm-host
work=tests/vm/work
only=$(IFS=,; echo "$*")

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
for module in configfs usb-common usbcore udc-core dummy_hcd libcomposite \
  u_serial usb_f_acm cdc-acm usbmon; do
  file=$(find "$moddir" -name "$module.ko*" | head -n 1)
  [ -n "$file" ] || { echo "vm: module $module not in $pkg" >&2; exit 1; }
  case $file in
    *.ko.xz) xz -dc "$file" >"$stage/lib/modules/$module.ko" ;;
    *) cp "$file" "$stage/lib/modules/$module.ko" ;;
  esac
done
(cd "$stage" && find . | cpio -o -H newc --quiet) | gzip -1 >"$build/initramfs.gz"

# One virtual CPU: with two, the emulated controller has been seen to drop
# data.
console=$build/vm-console.log
echo "vm: booting $pkg (console in $console)"
set +e
timeout 600 qemu-system-x86_64 -accel tcg -m 512 -smp 1 -no-reboot \
  -display none -monitor none -serial stdio \
  -kernel "$vmlinuz" -initrd "$build/initramfs.gz" \
  -append "console=ttyS0 panic=-1 loglevel=4 vmtest.only=$only" \
  </dev/null 2>&1 | tee "$console"
qemu_status=${PIPESTATUS[0]}
set -e

result=$(sed -n 's/^VMTEST RESULT \([0-9]*\).*/\1/p' "$console" | tail -n 1)
passed=$(grep -c '^VMTEST scenario .*: PASS' "$console" || true)
failed=$(grep -c '^VMTEST scenario .*: FAIL' "$console" || true)
echo "vm: $passed passed, $failed failed"
if [ -z "$result" ]; then
  echo "vm: FAILED: the VM gave no result line (qemu status $qemu_status; 124 is the time limit)" >&2
  exit 1
fi
if [ "$result" != 0 ]; then
  echo "vm: FAILED: the scenarios ended with status $result" >&2
  exit 1
fi
echo "vm: all scenarios passed"

#!/usr/bin/env bash
# Builds the Debian root that the service scenario boots with systemd and
# udev: debootstrap's minimal set plus the packages below, from Debian's
# archive, packed into an ext4 image. The image is kept in tests/vm/work
# under a key of the suite, the package list and this script, so that a
# later run with the same list and recipe reuses it; the VM boots it with
# qemu's snapshot on, so a run never changes it.
#
#   bash tests/vm/image.sh      prints the image's path, building it first
#                               when there is none for this key
#
# As root (debootstrap and the image's owners need it). The image takes
# about 250 MB of the disk (a sparse file of 1 GB).
set -euo pipefail
# Standard output carries the image's path alone: what the tools print
# (mkfs.ext4 names the file it creates even with -q) goes to standard
# error.
exec 3>&1 1>&2
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
work=tests/vm/work
export PATH=$PATH:/usr/sbin:/sbin

suite=bookworm
mirror=${DIAGTAP_DEBIAN_MIRROR:-http://deb.debian.org/debian}
# systemd as PID 1 and udev, which start the capture; adduser for the
# package's user; kmod as the root's udev rules call it. Nothing else: the
# VM runs under an emulated processor, and every unit costs boot time.
packages=systemd,systemd-sysv,udev,kmod,adduser
size=1G

key=$( (echo "$suite $packages $size" && cat "$0") | sha256sum | cut -c1-12)
dir=$work/root-$suite-$key
image=$dir/root.img
if [ -f "$image" ]; then
  echo "$image" >&3
  exit 0
fi

bash scripts/install-deps.sh vm >&2

# An image of another list or recipe is of no more use.
rm -rf "$work"/root-*
mkdir -p "$dir"
tree=$dir/tree
start=$SECONDS
echo "vm-image: debootstrap $suite ($packages) into $tree" >&2
debootstrap --variant=minbase --include="$packages" "$suite" "$tree" \
  "$mirror" >"$dir/debootstrap.log" 2>&1 || {
  tail -n 30 "$dir/debootstrap.log" >&2
  echo "vm-image: debootstrap failed (log in $dir/debootstrap.log)" >&2
  exit 1
}

# A quiet, quick boot: no logins, no timers, no network; the root is the
# virtio disk.
echo diagtap-vm >"$tree/etc/hostname"
echo "/dev/vda / ext4 rw,noatime 0 1" >"$tree/etc/fstab"
: >"$tree/etc/machine-id"
for unit in getty@tty1.service serial-getty@ttyS0.service \
  apt-daily.timer apt-daily-upgrade.timer dpkg-db-backup.timer \
  e2scrub_all.timer fstrim.timer systemd-timesyncd.service \
  systemd-networkd.service; do
  ln -sf /dev/null "$tree/etc/systemd/system/$unit"
done
# The package lists and the downloaded packages are of no use in the VM.
rm -rf "$tree"/var/cache/apt/archives/*.deb "$tree"/var/lib/apt/lists/*

mkfs.ext4 -q -F -L vmroot -E lazy_itable_init=0,lazy_journal_init=0 \
  -d "$tree" "$image.tmp" "$size"
rm -rf "$tree"
mv "$image.tmp" "$image"
echo "vm-image: built $image in $((SECONDS - start)) s" >&2
echo "$image" >&3

#!/usr/bin/env bash
# Builds the Debian 12 guest of the virtual-machine test once, from Debian's packages, into the
# cache directory given (kernel, initrd and a raw disk image); later runs find it there.
# Needs root (debootstrap, chroot) and the host packages qemu-system-x86, qemu-utils, debootstrap.
set -euo pipefail
cache=${1:?usage: tests/vm/image.sh CACHE_DIR}
# Bump when the recipe below changes, so that a stale image is never used.
recipe=1
image="$cache/debian12-v$recipe"
[ -f "$image/complete" ] && { echo "$image"; exit 0; }

here=$(cd "$(dirname "$0")" && pwd)
work="$image.partial"
rm -rf "$work"
mkdir -p "$work"
root="$work/root"
cleanup() { umount "$root/proc" 2>/dev/null || true; }
trap cleanup EXIT

# The machine's own Debian mirror, as its apt sources name it.
mirror=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
[ -n "$mirror" ] || mirror=$(awk '$1 == "deb" {print $2; exit}' /etc/apt/sources.list 2>/dev/null || true)
[ -n "$mirror" ] || mirror=http://deb.debian.org/debian

echo "vm image: debootstrap from $mirror (a minute or two)" >&2
debootstrap --variant=minbase \
  --include=systemd,systemd-sysv,udev,kmod,dbus,dbus-user-session,libpam-systemd,linux-image-amd64,initramfs-tools,procps \
  bookworm "$root" "$mirror" >"$work/debootstrap.log" 2>&1 || { tail -20 "$work/debootstrap.log" >&2; exit 1; }

echo solkari-vm >"$root/etc/hostname"
chroot "$root" useradd -m -u 1000 -s /bin/sh runner
# Lingering: the user's manager runs from boot, so that systemd-run --user works without a login.
mkdir -p "$root/var/lib/systemd/linger"
touch "$root/var/lib/systemd/linger/runner"

# The guest's only job: run the checks the host shares with it, then power off.
install -m 755 "$here/boot-check" "$root/usr/local/sbin/solkari-vm-check"
cat >"$root/etc/systemd/system/solkari-vm-check.service" <<'UNIT'
[Unit]
Description=solkari-owner virtual-machine checks
Wants=user@1000.service
After=user@1000.service systemd-user-sessions.service

[Service]
Type=oneshot
ExecStart=/usr/local/sbin/solkari-vm-check
StandardOutput=journal+console
StandardError=journal+console
UNIT
ln -s /etc/systemd/system/solkari-vm-check.service "$root/etc/systemd/system/multi-user.target.wants/solkari-vm-check.service"

# A small initrd: only what finds the virtio disk and its file system.
sed -i 's/^MODULES=.*/MODULES=list/' "$root/etc/initramfs-tools/initramfs.conf"
printf '%s\n' virtio_pci virtio_blk ext4 >>"$root/etc/initramfs-tools/modules"
mount -t proc proc "$root/proc"
chroot "$root" update-initramfs -u -k all >"$work/initramfs.log" 2>&1 || { tail -20 "$work/initramfs.log" >&2; exit 1; }
umount "$root/proc"
cp "$root"/boot/vmlinuz-* "$work/vmlinuz"
cp "$root"/boot/initrd.img-* "$work/initrd.img"
rm -rf "$root"/var/cache/apt/archives/*.deb

truncate -s 2G "$work/disk.raw"
mkfs.ext4 -q -F -d "$root" "$work/disk.raw"
rm -rf "$root"
touch "$work/complete"
rm -rf "$image"
mv "$work" "$image"
echo "$image"

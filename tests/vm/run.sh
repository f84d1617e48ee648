#!/usr/bin/env bash
# The virtual-machine test: boots a small Debian 12 guest on a pure cgroup2 hierarchy with a
# systemd user session, under plain emulation, and runs tests/vm/checks.sh there against the
# supervisor built in BUILD. The guest image is built once and cached (SOLKARI_VM_CACHE,
# default /var/cache/solkari-owner-vm). Needs root.
#   tests/vm/run.sh [BUILD]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
cache=${SOLKARI_VM_CACHE:-/var/cache/solkari-owner-vm}
# Emulation is slow and the host's cores are shared: the whole boot and every check within this.
budget=${SOLKARI_VM_BUDGET_S:-900}

[ "$(id -u)" = 0 ] || { echo "test-vm: needs root (debootstrap, chroot)" >&2; exit 1; }
[ -x "$build/solkari-owner" ] || { echo "test-vm: no $build/solkari-owner; run make build first" >&2; exit 1; }
missing=""
for p in qemu-system-x86 qemu-utils debootstrap; do dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"; done
if [ -n "$missing" ]; then
  apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing
fi

mkdir -p "$cache"
image=$("$here/image.sh" "$cache" | tail -1)

share=$(mktemp -d)
trap 'rm -rf "$share"' EXIT
chmod 755 "$share"
cp "$build/solkari-owner" "$here/checks.sh" "$share/"
chmod 644 "$share/checks.sh"

echo "test-vm: booting the guest (plain emulation; a minute or more)" >&2
started=$(date +%s)
# The disk is used as a snapshot: the cached image never changes. The guest has no network.
timeout "$budget" qemu-system-x86_64 -accel tcg,thread=multi -cpu max -smp 2 -m 1024 \
  -display none -monitor none -serial "file:$share/console.log" -no-reboot -nic none \
  -kernel "$image/vmlinuz" -initrd "$image/initrd.img" \
  -append "root=/dev/vda rw console=ttyS0 systemd.unified_cgroup_hierarchy=1 quiet" \
  -drive "file=$image/disk.raw,if=virtio,format=raw,snapshot=on" \
  -virtfs "local,path=$share,mount_tag=host,security_model=none" || true
echo "test-vm: guest ran $(( $(date +%s) - started )) s" >&2

if [ ! -f "$share/done" ]; then
  echo "test-vm: the guest did not finish its checks; its console:" >&2
  tail -40 "$share/console.log" >&2 || true
  exit 1
fi
cat "$share/results"
grep -q '^exit=0$' "$share/results"

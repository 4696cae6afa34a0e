#!/usr/bin/env bash
# Boots a real systemd in a container (the "outer": systemd's manager, machined, nspawn and a
# system bus) with a btrfs drive from a loop image, runs the host's system test program inside
# it, and always tears it all down again.
#
#   testbed.sh TEST_PROGRAM AGENT_PROGRAM [TEST_ARGS...]
#
# TEST_PROGRAM runs inside the outer with the environment below; AGENT_PROGRAM is the test
# agent that the container build in the outer's /nix/store starts on port 1984. Both are
# copied in with the shared libraries they load, so the outer needs none of them.
# Exit status 77 means skipped: this machine cannot loop-mount btrfs or boot the outer.
set -euo pipefail

skip() {
  echo "testbed: SKIPPED: $*" >&2
  exit 77
}
die() {
  echo "testbed: $*" >&2
  exit 1
}

[ $# -ge 2 ] || die "usage: testbed.sh TEST_PROGRAM AGENT_PROGRAM [TEST_ARGS...]"
program=$(readlink -f "$1")
agent=$(readlink -f "$2")
shift 2
[ -x "$program" ] || die "$program is not a program"
[ -x "$agent" ] || die "$agent is not a program"

here=$(cd "$(dirname "$0")" && pwd)
packages=systemd,systemd-sysv,systemd-container,dbus,btrfs-progs,iproute2,udev
cache=/var/cache/quaybox-testbed
# Paths inside the outer; the test program learns them from its environment.
drive=/var/lib/homes
system=/nix/store/quaybox-testbed-system
broken=/nix/store/quaybox-testbed-broken
busybox=/bin/busybox
test_limit=900

[ "$(id -u)" = 0 ] || skip "needs root to loop-mount a btrfs image and boot a container"
for tool in debootstrap systemd-nspawn nsenter mkfs.btrfs losetup flock ldd; do
  command -v "$tool" >/dev/null || die "$tool is missing: run scripts/deps.sh"
done
if ldd "$busybox" >/dev/null 2>&1; then
  die "$busybox is not static: install busybox-static (scripts/deps.sh)"
fi

# Everything below is released by cleanup, whichever way the script ends.
work=""
loopdev=""
drivemnt=""
outer=""
leader=""

cleanup() {
  local status=$?
  set +e
  trap - INT TERM
  if [ -n "$outer" ]; then
    if [ -n "$leader" ] && kill -0 "$leader" 2>/dev/null; then
      # systemd as a container's init takes SIGRTMIN+4 as a power-off request.
      kill -38 "$leader"
    fi
    local tries=0
    while kill -0 "$outer" 2>/dev/null && [ $tries -lt 120 ]; do
      sleep 0.5
      tries=$((tries + 1))
    done
    if kill -0 "$outer" 2>/dev/null; then
      echo "testbed: outer did not power off; killing it" >&2
      kill -KILL "$outer"
    fi
    wait "$outer"
  fi
  if [ -n "$drivemnt" ] && mountpoint -q "$drivemnt"; then
    umount "$drivemnt" || umount -l "$drivemnt"
  fi
  [ -n "$loopdev" ] && losetup -d "$loopdev"
  [ -n "$work" ] && rm -rf "$work"
  exit $status
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The first bookworm mirror that apt is configured with.
mirror() {
  local url=""
  if [ -r /etc/apt/sources.list ]; then
    url=$(awk '$1 == "deb" { i = 2; if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
                 if ($(i + 1) == "bookworm") { print $i; exit } }' /etc/apt/sources.list)
  fi
  if [ -z "$url" ]; then
    local f
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -r "$f" ] || continue
      url=$(awk 'BEGIN { RS = ""; FS = "\n" }
        { uris = ""; suites = ""
          for (i = 1; i <= NF; i++) {
            if ($i ~ /^URIs:/) { uris = $i; sub(/^URIs:[ \t]*/, "", uris) }
            if ($i ~ /^Suites:/) { suites = " " $i " " }
          }
          if (suites ~ /[ \t]bookworm[ \t]/ && uris != "") { split(uris, u, /[ \t]+/); print u[1]; exit } }' "$f")
      [ -n "$url" ] && break
    done
  fi
  echo "${url:-http://deb.debian.org/debian}"
}

# The outer root, built once per package list and then only read (booted with an overlay).
prepare_root() {
  local key dir
  key=$(printf '%s\n' "$packages" "networkd" | sha256sum | cut -c1-16)
  dir=$cache/$key
  mkdir -p "$cache"
  exec {lockfd}>"$cache/lock"
  flock "$lockfd"
  if [ ! -d "$dir/root" ]; then
    local url
    url=$(mirror)
    echo "testbed: building the outer root from $url (once per package list)" >&2
    rm -rf "$dir.tmp"
    mkdir -p "$dir.tmp"
    if ! debootstrap --variant=minbase --include="$packages" bookworm "$dir.tmp/root" "$url" \
      >"$dir.tmp/debootstrap.log" 2>&1; then
      tail -20 "$dir.tmp/debootstrap.log" >&2
      rm -rf "$dir.tmp"
      die "debootstrap failed"
    fi
    chroot "$dir.tmp/root" passwd -d root >/dev/null
    echo outer >"$dir.tmp/root/etc/hostname"
    # Serves DHCP on every container's ve-* link (the stock 80-container-ve.network).
    chroot "$dir.tmp/root" systemctl enable systemd-networkd >/dev/null 2>&1
    mkdir -p "$dir.tmp/root/nix/store" "$dir.tmp/root/testbed" "$dir.tmp/root$drive"
    mv "$dir.tmp" "$dir"
  fi
  exec {lockfd}>&-
  root=$dir/root
}

# Copies a program and every shared library it loads into DIR/bin and DIR/lib.
bundle() {
  local prog=$1 dir=$2 lib
  mkdir -p "$dir/bin" "$dir/lib"
  cp "$prog" "$dir/bin/"
  for lib in $(ldd "$prog" | awk '$1 ~ /^\// { print $1 } $3 ~ /^\// { print $3 }'); do
    cp -L "$lib" "$dir/lib/"
  done
}

# The test "NixOS build": an init in /nix/store that needs nothing outside it. It takes an
# address for host0 by DHCP from the outer's networkd, starts the agent on port 1984 and
# powers off (ends) on signal 38, as systemd does in a real container.
make_system() {
  local dir=$1
  bundle "$agent" "$dir"
  cp "$busybox" "$dir/bin/busybox"
  cat >"$dir/dhcp.sh" <<EOF
#!$system/bin/busybox sh
b=$system/bin/busybox
case "\$1" in
bound | renew)
  \$b ip addr flush dev "\$interface"
  \$b ip addr add "\$ip/\${mask:-24}" dev "\$interface"
  ;;
esac
EOF
  cat >"$dir/init" <<EOF
#!$system/bin/busybox sh
b=$system/bin/busybox
agent=""
stop() {
  [ -n "\$agent" ] && \$b kill "\$agent" && wait "\$agent"
  exit 0
}
trap stop 38 TERM
\$b ip link set lo up
\$b ip link set host0 up
\$b udhcpc -q -f -n -t 20 -i host0 -s $system/dhcp.sh >/dev/null 2>&1 || exit 1
$system/lib/ld-linux-x86-64.so.2 --library-path $system/lib $system/bin/$(basename "$agent") \\
  1984 /var/lib/quaybox/agent.env &
agent=\$!
while :; do
  wait
done
EOF
  chmod 755 "$dir/dhcp.sh" "$dir/init"
}

# A build whose init cannot start: its interpreter lies outside /nix/store.
make_broken() {
  local dir=$1
  mkdir -p "$dir"
  printf '#!/bin/sh\nexit 0\n' >"$dir/init"
  chmod 755 "$dir/init"
}

prepare_root
work=$(mktemp -d /tmp/quaybox-testbed.XXXXXX)
mkdir -p "$work/store" "$work/testbed" "$work/drive"
make_system "$work/store/$(basename "$system")"
make_broken "$work/store/$(basename "$broken")"
bundle "$program" "$work/testbed"

truncate -s 1G "$work/drive.img"
mkfs.btrfs -q "$work/drive.img" >/dev/null || die "mkfs.btrfs failed"
loopdev=$(losetup --find --show "$work/drive.img" 2>"$work/losetup.log") ||
  skip "cannot attach a loop device: $(cat "$work/losetup.log")"
drivemnt=$work/drive
mount -t btrfs "$loopdev" "$drivemnt" 2>"$work/mount.log" ||
  { drivemnt=""; skip "cannot mount a btrfs loop image: $(cat "$work/mount.log")"; }

SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 setsid systemd-nspawn --boot --register=no --keep-unit \
  --private-network --volatile=overlay -D "$root" --machine=quaybox-testbed \
  --bind="$drivemnt:$drive" --bind-ro="$work/store:/nix/store" \
  --bind-ro="$work/testbed:/testbed" --console=read-only \
  </dev/null >"$work/outer.log" 2>&1 &
outer=$!

# The outer's init is the nspawn process's child once it has exec'd systemd.
booted=""
for _ in $(seq 1 240); do
  if ! kill -0 "$outer" 2>/dev/null; then
    break
  fi
  if [ -z "$leader" ]; then
    for child in $(cat /proc/"$outer"/task/*/children 2>/dev/null); do
      [ "$(cat /proc/"$child"/comm 2>/dev/null)" = systemd ] && leader=$child
    done
  fi
  if [ -n "$leader" ]; then
    state=$(nsenter -t "$leader" -a -- systemctl is-system-running 2>/dev/null || true)
    if [ "$state" = running ] || [ "$state" = degraded ]; then
      booted=$state
      break
    fi
  fi
  sleep 0.5
done
if [ -z "$booted" ]; then
  tail -30 "$work/outer.log" >&2
  kill -0 "$outer" 2>/dev/null || skip "cannot boot a systemd container on this machine"
  die "the outer did not finish booting (state: ${state:-unknown})"
fi
if [ "$booted" = degraded ]; then
  echo "testbed: the outer booted degraded; failed units:" >&2
  nsenter -t "$leader" -a -- systemctl --failed --no-legend >&2 || true
fi

echo "testbed: outer running (leader $leader); running $(basename "$program")" >&2
status=0
nsenter -t "$leader" -a -- /usr/bin/timeout "$test_limit" /usr/bin/env -i \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  QB_TESTBED_DRIVE="$drive" QB_TESTBED_SYSTEM="$system" QB_TESTBED_BROKEN="$broken" \
  /testbed/lib/ld-linux-x86-64.so.2 --library-path /testbed/lib \
  /testbed/bin/"$(basename "$program")" "$@" || status=$?
if [ $status -ne 0 ]; then
  echo "testbed: the test program failed ($status); the outer's recent log:" >&2
  nsenter -t "$leader" -a -- journalctl -q --no-pager -n 60 >&2 || true
fi
exit $status

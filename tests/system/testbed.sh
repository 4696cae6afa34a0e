#!/usr/bin/env bash
# Boots a real systemd in a container (the "outer": systemd's manager, machined, nspawn and a
# system bus) with a btrfs drive from a loop image, runs the host's system test program inside
# it, and always tears it all down again.
#
#   testbed.sh TEST_PROGRAM AGENT_PROGRAM [TEST_ARGS...]
#   testbed.sh --prepare      (only builds the cached outer root, so that it can overlap a build)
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

prepare_only=false
if [ "${1:-}" = --prepare ]; then
  prepare_only=true
  set -- /bin/true /bin/true
fi
[ $# -ge 2 ] || die "usage: testbed.sh TEST_PROGRAM AGENT_PROGRAM [TEST_ARGS...] | --prepare"
program=$(readlink -f "$1")
agent=$(readlink -f "$2")
shift 2
[ -x "$program" ] || die "$program is not a program"
[ -x "$agent" ] || die "$agent is not a program"

packages=systemd,systemd-sysv,systemd-container,dbus,btrfs-progs,iproute2,udev
cache=/var/cache/quaybox-testbed
# Paths inside the outer; the test program learns them from its environment.
drive=/var/lib/homes
system=/nix/store/quaybox-testbed-system
broken=/nix/store/quaybox-testbed-broken
busybox=/bin/busybox
test_limit=900

[ "$(id -u)" = 0 ] || skip "needs root to loop-mount a btrfs image and boot a container"
for tool in debootstrap systemd-nspawn nsenter btrfs mkfs.btrfs losetup flock ldd; do
  command -v "$tool" >/dev/null || die "$tool is missing: run scripts/deps.sh"
done
if ldd "$busybox" >/dev/null 2>&1; then
  die "$busybox is not static: install busybox-static (scripts/deps.sh)"
fi

# What a run holds is recorded in its work folder, so that a run killed outright (SIGKILL) is
# cleaned up by the next one: owner (this script), outer (nspawn), leader (the outer's init),
# tester (the test program's nsenter), cgroup (the outer's), and drive.img with its loop device.
work=""

# True while pid runs; an exited child stays a zombie until it is reaped.
running() {
  local st
  st=$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null)
  [ -n "$st" ] && [ "$st" != Z ]
}

# True while the outer recorded in dir runs: this run's own child, or a process whose command
# line still names dir (an earlier run's, unless its id was reused).
outer_runs() {
  running "$1" && { [ "$2" = "$work" ] || grep -qF "$2" "/proc/$1/cmdline" 2>/dev/null; }
}

# Ends what a run recorded in dir and removes dir. Processes are signalled only while they are
# still what was recorded.
teardown() {
  local dir=$1 outer leader tester cgroup loop tries=0
  outer=$(cat "$dir/outer" 2>/dev/null)
  leader=$(cat "$dir/leader" 2>/dev/null)
  tester=$(cat "$dir/tester" 2>/dev/null)
  cgroup=$(cat "$dir/cgroup" 2>/dev/null)
  if [ -n "$outer" ] && outer_runs "$outer" "$dir"; then
    if [ -n "$leader" ] &&
      [ "$(awk '/^PPid:/ { print $2 }' "/proc/$leader/status" 2>/dev/null)" = "$outer" ]; then
      # systemd as a container's init takes SIGRTMIN+4 as a power-off request.
      kill -38 "$leader"
    fi
    while outer_runs "$outer" "$dir" && [ $tries -lt 120 ]; do
      sleep 0.5
      tries=$((tries + 1))
    done
    if outer_runs "$outer" "$dir"; then
      echo "testbed: the outer did not power off; killing it" >&2
      kill -KILL "$outer"
      while outer_runs "$outer" "$dir"; do sleep 0.1; done
    fi
  fi
  # Reaped here when they are this shell's children; the test program ran in the outer's PID
  # namespace and has ended with it.
  [ -n "$outer" ] && wait "$outer" 2>/dev/null
  [ -n "$tester" ] && wait "$tester" 2>/dev/null
  if mountpoint -q "$dir/drive"; then
    umount "$dir/drive" || umount -l "$dir/drive"
  fi
  for loop in $(losetup -n -O NAME -j "$dir/drive.img" 2>/dev/null); do
    losetup -d "$loop"
  done
  if [ -n "$cgroup" ] && [ -d "$cgroup" ]; then
    find "$cgroup" -depth -type d -exec rmdir {} +
  fi
  rm -rf --one-file-system "$dir"
}

cleanup() {
  local status=$?
  set +e
  trap - INT TERM
  [ -n "$work" ] && teardown "$work"
  exit $status
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

for dir in /tmp/quaybox-testbed.*; do
  [ -f "$dir/owner" ] || continue
  grep -q testbed.sh "/proc/$(cat "$dir/owner")/cmdline" 2>/dev/null && continue
  echo "testbed: cleaning up after a run that was killed ($dir)" >&2
  (
    set +e
    teardown "$dir"
  )
done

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

# Removes a half-built root, first unmounting what an interrupted debootstrap left mounted in
# it, so that nothing of the host's /proc, /sys or /dev is deleted through it.
discard() {
  local dir=$1 m
  [ -e "$dir" ] || return 0
  for m in $(awk -v d="$dir/" 'index($2, d) == 1 { print $2 }' /proc/mounts | sort -r); do
    umount "$m" || umount -l "$m"
  done
  rm -rf --one-file-system "$dir"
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
    discard "$dir.tmp"
    mkdir -p "$dir.tmp"
    if ! debootstrap --variant=minbase --include="$packages" bookworm "$dir.tmp/root" "$url" \
      >"$dir.tmp/debootstrap.log" 2>&1; then
      tail -20 "$dir.tmp/debootstrap.log" >&2
      discard "$dir.tmp"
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
  # For tests that act inside a container as its root.
  bundle "$(command -v btrfs)" "$dir"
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
$prepare_only && exit 0
work=$(mktemp -d /tmp/quaybox-testbed.XXXXXX)
echo $$ >"$work/owner"
mkdir -p "$work/store" "$work/testbed" "$work/drive" "$work/state" "$work/machines"
make_system "$work/store/$(basename "$system")"
make_broken "$work/store/$(basename "$broken")"
bundle "$program" "$work/testbed"

truncate -s 1G "$work/drive.img"
mkfs.btrfs -q "$work/drive.img" >/dev/null || die "mkfs.btrfs failed"
mount -o loop -t btrfs "$work/drive.img" "$work/drive" 2>"$work/mount.log" ||
  skip "cannot loop-mount a btrfs image: $(cat "$work/mount.log")"

# The outer gets a cgroup of its own: two outers in one would each manage the other's units.
cgroot=$(awk '$3 == "cgroup2" { print $2; exit }' /proc/self/mounts)
[ -n "$cgroot" ] || skip "no cgroup2 hierarchy to boot a systemd container in"
cgroup=$cgroot$(awk -F: '$1 == "0" { print $3 }' /proc/self/cgroup)
cgroup=${cgroup%/}/quaybox-testbed-$$
echo "$cgroup" >"$work/cgroup"
mkdir "$cgroup"

(
  echo "$BASHPID" >"$cgroup/cgroup.procs"
  export SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1
  # The agent environment files and the containers' root folders on a real file system, as on
  # a host: the outer's own root is an overlay, which can't be mounted with an ID mapping.
  exec setsid systemd-nspawn --boot --register=no --keep-unit --private-network \
    --volatile=overlay -D "$root" --machine=quaybox-testbed \
    --bind="$work/drive:$drive" --bind-ro="$work/store:/nix/store" \
    --bind-ro="$work/testbed:/testbed" --console=read-only \
    --bind="$work/state:/var/lib/quaybox" --bind="$work/machines:/var/lib/machines"
) </dev/null >"$work/outer.log" 2>&1 &
outer=$!
echo "$outer" >"$work/outer"

# The outer's init is the nspawn process's child once it has exec'd systemd.
leader=""
state=""
booted=""
for _ in $(seq 1 240); do
  running "$outer" || break
  if [ -z "$leader" ]; then
    for child in $(cat /proc/"$outer"/task/*/children 2>/dev/null); do
      [ "$(cat /proc/"$child"/comm 2>/dev/null)" = systemd ] && leader=$child
    done
    [ -n "$leader" ] && echo "$leader" >"$work/leader"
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
  running "$outer" || skip "cannot boot a systemd container on this machine"
  die "the outer did not finish booting (state: ${state:-unknown})"
fi
if [ "$booted" = degraded ]; then
  echo "testbed: the outer booted degraded; failed units:" >&2
  nsenter -t "$leader" -a -- systemctl --failed --no-legend >&2 || true
fi

echo "testbed: outer running (leader $leader); running $(basename "$program")" >&2
# In the background, so that a signal to this script is handled at once; the program itself
# ends with the outer.
nsenter -t "$leader" -a -- /usr/bin/timeout "$test_limit" /usr/bin/env -i \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  QB_TESTBED_DRIVE="$drive" QB_TESTBED_SYSTEM="$system" QB_TESTBED_BROKEN="$broken" \
  /testbed/lib/ld-linux-x86-64.so.2 --library-path /testbed/lib \
  /testbed/bin/"$(basename "$program")" "$@" &
tester=$!
echo "$tester" >"$work/tester"
status=0
wait "$tester" || status=$?
if [ $status -ne 0 ]; then
  echo "testbed: the test program failed ($status); the outer's recent log:" >&2
  nsenter -t "$leader" -a -- journalctl -q --no-pager -n 100 >&2 || true
fi
exit $status

#!/usr/bin/env bash
# Installs every Debian package quaybox needs to build, run and test (Debian bookworm, as root),
# and any further packages named as arguments.
#
#   deps.sh [PACKAGE...]
set -euo pipefail
packages=("$@"
  build-essential cmake ninja-build pkg-config clang-format
  libgtest-dev libgmock-dev libbenchmark-dev
  libfmt-dev libboost1.81-dev libboost-url1.81-dev libssl-dev
  nlohmann-json3-dev libtomlplusplus-dev libsdbus-c++-dev libre2-dev
  btrfs-progs dbus util-linux iproute2 nodejs ca-certificates
  debootstrap systemd-container busybox-static nix-bin prometheus
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
# Debian's nodejs comes without npm; a Node.js that ships its own npm conflicts with Debian's.
if ! command -v npm >/dev/null; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends npm
fi

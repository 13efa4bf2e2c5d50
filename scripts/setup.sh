#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the Debian 12 packages that building vexa with its tool, demo and viewer needs;
# with --tests also what testing, checking, packaging and fuzzing need (the viewer's tests
# draw with Mesa's software OpenGL on Xvfb).
# Idempotent and non-interactive; run as root (or with sudo).
# Usage: setup.sh [--tests]
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libusb-1.0-0-dev libumockdev-dev umockdev
  libzip-dev libpng-dev libzstd-dev zlib1g-dev
  python3-dev pybind11-dev python3-numpy
  libcli11-dev help2man bash-completion
  libglfw3-dev libepoxy-dev libimgui-dev
)
if [[ ${1:-} == --tests ]]; then
  packages+=(
    clang libclang-rt-dev clang-format clang-tidy
    googletest libgtest-dev libgmock-dev
    libbenchmark-dev
    python3-matplotlib
    dpkg-dev
    python3-pytest python3-open3d python3-png python3-pil pcl-tools
    xvfb xauth libgl1-mesa-dri
  )
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

SUDO=""
[[ $(id -u) -ne 0 ]] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
if ((${#missing[@]})); then
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

[[ ${1:-} == --tests ]] || exit 0

# The cross builds (presets aarch64 and s390x) and qemu-user, which runs their tests.
# arm64: the target's libraries multiarch, beside the host's. Only libraries: umockdev's
# executable package cannot be installed for two architectures at once (the arm64 one would
# replace the host's), so the cross builds have no virtual camera.
cross=(g++-aarch64-linux-gnu g++-s390x-linux-gnu qemu-user)
arm64=(libc6-dev:arm64 libstdc++6:arm64 libusb-1.0-0-dev:arm64 libzip-dev:arm64
       libzstd-dev:arm64 libpng-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64)
missing=()
for p in "${cross[@]}" "${arm64[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  dpkg --print-foreign-architectures | grep -qx arm64 || $SUDO dpkg --add-architecture arm64
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# s390x (big-endian): Debian's security archive has no s390x, so libc6:s390x stays behind the
# host's libc6 and no s390x library installs multiarch. The few the build links are unpacked
# from their Debian packages into a sysroot (cmake/toolchain-s390x.cmake); the cross
# compiler's own C library serves the rest.
sysroot=/opt/vexa-sysroot/s390x
s390x=(libusb-1.0-0 libusb-1.0-0-dev libudev1 libzip4 libzip-dev libbz2-1.0 libssl3 zlib1g
       zlib1g-dev libzstd1 libzstd-dev libpng16-16 libpng-dev libgtest-dev libgmock-dev)
# The marker holds the list it was made from: a longer list unpacks again.
if [[ "$(cat "$sysroot/.complete" 2>/dev/null)" != "${s390x[*]}" ]]; then
  dpkg --print-foreign-architectures | grep -qx s390x || $SUDO dpkg --add-architecture s390x
  $SUDO apt-get update -q
  debs=$(mktemp -d)
  chmod 777 "$debs" # apt-get download runs as _apt
  (cd "$debs" && apt-get download "${s390x[@]/%/:s390x}")
  $SUDO mkdir -p "$sysroot"
  for deb in "$debs"/*.deb; do
    $SUDO dpkg-deb -x "$deb" "$sysroot"
  done
  rm -rf "$debs"
  echo "${s390x[*]}" | $SUDO tee "$sysroot/.complete" >/dev/null
fi

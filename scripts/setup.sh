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
  libzip-dev libpng-dev
  libglfw3-dev libepoxy-dev libimgui-dev
)
if [[ ${1:-} == --tests ]]; then
  packages+=(
    clang libclang-rt-dev clang-format clang-tidy
    googletest libgtest-dev libgmock-dev
    libbenchmark-dev
    dpkg-dev
    xvfb xauth libgl1-mesa-dri
  )
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

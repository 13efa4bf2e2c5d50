# SPDX-License-Identifier: Apache-2.0
# Cross build for 64-bit ARM (aarch64-linux-gnu) with Debian's g++-aarch64-linux-gnu, the
# target's libusb, libzip and googletest installed multiarch (:arm64), and the tests run
# under qemu-aarch64. scripts/setup.sh --tests installs all of it; see the README, "building
# for ARM64".
set(VEXA_CROSS_TRIPLET aarch64-linux-gnu)
set(VEXA_CROSS_PROCESSOR aarch64)
set(VEXA_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)

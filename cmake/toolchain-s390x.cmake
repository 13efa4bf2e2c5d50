# SPDX-License-Identifier: Apache-2.0
# Cross build for a big-endian target, IBM Z (s390x-linux-gnu), with Debian's
# g++-s390x-linux-gnu and the tests run under qemu-s390x. Debian's security archive has no
# s390x, so the target's libc6 cannot follow the host's and a multiarch install of libusb
# and libzip fails; scripts/setup.sh --tests unpacks those packages (and googletest) into
# the sysroot below instead, and the cross compiler's own C library serves the rest.
set(VEXA_CROSS_TRIPLET s390x-linux-gnu)
set(VEXA_CROSS_PROCESSOR s390x)
set(VEXA_CROSS_QEMU qemu-s390x)
set(VEXA_CROSS_SYSROOT /opt/vexa-sysroot/s390x)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)

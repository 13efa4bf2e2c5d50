# SPDX-License-Identifier: Apache-2.0
# Shared part of the cross toolchain files: Debian's cross compilers for VEXA_CROSS_TRIPLET,
# the target's libraries either installed multiarch (/usr/lib/<triplet>) or unpacked into a
# sysroot (VEXA_CROSS_SYSROOT), and qemu-user as the emulator that runs the tests.
# Set by the including file: VEXA_CROSS_TRIPLET, VEXA_CROSS_PROCESSOR, VEXA_CROSS_QEMU,
# optionally VEXA_CROSS_SYSROOT.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${VEXA_CROSS_PROCESSOR})
set(CMAKE_C_COMPILER ${VEXA_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VEXA_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${VEXA_CROSS_TRIPLET})

# The cross compiler's own C library lives in /usr/<triplet>; the target's other libraries
# and their CMake and pkg-config files below the sysroot (or / for multiarch).
if(VEXA_CROSS_SYSROOT)
  set(root ${VEXA_CROSS_SYSROOT})
  set(libdirs ${root}/usr/lib/${VEXA_CROSS_TRIPLET} ${root}/lib/${VEXA_CROSS_TRIPLET})
  foreach(dir IN LISTS libdirs)
    # Libraries that the linked ones need are looked up here too (-rpath-link); at run time
    # the emulator's library path below finds them.
    string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -L${dir} -Wl,-rpath-link,${dir}")
    string(APPEND CMAKE_SHARED_LINKER_FLAGS_INIT " -L${dir} -Wl,-rpath-link,${dir}")
  endforeach()
  set(CMAKE_FIND_ROOT_PATH ${root} /usr/${VEXA_CROSS_TRIPLET})
  set(ENV{PKG_CONFIG_SYSROOT_DIR} ${root})
  set(ENV{PKG_CONFIG_LIBDIR} ${root}/usr/lib/${VEXA_CROSS_TRIPLET}/pkgconfig:${root}/usr/share/pkgconfig)
else()
  set(CMAKE_FIND_ROOT_PATH /usr/${VEXA_CROSS_TRIPLET} /)
  set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${VEXA_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Float results match the x86-64 build bit for bit only without multiply-add contraction,
# which GCC does by default wherever the target has a fused instruction (aarch64, s390x).
set(CMAKE_C_FLAGS_INIT "-ffp-contract=off")
set(CMAKE_CXX_FLAGS_INIT "-ffp-contract=off")

# ctest (and gtest's test discovery) run the target's programs through qemu-user. A multiarch
# target has its dynamic loader and C library at their usual places; with a sysroot the cross
# compiler's C library is the prefix of the guest's absolute paths. (Never the cross loader
# with the multiarch C library: the two builds differ, and threads hang.)
if(VEXA_CROSS_SYSROOT)
  # A one-word emulator: gtest's test discovery does not pass an emulator's arguments.
  set(run ${CMAKE_BINARY_DIR}/${VEXA_CROSS_QEMU}-run.sh)
  string(REPLACE ";" ":" path "${libdirs}")
  file(WRITE ${run} "#!/bin/sh\nexec ${VEXA_CROSS_QEMU} -L /usr/${VEXA_CROSS_TRIPLET} "
                    "-E LD_LIBRARY_PATH=${path} \"$@\"\n")
  file(CHMOD ${run} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
       WORLD_READ WORLD_EXECUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${run})
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VEXA_CROSS_QEMU})
endif()

# SPDX-License-Identifier: Apache-2.0
# The install tree and the Debian packages: the shared library with its SONAME, the public
# headers under include/vexa/, a CMake package (vexa::vexa) and a pkg-config file, the tool,
# the demo and the viewer, and udev rules for the configured USB identifiers. Tests,
# benchmarks and fuzzers are never installed.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VEXA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vexa)

# Components are the Debian packages: runtime -> libvexa1, dev -> libvexa-dev,
# tools -> vexa-tools, python -> python3-vexa (python/CMakeLists.txt installs it).
install(TARGETS vexa EXPORT vexaTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
install(DIRECTORY include/vexa/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vexa COMPONENT dev
        FILES_MATCHING PATTERN "*.h" PATTERN "*.hpp" PATTERN "vexa_sim.h" EXCLUDE)
if(TARGET vexa_sim_shared)
  install(FILES include/vexa/vexa_sim.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vexa
          COMPONENT simdev)
endif()
install(EXPORT vexaTargets NAMESPACE vexa:: DESTINATION ${VEXA_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(cmake/vexaConfig.cmake.in
    ${PROJECT_BINARY_DIR}/generated/vexaConfig.cmake INSTALL_DESTINATION ${VEXA_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/generated/vexaConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/generated/vexaConfig.cmake
              ${PROJECT_BINARY_DIR}/generated/vexaConfigVersion.cmake
        DESTINATION ${VEXA_CMAKE_DIR} COMPONENT dev)

# The .pc file finds its prefix from where it lies, so one file serves a package in /usr
# and an install into any other prefix.
file(RELATIVE_PATH VEXA_PC_TO_PREFIX /p/${CMAKE_INSTALL_LIBDIR}/pkgconfig /p)
configure_file(cmake/vexa.pc.in ${PROJECT_BINARY_DIR}/generated/vexa.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/generated/vexa.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# udev matches the identifiers as four lower-case hex digits without the 0x.
foreach(which VENDOR PRODUCT)
  string(TOLOWER "${VEXA_USB_${which}_ID}" id)
  string(REGEX REPLACE "^0x" "" id "${id}")
  string(LENGTH "${id}" id_len)
  if(NOT id MATCHES "^[0-9a-f]+$" OR id_len GREATER 4)
    message(FATAL_ERROR "VEXA_USB_${which}_ID=${VEXA_USB_${which}_ID} is not a 16-bit hex number")
  endif()
  while(id_len LESS 4)
    string(PREPEND id "0")
    math(EXPR id_len "${id_len} + 1")
  endwhile()
  set(VEXA_UDEV_${which}_ID ${id})
endforeach()
configure_file(cmake/60-vexa.rules.in ${PROJECT_BINARY_DIR}/generated/60-vexa.rules @ONLY)
# udev reads rules from /lib/udev/rules.d (or /usr/lib/udev/rules.d on merged /usr): the
# place follows the prefix so that a package installs it where udev looks.
set(VEXA_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
    "Where the udev rules are installed, relative to the prefix")
install(FILES ${PROJECT_BINARY_DIR}/generated/60-vexa.rules
        DESTINATION ${VEXA_UDEV_RULES_DIR} COMPONENT runtime)
# The library's advice on a camera it may not open names where the install put the rules,
# and whether udev reads them there (it does not read a prefix such as /usr/local).
set(VEXA_UDEV_RULES_NAME 60-vexa.rules)
if(IS_ABSOLUTE "${VEXA_UDEV_RULES_DIR}")
  set(VEXA_UDEV_RULES_INSTALL_DIR "${VEXA_UDEV_RULES_DIR}")
else()
  set(VEXA_UDEV_RULES_INSTALL_DIR "${CMAKE_INSTALL_PREFIX}/${VEXA_UDEV_RULES_DIR}")
endif()
cmake_path(NORMAL_PATH VEXA_UDEV_RULES_INSTALL_DIR)
string(REGEX REPLACE "(.)/+$" "\\1" VEXA_UDEV_RULES_INSTALL_DIR "${VEXA_UDEV_RULES_INSTALL_DIR}")
if(VEXA_UDEV_RULES_INSTALL_DIR MATCHES "^(/etc|/usr/lib|/lib)/udev/rules\\.d$")
  set(VEXA_UDEV_RULES_INSTALL_DIR_READ 1)
else()
  set(VEXA_UDEV_RULES_INSTALL_DIR_READ 0)
endif()
configure_file(cmake/vexa_udev.h.in ${PROJECT_BINARY_DIR}/generated/vexa_udev.h @ONLY)

# The programs find the library beside them in any prefix (bin/../lib).
set_target_properties(vexa_tool PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
foreach(program vexa_demo vexa_viewer)
  if(TARGET ${program})
    set_target_properties(${program} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  endif()
endforeach()
install(TARGETS vexa_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
foreach(program vexa_demo vexa_viewer)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  endif()
endforeach()

# The virtual camera for applications: libvexa-sim.so.1 (component sim -> libvexa-sim1), its
# header, link, pkg-config file and CMake target vexa::sim (simdev -> libvexa-sim-dev), and
# vexa-sim-run beside the tool (tools -> vexa-tools, whose --virtual runs it).
set(VEXA_PACKAGES libvexa1 libvexa-dev vexa-tools)
if(TARGET vexa_python)
  list(APPEND VEXA_PACKAGES python3-vexa)
endif()
if(TARGET vexa_sim_shared)
  list(APPEND VEXA_PACKAGES libvexa-sim1 libvexa-sim-dev)
  install(TARGETS vexa_sim_shared EXPORT vexaSimTargets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT sim NAMELINK_COMPONENT simdev)
  install(EXPORT vexaSimTargets NAMESPACE vexa:: FILE vexa-simTargets.cmake
          DESTINATION ${VEXA_CMAKE_DIR} COMPONENT simdev)
  configure_file(cmake/vexa-sim.pc.in ${PROJECT_BINARY_DIR}/generated/vexa-sim.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/generated/vexa-sim.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT simdev)
  install(TARGETS vexa_sim_run RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endif()

foreach(pkg IN LISTS VEXA_PACKAGES)
  if(pkg STREQUAL "libvexa1")
    set(component runtime)
  elseif(pkg STREQUAL "libvexa-dev")
    set(component dev)
  elseif(pkg STREQUAL "libvexa-sim1")
    set(component sim)
  elseif(pkg STREQUAL "libvexa-sim-dev")
    set(component simdev)
  elseif(pkg STREQUAL "python3-vexa")
    set(component python)
  else()
    set(component tools)
  endif()
  install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${pkg} RENAME copyright
          COMPONENT ${component})
endforeach()

set(CPACK_PACKAGE_NAME vexa)
set(CPACK_PACKAGE_VENDOR "vexa developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev tools)
if(TARGET vexa_sim_shared)
  list(APPEND CPACK_COMPONENTS_ALL sim simdev)
endif()
if(TARGET vexa_python)
  list(APPEND CPACK_COMPONENTS_ALL python)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# No maintainer address is invented: the field names the developers only.
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "vexa developers")
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps finds libvexa.so.1 of this build for the tools' dependencies.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libvexa1)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "${PROJECT_DESCRIPTION}: shared library and udev rules")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libvexa-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_DESCRIPTION
    "${PROJECT_DESCRIPTION}: headers, CMake package and pkg-config file")
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libvexa1 (= ${PROJECT_VERSION}), libusb-1.0-0-dev")
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME vexa-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
    "${PROJECT_DESCRIPTION}: the vexa command-line tool, vexa-demo, vexa-sim-run and vexa-viewer")
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libvexa1 (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_TOOLS_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_SIM_PACKAGE_NAME libvexa-sim1)
set(CPACK_DEBIAN_SIM_DESCRIPTION
    "${PROJECT_DESCRIPTION}: virtual cameras for test programs (shared library)")
set(CPACK_DEBIAN_SIM_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_SIM_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_SIMDEV_PACKAGE_NAME libvexa-sim-dev)
set(CPACK_DEBIAN_SIMDEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_SIMDEV_DESCRIPTION
    "${PROJECT_DESCRIPTION}: virtual cameras for test programs (header, CMake target vexa::sim, pkg-config file)")
set(CPACK_DEBIAN_SIMDEV_PACKAGE_DEPENDS
    "libvexa-sim1 (= ${PROJECT_VERSION}), libvexa-dev (= ${PROJECT_VERSION}), libumockdev-dev")
# The Python package (python/CMakeLists.txt) for the interpreter it was built for: the
# extension module's name carries that interpreter's version.
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-vexa)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_DESCRIPTION
    "${PROJECT_DESCRIPTION}: the Python package vexa, with NumPy arrays")
if(TARGET vexa_python)
  math(EXPR vexa_python_next "${Python3_VERSION_MINOR} + 1")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
      "libvexa1 (= ${PROJECT_VERSION}), python3 (>= ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}), python3 (<< ${Python3_VERSION_MAJOR}.${vexa_python_next}), python3-numpy")
endif()
set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS ON)
# python3 -m vexa.virtual runs vexa-sim-run, which vexa-tools installs.
set(CPACK_DEBIAN_PYTHON_PACKAGE_RECOMMENDS "vexa-tools (= ${PROJECT_VERSION})")
include(CPack)

# SPDX-License-Identifier: Apache-2.0
# The built tool's --virtual: fw-upgrade writes an image into the virtual camera's flash,
# kept in a directory, and a second run's data-read gives the same bytes back; a run whose
# runner cannot be found says so; --virtual-* options without --virtual are refused.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
string(RANDOM LENGTH 2500 image)
file(WRITE ${WORK_DIR}/image.bin "${image}")

include(${CMAKE_CURRENT_LIST_DIR}/../support/run_tool.cmake)

set(ENV{VEXA_SIM_RUN_PATH} ${RUNNER})
run_tool(0 fw-upgrade image.bin --version 7 --type 6 --virtual --virtual-flash-dir ${WORK_DIR}/flash)
run_tool(0 data-read back.bin --type 6 --virtual-flash-dir=${WORK_DIR}/flash --virtual)
file(SHA256 ${WORK_DIR}/image.bin want)
file(SHA256 ${WORK_DIR}/back.bin got)
if(NOT want STREQUAL got)
  message(FATAL_ERROR "data-read --virtual gave back other bytes than fw-upgrade --virtual wrote")
endif()
# The version stays in the flash too: the same version again is refused by the camera.
run_tool(6 fw-upgrade image.bin --version 7 --type 6 --virtual --virtual-flash-dir ${WORK_DIR}/flash)
# A fresh flash holds nothing of that type.
run_tool(6 data-read fresh.bin --type 6 --virtual --virtual-flash-dir ${WORK_DIR}/other)

run_tool(2 data-read x.bin --virtual-flash-dir ${WORK_DIR}/flash)
set(ENV{VEXA_SIM_RUN_PATH} ${WORK_DIR}/no-such-runner)
run_tool(3 data-read x.bin --virtual)

# SPDX-License-Identifier: Apache-2.0
# Runs the vexa tool in WORK_DIR: a synthetic recording coloured into a PPM of the right
# size, and the exit statuses of the error paths (1 for errors, 2 for usage).
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

include(${CMAKE_CURRENT_LIST_DIR}/../support/run_tool.cmake)

run_tool(0 synth scene.zq --frames 3 --width 64 --height 48 --fmt u16)
run_tool(0 cmap scene.zq frame2.ppm --frame 2 --min 0.3 --max 4)

file(SIZE ${WORK_DIR}/frame2.ppm size)
math(EXPR expected "13 + 64 * 48 * 3")  # "P6\n64 48\n255\n" and RGB samples
if(NOT size EQUAL expected)
  message(FATAL_ERROR "frame2.ppm has ${size} bytes, expected ${expected}")
endif()
file(READ ${WORK_DIR}/frame2.ppm header LIMIT 13)
if(NOT header STREQUAL "P6\n64 48\n255\n")
  message(FATAL_ERROR "frame2.ppm header: '${header}'")
endif()

run_tool(0 help)
run_tool(0 --help)
run_tool(2 frobnicate)
run_tool(2)
run_tool(1 synth bad.zq --frames 3x)
run_tool(1 synth bad.zq --width 0)
run_tool(1 synth bad.zq --fmt f64)
run_tool(1 cmap scene.zq out.ppm --min 4 --max 1)
run_tool(1 cmap scene.zq out.ppm --frame 3)
run_tool(1 cmap missing.zq out.ppm)
run_tool(1 cmap scene.zq)

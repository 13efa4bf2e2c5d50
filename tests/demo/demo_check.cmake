# Runs vexa-demo in WORK_DIR for one SCENARIO and checks its exit status, the lines it
# prints and the library log it leaves behind.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

# Runs the demo with ARGN; leaves its standard output in `out` and standard error in `err`.
function(run_demo expected_rc)
  execute_process(COMMAND ${DEMO} ${ARGN}
                  WORKING_DIRECTORY ${WORK_DIR}
                  RESULT_VARIABLE rc
                  OUTPUT_VARIABLE stdout
                  ERROR_VARIABLE stderr)
  if(NOT rc STREQUAL expected_rc)
    message(FATAL_ERROR "vexa-demo ${ARGN}: exit ${rc}, expected ${expected_rc}\n"
                        "--- stdout\n${stdout}--- stderr\n${stderr}")
  endif()
  set(out "${stdout}" PARENT_SCOPE)
  set(err "${stderr}" PARENT_SCOPE)
endfunction()

function(expect_match text regex)
  if(NOT text MATCHES "${regex}")
    message(FATAL_ERROR "expected a match for '${regex}' in:\n${text}")
  endif()
endfunction()

function(expect_no_match text regex)
  if(text MATCHES "${regex}")
    message(FATAL_ERROR "unexpected match for '${regex}' in:\n${text}")
  endif()
endfunction()

# A complete run against one camera at the first place the demo uses (1/3/5): every step's
# line with the virtual camera's identity, and a library log that covers open to close.
function(expect_full_run log_file)
  expect_match("${out}" "(^|\n)camera 0: 1/3/5, high speed \\(480 Mbit/s\\)\n")
  expect_no_match("${out}" "(^|\n)camera 1:")
  expect_match("${out}"
               "\nopened 1/3/5: product \"VX-T0-1.0\", \"VEXA SIM\", firmware version 288 \\(0x0120\\)\n")
  expect_match("${out}" "\nchip: part/IC version 0x0635, chip id 0x1234, wafer id 0x0042\n")
  expect_match("${out}" "\nframe rate: was 30 fps, set 15 fps, read back 15 fps\n")
  expect_match("${out}" "\ncapture: 5 frames of 153600 bytes \\(index [0-9]+ to [0-9]+\\), every byte as sent\n")
  expect_match("${out}" "\nsensor reset: done\nclosed 1/3/5\nvexa-demo: done\n$")
  if(NOT EXISTS ${log_file})
    message(FATAL_ERROR "no library log at ${log_file}")
  endif()
  file(READ ${log_file} log)
  expect_match("${log}" "log start")
  expect_match("${log}" "open vexa device @")
  expect_match("${log}" "Set FPS:15")
  expect_match("${log}" "close vexa device @")
  expect_match("${log}" "AL log END")
endfunction()

if(SCENARIO STREQUAL "out_dir")
  # A nested output directory that does not exist yet is created, log included.
  run_demo(0 --out nested/out)
  expect_full_run(${WORK_DIR}/nested/out/vexa-demo.log)
  expect_match("${out}" "library log nested/out/vexa-demo.log\n")

elseif(SCENARIO STREQUAL "default_dir")
  run_demo(0)
  expect_full_run(${WORK_DIR}/vexa-demo/vexa-demo.log)

elseif(SCENARIO STREQUAL "three_cameras")
  # All three are listed at their own places; the camera opened is the one listed first,
  # whichever that is.
  run_demo(0 --cameras 3 --out out)
  foreach(place 1/3/5 1/4/6 1/5/7)
    expect_match("${out}" "\ncamera [012]: ${place}, high speed")
  endforeach()
  expect_no_match("${out}" "\ncamera 3:")
  string(REGEX MATCH "camera 0: ([0-9/]+)," _ "${out}")
  set(first ${CMAKE_MATCH_1})
  expect_match("${out}" "\nopened ${first}: product \"VX-T0-1.0\"")
  expect_match("${out}" "\nclosed ${first}\nvexa-demo: done\n$")

elseif(SCENARIO STREQUAL "product")
  # The product text reaches the camera and comes back through the open; a driver code
  # that no chip driver serves makes the open, and so the demo, fail.
  run_demo(0 --product ZZ-T0-9.9 --out ok)
  expect_match("${out}" "\nopened 1/3/5: product \"ZZ-T0-9.9\"")
  run_demo(1 --product VX-Q9-1.0 --out unknown)
  expect_match("${err}" "vexa-demo: opening camera 1/3/5 failed")
  expect_no_match("${out}" "\nvexa-demo: done")
  file(READ ${WORK_DIR}/unknown/vexa-demo.log log)
  expect_match("${log}" "cannot find driver for device: product=VX-Q9-1.0")

elseif(SCENARIO STREQUAL "usage")
  run_demo(0 --help)
  expect_match("${out}" "^usage: vexa-demo ")
  foreach(bad "--cameras;0" "--cameras;16" "--cameras;2x" "--frobnicate;1" "extra" "--out"
              "--product;1234567890123456789")
    run_demo(2 ${bad})
    expect_match("${err}" "usage: vexa-demo ")
  endforeach()
  # A usage error starts nothing: no library log appears in the default directory.
  if(EXISTS ${WORK_DIR}/vexa-demo)
    message(FATAL_ERROR "a usage error created ${WORK_DIR}/vexa-demo")
  endif()

else()
  message(FATAL_ERROR "unknown SCENARIO '${SCENARIO}'")
endif()

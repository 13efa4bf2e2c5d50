# SPDX-License-Identifier: Apache-2.0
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

# The lines every complete run prints for one camera at the first place the demo uses
# (1/3/5), with the product text given, and a library log that covers open to close.
function(expect_common_run product log_file)
  expect_match("${out}" "(^|\n)camera 0: 1/3/5, high speed \\(480 Mbit/s\\)\n")
  expect_no_match("${out}" "(^|\n)camera 1:")
  expect_match("${out}"
               "\nopened 1/3/5: product \"${product}\", \"VEXA SIM\", firmware version 288 \\(0x0120\\)\n")
  # Whatever the camera held, the rate set must be the rate read back.
  string(REGEX MATCH "\nframe rate: was [0-9]+ fps, set (15|30) fps, read back ([0-9]+) fps\n" _
         "${out}")
  if(CMAKE_MATCH_1 STREQUAL "" OR NOT CMAKE_MATCH_1 STREQUAL CMAKE_MATCH_2)
    message(FATAL_ERROR "no frame rate set and read back alike in:\n${out}")
  endif()
  expect_match("${out}" "\nsensor reset: done\nclosed 1/3/5\nvexa-demo: done\n$")
  if(NOT EXISTS ${log_file})
    message(FATAL_ERROR "no library log at ${log_file}")
  endif()
  file(READ ${log_file} log)
  expect_match("${log}" "log start")
  expect_match("${log}" "open vexa device @")
  expect_match("${log}" "Set FPS:(15|30)")
  expect_match("${log}" "close vexa device @")
  expect_match("${log}" "AL log END")
endfunction()

# A run against the test-pattern camera: its identity and the byte-checked capture.
function(expect_pattern_run product log_file)
  expect_common_run("${product}" ${log_file})
  expect_match("${out}" "\nchip: part/IC version 0x0635, chip id 0x1234, wafer id 0x0042\n")
  expect_match("${out}" "\nframe rate: was 30 fps, set 15 fps, read back 15 fps\n")
  expect_match("${out}" "\ncapture: 5 frames of 153600 bytes \\(index [0-9]+ to [0-9]+\\), every byte as sent\n")
endfunction()

# A PNG of 320 x 240 pixels, `depth` bits per channel (08 or 10, hex), of colour type `type`
# (0 gray, 2 RGB): the signature and the IHDR chunk that must follow it.
function(expect_png file depth type)
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "no ${file}")
  endif()
  file(READ ${file} head LIMIT 26 HEX)
  set(want "89504e470d0a1a0a" "0000000d49484452" "00000140000000f0" "${depth}${type}")
  string(JOIN "" want ${want})
  if(NOT head STREQUAL want)
    message(FATAL_ERROR "${file} starts ${head}, expected ${want}")
  endif()
endfunction()

# An EPC run of the camera EPC_PRODUCT (calibration set EPC_SET) with its output in `dir`
# (as printed, without the trailing '/'): identity, where the calibration came from
# (`calib`: "downloaded from the camera into" or "already present in"), capture and error
# figures, and the four files, each well-formed and consistent with what the demo printed.
function(expect_epc_run dir calib)
  expect_common_run("${EPC_PRODUCT}" ${WORK_DIR}/${dir}/vexa-demo.log)
  expect_match("${out}" "\nchip: part/IC version 0x0635, chip id 0x002a, wafer id 0x0007\n")
  expect_match("${out}" "\ncalibration: ${calib} ${dir}/ \\([^,]+, [^)]+\\)\n")
  expect_match("${out}" "\ncalibration correction: on \\(set ${EPC_SET}: DRNU and temperature compensation\\)\nminimum amplitude: 30 \\(darker pixels report 65.3\\)\n")

  string(REGEX MATCH "\ncapture: ([0-9]+) frames of 320 x 240 over [0-9.]+ s \\([0-9.]+ fps; first frame after [0-9.]+ s\\), each decoded to distance and amplitude\n" _ "${out}")
  set(frames "${CMAKE_MATCH_1}")
  if(frames STREQUAL "" OR frames LESS 1)
    message(FATAL_ERROR "no capture line with frames in:\n${out}")
  endif()
  # The physical scene: the dark far background and the saturated close ball carry status
  # codes; the error of the other pixels is what noise and calibration correction leave
  # (centimetres on the dim wall), while an uncorrected response is off by up to 25 cm.
  string(REGEX MATCH "\ndistance: ([0-9.]+) % of pixels valid \\(below 65.3 m\\), mean absolute error ([0-9.]+) mm against the scene \\(([0-9]+) pixels x ${frames} frames\\)\n" _ "${out}")
  set(valid "${CMAKE_MATCH_1}")
  set(mae "${CMAKE_MATCH_2}")
  set(compared "${CMAKE_MATCH_3}")
  if(valid STREQUAL "" OR valid LESS 50 OR valid GREATER 90)
    message(FATAL_ERROR "valid share '${valid}' %, expected 50 to 90, in:\n${out}")
  endif()
  if(mae STREQUAL "" OR NOT mae LESS ${MAE_BOUND_MM})
    message(FATAL_ERROR "mean absolute error '${mae}' mm, expected below ${MAE_BOUND_MM}, in:\n${out}")
  endif()
  if(compared LESS 30000)
    message(FATAL_ERROR "${compared} pixels compared with the scene, expected 30000 or more")
  endif()
  expect_match("${out}" "\nlens undistortion: on \\(lens_param.txt from the calibration package\\)\n")
  expect_match("${out}" "\nnoise: [0-9.]+ mm temporal standard deviation \\(median over the pixels, ${frames} frames\\)\n")
  expect_match("${out}" "\npoints: [0-9.]+ mm mean 3-D error, [0-9.]+ mm 95th percentile, against the true surface points \\([0-9]+ points of the last frame, undistorted\\)\n")

  expect_png(${WORK_DIR}/${dir}/distance.png 08 02)
  expect_png(${WORK_DIR}/${dir}/amplitude.png 10 00)
  expect_match("${out}" "\nwrote ${dir}/distance.png \\(false colour, 0 to [0-9]+ m")
  expect_match("${out}" "\nwrote ${dir}/amplitude.png \\(16-bit gray, raw amplitude units, largest [0-9]+\\)\n")

  string(REGEX MATCH "\nwrote ${dir}/cloud.ply \\(([0-9]+) points, binary little-endian x y z in metres\\)\n" _ "${out}")
  set(points "${CMAKE_MATCH_1}")
  if(points STREQUAL "" OR points LESS 1)
    message(FATAL_ERROR "no point count in:\n${out}")
  endif()
  set(ply ${WORK_DIR}/${dir}/cloud.ply)
  file(READ ${ply} head LIMIT 400)
  string(REGEX MATCH "^ply\nformat binary_little_endian 1.0\n(comment [^\n]*\n)*element vertex ([0-9]+)\nproperty float x\nproperty float y\nproperty float z\nend_header\n" header "${head}")
  if(header STREQUAL "" OR NOT CMAKE_MATCH_2 EQUAL points)
    message(FATAL_ERROR "${ply}: no PLY header with element vertex ${points}:\n${head}")
  endif()
  string(LENGTH "${header}" header_len)
  file(SIZE ${ply} size)
  math(EXPR want "${header_len} + ${points} * 12")
  if(NOT size EQUAL want)
    message(FATAL_ERROR "${ply} holds ${size} bytes, expected ${want} (${points} points)")
  endif()

  # A recording with one header line and every decoded frame appended.
  expect_match("${out}" "\nwrote ${dir}/distance.zq \\(${frames} frames, ZQ_DIST F32\\)\n")
  set(zq ${WORK_DIR}/${dir}/distance.zq)
  file(READ ${zq} head LIMIT 20)
  if(NOT head STREQUAL "ZQ_DIST,F32,320,240\n")
    message(FATAL_ERROR "${zq} starts '${head}'")
  endif()
  file(SIZE ${zq} size)
  math(EXPR want "20 + ${frames} * 320 * 240 * 4")
  if(NOT size EQUAL want)
    message(FATAL_ERROR "${zq} holds ${size} bytes, expected ${want} (${frames} frames)")
  endif()
endfunction()

# Below this the calibration correction did its work (the noise of the dim surfaces stays).
set(MAE_BOUND_MM 80)
# The default camera.
set(EPC_PRODUCT "VX-E2-1.5")
set(EPC_SET 1)

if(SCENARIO STREQUAL "out_dir")
  # A nested output directory that does not exist yet is created, log and calibration
  # included.
  run_demo(0 --out nested/out --seconds 0.5)
  expect_epc_run(nested/out "downloaded from the camera into")
  expect_match("${out}" "library log nested/out/vexa-demo.log\n")

elseif(SCENARIO STREQUAL "default_dir")
  # No options at all: the EPC camera, three seconds, everything in ./vexa-demo.
  run_demo(0)
  expect_epc_run(vexa-demo "downloaded from the camera into")

elseif(SCENARIO STREQUAL "epc")
  # The second run in the same directory finds the calibration the first one downloaded,
  # and its files replace the first run's.
  run_demo(0 --out epc --seconds 0.5)
  expect_epc_run(epc "downloaded from the camera into")
  run_demo(0 --out epc --seconds 0.5)
  expect_epc_run(epc "already present in")

elseif(SCENARIO STREQUAL "epc_set0")
  # Version text 2.0: external modulation, calibration set 0, 36 MHz.
  set(EPC_PRODUCT "VX-E2-2.0")
  set(EPC_SET 0)
  run_demo(0 --product VX-E2-2.0 --out set0 --seconds 0.5)
  expect_epc_run(set0 "downloaded from the camera into")

elseif(SCENARIO STREQUAL "pattern")
  # A test-pattern product keeps the byte-checked capture.
  run_demo(0 --product VX-T0-1.0 --out pattern)
  expect_pattern_run("VX-T0-1.0" ${WORK_DIR}/pattern/vexa-demo.log)
  foreach(name distance.png amplitude.png cloud.ply distance.zq)
    if(EXISTS ${WORK_DIR}/pattern/${name})
      message(FATAL_ERROR "a test-pattern run wrote ${name}")
    endif()
  endforeach()

elseif(SCENARIO STREQUAL "three_cameras")
  # All three are listed at their own places; the camera opened is the one listed first,
  # whichever that is.
  run_demo(0 --cameras 3 --out out --seconds 0.5)
  foreach(place 1/3/5 1/4/6 1/5/7)
    expect_match("${out}" "\ncamera [012]: ${place}, high speed")
  endforeach()
  expect_no_match("${out}" "\ncamera 3:")
  string(REGEX MATCH "camera 0: ([0-9/]+)," _ "${out}")
  set(first ${CMAKE_MATCH_1})
  expect_match("${out}" "\nopened ${first}: product \"VX-E2-1.5\"")
  expect_match("${out}" "\ncalibration: downloaded from the camera into out/")
  expect_match("${out}" "\nclosed ${first}\nvexa-demo: done\n$")

elseif(SCENARIO STREQUAL "product")
  # The product text reaches the camera and comes back through the open; a driver code
  # that no chip driver serves makes the open, and so the demo, fail.
  run_demo(0 --product ZZ-T0-9.9 --out ok)
  expect_pattern_run("ZZ-T0-9.9" ${WORK_DIR}/ok/vexa-demo.log)
  run_demo(1 --product VX-Q9-1.0 --out unknown)
  expect_match("${err}" "vexa-demo: opening camera 1/3/5 failed")
  expect_no_match("${out}" "\nvexa-demo: done")
  file(READ ${WORK_DIR}/unknown/vexa-demo.log log)
  expect_match("${log}" "cannot find driver for device: product=VX-Q9-1.0")

elseif(SCENARIO STREQUAL "usage")
  run_demo(0 --help)
  expect_match("${out}" "^usage: vexa-demo ")
  foreach(bad "--cameras;0" "--cameras;16" "--cameras;2x" "--frobnicate;1" "extra" "--out"
              "--product;1234567890123456789" "--seconds;0" "--seconds;-1" "--seconds;601"
              "--seconds;1s" "--seconds;nan")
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

# SPDX-License-Identifier: Apache-2.0
# run_tool(expected_rc args...): runs the vexa tool (${VEXA}) in ${WORK_DIR} and fails the
# script unless it exits with expected_rc; its output is printed with the failure.
function(run_tool expected_rc)
  execute_process(COMMAND ${VEXA} ${ARGN} WORKING_DIRECTORY ${WORK_DIR}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc STREQUAL expected_rc)
    message(FATAL_ERROR "vexa ${ARGN}: exit ${rc}, expected ${expected_rc}\n${out}${err}")
  endif()
endfunction()

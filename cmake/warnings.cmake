# SPDX-License-Identifier: Apache-2.0
# Warning set of every target of the project; VEXA_WERROR (on in all presets) makes them fatal.
function(vexa_set_warnings target)
  target_compile_options(${target} PRIVATE
      -Wall -Wextra -Wpedantic -Wshadow -Wformat=2 -Wundef -Wvla
      $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Woverloaded-virtual>)
  if(VEXA_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

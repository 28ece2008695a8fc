# Every -inl.h under src/ compiles on its own for every target: it includes what it uses.
#   cmake -DROOT=<source tree> -DCXX=<compiler> -DTARGETS="baseline;avx2;avx512"
#         -DOUT=<scratch directory> -P check_kernel_headers.cmake
# (-fsyntax-only: names in templates are looked up only where their arguments do not matter.)
file(GLOB_RECURSE headers RELATIVE "${ROOT}/src" "${ROOT}/src/*-inl.h")
file(MAKE_DIRECTORY "${OUT}")
set(failed "")
foreach(header IN LISTS headers)
  foreach(target IN LISTS TARGETS)
    set(source "${OUT}/stand_alone_${target}.cpp")
    file(WRITE "${source}" "#define KORVAL_TARGET ${target}\n#include \"${header}\"\n")
    execute_process(
      COMMAND "${CXX}" -std=c++17 -fsyntax-only -Wall -Wextra -Werror -ffp-contract=off
              "-I${ROOT}/src" "-I${ROOT}/include" "${source}"
      RESULT_VARIABLE status ERROR_VARIABLE errors)
    if(NOT status EQUAL 0)
      list(APPEND failed "${header} (${target})")
      message("${header} on ${target}:\n${errors}")
    endif()
  endforeach()
endforeach()
if(failed)
  message(FATAL_ERROR "kernel headers that do not compile on their own: ${failed}")
endif()
list(LENGTH headers count)
message("${count} kernel headers compile on their own for: ${TARGETS}")

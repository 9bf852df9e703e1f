# Compiles one-line probes with each module's own include path: an include
# against the direction of the dependencies must fail, and an include
# along it must succeed (so a failure is the layering's, not the probe's).
# Called with CXX and, for each module M, INC_M: its include directories
# joined by '|'.
set(cases
  # module  header it includes          expected
  "engine   client/session_part.h      fail"
  "engine   client/inbound.h           fail"
  "wire     engine/session.h           fail"
  "wire     jitter/buffer.h            fail"
  "jitter   wire/frame.h               fail"
  "jitter   engine/session.h           fail"
  "engine   wire/frame.h               pass"
  "engine   jitter/hooks.h             pass"
  "client   engine/client_layer.h      pass"
  "client   client/session_part.h      pass")

set(failures "")
foreach(c IN LISTS cases)
  string(REGEX REPLACE " +" ";" c "${c}")
  list(GET c 0 module)
  list(GET c 1 header)
  list(GET c 2 expected)
  string(TOUPPER ${module} upper)
  string(REPLACE "|" ";" dirs "${INC_${upper}}")
  set(flags -std=c++20 -fsyntax-only -x c++)
  foreach(d IN LISTS dirs)
    list(APPEND flags -I${d})
  endforeach()
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E echo "#include \"${header}\""
    COMMAND ${CXX} ${flags} -
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(rc EQUAL 0)
    set(got pass)
  else()
    set(got fail)
  endif()
  if(NOT got STREQUAL expected)
    string(APPEND failures "  ${module} including ${header}: expected ${expected}, got ${got}\n${err}\n")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "Layering check failed:\n${failures}")
endif()
message(STATUS "Layering: every wrong-way include fails, every right-way one compiles")
